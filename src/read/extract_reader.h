// Ledger extracts: the journal lines of one account, or of every account a pattern
// matches, between two dates, with a running balance.
//
// LeerExtracto(cuenta, desde, hasta, archivo) fills e.colExtracto with one ExtractoClass
// per line of the journal (archivo 2) or of the analytic journal (archivo 10):
//   - the list is emptied and the running balance set to 0 first, then the dates are
//     turned into bounds: an empty text is no bound ("      " below, "zzzzzz" above),
//     any other text goes through ParseDate (a refused date raises 0x8004C353 and leaves
//     the list empty; a text of a length ParseDate does not take gives the bound "");
//   - the key is cuenta cut or padded to the width of the file's account field (field 2
//     of the journal, the cost-centre field, code 19, of the analytic journal);
//   - a key without "?" or "*" is one account; otherwise the accounts of the chart of
//     accounts (file 1; the cost-centre chart, file 8, for archivo 10) whose code, as
//     stored with its trailing blanks, matches the key without its blanks at both ends
//     are extracted one after the other in code order;
//   - one account walks index 2 of the journal (account + date; index 4, cost centre +
//     date, of the analytic journal) from the account's first key. The lines before the
//     lower bound only add their amount to the balance: each record is read once, in
//     one read, and only its account, date and amount are decoded; the lines from the
//     lower bound to the upper one are decoded and listed, each with the balance after
//     it, rounded to the currency decimals. The walk ends at the first line of another
//     account or after the upper bound, so an extract costs time in proportion to the
//     account's lines before the upper bound, whatever the size of the journal.
//   - the balance runs on from one account of a pattern to the next.
//   - any archivo other than 2 and 10 gives an empty list.
//
// LeerExtractoEx(cuenta, desde, hasta) reads the journal only and returns the extract as
// one text: per line twelve values separated by tabs and ended by a carriage return
// (record number with a leading blank, account, date in file form, entry, description,
// debit, credit, balance with a leading blank when not negative, check mark, journal,
// channel, reference). A missing bound is no bound ("      ", "ZZZZZZ"); a bound given is
// parsed by ParseDate, so an empty text given as upper bound lists nothing. The walk
// starts at the account's first line on or after the lower bound, and so does its
// balance: from 0, it takes in every line read (the one whose date ends the walk
// included) and runs on across the accounts of a pattern. colExtracto is not touched.
// The text of an extract without lines is empty.
//
// AddExtractLine is the line builder the searches share with the extract: it turns the
// current row of file f (record r, just read with ReadRecord) into the values of an
// ExtractoClass, moves the object's running balance on by the line's amount and appends
// the line to e.colExtracto (held packed; state/extract_list.h). Texts are taken as stored; Tipo and Punteo are the whole numbers their
// texts hold, limited to 0..255 (a text without a number gives 0); Debe is the amount of
// a line whose side is the text "1", Haber the negated amount of any other.
//
// The running balance belongs to the extract being built: every member that fills
// colExtracto sets it to 0 first (SetExtractBalance), and calls run one at a time, so
// between calls its value is never read.
//
// The readers run inside the frame of a data member (server/frame.h): the company's
// files are open. Dates, texts and amounts are the server's Windows-1252 bytes.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "automation/data_holders.h"
#include "automation/variant.h"
#include "index/schema.h"

namespace qv {

struct EnlaceState;

// QVExtractos.
inline constexpr int32_t kExtractDiario = kJournal;
inline constexpr int32_t kExtractAnalitico = kAnalytic;

void SetExtractBalance(EnlaceState& e, double value);
double ExtractBalanceOf(const EnlaceState& e);

// Builds the line of record r of file f from the current row and appends it to
// e.colExtracto.
void AddExtractLine(EnlaceState& e, int f, int32_t r);
// The same from a whole record image of file f instead of the row (which is not
// changed): the line the row would give once the image is decoded into it.
void AddExtractLineOfImage(EnlaceState& e, int f, int32_t r, std::string_view image);

void LeerExtracto(EnlaceState& e, std::string_view cuenta, std::string_view desde,
                  std::string_view hasta, int32_t archivo);
// desde / hasta may be the missing marker.
std::string LeerExtractoEx(std::string_view cuenta, const Variant& desde, const Variant& hasta);

}  // namespace qv
