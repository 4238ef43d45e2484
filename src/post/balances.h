// Account and cost-centre balance maintenance: every line posted or annulled changes the
// total of its period on its account (or cost centre) and on every parent of the level
// structure, creating missing parents on the way; journal lines also change the header
// totals CARGOSA/ABONOSA/MES.
//
// Each total is changed in place, under a lock of its own eight bytes when the locking
// switch is on; header totals under the lock of the header's first byte.
//
// Thread-safety: the server's one thread; other processes are kept out by the byte locks.
#pragma once

#include <string_view>

namespace qv {

// sign +1 (posting) or -1 (annulment); amount: the line's signed company-currency
// amount. The chart key field holds the account; the journal buffer the line's date,
// type and journal code.
void UpdateAccountBalances(int sign, double amount);

// sign +1 or -1; centre: the cost-centre code. The analytic journal's buffer holds the
// line (date, type, journal code, company-currency amount).
void UpdateCostCentreBalances(int sign, std::string_view centre);

}  // namespace qv
