// qvole57 passwd COMPANYHEADER
//
// Sets the password of a company (header field PASSWORD1, company/password.h): at most
// four characters that Windows-1252 can hold; the empty password clears it.
//
// Where the password comes from:
//   - standard input is a terminal: it is asked for twice ("New password", "Repeat")
//     with echo off; the two must agree. Echo comes back however the prompt ends (a
//     signal that ends the process restores the terminal first).
//   - otherwise (piped): the first line of standard input, without its line end.
// Never from the command line, where other users and the shell's history would see it;
// nothing prints or logs it, and its bytes are wiped from memory after use.
//
// The header is found as check and reindex find it (tools/check.h) and must be one the
// server accepts (VersionChecker). No old password is asked for: the tool works on the
// company's files directly, as their owner does, and whoever can write the header file
// can change the field anyway.
//
// Exit status: 0 set or cleared; 1 the password cannot be stored (too long, a character
// Windows-1252 cannot hold, the two entries differ, no input) or the header cannot be
// written; 2 usage errors and a header that cannot be found or is not a company header.
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "company/password.h"
#include "engines/versionchecker/version_checker.h"
#include "platform/codepage.h"
#include "platform/platform.h"
#include "tools/check.h"
#include "tools/commands.h"

namespace qv {

namespace {

// Longest line read; a password is four characters, of up to four UTF-8 bytes each.
constexpr size_t kMaxLine = 256;

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
// Signals that end the process. A stop (SIGTSTP) keeps echo off until the prompt goes on.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreAndReraise(int sig) {
  if (g_echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    g_echo_off = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void Wipe(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// A password's text, wiped however the function that holds it ends.
struct Secret {
  std::string text;
  bool given = false;  // a line was read
  Secret() { text.reserve(kMaxLine + 1); }
  ~Secret() { Wipe(text); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

// Echo off for as long as the object lives.
class NoEcho {
 public:
  NoEcho() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    for (int sig : kRestoreSignals) {
      struct sigaction sa {};
      sa.sa_handler = RestoreAndReraise;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    g_echo_off = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    g_echo_off = 0;
    for (int sig : kRestoreSignals) ::signal(sig, SIG_DFL);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
};

// Reads one line of standard input into out, without its line end ("\n", "\r\n");
// out->given stays false at the end of input before any byte. Reads byte by byte so that
// nothing after the line is consumed. False for a line longer than kMaxLine (drained).
bool ReadLine(Secret* out) {
  char c;
  bool too_long = false;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->given = true;
    if (c == '\n') break;
    if (out->text.size() == kMaxLine) {
      too_long = true;
      continue;
    }
    out->text.push_back(c);
  }
  c = 0;
  if (!out->text.empty() && out->text.back() == '\r') out->text.pop_back();
  return !too_long;
}

int Fail(const std::string& text, int status = 1) {
  std::fprintf(stderr, "qvole57 passwd: %s\n", Cp1252ToUtf8(text).c_str());
  return status;
}

}  // namespace

int RunPasswd(int argc, char** argv) {
  const char* usage =
      "usage: qvole57 passwd COMPANYHEADER\n"
      "  reads the new password (4 characters at most; empty clears it) from the terminal,\n"
      "  or the first line of standard input when it is not a terminal\n";
  std::string name;
  if (int status = ParseCompanyArgument(argc, argv, usage, name); status >= 0) return status;
  auto header = FindCompanyHeader(name);
  if (!header.ok()) return Fail(header.status().context(), 2);
  std::string answer = VersionChecker().Check(*header);
  if (answer != VersionChecker::kPass) return Fail(*header + ": " + answer, 2);

  Secret typed;
  bool fits = true;
  if (::isatty(STDIN_FILENO)) {
    NoEcho quiet;
    std::fprintf(stderr, "New password for %s (empty clears it): ",
                 Cp1252ToUtf8(*header).c_str());
    std::fflush(stderr);
    fits = ReadLine(&typed);
    if (fits && typed.given) {
      std::fprintf(stderr, "Repeat: ");
      std::fflush(stderr);
      Secret again;
      fits = ReadLine(&again);
      if (fits && (!again.given || again.text != typed.text)) {
        return Fail("the two entries differ; nothing was changed");
      }
    }
  } else {
    fits = ReadLine(&typed);
  }
  if (!fits) return Fail("the password is longer than 4 characters; nothing was changed");
  if (!typed.given) return Fail("no password was given; nothing was changed");

  Secret stored;
  if (std::optional<std::string> cp1252 = Utf8ToCp1252(typed.text)) {
    stored.text = *cp1252;
    Wipe(*cp1252);
  } else {
    return Fail("the password is not UTF-8 text, or holds a character Windows-1252 cannot "
                "hold; nothing was changed");
  }
  if (stored.text.size() > static_cast<size_t>(kPasswordWidth)) {
    return Fail("the password is longer than 4 characters; nothing was changed");
  }
  const bool clear = stored.text.empty();
  Status set = SetCompanyPassword(*header, stored.text);
  if (!set.ok()) return Fail(set.ToString());
  std::printf("%s: password %s\n", Cp1252ToUtf8(*header).c_str(), clear ? "cleared" : "set");
  return 0;
}

}  // namespace qv
