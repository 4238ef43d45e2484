// Session: what one client's calls share that is not the company itself.
//
// The start-up values (message texts, currency digits, date separator), the choice of the
// machine's settings, the emulated current directory, the posting currency and rate, and
// the open company (Books, state/books.h). The binding layer (src/server) owns the session
// of a connection and passes down only what each unit needs: a Books&, a const StartUp&,
// a separator or a number of digits; no unit below it takes the whole session when less
// will do.
//
// Thread-safety: none inside; a session runs one call at a time on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "state/books.h"

namespace qv {

inline constexpr int kMessageCount = 517;

// The values start-up fills (state/startup.h).
struct StartUp {
  std::array<std::string, kMessageCount> MessageText{};
  int16_t CurrencyDigits = 0;
  char DateSeparator = '/';
};

struct Session {
  StartUp Start;

  // Installation.
  bool UseMachineSettings = false;
  // Directory that dictionaries are opened in (the product's "current directory",
  // which company opening sets to the installation directory); ends with "/" or is
  // empty for the process's working directory.
  std::string CurrentDirectory;

  // The posting currency and its rate (Moneda, CambioMoneda).
  std::string EntryCurrency = std::string(3, '\0');
  double EntryRate = 0;

  Books Company;
};

}  // namespace qv
