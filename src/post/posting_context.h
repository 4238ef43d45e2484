// PostingContext: the working values of one posting (GrabarAsiento) that the journal
// lines hand on to the side records written after them.
//
// Filled by the journal-line step (post/posting.h) and read by the side-record steps
// (post/side_records.h); it lives for one call of GrabarAsiento and is never kept
// between calls.
//
// Thread-safety: the server's one thread, one call at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct PostingContext {
  std::string date;          // the entry's date, file form (six characters)
  std::string number;        // the entry's number as written in the journal
  std::string channel_text;  // the object's channel, at least three digits ("000")
  std::string currency_slot; // index 0..9 of the entry's currency, one digit; may be empty
  // One pair per journal line posted to an analytic account, in posting order: the
  // account as written in the journal line (fitted to its field) and the journal
  // record number of that line. Emptied at the start of every posting.
  std::vector<std::pair<std::string, int32_t>> analytic_links;
  // Set by the VAT step when a VAT amount absorbed a difference of more than 2; the
  // posting raises its warning once the whole entry is written.
  bool vat_warning = false;
};

}  // namespace qv
