/*
 * Writes budget lines by seeking the account, then editing the row found or, when creating, adding
 * one if there is none. Each engine call runs as a step that turns an AutomationError into a false
 * result, so the later calls, above all Close, still run. Refused arguments are thrown outside
 * those steps and reach the caller as exceptions.
 */
#include "tables/budgets.h"

#include <cmath>
#include <string>

#include "tableengine/table_engine.h"
#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "tables/table_path.h"

namespace qv {

namespace {

constexpr std::string_view kBudgetTable = "PRESU";
constexpr int kMonths = 12;

// Runs the steps of a member whose failures are counted, not raised.
class Steps {
 public:
  // Absorbs AutomationError alone; another exception type passes through and skips the remaining
  // steps. A failure is remembered for good, since nothing sets ok_ back to true.
  template <typename F>
  bool Run(F&& step) {
    try {
      step();
      return true;
    } catch (const AutomationError&) {
      ok_ = false;
      return false;
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL would end the fixed-width field for every reader of the table; an amount that is
// not a finite number is no amount. Both are refused before the table is opened.
[[noreturn]] void RefuseValue(const char* what) {
  throw AutomationError(kErrInvalidCall, std::string(what) + ". No se ha cambiado nada");
}

}  // namespace

bool CrearPresupuesto(Books& books, std::string_view Cuenta, std::string_view Titulo,
                      std::string_view Nivel, std::string_view Analitica) {
  if (HoldsNul(Cuenta) || HoldsNul(Titulo) || HoldsNul(Nivel) || HoldsNul(Analitica)) {
    // The literal is split after \xE1 because the "c" that follows is a hex digit and would be
    // read into the escape.
    RefuseValue("Car\xE1" "cter nulo en la cuenta, el t\xEDtulo, el nivel o la marca anal\xEDtica");
  }
  TableEngine t(books);
  Steps steps;
  int32_t row = 0;
  steps.Run([&] { t.Open(CompanyTablePath(books, kBudgetTable)); });
  steps.Run([&] { t.Seek(Cuenta); });
  steps.Run([&] { row = t.CurrentRow(); });
  bool filled = true;
  if (row >= 1) {
    filled &= steps.Run([&] { t.Edit(); });
  } else {
    filled &= steps.Run([&] { t.AddNew(); });
    filled &= steps.Run([&] { t.SetValue(1, 0, Cuenta); });
  }
  // With &= the step runs even when an earlier one failed; only Update depends on the combined
  // result.
  filled &= steps.Run([&] { t.SetValue(2, 0, Titulo); });
  for (int k = 0; k < kMonths; ++k) filled &= steps.Run([&] { t.SetValue(3, k, "0"); });
  filled &= steps.Run([&] { t.SetValue(4, 0, Nivel); });
  filled &= steps.Run([&] { t.SetValue(5, 0, Analitica); });
  if (filled) steps.Run([&] { t.Update(); });
  steps.Run([&] { t.Close(); });
  return steps.ok();
}

bool ModificarPresupuesto(Books& books, std::string_view Cuenta, int32_t mes, double Importe) {
  if (mes < 1 || mes > kMonths) return false;
  if (HoldsNul(Cuenta)) RefuseValue("Car\xE1" "cter nulo en la cuenta");
  if (!std::isfinite(Importe)) RefuseValue("Importe no v\xE1lido");
  TableEngine t(books);
  Steps steps;
  int32_t row = 0;
  bool stored = false;
  steps.Run([&] { t.Open(CompanyTablePath(books, kBudgetTable)); });
  steps.Run([&] { t.Seek(Cuenta); });
  steps.Run([&] { row = t.CurrentRow(); });
  if (row >= 1) {
    bool filled = steps.Run([&] { t.Edit(); });
    // Here && stops at the first failure. Elements count from 0, so mes 3 writes element 2.
    filled = filled && steps.Run([&] { t.SetValue(3, mes - 1, Importe); });
    stored = filled && steps.Run([&] { t.Update(); });
  }
  steps.Run([&] { t.Close(); });
  // A missing line makes no step fail, so ok() alone would report success; stored tells the two
  // apart.
  return stored && steps.ok();
}

}  // namespace qv
