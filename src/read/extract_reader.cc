#include "read/extract_reader.h"

#include <array>
#include <cmath>
#include <string>

#include "convert/currency.h"
#include "convert/dates.h"
#include "automation/number_text.h"
#include "engines/indexengine/index_engine.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "index/schema.h"
#include "read/pattern.h"
#include "read/row_access.h"
#include "state/enlace_state.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr const char* kNoLowerBound = "      ";
constexpr const char* kNoUpperBound = "zzzzzz";
constexpr const char* kNoUpperBoundEx = "ZZZZZZ";

// The running balance of the extract being built (see the header).
double g_extract_balance = 0;

// Where the lines of one account are found in a journal file.
struct JournalWalk {
  int file;           // 2 or 10
  int index;          // account + date
  int account_field;  // field index of the line's account
  int chart;          // the file whose codes a pattern selects
  int date_field;     // field 1
  int amount_field;   // code 6
};

bool MakeWalk(int32_t archivo, JournalWalk& w) {
  if (archivo != kJournal && archivo != kAnalytic) return false;
  w.file = archivo;
  w.index = archivo == kJournal ? 2 : 4;
  w.account_field =
      archivo == kJournal ? 2 : FieldOf(Process().Company, archivo, kJournalCodeCostCentre);
  w.chart = archivo == kJournal ? kChart : kCostCentres;
  w.date_field = 1;
  w.amount_field = FieldOf(Process().Company, archivo, kJournalCodeAmount);
  return w.account_field > 0 &&
         w.account_field <= FileTableOf(Process().Company, archivo).FieldCount;
}


// The date bound a client's text gives: `none` for the empty text, else ParseDate.
std::string Bound(std::string_view text, const char* none) {
  if (text.empty()) return none;
  return ParseDate(text, Process().Start.DateSeparator);
}

// The lines of account `key` (at the account field's width) in walk w, between d and h.
void ExtractAccount(EnlaceState& e, const JournalWalk& w, const std::string& key, const std::string& d,
                    const std::string& h) {
  IndexAnswer at = IndexSearchPrefix(Process().Company, w.file, w.index, key);
  if (at.status == kIndexAbove) {
    at.status = kIndexOk;
  } else if (at.status == kIndexBelow) {
    at = IndexNext(Process().Company, w.file);
  }
  // Lines before the lower bound: only their amounts, each record read once and not
  // decoded beyond its account, date and amount.
  FileTable& t = FileTableOf(Process().Company, w.file);
  std::string image;
  while (at.ok()) {
    ReadRecordImage(Process().Company, w.file, at.record, &image);
    if (!ImageFieldIs(t, image, w.account_field, key)) return;
    if (!ImageFieldBelow(t, image, w.date_field, d)) break;
    g_extract_balance += ImageDouble(t, image, w.amount_field);
    at = IndexNext(Process().Company, w.file);
  }
  // Lines from the lower bound on: each record read once, its line built from the image
  // (the one that ended the first walk included). The row is left holding the last
  // record read, as reading each into it would leave it.
  bool have_image = at.ok();
  bool read_any = false;
  while (at.ok()) {
    const int32_t r = at.record;
    if (!have_image) ReadRecordImage(Process().Company, w.file, r, &image);
    have_image = false;
    read_any = true;
    if (!ImageFieldIs(t, image, w.account_field, key)) break;
    if (!ImageFieldBelow(t, image, w.date_field, d)) {
      std::string scratch;
      if (ImageText(t, image, w.date_field, &scratch) > h) break;
      AddExtractLineOfImage(e, w.file, r, image);
    }
    at = IndexNext(Process().Company, w.file);
  }
  if (read_any) DecodeFields(t, image, t.FieldCount);
}

// Tab-separated text of LeerExtractoEx.
class ExtractText {
 public:
  void Field(std::string_view value) {
    out_ += value;
    out_ += '\t';
  }
  void Last(std::string_view value) {
    out_ += value;
    out_ += '\r';
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The journal lines of account `key` written into text from the lower bound d on.
void ExtractAccountInto(ExtractText& text, double& balance, const std::string& key,
                        const std::string& d, const std::string& h) {
  const FileTable& t = FileTableOf(Process().Company, kJournal);
  const auto code = [&](int c) -> const std::string& {
    return CodeText(Process().Company, kJournal, c);
  };
  IndexAnswer at = IndexSearch(Process().Company, kJournal, 2, key + d);
  if (at.status == kIndexAbove) at.status = kIndexOk;
  if (!at.ok()) at = IndexNext(Process().Company, kJournal);
  while (at.ok()) {
    const int32_t r = at.record;
    ReadRecord(Process().Company, kJournal, r);
    if (t.FieldValue[2] != key) return;
    balance = RoundAmount(balance + ParseNumberText(code(kJournalCodeAmount)),
                          Process().Start.CurrencyDigits);
    const std::string& date = t.FieldValue[1];
    if (date < d) {
      at = IndexNext(Process().Company, kJournal);
      continue;
    }
    if (date > h) return;
    const bool debit = ParseNumberText(code(kJournalCodeSide)) == 1;
    text.Field(" " + std::to_string(r));
    text.Field(code(kJournalCodeAccount));
    text.Field(code(kJournalCodeDate));
    text.Field(code(kJournalCodeEntry));
    text.Field(code(kJournalCodeDescription));
    text.Field(debit ? code(kJournalCodeAmount) : std::string("0"));
    text.Field(debit ? std::string("0") : code(kJournalCodeAmount));
    text.Field((balance < 0 ? "" : " ") + NumberText(balance, kDoubleDigits));
    text.Field(code(kJournalCodeCheck));
    text.Field(code(kJournalCodeDiario));
    text.Field(code(kJournalCodeChannel));
    text.Last(code(kJournalCodeReference));
    at = IndexNext(Process().Company, kJournal);
  }
}

}  // namespace

void SetExtractBalance(EnlaceState&, double value) { g_extract_balance = value; }

double ExtractBalanceOf(const EnlaceState&) { return g_extract_balance; }

namespace {

// The fields of a line as the current row of file f holds them.
struct RowFields {
  int f;
  std::string_view Text(int i) const { return FieldText(Process().Company, f, i); }
  double Number(int i) const { return ParseNumberText(FieldText(Process().Company, f, i)); }
};

// The same fields read out of a record image of file f, as the row would hold them once
// the image is decoded into it.
struct ImageFields {
  const FileTable& t;
  std::string_view image;
  std::string_view Text(int i) const {
    // One scratch per field: the texts of numeric fields live until the line is added.
    static thread_local std::array<std::string, kMaxFields + 2> scratch;
    if (i < 1 || i > kMaxFields) return {};
    return ImageText(t, image, i, &scratch[static_cast<size_t>(i)]);
  }
  double Number(int i) const { return ImageNumber(t, image, i); }
};

uint8_t ByteOfNumber(double number) {
  const double v = std::nearbyint(number);
  if (!(v > 0)) return 0;
  return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

template <typename Fields>
void AddLine(EnlaceState& e, int f, int32_t r, const Fields& fields) {
  const auto code = [&](int c) { return FieldOf(Process().Company, f, c); };
  const std::string fecha = ConvertDate(fields.Text(1), Process().Start.DateSeparator);
  ExtractLineValues line;
  line.Fecha = fecha;
  line.Cuenta = fields.Text(f == kAnalytic ? code(kJournalCodeCostCentre) : 2);
  line.Asiento = fields.Text(code(kJournalCodeEntry));
  line.Descripción = fields.Text(code(kJournalCodeDescription));
  const int side = code(kJournalCodeSide);
  line.Tipo = ByteOfNumber(fields.Number(side));
  line.Importe = fields.Number(code(kJournalCodeAmount));
  line.Diario = fields.Text(code(kJournalCodeDiario));
  line.Punteo = ByteOfNumber(fields.Number(code(kJournalCodeCheck)));
  line.Canal = fields.Text(code(kJournalCodeChannel));
  line.Referencia = fields.Text(code(kJournalCodeReference));
  line.Moneda = fields.Text(code(kJournalCodeCurrency));
  line.CambioMoneda = fields.Number(code(kJournalCodeEntryRate));
  line.ValorEnMoneda = fields.Number(code(kJournalCodeEntryAmount));
  line.Usuario = fields.Text(code(kJournalCodeUser));
  line.FechaGrabacion = fields.Text(code(kJournalCodePostedOn));
  line.Registro = r;
  if (fields.Text(side) == "1") {
    line.Debe = line.Importe;
  } else {
    line.Haber = -line.Importe;
  }
  g_extract_balance = RoundAmount(g_extract_balance + line.Importe, Process().Start.CurrencyDigits);
  line.Saldo = g_extract_balance;
  e.colExtracto.push_back(line);
}

}  // namespace

void AddExtractLine(EnlaceState& e, int f, int32_t r) { AddLine(e, f, r, RowFields{f}); }

void AddExtractLineOfImage(EnlaceState& e, int f, int32_t r, std::string_view image) {
  AddLine(e, f, r, ImageFields{FileTableOf(Process().Company, f), image});
}

void LeerExtracto(EnlaceState& e, std::string_view cuenta, std::string_view desde,
                  std::string_view hasta, int32_t archivo) {
  SetExtractBalance(e, 0);
  e.colExtracto.clear();
  const std::string d = Bound(desde, kNoLowerBound);
  const std::string h = Bound(hasta, kNoUpperBound);
  JournalWalk w{};
  if (!MakeWalk(archivo, w)) return;
  const size_t width = static_cast<size_t>(
      FileTableOf(Process().Company, w.file).FieldWidth[static_cast<size_t>(w.account_field)]);
  const std::string key = FitText(cuenta, width);
  if (!IsPatternCode(key)) {
    ExtractAccount(e, w, key, d, h);
    return;
  }
  const Pattern pattern(TrimBlanks(key));
  for (IndexAnswer at = IndexFirst(Process().Company, w.chart, 1); at.ok();
       at = IndexNext(Process().Company, w.chart)) {
    const std::string code = ReadField(Process().Company, w.chart, at.record, 1);
    if (pattern.Matches(code)) ExtractAccount(e, w, FitText(code, width), d, h);
  }
}

std::string LeerExtractoEx(std::string_view cuenta, const Variant& desde, const Variant& hasta) {
  const std::string d = desde.IsMissing()
                            ? std::string(kNoLowerBound)
                            : ParseDate(desde.ToString(), Process().Start.DateSeparator);
  const std::string h = hasta.IsMissing()
                            ? std::string(kNoUpperBoundEx)
                            : ParseDate(hasta.ToString(), Process().Start.DateSeparator);
  const FileTable& journal = FileTableOf(Process().Company, kJournal);
  if (journal.FieldCount < 2) return "";
  const size_t width = static_cast<size_t>(journal.FieldWidth[2]);
  const std::string key = FitText(cuenta, width);
  ExtractText text;
  double balance = 0;
  if (!IsPatternCode(key)) {
    ExtractAccountInto(text, balance, key, d, h);
    return text.Take();
  }
  const Pattern pattern(TrimBlanks(key));
  const FileTable& chart = FileTableOf(Process().Company, kChart);
  for (IndexAnswer at = IndexFirst(Process().Company, kChart, 1); at.ok();
       at = IndexNext(Process().Company, kChart)) {
    ReadKeyFields(Process().Company, kChart, at.record);
    if (pattern.Matches(chart.FieldValue[1])) {
      ExtractAccountInto(text, balance, FitText(chart.FieldValue[1], width), d, h);
    }
  }
  return text.Take();
}

}  // namespace qv
