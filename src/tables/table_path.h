// The table files of the open company, as the members that work through the table
// engine name them: DataDirectory + base + CompanyNumber + ".QVD" ("EFECT", "PRESU",
// "GUID1", "EXTRA", "IVA01"). The engine finds the data file behind the name without
// regard to case.
//
// Thread-safety: reads the process state; the server's one thread.
#pragma once

#include <string>
#include <string_view>

namespace qv {

struct Books;

std::string CompanyTablePath(const Books& books, std::string_view base);

}  // namespace qv
