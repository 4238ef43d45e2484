// qvole57 shell: the command line, the connection and the terminal.
//
// On a terminal (standard input a tty) lines are read with libedit: emacs-style editing,
// a history file ($XDG_STATE_HOME/qvole57/shell_history, else
// ~/.local/state/qvole57/shell_history, mode 0600, no line holding a company password),
// tab completion of member names from the type library, Ctrl-C dropping the line being
// typed (the shell goes on), and a company password left out of a call asked for with
// echo off. Otherwise (a script piped in) lines are read plainly and none of this
// happens: output is exactly the results and errors of the lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "host/socket_server.h"
#include "tools/commands.h"
#include "tools/shell.h"
#include "tools/shell_typelib.h"

#ifdef QVOLE57_HAVE_LIBEDIT
#include <histedit.h>
#endif

namespace qv {

namespace {

constexpr const char* kShellUsage =
    "usage: qvole57 shell [--socket PATH | --listen HOST:PORT --token-file FILE] [--strict]\n"
    "                     [--tls-ca FILE | --tls-pin SHA256] [--readable | --raw]\n"
    "  --socket PATH       the server's socket (default: $QVOLE57_SOCKET, else\n"
    "                      $XDG_RUNTIME_DIR/qvole57.sock, else /tmp/qvole57-UID.sock)\n"
    "  --listen HOST:PORT  reach a server over TCP (one started with serve --listen)\n"
    "  --token-file FILE   the TCP token: the file's first line\n"
    "  --tls-ca FILE       speak TLS; the server's certificate must chain to a CA of FILE\n"
    "                      (PEM) and name the host of --listen\n"
    "  --tls-pin SHA256    speak TLS; the server's certificate must have this SHA-256\n"
    "                      fingerprint (as serve logs it); with --tls-ca, both must hold\n"
    "  --strict            stop with exit status 1 at the first error\n"
    "  --readable          show results as at a terminal when reading a script: objects'\n"
    "                      properties in type-library order, texts without their padding\n"
    "  --raw               show texts as stored, with the blanks of fixed-width fields\n"
    "Reads one call per line from standard input; type help for the syntax and the\n"
    "members, help MEMBER for a member's parameters.\n";

// Set by SIGINT while the shell is interactive: the handler only notes it, so a call on
// its way finishes and the terminal's settings are restored by the code that changed them.
volatile sig_atomic_t g_interrupted = 0;
void NoteInterrupt(int) { g_interrupted = 1; }

// Reads a line from the terminal with echo off; the terminal's settings come back
// however the read ends. Nullopt on end of input or Ctrl-C.
std::optional<std::string> AskSecret(const std::string& prompt) {
  std::cout << prompt << std::flush;
  termios old{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  g_interrupted = 0;
  std::string line;
  bool ended = false;
  for (;;) {
    char ch;
    const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    if (n <= 0 || g_interrupted) {
      ended = true;
      break;
    }
    if (ch == '\n' || ch == '\r') break;
    line += ch;
  }
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::cout << "\n" << std::flush;
  g_interrupted = 0;
  if (ended) {
    std::fill(line.begin(), line.end(), '\0');
    return std::nullopt;
  }
  return line;
}

// Reads lines: with line editing, completion and history on a terminal, plainly otherwise.
class LineSource {
 public:
  using Completer = std::function<shell::Completion(std::string_view)>;

  explicit LineSource(Completer complete)
      : interactive_(::isatty(STDIN_FILENO) == 1), complete_(std::move(complete)) {
#ifdef QVOLE57_HAVE_LIBEDIT
    if (interactive_) OpenEditor();
#endif
  }
  ~LineSource() {
#ifdef QVOLE57_HAVE_LIBEDIT
    if (editor_ != nullptr) el_end(editor_);
    if (history_ != nullptr) history_end(history_);
#endif
  }
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  bool interactive() const { return interactive_; }

  bool Next(std::string* line) {
#ifdef QVOLE57_HAVE_LIBEDIT
    if (editor_ != nullptr) {
      for (;;) {
        cancelled_ = false;
        g_interrupted = 0;
        int count = 0;
        const char* text = el_gets(editor_, &count);
        if (cancelled_ || (text == nullptr && g_interrupted)) continue;  // Ctrl-C: a new line
        if (text == nullptr || count <= 0) return false;
        *line = text;
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
        Remember(*line);
        return true;
      }
    }
#endif
    if (interactive_) std::cout << "qvole57> " << std::flush;
    for (;;) {
      g_interrupted = 0;
      if (std::getline(std::cin, *line)) return true;
      if (!interactive_ || !g_interrupted) return false;
      std::cin.clear();
      std::cout << "\nqvole57> " << std::flush;
    }
  }

 private:
#ifdef QVOLE57_HAVE_LIBEDIT
  static const char* Prompt(EditLine*) { return "qvole57> "; }

  static LineSource* From(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<LineSource*>(self);
  }

  // Ctrl-C (the terminal's interrupt character is read as a key while editing): the line
  // typed so far is dropped and a fresh prompt is shown.
  static unsigned char Cancel(EditLine* el, int) {
    LineSource* self = From(el);
    self->cancelled_ = true;
    std::fputs("^C\n", stdout);
    std::fflush(stdout);
    return CC_NEWLINE;
  }

  static size_t Chars(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char ch : utf8) n += (ch & 0xC0) != 0x80;
    return n;
  }

  // Tab: completes the word before the cursor as far as the candidates agree, and lists
  // them when that adds nothing.
  static unsigned char CompleteWord(EditLine* el, int) {
    LineSource* self = From(el);
    const LineInfo* li = el_line(el);
    const std::string_view text(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    const shell::Completion c = self->complete_(text);
    if (c.words.empty()) return CC_REFRESH_BEEP;
    const std::string typed(text.substr(c.start));
    std::string common = c.words[0];
    for (const std::string& w : c.words) {
      size_t n = 0;
      while (n < common.size() && n < w.size() &&
             std::tolower(static_cast<unsigned char>(common[n])) ==
                 std::tolower(static_cast<unsigned char>(w[n]))) {
        ++n;
      }
      while (n > 0 && n < common.size() && (static_cast<unsigned char>(common[n]) & 0xC0) == 0x80) {
        --n;  // never cut a character in two
      }
      common.resize(n);
    }
    if (c.words.size() == 1) common = c.words[0];
    if (common.size() > typed.size() || (c.words.size() == 1 && common != typed)) {
      el_deletestr(el, static_cast<int>(Chars(typed)));
      el_insertstr(el, common.c_str());
      return CC_REFRESH;
    }
    std::string list = "\n";
    size_t width = 0;
    for (const std::string& w : c.words) {
      if (width + w.size() + 2 > 78 && width > 0) {
        list += "\n";
        width = 0;
      }
      list += w + "  ";
      width += w.size() + 2;
    }
    std::fputs((list + "\n").c_str(), stdout);
    std::fflush(stdout);
    return CC_REDISPLAY;
  }

  // $XDG_STATE_HOME/qvole57/shell_history, else ~/.local/state/qvole57/shell_history.
  static std::string HistoryPath() {
    std::string dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && *state == '/') {
      dir = state;
    } else if (home != nullptr && *home == '/') {
      dir = std::string(home) + "/.local/state";
    } else {
      return std::string();
    }
    dir += "/qvole57";
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
    }
    return dir + "/shell_history";
  }

  void OpenEditor() {
    std::setlocale(LC_CTYPE, "");
    editor_ = el_init("qvole57", stdin, stdout, stderr);
    if (editor_ == nullptr) return;
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_PROMPT, &LineSource::Prompt);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_SIGNAL, 1);  // the terminal is restored around signals, resizes seen
    // While a line is edited the interrupt character is a key, bound to Cancel.
    el_set(editor_, EL_SETTY, "-d", "-isig", nullptr);
    el_set(editor_, EL_ADDFN, "qv-cancel", "drop the line", &LineSource::Cancel);
    el_set(editor_, EL_BIND, "^C", "qv-cancel", nullptr);
    el_set(editor_, EL_ADDFN, "qv-complete", "complete a member name", &LineSource::CompleteWord);
    el_set(editor_, EL_BIND, "^I", "qv-complete", nullptr);
    history_ = history_init();
    if (history_ == nullptr) return;
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    history_path_ = HistoryPath();
    if (!history_path_.empty()) history(history_, &ev, H_LOAD, history_path_.c_str());
    el_set(editor_, EL_HIST, history, history_);
  }

  void Remember(const std::string& line) {
    if (history_ == nullptr || line.find_first_not_of(" \t") == std::string::npos) return;
    // A company password typed in a call never reaches the history file.
    if (!shell::MayKeepInHistory(line)) return;
    HistEvent ev;
    history(history_, &ev, H_ENTER, line.c_str());
    if (!history_path_.empty()) {
      const mode_t old = ::umask(077);
      history(history_, &ev, H_SAVE, history_path_.c_str());
      ::umask(old);
    }
  }

  EditLine* editor_ = nullptr;
  History* history_ = nullptr;
  std::string history_path_;
  bool cancelled_ = false;
#endif
  bool interactive_;
  Completer complete_;
};

// "HOST:PORT" or "[V6]:PORT".
bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  *host = text.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  const std::string digits = text.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
    return false;
  }
  *port = std::atoi(digits.c_str());
  return *port > 0 && *port <= 65535;
}

}  // namespace

int RunShell(int argc, char** argv) {
  std::string socket_path, listen, token_file;
  qvole57::TlsOptions tls;
  bool strict = false;
  bool readable = false;
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name, std::string* out) {
      const std::string n(name);
      if (arg == n && i + 1 < argc) {
        *out = argv[++i];
        return true;
      }
      if (arg.rfind(n + "=", 0) == 0) {
        *out = arg.substr(n.size() + 1);
        return true;
      }
      return false;
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kShellUsage;
      return 0;
    }
    if (arg == "--strict") {
      strict = true;
    } else if (arg == "--readable") {
      readable = true;
    } else if (arg == "--raw") {
      raw = true;
    } else if (value("--socket", &socket_path) || value("--listen", &listen) ||
               value("--token-file", &token_file) || value("--tls-ca", &tls.ca_file) ||
               value("--tls-pin", &tls.pin_sha256)) {
    } else {
      std::cerr << "qvole57 shell: unknown argument '" << arg << "'\n" << kShellUsage;
      return 2;
    }
  }
  if (listen.empty() != token_file.empty() || (!listen.empty() && !socket_path.empty())) {
    std::cerr << "qvole57 shell: --listen and --token-file go together, instead of --socket\n"
              << kShellUsage;
    return 2;
  }
  const bool use_tls = !tls.ca_file.empty() || !tls.pin_sha256.empty();
  if (use_tls && listen.empty()) {
    std::cerr << "qvole57 shell: --tls-ca and --tls-pin are for TCP: give --listen HOST:PORT "
                 "--token-file FILE too\n" << kShellUsage;
    return 2;
  }
  std::string host;
  int port = 0;
  if (!listen.empty() && !SplitHostPort(listen, &host, &port)) {
    std::cerr << "qvole57 shell: --listen wants HOST:PORT, not '" << listen << "'\n";
    return 2;
  }
  if (socket_path.empty() && listen.empty()) socket_path = qvole57::Client::default_socket_path();

  std::optional<qvole57::Client> client;
  try {
    if (!listen.empty()) {
      bool widely_readable = false;
      Result<std::string> token = ReadTokenFile(token_file, &widely_readable);
      if (!token.ok()) {
        std::cerr << "qvole57 shell: " << token.status().ToString() << "\n";
        return 1;
      }
      client.emplace(use_tls ? qvole57::Client::Tls(host, port, token.value(), tls)
                             : qvole57::Client::Tcp(host, port, token.value()));
    } else {
      client.emplace(socket_path);
    }
  } catch (const qvole57::ConnectionError& e) {
    std::cerr << "qvole57 shell: " << e.what() << "\n";
    if (listen.empty()) {
      std::cerr << "Is the server running? Start it with: qvole57 serve"
                << (socket_path == qvole57::Client::default_socket_path()
                        ? std::string()
                        : " --socket " + socket_path)
                << "\n";
    } else if (std::string_view(e.what()).find("cannot connect") != std::string_view::npos) {
      // A refused TLS check needs no hint: the server answered, and was not trusted.
      std::cerr << "Is the server listening there? Start it with: qvole57 serve --listen "
                << listen << " --token-file FILE"
                << (use_tls ? " --tls-cert FILE --tls-key FILE" : "") << "\n";
    }
    return 1;
  } catch (const qvole57::Error& e) {
    std::cerr << "qvole57 shell: " << shell::FormatError(e) << "\n";
    return 1;
  }

  try {
    qvole57::Dispatch enlace = client->create("QVOLE57.Enlace");
    shell::Session session(*client, enlace, std::cout, std::cerr);
    LineSource source([&](std::string_view text) {
      return shell::Complete(session.TypeLibrary(), text, session.VariableClasses());
    });
    if (source.interactive()) {
      struct sigaction sa {};
      sa.sa_handler = &NoteInterrupt;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: a plain read sees the Ctrl-C
      session.set_secret_prompt(&AskSecret);
      std::cout << "Connected to " << (listen.empty() ? socket_path : listen)
                << ". One call per line (AbrirEmpresa \"DEMO\"; ? Empresa); help lists the "
                   "members, help MEMBER explains one, quit ends.\n";
    }
    // Piped scripts keep the plain forms they have always read unless asked.
    const bool terminal_display = source.interactive() || readable;
    session.set_display(terminal_display, terminal_display && !raw);
    std::string line;
    while (source.Next(&line)) {
      const shell::Session::Outcome outcome = session.RunLine(line);
      std::cout << std::flush;
      if (outcome == shell::Session::Outcome::kQuit) break;
      if (outcome == shell::Session::Outcome::kError && strict) return 1;
    }
    if (source.interactive()) std::cout << "\n";
  } catch (const qvole57::ConnectionError& e) {
    std::cerr << "qvole57 shell: " << e.what() << "\n";
    return 1;
  } catch (const qvole57::Error& e) {
    std::cerr << "qvole57 shell: " << shell::FormatError(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qv
