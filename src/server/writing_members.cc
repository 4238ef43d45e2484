/*
 * Answers two questions about a member call: does it write, and does a given error keep what was
 * written. The first is answered from a table of flags, one per member of the Enlace class, filled
 * at first use by looking up the names in kWriters. A new writing member must be added to that
 * list, or it is reported as not writing.
 */
#include "server/writing_members.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "automation/automation_error.h"
#include "automation/case_fold.h"
#include "automation/type_library.h"
#include "platform/codepage.h"

namespace qv {

namespace {

struct Writer {
  const char* name;  // UTF-8
  // Part of the lookup because a name can have several forms: GUID and Config are listed for their
  // Let form alone.
  MemberKind kind;
};

// Posting, annulment, accounts, customer data, the tables that change portfolio,
// budgets and document links, and configuration writes.
const Writer kWriters[] = {
    {"GrabarAsiento", MemberKind::kFunction},
    {"AnularAsiento", MemberKind::kFunction},
    {"AnularApuntePorRegistro", MemberKind::kFunction},
    {"AnularApuntePorReferencia", MemberKind::kFunction},
    {"CrearCuenta", MemberKind::kFunction},
    {"CrearAlterna", MemberKind::kFunction},
    {"CrearAnalitica", MemberKind::kFunction},
    {"AnularCuenta", MemberKind::kFunction},
    {"CrearDatos", MemberKind::kFunction},
    {"MarcarCartera", MemberKind::kSub},
    {"AnularCartera", MemberKind::kSub},
    {"CrearPresupuesto", MemberKind::kFunction},
    {"ModificarPresupuesto", MemberKind::kFunction},
    {"GUID", MemberKind::kPropertyLet},
    {"Config", MemberKind::kPropertyLet},
};

const std::vector<bool>& Table() {
  static const std::vector<bool> table = [] {
    const ClassDesc& cls = ClassNamed("Enlace");
    std::vector<bool> t(cls.members.size(), false);
    for (const Writer& w : kWriters) {
      const auto name = Utf8ToCp1252(w.name);
      // Names are converted from UTF-8 to code page 1252 and case-folded before the lookup; a name
      // that cannot be converted counts as not found.
      const int i = name ? cls.Find(FoldCase(*name), w.kind) : -1;
      if (i < 0) {
        std::fprintf(stderr, "Enlace: %s is not in the type library\n", w.name);
        // Stops the process, since skipping the entry would leave a writing member silently marked
        // as one that does not write.
        std::abort();
      }
      t[static_cast<size_t>(i)] = true;
    }
    return t;
  }();
  return table;
}

}  // namespace

bool IsWritingMember(int member) {
  const auto& t = Table();
  // The sign is tested before the cast, which would turn -1 into a huge position. Positions
  // outside the table answer false.
  return member >= 0 && static_cast<size_t>(member) < t.size() && t[static_cast<size_t>(member)];
}

bool ErrorKeepsWrites(int32_t number) {
  return number == kErrNotPdf || number == kErrVatTolerance;
}

}  // namespace qv
