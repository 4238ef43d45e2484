// The demo company of `qvole57 init --demo`: one company, "DEMO", with something for
// every reader to return on the first try.
//
// What it holds (the year is the company's own, the current one):
//   - a chart: capital, suppliers 40000001-40000002, customers 43000001-43000004, input
//     and output VAT, purchases, rent, wages, sales, the bank;
//   - customer and supplier data (LeerDatos) for those six accounts;
//   - a year of entries: the capital paid in on 1 January, then each month a rent
//     payment, a sales invoice with its VAT line (21%) and receivable, a purchase invoice
//     with its VAT line and payable, and the collection of the month's invoice (except
//     December's, which stays open in the portfolio);
//   - a budget for sales and rent, month by month (LeerPlanEx with Presupuestos).
//
// Everything is written through the Enlace's own members, in this process, exactly as a
// client's calls write it (posting, totals, indexes, locks): no record is written here.
//
// Precondition: the process's settings name the installation (DIRECTORY, DATOS_DIR) and
// RunStartUp has run; no Enlace of this process has a company open.
// Thread-safety: the process's one server thread, as every Enlace.
#pragma once

#include <string>

#include "platform/status.h"

namespace qv {

inline constexpr const char* kDemoCompanyName = "DEMO";

struct DemoOutcome {
  std::string header_path;  // the company header (".QVT"), UTF-8
  bool created = false;     // false: a company of that name was there already, left alone
  int entries = 0;          // entries posted
};

// Creates and fills the demo company in the data directory of the settings, unless a
// company header of that name is there already. A member's error stops it and is
// returned with the member's name (the company then holds what was posted before).
Result<DemoOutcome> CreateDemoCompany();

}  // namespace qv
