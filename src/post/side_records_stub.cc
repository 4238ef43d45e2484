// Stand-ins for the side records (post/side_records.h) until their unit is in this
// branch: nothing is written; an attachment that is not a PDF is refused as the real
// step refuses it.
#include <algorithm>
#include <cctype>

#include "automation/automation_error.h"
#include "post/side_records.h"

namespace qv {

void PostVatLines(EnlaceState&, PostingContext&) {}
void PostPortfolioItems(EnlaceState&, PostingContext&) {}
void PostAnalyticLines(EnlaceState&, PostingContext&) {}

void CopyAttachment(const ApunteClass& line) {
  if (line.ArchivoImagen.empty()) return;
  std::string upper = line.ArchivoImagen;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.find(".PDF") == std::string::npos) {
    throw AutomationError(kErrNotPdf, "", "Solo se puede importar archivos PDF");
  }
}

}  // namespace qv
