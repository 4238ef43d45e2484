// The members that write to the company's files, in one place: each runs inside a
// WriteTransaction (transaction/write_transaction.h) taken before the member opens any file, so
// its changes reach the files all together or not at all.
//
// Errors raised after writing that keep what was written: the described behaviour of
// those members leaves the earlier work in place (an attachment that is not a PDF,
// 55000, leaves the earlier lines posted; the VAT tolerance warning is raised after the
// whole entry was posted). Such an error commits the transaction before it reaches the
// client; any other error drops everything the member did.
//
// Thread-safety: the server's one thread; the table is built once.
#pragma once

#include <cstdint>

namespace qv {

// Whether member (a position in the Enlace class of the type library) writes.
bool IsWritingMember(int member);

// Whether an error raised by a writing member keeps what the member wrote.
bool ErrorKeepsWrites(int32_t number);

}  // namespace qv
