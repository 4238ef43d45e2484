// Account creation and removal in the three charts that share one record layout: the
// chart of accounts (file 1), the cost centres (file 8) and the alternative chart
// (file 9).
//
// CreateAccount(n, cuenta, titulo, level, analytic):
//   The whole call, the choice of a free code included, runs under the creation lock of
//   file n (index/creation_lock.h: the lock of byte kCreationLockByte of its data file,
//   through a descriptor of its own), with the index opened again once the lock is held,
//   so it sees every account created before: two processes never create one account
//   twice, and two asking for the next free code under one prefix get two codes.
//   1. Next free code, when cuenta holds "*": prefix = what precedes the first "*";
//      search "S\1\n\" prefix + "z" (fitted). Status 12 names the greatest code below:
//      when it begins with the prefix and is longer than it (a group account equal to
//      the prefix, such as 430 for "430*", is not one of its sub-accounts) the new code
//      is its numeric value + 1; otherwise, and when no code lies below (13, or the empty
//      index), it is the prefix, 9 - length(prefix) zeros (none for a longer prefix) and
//      "1" ("4300*" gives 4300000001). Any other status, or a new code that does not
//      begin with the prefix (the range is full: "4309" + 1) or does not fit the code
//      field, gives False and creates nothing. cuenta receives the new code.
//   2. cuenta (fitted) searched with "S\1\n\".
//   3. Missing: level -1 (True) or -6 becomes "0" (and is handed back as "0"); -6 or
//      `analytic` makes the account analytic (code 6 "1", else "0"); a new record (every
//      field blank or 0) with code, title, level text and zero totals is inserted. True
//      when the insertion's status is 0 or below.
//   4. Present: level -1 replaces the title (UpdateIndexedField, field 2); True when its
//      status is 0. Any other level: False, nothing changes.
//   Refused with error 5 before anything changes: a cuenta, titulo or level text holding
//   a NUL, and a code (cuenta, or the code step 1 chose) longer than the code field,
//   trailing blanks not counted, which fitting would cut onto another account.
//   `level` is compared as a number: -1 and True, -6, and their texts, match; any other
//   value, a text that is no number included, is stored as its text. An omitted level is
//   stored as "0", the level of an account made without one.
//
// AnularCuenta(cuenta): searches the chart (index 1) with cuenta padded to the width of
//   the chart's code field; found: the record is removed (DeleteRecord) and the result
//   is True; then the customer and supplier record of the same code (file 3, padded to
//   its field) is removed when there is one. No journal line or sub-account is looked at.
//   A cuenta holding a NUL or longer than the code field is refused with error 5, never
//   cut onto another account.
//
// Every function runs inside the frame of a data member (server/frame.h), which closes
// the files on every way out; the creation lock is released on every way out too.
//
// Thread-safety: the server's one thread; other processes are kept out by the lock.
#pragma once

#include <string>
#include <string_view>

#include "automation/variant.h"

namespace qv {

bool CreateAccount(int n, std::string& cuenta, std::string_view titulo, Variant& level,
                   bool analytic);

bool AnularCuenta(std::string_view cuenta);

}  // namespace qv
