/*
 * Joins the parts unchanged, so DataDirectory must bring its own trailing separator.
 */
#include "tables/table_path.h"

#include "state/books.h"

namespace qv {

std::string CompanyTablePath(const Books& books, std::string_view base) {
  return books.DataDirectory + std::string(base) + books.CompanyNumber + ".QVD";
}

}  // namespace qv
