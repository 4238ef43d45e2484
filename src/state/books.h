// Books: the open company, the one handle every call that reads or posts the books works
// on.
//
// It owns the company's identity (data directory, company number, header path and record,
// account and cost levels, whether records are locked), the currency table, the field
// tables and open data files of the catalogue (Files), the company's index engine and,
// while a write transaction runs on it, that transaction's capture of the file system.
// AbrirEmpresa (company/company_open.h) fills it; CerrarEmpresa and CloseCompanyFiles
// (index/company_files.h) empty it again. CompanyNumber empty means no company is open.
//
// Units below the binding layer take the Books they work on as an argument (Books& when
// they change it, const Books& when they only read it) and never reach for another one.
//
// Thread-safety: none inside. A Books is used by one thread at a time: the session that
// owns it (state/session.h) runs one call at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engines/indexengine/index_engine.h"
#include "state/field_tables.h"

namespace qv {

class CaptureFileSystem;

inline constexpr int kHeaderRecordLength = 182;

struct Books {
  // Identity.
  std::string DataDirectory;  // ends with "/"
  std::string CompanyNumber;  // two characters; empty: no company open
  std::string CompanyHeaderPath;
  std::string CompanyHeader;  // the header record, kHeaderRecordLength bytes
  std::array<int16_t, 9> AccountLevels{};
  std::array<uint8_t, 6> CostLevels{};
  bool LockingEnabled = false;

  // Currency table (read at every framed call).
  std::string CurrencyFilePath;
  std::array<std::string, 10> CurrencyCode{};
  std::array<int16_t, 10> CurrencyDecimals{};
  double ExchangeRate = 0;

  // Catalogue files: field tables, index definitions, open data files.
  std::array<FileTable, kCatalogueSize> Files{};

  // What the index engine asks of the data files (made with the engine) and the
  // company's index engine (created at first use, index/index_gateway.h).
  std::unique_ptr<RecordKeySource> KeySource;
  std::unique_ptr<IndexEngine> Engine;

  // The running write transaction's capture (transaction/write_transaction.h) and the
  // file system beneath it; both null while none runs. Units that must see the files as
  // they are on disk, or tell whether writes are held back, ask these.
  CaptureFileSystem* Capture = nullptr;
  FileSystem* CaptureBase = nullptr;

  bool open() const { return !CompanyNumber.empty(); }
};

}  // namespace qv
