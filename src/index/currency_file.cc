/*
 * Turns the fixed-size records of a currency file into the in-memory table of codes, decimals and
 * one exchange rate, and adds new currencies to the file. Reading sets CurrencyFilePath, and
 * registration opens the file by that path, giving up when it is empty. Registration decides on
 * records read afresh under its lock, not on the table, and then updates just the table entry it
 * settled on.
 */
#include "index/currency_file.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include "company/installation.h"
#include "convert/currency.h"
#include "index/records.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

static_assert(std::endian::native == std::endian::little, "the rate is little-endian");

namespace {

constexpr size_t kCurrencyFileByte = 172;  // ARCHIVOMONEDABASE, position 173 counted from 1
constexpr size_t kExchangeRateRecord = 1;  // record 2

// Whether a name or code of a record leaves the record free.
bool FreeSlotText(std::string_view s) {
  return s.empty() || s[0] == '\0' || s.find_first_not_of(' ') == std::string_view::npos;
}

// Reads the ten records under the caller's lock (bytes missing from a short file read
// as zeros).
std::string ReadRecords(File& file) {
  std::string bytes(kCurrencyFileSize, '\0');
  size_t n = 0;
  RetryFileStep([&] {
    auto got = file.ReadAt(0, bytes.data(), bytes.size());
    if (!got.ok()) return got.status();
    n = *got;
    return Status::Ok();
  });
  // n is the count from the attempt that succeeded, so bytes past it that a failed attempt may
  // have left are cleared too.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.end(), '\0');
  return bytes;
}

std::string SlotText(size_t i) { return std::string(1, static_cast<char>('0' + i)); }

}  // namespace

bool UsesEuroCurrencyFile(const Books& books) {
  const std::string& header = books.CompanyHeader;
  // The header must hold at least 173 bytes for the flag to exist; a shorter one selects
  // kCurrencyFileName. The flag is the byte value 1, not the digit '1'.
  return header.size() > kCurrencyFileByte && header[kCurrencyFileByte] == 1;
}

const char* CurrencyFileName(const Books& books) {
  return UsesEuroCurrencyFile(books) ? kEuroCurrencyFileName : kCurrencyFileName;
}

std::string ReadCurrencyFile(Books& books, std::string* bytes) {
  return ReadConceptFile(books, CurrencyFileName(books), kCurrencyFileSize, bytes);
}

void FillCurrencyTable(Books& books, std::string bytes) {
  Books& p = books;
  // Cuts or pads to 640 bytes, so the fixed offsets below stay inside the buffer.
  bytes.resize(kCurrencyFileSize, '\0');
  for (size_t i = 0; i < kCurrencyRecordCount; ++i) {
    const char* record = bytes.data() + i * kCurrencyRecordSize;
    auto decimals = static_cast<unsigned char>(record[kCurrencyDecimalsOffset]);
    p.CurrencyDecimals[i] = static_cast<int16_t>(std::isdigit(decimals) ? decimals - '0' : 0);
    p.CurrencyCode[i] = std::string(record + kCurrencyCodeOffset, kCurrencyCodeWidth);
    if (i == kExchangeRateRecord) {
      double rate;
      // For i = 1 the rate lies in bytes 119 to 126, not aligned for a double, hence the copy.
      std::memcpy(&rate, record + kCurrencyRateOffset, sizeof rate);
      p.ExchangeRate = ApplyExchangeRateRule(rate);
    }
  }
}

void ReadCurrencyTable(Books& books) {
  std::string bytes;
  books.CurrencyFilePath = ReadCurrencyFile(books, &bytes);
  FillCurrencyTable(books, std::move(bytes));
}

void PutCurrencyEntry(std::string& bytes, size_t record, std::string_view name,
                      std::string_view code, double rate) {
  const size_t at = record * kCurrencyRecordSize;
  bytes.replace(at + kCurrencyNameOffset, kCurrencyNameWidth, FitText(name, kCurrencyNameWidth));
  bytes.replace(at + kCurrencyCodeOffset, kCurrencyCodeWidth, FitText(code, kCurrencyCodeWidth));
  std::memcpy(bytes.data() + at + kCurrencyRateOffset, &rate, sizeof rate);
}

std::string RegisterCurrency(Books& books, const std::string& code, double rate) {
  Books& p = books;
  if (p.CurrencyFilePath.empty()) return "";
  auto opened = Platform().files->Open(p.CurrencyFilePath, OpenMode::kReadWrite);
  if (!opened.ok()) return "";
  std::unique_ptr<File> file = std::move(*opened);
  RetryFileStep([&] { return file->Lock(0, kCurrencyFileSize); });
  std::string slot;
  const std::string bytes = ReadRecords(*file);
  // The whole file is searched for the code before a free record is sought: with record 3 free and
  // the code in record 6, a single pass would stop at 3 and register it twice.
  for (size_t i = 0; i < kCurrencyRecordCount && slot.empty(); ++i) {
    // Registered by another process since this call read the table.
    if (bytes.compare(i * kCurrencyRecordSize + kCurrencyCodeOffset, kCurrencyCodeWidth, code) ==
        0) {
      slot = SlotText(i);
    }
  }
  for (size_t i = 0; i < kCurrencyRecordCount && slot.empty(); ++i) {
    const size_t at = i * kCurrencyRecordSize;
    const std::string_view all(bytes);
    if (!FreeSlotText(all.substr(at + kCurrencyNameOffset, kCurrencyNameWidth)) ||
        !FreeSlotText(all.substr(at + kCurrencyCodeOffset, kCurrencyCodeWidth))) {
      continue;
    }
    // Starting from the stored record keeps its decimals and unread bytes as they are. The copy
    // holds one record, so the entry goes in at index 0, while the write uses the offset in the
    // file: slot "4" is written at byte 256.
    std::string record = bytes.substr(at, kCurrencyRecordSize);
    PutCurrencyEntry(record, 0, code, code, rate);
    RetryFileStep([&] { return file->WriteAt(at, record.data(), record.size()); });
    slot = SlotText(i);
  }
  static_cast<void>(file->Unlock(0, kCurrencyFileSize));
  if (!slot.empty()) p.CurrencyCode[static_cast<size_t>(slot[0] - '0')] = FitText(code, kCurrencyCodeWidth);
  return slot;
}

}  // namespace qv
