#include "tables/table_path.h"

#include "state/process_state.h"

namespace qv {

std::string CompanyTablePath(std::string_view base) {
  const Books& p = Process().Company;
  return p.DataDirectory + std::string(base) + p.CompanyNumber + ".QVD";
}

}  // namespace qv
