// The process-wide state of the server, kept in one place.
//
// Every Enlace object of the process sees the same values: a company opened through
// one object is open for all. Per-object state (result lists, the entry under
// construction, channel, user) lives in each object's EnlaceState
// (state/enlace_state.h), not here.
//
// Thread-safety: the server runs every object on one thread, one call at a time; the
// state needs and has no locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engines/indexengine/index_engine.h"
#include "state/field_tables.h"

namespace qv {

inline constexpr int kMessageCount = 517;
inline constexpr int kHeaderRecordLength = 182;

struct ProcessState {
  // Start-up.
  std::array<std::string, kMessageCount> MessageText{};
  int16_t CurrencyDigits = 0;
  char DateSeparator = '/';

  // Installation.
  bool UseMachineSettings = false;
  // Directory that dictionaries are opened in (the product's "current directory",
  // which company opening sets to the installation directory); ends with "/" or is
  // empty for the process's working directory.
  std::string CurrentDirectory;

  // Company state.
  std::string DataDirectory;  // ends with "/"
  std::string CompanyNumber;  // two characters; empty: no company open
  std::string CompanyHeaderPath;
  std::string CompanyHeader;  // the header record, kHeaderRecordLength bytes
  std::array<int16_t, 9> AccountLevels{};
  std::array<uint8_t, 6> CostLevels{};
  bool LockingEnabled = false;

  // Currency table (read at every framed call) and the posting currency.
  std::string CurrencyFilePath;
  std::array<std::string, 10> CurrencyCode{};
  std::array<int16_t, 10> CurrencyDecimals{};
  double ExchangeRate = 0;
  std::string EntryCurrency = std::string(3, '\0');
  double EntryRate = 0;

  // Catalogue files: field tables, index definitions, open data files.
  std::array<FileTable, kCatalogueSize> Files{};

  // The one index engine of the process (created at first use, index/index_gateway.h).
  std::unique_ptr<IndexEngine> Engine;
};

ProcessState& Process();

// Puts the process state back to what it is at process start (for tests; start-up
// values such as MessageText are filled again by RunStartUp).
void ResetProcessState();

}  // namespace qv
