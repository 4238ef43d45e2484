/*
 * Turns the counter's text into a number and back, searches round the number circle for a free
 * one, and answers from the journal whether a number is taken. The search knows nothing of the
 * journal: it calls the predicate it is given. The journal table is opened at the first question,
 * and later questions share that one table and its current filter.
 */
#include "entry/entry_numbers.h"

#include <cmath>
#include <utility>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "convert/dates.h"
#include "tableengine/table_engine.h"
#include "index/schema.h"
#include "tables/table_path.h"
#include "state/books.h"

namespace qv {

namespace {

constexpr size_t kEntryNumberDigits = 6;

// The number of a stored entry-number text of exactly six digits (trailing blanks of its
// field aside); -1 for any other text.
int32_t SixDigitNumber(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Exactly six digits keep the result within 0..999999, which LoadAll relies on when it uses it
  // as an index.
  if (text.size() != kEntryNumberDigits) return -1;
  int32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

int32_t EntryCounterValue(std::string_view text) {
  const double value = std::trunc(ParseNumberText(text));
  if (!std::isfinite(value)) return 0;
  // fmod keeps the sign of its first operand, so a negative remainder is moved up one round: -1
  // becomes 999999, while 1000041.7 was cut to 1000041 and becomes 41.
  double round = std::fmod(value, static_cast<double>(kEntryNumberCount));
  if (round < 0) round += kEntryNumberCount;
  return static_cast<int32_t>(round);
}

std::string EntryNumberText(int32_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < kEntryNumberDigits) digits.insert(0, kEntryNumberDigits - digits.size(), '0');
  return digits;
}

std::optional<int32_t> FirstFreeEntryNumber(int32_t last,
                                            const std::function<bool(int32_t)>& used) {
  for (int32_t step = 1; step <= kEntryNumberCount; ++step) {
    // The sum is widened before the modulo so it cannot overflow. After 999999 the first candidate
    // is 0, and the final step comes back to last itself.
    const int32_t n = static_cast<int32_t>((int64_t{last} + step) % kEntryNumberCount);
    if (!used(n)) return n;
  }
  return std::nullopt;
}

JournalEntryNumbers::JournalEntryNumbers(Books& books, std::optional<std::string> fecha,
                                         char separator)
    : books_(books), fecha_(std::move(fecha)), separator_(separator) {}
JournalEntryNumbers::~JournalEntryNumbers() = default;

bool JournalEntryNumbers::Open() {
  if (!tried_open_) {
    tried_open_ = true;
    auto table = std::make_unique<TableEngine>(books_);
    try {
      table->Open(CompanyTablePath(books_, "EXTRA"));
      table_ = std::move(table);
    } catch (const AutomationError& e) {
      // Only this error number means a journal without entries; table_ then stays null and Used
      // answers false from then on.
      if (e.number() != kErrTableOpen) throw;
    }
  }
  return table_ != nullptr;
}

void JournalEntryNumbers::LoadAll() {
  all_.assign(static_cast<size_t>(kEntryNumberCount), false);
  // Drops the filter the first lookup left on the table, which would otherwise hide the rest of
  // the journal.
  table_->SetFilter("");
  for (table_->MoveFirst(); !table_->IsEnd(); table_->MoveNext()) {
    const int32_t n = SixDigitNumber(table_->GetValue(kJournalCodeEntry).AsText());
    if (n >= 0) all_[static_cast<size_t>(n)] = true;
  }
}

bool JournalEntryNumbers::Used(int32_t n) {
  if (!Open()) return false;
  if (fecha_) {
    // A blank file date converts to the filter's form of the empty date.
    const std::string date =
        ConvertDate(fecha_->empty() ? std::string(6, ' ') : *fecha_, separator_);
    table_->SetFilter("Fecha=" + date + " and Asiento=" + EntryNumberText(n));
    return !table_->IsEnd();
  }
  // Once loaded, the vector has a million elements even for an empty journal, so being empty means
  // not yet read. It is not refreshed afterwards, so lines added later go unseen by this object.
  if (!all_.empty()) return all_[static_cast<size_t>(n)];
  if (looked_up_) {
    LoadAll();
    return all_[static_cast<size_t>(n)];
  }
  looked_up_ = true;
  table_->SetFilter("Asiento=" + EntryNumberText(n));
  return !table_->IsEnd();
}

}  // namespace qv
