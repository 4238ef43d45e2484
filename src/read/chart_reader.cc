/*
 * Reads accounts out of the company's index files and turns each selected row into a PlanClass
 * holding its code, title, level and amounts per period. LeerPlan searches kPlanContable for a
 * comma-separated list of codes or patterns, while LeerPlanEx searches one of four files for a
 * single code, a pattern or a range. Both clear e.colPlan first and append results in the order
 * the index yields them. The fillers take no record argument: they read the file's shared row in
 * Process().Company, so a record must be loaded there before one is called.
 */
#include "read/chart_reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engines/indexengine/index_engine.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "index/schema.h"
#include "read/pattern.h"
#include "read/row_access.h"
#include "automation/collection.h"
#include "state/enlace_state.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr int kBudgetMonths = 12;

// Position k here and in kNamedCredits must name the same period as the k-th consecutive amount
// field of the row, since FullPlanFill pairs them by index alone.
constexpr std::array<double PlanClass::*, kChartPeriods> kNamedDebits = {
    &PlanClass::DebeApertura,   &PlanClass::DebeEnero,      &PlanClass::DebeFebrero,
    &PlanClass::DebeMarzo,      &PlanClass::DebeAbril,      &PlanClass::DebeMayo,
    &PlanClass::DebeJunio,      &PlanClass::DebeJulio,      &PlanClass::DebeAgosto,
    &PlanClass::DebeSeptiembre, &PlanClass::DebeOctubre,    &PlanClass::DebeNoviembre,
    &PlanClass::DebeDiciembre,  &PlanClass::DebeRegularizacion, &PlanClass::DebeCierre};
constexpr std::array<double PlanClass::*, kChartPeriods> kNamedCredits = {
    &PlanClass::HaberApertura,   &PlanClass::HaberEnero,      &PlanClass::HaberFebrero,
    &PlanClass::HaberMarzo,      &PlanClass::HaberAbril,      &PlanClass::HaberMayo,
    &PlanClass::HaberJunio,      &PlanClass::HaberJulio,      &PlanClass::HaberAgosto,
    &PlanClass::HaberSeptiembre, &PlanClass::HaberOctubre,    &PlanClass::HaberNoviembre,
    &PlanClass::HaberDiciembre,  &PlanClass::HaberRegularizacion, &PlanClass::HaberCierre};

// The amounts of N consecutive fields of file n's row from the field with `code`; 0 for
// the fields that do not exist.
template <size_t N>
std::array<double, N> Amounts(int n, int code) {
  std::array<double, N> out{};
  // Only the first field is looked up by code; the others are taken as the fields right after it.
  const int first = FieldOf(Process().Company, n, code);
  if (first == 0) return out;
  for (size_t k = 0; k < N; ++k) out[k] = FieldNumber(n, first + static_cast<int>(k));
  return out;
}

void AddDebit(PlanClass& p, double amount) {
  auto item = std::make_shared<DebeClass>();
  item->Importe = amount;
  p.coldebe->Append(Variant::Object(std::move(item)));
}

void AddCredit(PlanClass& p, double amount) {
  auto item = std::make_shared<HaberClass>();
  item->Importe = amount;
  p.colhaber->Append(Variant::Object(std::move(item)));
}

// Takes the three texts from the row now loaded for file n and leaves the amounts to the caller.
std::shared_ptr<PlanClass> NewPlan(int n) {
  auto p = std::make_shared<PlanClass>();
  p->Cuenta = FieldText(Process().Company, n, 1);
  p->Titulo = FieldText(Process().Company, n, 2);
  p->Nivel = FieldText(Process().Company, n, 3);
  return p;
}


// Gives 0 when the file has no fields loaded.
size_t CodeWidth(int n) {
  const FileTable& t = FileTableOf(Process().Company, n);
  return t.FieldCount >= 1 ? static_cast<size_t>(t.FieldWidth[1]) : 0;
}

// The number a Variant holds, when it holds one (a number, or a number text).
std::optional<double> NumberOf(const Variant& v) {
  Variant out;
  if (TryConvert(v, VarType::kDouble, out) != ConvertStatus::kOk) return std::nullopt;
  return out.dbl();
}

// A text shorter than the prefix compares unequal, because substr stops at its end.
bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The pattern of the first len characters of t, built once per length.
class PrefixPatterns {
 public:
  explicit PrefixPatterns(std::string t) : t_(std::move(t)), cache_(t_.size() + 1) {}
  // Codes shorter than the pattern are tested against its beginning only: with "43?5", the code
  // "430" is matched against "43?". Longer codes get the whole pattern. The returned reference
  // stays valid because cache_ is never resized.
  const Pattern& For(size_t len) {
    len = std::min(len, t_.size());
    if (!cache_[len]) cache_[len].emplace(std::string_view(t_).substr(0, len));
    return *cache_[len];
  }

 private:
  std::string t_;
  std::vector<std::optional<Pattern>> cache_;
};

// LeerPlan's search for one piece of cuenta.
void SearchPiece(EnlaceState& e, std::string_view piece, const Pattern& level,
                 const std::optional<Pattern>& title) {
  constexpr int n = kPlanContable;
  const FileTable& t = FileTableOf(Process().Company, n);
  const std::string key = FitText(piece, CodeWidth(n));
  // A code without wildcards is an exact lookup; level and title are not consulted, and a code not
  // found adds nothing.
  if (!IsPatternCode(key)) {
    if (IndexAnswer found = IndexSearch(Process().Company, n, 1, key); found.ok()) {
      ReadRecord(Process().Company, n, found.record);
      e.colPlan.push_back(FullPlanFill(n));
    }
    return;
  }
  const std::string tp = TrimBlanks(key);
  // A single "*" at the end, with no "?" and no title, needs no full scan: "43*" becomes the
  // prefix "43", and the walk starts at its first key.
  if (!title && tp.find('?') == std::string::npos && tp.find('*') == tp.size() - 1) {
    const std::string prefix = tp.substr(0, tp.size() - 1);
    IndexAnswer at = IndexSearchPrefix(Process().Company, n, 1, prefix);
    std::string image;
    while (at.ok()) {
      ReadKeyFields(Process().Company, n, at.record, &image);
      // Index 1 is in code order, so the first code without the prefix ends the run.
      if (!HasPrefix(t.FieldValue[1], prefix)) break;
      if (level.Matches(t.FieldValue[3])) {
        // The whole record is decoded only for a match, from the image the key read has already
        // fetched.
        DecodeRecordImage(Process().Company, n, image);
        e.colPlan.push_back(FullPlanFill(n));
      }
      at = IndexNext(Process().Company, n);
    }
    return;
  }
  PrefixPatterns code_pattern(tp);
  // With a title the walk follows index 2, so the results come in that index's order.
  IndexAnswer at = IndexFirst(Process().Company, n, title ? 2 : 1);
  std::string image;
  while (at.ok()) {
    ReadKeyFields(Process().Company, n, at.record, &image);
    const std::string c = TrimBlanks(t.FieldValue[1]);
    if (!c.empty() && code_pattern.For(c.size()).Matches(c) && level.Matches(t.FieldValue[3]) &&
        (!title || title->Matches(t.FieldValue[2]))) {
      DecodeRecordImage(Process().Company, n, image);
      e.colPlan.push_back(FullPlanFill(n));
    }
    at = IndexNext(Process().Company, n);
  }
}

}  // namespace

// Stores each amount twice, in the collections and in the named fields. Each period gets an item
// even when its amount is 0, so position identifies the period.
std::shared_ptr<PlanClass> FullPlanFill(int n) {
  auto p = NewPlan(n);
  const auto debits = Amounts<kChartPeriods>(n, kChartCodeFirstDebit);
  const auto credits = Amounts<kChartPeriods>(n, kChartCodeFirstCredit);
  for (size_t k = 0; k < kChartPeriods; ++k) {
    AddDebit(*p, debits[k]);
    (*p).*kNamedDebits[k] = debits[k];
  }
  for (size_t k = 0; k < kChartPeriods; ++k) {
    AddCredit(*p, credits[k]);
    (*p).*kNamedCredits[k] = credits[k];
  }
  return p;
}

std::shared_ptr<PlanClass> CollectionPlanFill(int n) {
  auto p = NewPlan(n);
  if (n == kPresupuestos) {
    const auto months = Amounts<kBudgetMonths>(n, kBudgetCodeFirstMonth);
    // Budget rows hold only twelve months. One zero before and two after keep the months at the
    // places they have in a chart row (opening, months, regularisation, closing); colhaber
    // receives nothing.
    AddDebit(*p, 0);
    for (double m : months) AddDebit(*p, m);
    AddDebit(*p, 0);
    AddDebit(*p, 0);
    return p;
  }
  for (double d : Amounts<kChartPeriods>(n, kChartCodeFirstDebit)) AddDebit(*p, d);
  for (double c : Amounts<kChartPeriods>(n, kChartCodeFirstCredit)) AddCredit(*p, c);
  return p;
}

void LeerPlan(EnlaceState& e, std::string_view cuenta, const Variant& nivel, const Variant& titulo) {
  e.colPlan.clear();
  // A level left out becomes the pattern "?", and an empty title counts as none.
  const Pattern level(nivel.IsMissing() ? std::string("?") : nivel.ToString());
  std::optional<Pattern> title;
  if (!titulo.IsMissing()) {
    const std::string text = titulo.ToString();
    if (!text.empty()) title.emplace(text);
  }
  size_t start = 0;
  while (true) {
    const size_t comma = cuenta.find(',', start);
    // "430,57*" gives the pieces "430" and "57*". An account matched by two pieces is added twice,
    // and a trailing comma yields one last empty piece.
    SearchPiece(e, cuenta.substr(start, comma == std::string_view::npos ? comma : comma - start),
                level, title);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

void LeerPlanEx(EnlaceState& e, int32_t fi, std::string_view cuenta, const Variant& nivel,
                const Variant& titulo, const Variant& hasta, const Variant& siguiente) {
  e.colPlan.clear();
  // The list is already cleared, so an unsupported file number returns it empty.
  if (fi != kPlanContable && fi != kPresupuestos && fi != kCentrosDeCosto && fi != kPlanAlterna) {
    return;
  }
  const int n = fi;
  const FileTable& t = FileTableOf(Process().Company, n);
  const std::optional<Pattern> level =
      nivel.IsMissing() ? std::nullopt : std::optional<Pattern>(std::in_place, nivel.ToString());
  const std::optional<Pattern> title =
      titulo.IsMissing() ? std::nullopt : std::optional<Pattern>(std::in_place, titulo.ToString());
  std::string key = FitText(cuenta, CodeWidth(n));

  if (!siguiente.IsMissing()) {
    const std::optional<double> which = NumberOf(siguiente);
    // 1 replaces the key with the code after it, 2 with the one before, and no neighbour means an
    // empty result. Other values leave the key as given.
    if (which && (*which == 1 || *which == 2)) {
      const IndexAnswer next = *which == 1 ? IndexAfter(Process().Company, n, 1, key)
                                           : IndexBefore(Process().Company, n, 1, key);
      if (!next.ok()) return;
      key = ReadField(Process().Company, n, next.record, 1);
    }
  }

  if (!IsPatternCode(key)) {
    IndexAnswer at = IndexSearch(Process().Company, n, 1, key);
    // Without an upper limit only the exact code is returned, whatever the level or title.
    if (hasta.IsMissing()) {
      if (at.ok()) {
        ReadRecord(Process().Company, n, at.record);
        e.colPlan.push_back(CollectionPlanFill(n));
      }
      return;
    }
    const std::string last = hasta.ToString();
    const Pattern any_level("?");
    const Pattern& range_level = level ? *level : any_level;
    // A search that stopped on a higher key already stands on the first record of the range;
    // stepping on would skip it.
    if (at.status == kIndexAbove) at.status = kIndexOk;
    if (!at.ok()) at = IndexNext(Process().Company, n);
    std::string image;
    while (at.ok()) {
      ReadKeyFields(Process().Company, n, at.record, &image);
      // Index 1 is in code order: every later code is beyond `last` too.
      if (t.FieldValue[1] > last) break;
      // Budget rows are taken without a level test in a range, and the title is not tested for any
      // file.
      if (n == kPresupuestos || range_level.Matches(t.FieldValue[3])) {
        DecodeRecordImage(Process().Company, n, image);
        e.colPlan.push_back(CollectionPlanFill(n));
      }
      at = IndexNext(Process().Company, n);
    }
    return;
  }

  // Unlike in LeerPlan, the pattern is not shortened to the length of each code.
  const Pattern code_pattern(TrimBlanks(key));
  IndexAnswer at = IndexFirst(Process().Company, n, title ? 2 : 1);
  std::string image;
  while (at.ok()) {
    ReadKeyFields(Process().Company, n, at.record, &image);
    if (code_pattern.Matches(t.FieldValue[1]) && (!level || level->Matches(t.FieldValue[3])) &&
        (!title || title->Matches(t.FieldValue[2]))) {
      DecodeRecordImage(Process().Company, n, image);
      e.colPlan.push_back(CollectionPlanFill(n));
    }
    at = IndexNext(Process().Company, n);
  }
}

}  // namespace qv
