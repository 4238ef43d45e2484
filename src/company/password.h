// The company password: how it is stored in the header field PASSWORD1 and how a tool
// sets it.
//
// Stored form: four bytes. Each character of the password (Windows-1252 bytes, at most
// four) is replaced by its substitute; a shorter password is followed by bytes of code
// 0, which stand for nothing. Four blanks, or a first byte of code 0, mean "no
// password". The substitution is a fixed permutation of the byte values:
//
//   0x21..0x7E (printable ASCII, 94 values)   c -> 0x21 + ((c - 0x21) * 37 + 11) mod 94
//   0xA1..0xFF (Latin-1 letters and signs)     c -> 0xA1 + ((c - 0xA1) * 37 + 11) mod 95
//   every other byte (code 0, controls, blank, 0x7F..0xA0)   unchanged
//
// 37 is prime to 94 and to 95, so each rule is one-to-one and the stored form can be read
// back. No character is stored as code 0 or as a blank except code 0 and the blank
// themselves. The full table is in docs/company-header.md.
//
// The password is a secret: nothing here logs it or puts it in an error text.
//
// Thread-safety: pure functions, except SetCompanyPassword, which writes one file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace qv {

inline constexpr int kPasswordWidth = 4;

// The substitute of one byte, and the byte a substitute stands for.
unsigned char ScrambleByte(unsigned char c);
unsigned char UnscrambleByte(unsigned char c);

// The four stored bytes of a password; four blanks for the empty password. Nullopt for
// a password that cannot be stored: longer than four bytes, or holding a byte of code 0.
std::optional<std::string> ScramblePassword(std::string_view password);

// The password a stored field stands for: empty text when the field is blank or begins
// with code 0; otherwise its bytes turned back, bytes of code 0 left out.
std::string UnscramblePassword(std::string_view field);

// Stores password (empty: no password) in PASSWORD1 of the header file at header_path,
// under the lock on the header's first byte and the header retry rule. Fails, writing
// nothing, when the password cannot be stored, the file cannot be opened, or it is
// shorter than the header record.
Status SetCompanyPassword(const std::string& header_path, std::string_view password);

}  // namespace qv
