// Entry numbers: the number the company header's counter DOCUMENTO hands out next.
//
// The counter holds the last number handed out as six digits ("000041"); the next one is
// the counter plus one, going round from 999999 to 000000. Once the counter has gone
// round, or after a client posted under a number of its own choosing, the number after
// the counter may already name an entry: a number that journal lines carry, on any date,
// is skipped, so that no two entries share a date and number (an annulment by date and
// number would take both, with their totals). A number is in use when a live journal line
// holds exactly its six digits as entry number (field code 3); a text such as "12" that a
// client gave names another entry than "000012".
//
// EntryCounterValue(text): the counter's number, 0..999999: the number the text holds,
//   without its fraction, counted round the six digits (blank or no number: 0).
// EntryNumberText(n): n as six digits with leading zeros.
// FirstFreeEntryNumber(last, used): the first n after last, counting round, for which
//   used(n) is false; every one of the 1000000 numbers is tried once; none: nullopt.
//
// JournalEntryNumbers: whether the open company's journal uses a number, read through the
// table engine (table "EXTRA", columns "Fecha" and "Asiento"), on one date or on any.
//   On one date (the entry's; blank for an undated entry): each question is one lookup of
//   the journal's date + entry index. The counter asks this at every reservation, so a
//   number that another entry of the same date carries is never handed out again.
//   On any date: the first question is one filtered lookup, which the index serves a date
//   at a time; from the second question on, the entry numbers of the whole journal are
//   read once and the answers come from them, so a run of used numbers costs one read of
//   the journal, not one per number. The counter asks this only when it goes round from
//   999999, where every number after it may belong to an entry of the earlier round.
// A journal whose table file does not exist (a company no member has opened its files
// for yet) uses no number. Other errors of the table engine reach the caller.
//
// Thread-safety: the server's one thread. The caller holds the header's lock while it
// asks, so no process of ours hands out a number meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TableEngine;
struct Books;

inline constexpr int32_t kEntryNumberCount = 1000000;  // 000000..999999

int32_t EntryCounterValue(std::string_view text);
std::string EntryNumberText(int32_t n);
std::optional<int32_t> FirstFreeEntryNumber(int32_t last,
                                            const std::function<bool(int32_t)>& used);

class JournalEntryNumbers {
 public:
  // Looks in the journal of books. fecha: the file form of the date to look on (empty:
  // undated entries); nullopt: any. separator: the session's date separator (the
  // journal table's filter takes the date in client form).
  JournalEntryNumbers(Books& books, std::optional<std::string> fecha, char separator);
  ~JournalEntryNumbers();
  JournalEntryNumbers(const JournalEntryNumbers&) = delete;
  JournalEntryNumbers& operator=(const JournalEntryNumbers&) = delete;

  // Whether journal lines carry number n (0..999999).
  bool Used(int32_t n);

 private:
  bool Open();
  void LoadAll();

  Books& books_;
  std::optional<std::string> fecha_;
  char separator_;
  std::unique_ptr<TableEngine> table_;
  bool tried_open_ = false;
  bool looked_up_ = false;  // the first question was answered by a lookup
  std::vector<bool> all_;   // every number's use, once read; empty before
};

}  // namespace qv
