/*
 * Joins the parts of a table's path: base "EFECT" and company "01" give "EFECT01.QVD" in
 * DataDirectory.
 */
#include "tables/table_path.h"

#include "state/process_state.h"

namespace qv {

std::string CompanyTablePath(std::string_view base) {
  const ProcessState& p = Process();
  return p.DataDirectory + std::string(base) + p.CompanyNumber + ".QVD";
}

}  // namespace qv
