// qvole57 web [--listen HOST:PORT] [--token-file FILE]
//
// A read-only view of the books in a browser, served by this program over HTTP
// (cpp-httplib): the companies of the installation the settings name (as every tool finds
// it: DATOS_DIR of the current user, else of the machine), and for each its trial
// balance, extracts, entries, monthly charts and VAT register (tools/web_pages.h lists
// the addresses). It never writes and takes no lock: it reads as `qvole57 export` does
// (tools/web_books.h).
//
// Who may look:
//   - By default it listens on 127.0.0.1:8057 and serves only requests whose Host is a
//     loopback name (127.0.0.1, localhost, [::1], with any port), so a web page of
//     another site that rebinds its name to this machine cannot read the books.
//   - Any other address needs --token-file (the token file of `qvole57 serve`: its first
//     line); without it the command refuses to start. With a token, every request must
//     carry it: once as ?token=TOKEN, which is answered by a redirect to the same address
//     without it and a session cookie (HttpOnly, SameSite=Strict; a random value of this
//     run, never the token itself), then by that cookie. Both are compared in constant
//     time. Anything else gets 401.
//
// Limits, so that no client can take the server down: request lines over 8 KiB get 414
// and headers over 8 KiB 400 (the library's bounds); only GET and HEAD are served (405);
// a path with a ".." segment gets 400 before any routing; reads and writes time out after
// 5 s and a kept-alive connection after 2 s; at most 4 requests are served at once and
// 32 wait; a connection beyond those is answered 503 by a small pool of its own.
//
// Output: one line on standard output once listening ("listening on http://HOST:PORT/",
// with the port bound when PORT is 0); errors on standard error.
// Exit status: 0 after SIGINT or SIGTERM; 1 when it cannot listen or read the token; 2 for
// a usage error.
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation_error.h"
#include "host/socket_server.h"
#include "platform/codepage.h"
#include "platform/secret_compare.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/commands.h"
#include "tools/web_books.h"
#include "tools/web_pages.h"

namespace qv {

namespace {

constexpr const char* kWebUsage =
    "usage: qvole57 web [--listen HOST:PORT] [--token-file FILE]\n"
    "  --listen HOST:PORT  where to serve (default 127.0.0.1:8057; port 0 picks a free one)\n"
    "  --token-file FILE   the token every request must show (first line of FILE); needed\n"
    "                      for any address but loopback\n"
    "  Serves a read-only view of the books of the installation the settings name.\n";

constexpr size_t kWorkers = 4;
constexpr size_t kWaiting = 32;
constexpr size_t kRefusers = 2;
constexpr int kBacklog = 256;
constexpr const char* kCookie = "qv_web";

// Set on the threads that only answer 503.
thread_local bool t_refusing = false;

// The connections' queue: kWorkers threads serve, kWaiting connections may wait for
// them, and any further connection is handed to kRefusers threads that answer 503 (its
// request is still read, within the read timeout, so the answer reaches the client).
class BoundedQueue : public httplib::TaskQueue {
 public:
  BoundedQueue() {
    for (size_t i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { Work(jobs_, false); });
    for (size_t i = 0; i < kRefusers; ++i) threads_.emplace_back([this] { Work(refused_, true); });
  }
  ~BoundedQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (jobs_.size() + busy_ < kWorkers + kWaiting) {
        jobs_.push_back(std::move(fn));
      } else {
        refused_.push_back(std::move(fn));
      }
    }
    wake_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work(std::deque<std::function<void()>>& queue, bool refusing) {
    t_refusing = refusing;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [&] { return stopping_ || !queue.empty(); });
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
        if (!refusing) ++busy_;
      }
      fn();
      if (!refusing) {
        std::lock_guard<std::mutex> hold(mutex_);
        --busy_;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_, refused_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct WebOptions {
  std::string host = "127.0.0.1";
  int port = 8057;
  std::string token;  // empty: loopback only, no token
  bool loopback = true;
};

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// "HOST:PORT" or "[V6]:PORT"; false when it is neither or the port is not 0-65535.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    h = h.substr(1, h.size() - 2);
  }
  const std::string p = text.substr(colon + 1);
  if (p.size() > 5) return false;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

// A Host header naming this machine's loopback (the name without its port).
bool IsLoopbackHostHeader(const std::string& value) {
  std::string name = value;
  if (!name.empty() && name.front() == '[') {
    const size_t end = name.find(']');
    if (end == std::string::npos) return false;
    name = name.substr(1, end - 1);
  } else if (const size_t colon = name.find(':'); colon != std::string::npos) {
    name.resize(colon);
  }
  return IsLoopbackHost(name);
}

// Whether a decoded path has a ".." segment (or a NUL byte).
bool PathClimbs(const std::string& path) {
  if (path.find('\0') != std::string::npos) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The value of cookie `name` of a Cookie header; empty when it has none.
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    const size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? std::string() : part.substr(first);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// 32 random bytes as hex; nullopt (errno says why) when the system gives none.
std::optional<std::string> RandomSession() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::nullopt;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void Reply(httplib::Response& res, int status, const std::string& title,
           const std::string& text) {
  res.status = status;
  res.set_content(MessagePage(status, title, text), "text/html; charset=utf-8");
}

void Html(httplib::Response& res, std::string page) {
  res.status = 200;
  res.set_content(std::move(page), "text/html; charset=utf-8");
}

// The range of ?from=&to= (dates YYYY-MM-DD or DD/MM/YYYY); false after a 400 reply.
bool RangeOf(const httplib::Request& req, httplib::Response& res, DateRange* range) {
  for (const char* name : {"from", "to"}) {
    const std::string text = req.get_param_value(name);
    if (text.empty()) continue;
    std::optional<std::string> iso = IsoDateArgument(text);
    if (!iso) {
      Reply(res, 400, "Bad date", std::string(name) + " is not a date (YYYY-MM-DD): " + text);
      return false;
    }
    (std::strcmp(name, "from") == 0 ? range->from : range->to) = *iso;
  }
  if (!range->from.empty() && !range->to.empty() && range->from > range->to) {
    Reply(res, 400, "Bad range", "from is after to");
    return false;
  }
  return true;
}

// The reply of a read that did not give a page; true when it gave one.
bool Found(WebRead read, httplib::Response& res, const std::string& company,
           const std::string& problem, const std::string& what = {}) {
  switch (read) {
    case WebRead::kOk:
      return true;
    case WebRead::kNoCompany:
      Reply(res, 404, "No such company", "The data directory holds no company " + company + ".");
      break;
    case WebRead::kNoAccount:
      Reply(res, 404, "No such account", "The chart of " + company + " holds no account " +
                                             what + ".");
      break;
    case WebRead::kNoEntry:
      Reply(res, 404, "No such entry", "The journal of " + company + " holds no entry " +
                                           what + ".");
      break;
    case WebRead::kBadRange:
      Reply(res, 400, "Bad range",
            "A trial balance covers months of one financial year.");
      break;
    case WebRead::kUnreadable:
      Reply(res, 500, "Cannot read the books", problem);
      break;
  }
  return false;
}

void Route(httplib::Server& server, WebBooks& books) {
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    Html(res, CompaniesPage(books.Companies()));
  });
  server.Get(R"(/c/([^/]+)/?)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/c/" + UrlComponent(req.matches[1].str()) + "/trial-balance", 303);
  });
  server.Get(R"(/c/([^/]+)/trial-balance)", [&](const httplib::Request& req,
                                                httplib::Response& res) {
    const std::string company = req.matches[1];
    DateRange range;
    if (!RangeOf(req, res, &range)) return;
    const std::string level = req.get_param_value("level");
    if (level.size() > 8) return Reply(res, 400, "Bad level", "level is at most 8 characters");
    WebBooksHeading h;
    WebRows rows;
    std::string problem;
    if (!Found(books.TrialBalance(company, range, &h, &rows, &problem), res, company, problem)) {
      return;
    }
    Html(res, TrialBalancePage(h, rows, range, level));
  });
  server.Get(R"(/c/([^/]+)/account/([^/]+))", [&](const httplib::Request& req,
                                                  httplib::Response& res) {
    const std::string company = req.matches[1], account = req.matches[2];
    DateRange range;
    if (!RangeOf(req, res, &range)) return;
    WebBooksHeading h;
    AccountTotals totals;
    WebRows rows;
    std::string problem;
    if (!Found(books.Extract(company, account, range, &h, &totals, &rows, &problem), res,
               company, problem, account)) {
      return;
    }
    Html(res, ExtractPage(h, totals, rows, range));
  });
  server.Get(R"(/c/([^/]+)/account/([^/]+)/monthly)", [&](const httplib::Request& req,
                                                          httplib::Response& res) {
    const std::string company = req.matches[1], account = req.matches[2];
    WebBooksHeading h;
    AccountTotals totals;
    std::string problem;
    if (!Found(books.Monthly(company, account, &h, &totals, &problem), res, company, problem,
               account)) {
      return;
    }
    Html(res, MonthlyPage(h, totals));
  });
  server.Get(R"(/c/([^/]+)/entry/([^/]+)/([^/]+))", [&](const httplib::Request& req,
                                                        httplib::Response& res) {
    const std::string company = req.matches[1];
    std::optional<std::string> date = IsoDateArgument(req.matches[2]);
    if (!date) return Reply(res, 400, "Bad date", "An entry is named by its date, YYYY-MM-DD.");
    const EntryKey key{*date, req.matches[3]};
    WebBooksHeading h;
    WebRows lines, vat, portfolio;
    std::string problem;
    if (!Found(books.Entry(company, key, &h, &lines, &vat, &portfolio, &problem), res, company,
               problem, key.number + " of " + key.date)) {
      return;
    }
    Html(res, EntryPage(h, key, lines, vat, portfolio));
  });
  server.Get(R"(/c/([^/]+)/vat)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string company = req.matches[1];
    DateRange range;
    if (!RangeOf(req, res, &range)) return;
    WebBooksHeading h;
    WebRows rows;
    std::string problem;
    if (!Found(books.Vat(company, range, &h, &rows, &problem), res, company, problem)) return;
    Html(res, VatPage(h, rows, range));
  });
}

// The gate every request passes before routing: overload, method, path, Host, token.
httplib::Server::HandlerResponse Gate(const WebOptions& o, const std::string& session,
                                      const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  if (t_refusing) {
    res.set_header("Retry-After", "1");
    Reply(res, 503, "Busy", "The server is serving as many requests as it can; try again.");
    return R::Handled;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    Reply(res, 405, "Read only", "This view only reads: it takes GET requests.");
    return R::Handled;
  }
  if (PathClimbs(req.path)) {
    Reply(res, 400, "Bad path", "A path may not hold a \"..\" segment.");
    return R::Handled;
  }
  if (o.token.empty()) {
    if (!IsLoopbackHostHeader(req.get_header_value("Host"))) {
      Reply(res, 403, "Not this host", "This view answers only to a loopback address.");
      return R::Handled;
    }
    return R::Unhandled;
  }
  if (req.has_param("token")) {
    if (!ConstantTimeEquals(req.get_param_value("token"), o.token)) {
      Reply(res, 401, "Token needed", "The token is not this server's.");
      return R::Handled;
    }
    // The token leaves the address: the same page again, with the session cookie.
    std::string query;
    for (const auto& [name, value] : req.params) {
      if (name == "token") continue;
      query += (query.empty() ? "?" : "&") + UrlComponent(name) + "=" + UrlComponent(value);
    }
    std::string path;
    for (size_t at = 0; at < req.path.size();) {
      size_t end = req.path.find('/', at);
      if (end == std::string::npos) end = req.path.size();
      path += UrlComponent(req.path.substr(at, end - at));
      if (end < req.path.size()) path += '/';
      at = end + 1;
    }
    if (path.empty() || path[0] != '/') path = "/" + path;
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + session +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect(path + query, 303);
    return R::Handled;
  }
  if (!ConstantTimeEquals(CookieValue(req.get_header_value("Cookie"), kCookie), session)) {
    Reply(res, 401, "Token needed",
          "Open this address once with ?token= and the server's token.");
    return R::Handled;
  }
  return R::Unhandled;
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it, and stops the
// server on either: at once when it is listening, else as soon as it listens (a signal that
// comes between binding and listening is not lost).
class StopOnSignal {
 public:
  explicit StopOnSignal(httplib::Server& server) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, &server] {
      int sig = 0;
      sigwait(&set_, &sig);
      while (!done_ && !server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!done_) server.stop();
    });
  }
  ~StopOnSignal() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int RunWeb(int argc, char** argv) {
  WebOptions o;
  std::string token_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kWebUsage, stdout);
      return 0;
    }
    std::string value;
    bool named = false;
    for (const char* name : {"--listen", "--token-file"}) {
      const std::string n = name;
      if (arg == n && i + 1 < argc) {
        value = argv[++i];
      } else if (arg.rfind(n + "=", 0) == 0) {
        value = arg.substr(n.size() + 1);
      } else if (arg != n) {
        continue;
      }
      named = true;
      if (value.empty()) {
        std::fprintf(stderr, "qvole57 web: %s needs a value\n%s", name, kWebUsage);
        return 2;
      }
      if (n == "--listen" && !ParseListen(value, &o.host, &o.port)) {
        std::fprintf(stderr, "qvole57 web: --listen wants HOST:PORT, not %s\n%s",
                     value.c_str(), kWebUsage);
        return 2;
      }
      if (n == "--token-file") token_file = value;
      break;
    }
    if (!named) {
      std::fprintf(stderr, "qvole57 web: unknown argument '%s'\n%s", arg.c_str(), kWebUsage);
      return 2;
    }
  }
  o.loopback = IsLoopbackHost(o.host);
  if (!token_file.empty()) {
    bool widely_readable = false;
    Result<std::string> read = ReadTokenFile(token_file, &widely_readable);
    if (!read.ok()) {
      std::fprintf(stderr, "qvole57 web: %s\n", read.status().ToString().c_str());
      return 1;
    }
    o.token = std::move(read.value());
    if (widely_readable) {
      std::fprintf(stderr, "qvole57 web: warning: other users can read the token file %s\n",
                   token_file.c_str());
    }
  }
  if (!o.loopback && o.token.empty()) {
    std::fprintf(stderr, "qvole57 web: %s is not a loopback address: serving it needs "
                         "--token-file\n", o.host.c_str());
    return 2;
  }

  std::optional<std::string> session = RandomSession();
  if (!session) {
    std::fprintf(stderr, "qvole57 web: no random bytes for the session: %s\n",
                 std::strerror(errno));
    return 1;
  }
  RunStartUp(Process().Start);
  WebBooks books;
  httplib::Server server;
  // Before any thread of the server starts, so that they all leave the signals to it.
  auto stop = std::make_unique<StopOnSignal>(server);
  server.new_task_queue = [] { return new BoundedQueue(); };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(20);
  server.set_payload_max_length(64 * 1024);
  server.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; "
       "frame-ancestors 'none'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
  });
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    return Gate(o, *session, req, res);
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404) return Reply(res, 404, "Not found", "No page has this address.");
    Reply(res, res.status, "Refused", "The request was refused.");
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string why = "an unexpected error";
        try {
          std::rethrow_exception(ep);
        } catch (const AutomationError& e) {
          why = Cp1252ToUtf8(e.description());
        } catch (const std::exception& e) {
          why = e.what();
        } catch (...) {
        }
        Reply(res, 500, "Cannot read the books", why);
      });
  Route(server, books);

  // The library listens with a backlog of 5: a burst of connections would wait for SYN
  // retries. The listening socket is kept from the options hook and given a longer one.
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  int port = o.port;
  if (port == 0) {
    port = server.bind_to_any_port(o.host);
  } else if (!server.bind_to_port(o.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "qvole57 web: cannot listen on %s:%d\n", o.host.c_str(), o.port);
    return 1;
  }
  if (listening >= 0) ::listen(listening, kBacklog);
  const bool v6 = o.host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d/\n", v6 ? "[" : "", o.host.c_str(),
              v6 ? "]" : "", port);
  std::fflush(stdout);
  const bool served = server.listen_after_bind();
  stop.reset();
  return served ? 0 : 1;
}

}  // namespace qv
