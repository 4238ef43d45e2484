#include "tools/installation_layout.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tableengine/guid_links.h"
#include "index/currency_file.h"

namespace qv {

namespace {

constexpr int kText = DictFieldType::kText;
constexpr int kDouble = DictFieldType::kDouble;
constexpr int kDate = DictFieldType::kDate;

// Widths shared by several files (docs/files.md gives the reasons).
constexpr int kAccountWidth = 12;
// Also the width of DIRECCION and of the portfolio's NOTAS, which does not use kNotesWidth. Index
// 2 of the charts, budgets and customer data covers the whole title, so a change here alters
// record and key sizes together.
constexpr int kTitleWidth = 40;
// Shared by the journals, the VAT register and the portfolio, both for the field and for its key
// segment, so an entry number has the same length in each of them.
constexpr int kEntryNumberWidth = 6;
constexpr int kAnalyticLinkWidth = 6;
constexpr int kReferenceWidth = 12;
constexpr int kTaxNumberWidth = 15;
constexpr int kNotesWidth = 60;
constexpr int kDateWidth = 6;
constexpr int kDoubleWidth = 8;

DictField Text(const char* name, int width, int code) { return {name, kText, width, code}; }
DictField Double(const char* name, int code) { return {name, kDouble, kDoubleWidth, code}; }
DictField Date(const char* name, int code) { return {name, kDate, kDateWidth, code}; }

// Appends an array column: the first field carries the code, the others code 0.
void AddDoubleArray(std::vector<DictField>& fields, const char* prefix,
                    const std::vector<const char*>& elements, int code) {
  // The elements are appended in order and only the first is coded, so the rest are told apart by
  // position. With "DEBE " starting at field 6, MARZO is element 3 of kPeriods and lands on field
  // 9; reordering the list would change what each stored total means.
  for (size_t i = 0; i < elements.size(); ++i) {
    fields.push_back(Double((std::string(prefix) + elements[i]).c_str(), i == 0 ? code : 0));
  }
}

// Fifteen entries: opening, twelve months, regularisation and closing. Because APERTURA takes
// element 0, month m is element m here, but element m - 1 in kMonths.
const std::vector<const char*> kPeriods = {
    "APERTURA", "ENERO",   "FEBRERO",    "MARZO",   "ABRIL",     "MAYO",          "JUNIO",
    "JULIO",    "AGOSTO",  "SEPTIEMBRE", "OCTUBRE", "NOVIEMBRE", "DICIEMBRE",     "REGULARIZACION",
    "CIERRE"};
const std::vector<const char*> kMonths = {"ENERO",  "FEBRERO", "MARZO",      "ABRIL",
                                          "MAYO",   "JUNIO",   "JULIO",      "AGOSTO",
                                          "SEPTIEMBRE", "OCTUBRE", "NOVIEMBRE", "DICIEMBRE"};

// Segment of a whole field (or of its first `length` characters).
DictSegment Seg(int index, int field, int length) { return {index, field, 1, length}; }

// Charts of accounts, cost centres and the alternative chart share one layout: code,
// title, level, analytic flag, the text that posting copies into journal lines, then the
// fifteen period totals of each side.
DictionaryDef Chart(const char* title) {
  // Five plain fields come first, so the debit array starts at field 6 and the credit array at 6 +
  // 15 = 21. A field added before the arrays would shift both; the segments name fields 1 and 2
  // only.
  DictionaryDef d;
  d.title = title;
  d.fields = {Text("CUENTA", kAccountWidth, 1), Text("TITULO", kTitleWidth, 2),
              Text("NIVEL", 1, 3), Text("ANALITICA", 1, 6),
              Text("CODIGO AUXILIAR", 12, 7)};
  AddDoubleArray(d.fields, "DEBE ", kPeriods, 12);   // fields 6..20
  AddDoubleArray(d.fields, "HABER ", kPeriods, 13);  // fields 21..35
  d.segments = {Seg(1, 1, kAccountWidth), Seg(2, 2, kTitleWidth)};
  return d;
}

DictionaryDef Budgets() {
  DictionaryDef d;
  d.title = "PRESUPUESTOS";
  d.fields = {Text("CUENTA", kAccountWidth, 1), Text("TITULO", kTitleWidth, 2),
              Text("NIVEL", 1, 4)};
  // The array carries code 3, which in the charts belongs to NIVEL; here NIVEL has 4 and ANALITICA
  // 5 instead of 6. Codes therefore have a meaning only within their own dictionary.
  AddDoubleArray(d.fields, "PRESUPUESTO ", kMonths, 3);  // fields 4..15
  d.fields.push_back(Text("ANALITICA", 1, 5));           // field 16
  d.segments = {Seg(1, 1, kAccountWidth), Seg(2, 2, kTitleWidth)};
  return d;
}

// The journal and the analytic journal hold the same fields, field i carrying code i,
// so that an analytic line can be copied from its journal line code by code.
std::vector<DictField> JournalFields() {
  return {
      Date("Fecha", 1),
      Text("Cuenta", kAccountWidth, 2),
      Text("Asiento", kEntryNumberWidth, 3),
      Text("Descripcion", kTitleWidth, 4),
      Text("Tipo", 1, 5),
      Double("Importe", 6),
      Text("Punteo", 3, 7),
      Text("Diario", 1, 8),
      Double("Cambio", 9),
      Double("Importe Euros", 10),
      Text("Moneda", 1, 11),
      Double("Cambio Moneda", 12),
      Double("Valor En Moneda", 13),
      Text("Canal", 3, 14),
      Text("Usuario", 3, 15),
      Text("Notas", kNotesWidth, 16),
      Text("Codigo Auxiliar", 12, 17),
      Text("Enlace Analitico", kAnalyticLinkWidth, 18),
      Text("Centro Coste", kAccountWidth, 19),
      Date("Fecha Grabacion", 20),
      Text("Reservado", 2, 21),
      Text("Referencia", kReferenceWidth, 22),
  };
}

DictionaryDef Journal() {
  DictionaryDef d;
  d.title = "DIARIO";
  d.fields = JournalFields();
  // Segments with the same index number form one key, in the order listed. Index 1 is the
  // 6-character date followed by the 6-character entry number, 12 in all; index 2 is 12 + 6 = 18,
  // grouping an account's lines by date.
  d.segments = {
      Seg(1, 1, kDateWidth),          Seg(1, 3, kEntryNumberWidth),  // date + entry number
      Seg(2, 2, kAccountWidth),       Seg(2, 1, kDateWidth),         // account + date
      Seg(3, 18, kAnalyticLinkWidth),                                // analytic link
      Seg(4, 22, kReferenceWidth),                                   // reference
  };
  return d;
}

DictionaryDef AnalyticJournal() {
  DictionaryDef d;
  d.title = "DIARIO ANALITICO";
  d.fields = JournalFields();
  // Cost centre takes index 4 here, which moves the reference to index 5, whereas the journal has
  // it at 4. Code that picks an index by number cannot treat the two files alike, although their
  // fields are identical.
  d.segments = {
      Seg(1, 1, kDateWidth),          Seg(1, 3, kEntryNumberWidth),  // date + entry number
      Seg(2, 2, kAccountWidth),       Seg(2, 1, kDateWidth),         // account + date
      Seg(3, 18, kAnalyticLinkWidth),                                // analytic link
      Seg(4, 19, kAccountWidth),      Seg(4, 1, kDateWidth),         // cost centre + date
      Seg(5, 22, kReferenceWidth),                                   // reference
  };
  return d;
}

DictionaryDef CustomerData() {
  DictionaryDef d;
  d.title = "CLIENTES Y PROVEEDORES";
  // Codes equal positions throughout this list. The first two fields match those of the charts in
  // width and code, and are indexed the same way.
  d.fields = {
      Text("CUENTA", kAccountWidth, 1),  Text("TITULO", kTitleWidth, 2),
      Text("NIF", kTaxNumberWidth, 3),   Text("DIRECCION", kTitleWidth, 4),
      Text("CP", 10, 5),                 Text("MUNICIPIO", 30, 6),
      Text("PROVINCIA", 20, 7),          Text("CVP", 10, 8),
      Double("IMPORTE 347", 9),          Text("TELEFONO", 15, 10),
      Text("FAX", 15, 11),               Double("RIESGO", 12),
      Text("TIPO IVA", 2, 13),           Text("NOTAS", kNotesWidth, 14),
      Text("PAIS", 20, 15),              Text("VENCIMIENTOS", 20, 16),
      Text("DIAS DE PAGO", 12, 17),      Text("EMAIL", 50, 18),
      Text("PAGINA WEB", 50, 19),
  };
  d.segments = {Seg(1, 1, kAccountWidth), Seg(2, 2, kTitleWidth)};
  return d;
}

DictionaryDef VatRegister() {
  DictionaryDef d;
  d.title = "REGISTRO DE IVA";
  // Codes skip 4, 19 and 20, so from FACTURA on they differ from positions: FACTURA is field 4
  // with code 5, and FECHA CONTABLE is field 18 with code 21. The trailing numbers are positions.
  d.fields = {
      Text("CUENTA", kAccountWidth, 1),                        // 1
      Text("NOMBRE", kTitleWidth, 2),                          // 2
      Text("NIF", kTaxNumberWidth, 3),                         // 3
      Text("FACTURA", 15, 5),                                  // 4
      Double("BASE IMPONIBLE", 6),                             // 5
      Text("TIPO IVA", 2, 7),                                  // 6
      Text("ASIENTO (DOC) CONTABLE", kEntryNumberWidth, 8),    // 7
      Text("CUENTA IVA", kAccountWidth, 9),                    // 8
      Text("SERIE", 1, 10),                                    // 9
      Date("FECHA FACTURA", 11),                               // 10
      Text("NUMERO REGISTRO", 10, 12),                         // 11
      Double("PORCENTAJE IVA", 13),                            // 12
      Double("PORCENTAJE RECARGO", 14),                        // 13
      Double("TOTAL", 15),                                     // 14
      Text("PRORRATA", 3, 16),                                 // 15
      Double("CUOTA IVA/IGIC", 17),                            // 16
      Double("CUOTA RECARGO", 18),                             // 17
      Date("FECHA CONTABLE", 21),                              // 18
  };
  // These are positions, not codes: the invoice date is 10 here though its code is 11. The literal
  // lengths 15, 1 and 10 repeat the widths of FACTURA, SERIE and NUMERO REGISTRO and must change
  // with them.
  d.segments = {
      Seg(1, 1, kAccountWidth), Seg(1, 10, kDateWidth),       // account + invoice date
      Seg(2, 4, 15),                                          // invoice
      Seg(3, 9, 1),             Seg(3, 11, 10),               // series + register number
      Seg(4, 18, kDateWidth),   Seg(4, 7, kEntryNumberWidth), // entry date + entry number
  };
  return d;
}

DictionaryDef Portfolio() {
  DictionaryDef d;
  d.title = "CARTERA DE EFECTOS";
  d.fields = {
      Date("FECHA VENCIMIENTO", 1),
      Text("CUENTA", kAccountWidth, 2),
      Text("TITULO", kTitleWidth, 3),
      Text("NOTAS", kTitleWidth, 4),
      Text("CARTERA/BANCO", kAccountWidth, 5),
      Double("IMPORTE", 6),
      Text("MARCA", 1, 7),
      Date("FECHA CONTABLE", 8),
      Text("ASIENTO CONTABLE", kEntryNumberWidth, 9),
  };
  d.segments = {
      Seg(1, 1, kDateWidth), Seg(1, 2, kAccountWidth),       // due date + account
      Seg(2, 8, kDateWidth), Seg(2, 9, kEntryNumberWidth),   // entry date + entry number
  };
  return d;
}

// The table engine creates the same dictionary when an installation lacks it.
DictionaryDef DocumentLinks() { return GuidLinksDictionary(); }

std::vector<InstalledDictionary> BuildDictionaries() {
  return {
      {"PLANC", Chart("PLAN CONTABLE")},
      {"EXTRA", Journal()},
      {"DATOS", CustomerData()},
      {"IVA01", VatRegister()},
      {"EFECT", Portfolio()},
      {"Presu", Budgets()},
      {"Costo", Chart("CENTROS DE COSTE")},
      {"PlanA", Chart("PLAN ALTERNATIVO")},
      {"Anali", AnalyticJournal()},
      {"GUID1", DocumentLinks()},
  };
}

// The files are little-endian whatever the host: bytes are placed in that order.
template <typename T>
void PutLittleEndian(std::string& out, size_t at, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  Bits bits;
  // Copying the bytes gives the bit pattern without converting the number; a cast would turn 5.2
  // into 5. For 21.0f the bits are 0x41A80000, so the loop writes 00 00 A8 41, lowest byte first.
  std::memcpy(&bits, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
}

void PutText(std::string& out, size_t at, size_t width, const std::string& text) {
  // Pads short text with blanks and cuts long text at width bytes, with no terminator. The string
  // is not grown, so the caller must have sized it to hold at + width bytes.
  for (size_t i = 0; i < width; ++i) out[at + i] = i < text.size() ? text[i] : ' ';
}

}  // namespace

const std::vector<InstalledDictionary>& InstallationDictionaries() {
  // Built on the first call, once even if threads race, and kept until exit, so references and
  // pointers into it stay valid. The builders read kPeriods and kMonths, so static initialisers in
  // other files must not call this.
  static const std::vector<InstalledDictionary> dictionaries = BuildDictionaries();
  return dictionaries;
}

const DictionaryDef* InstalledDictionaryFor(const std::string& base) {
  for (const InstalledDictionary& d : InstallationDictionaries()) {
    // The comparison respects case: "Presu" is found, "PRESU" gives null. The pointer refers to
    // the shared set and is not the caller's to free.
    if (d.base == base) return &d.def;
  }
  return nullptr;
}

std::string EncodeCurrencyFile(const std::vector<CurrencyEntry>& entries) {
  std::string out(kCurrencyFileSize, ' ');
  // Runs over every record of the format, not over the entries: missing ones are written as free
  // records and entries beyond the last record are ignored.
  for (size_t r = 0; r < kCurrencyRecordCount; ++r) {
    const bool used = r < entries.size();
    const CurrencyEntry free_entry{"", "", 0.0, 0};
    const CurrencyEntry& e = used ? entries[r] : free_entry;
    PutCurrencyEntry(out, r, e.name, e.code, e.rate);
    // PutCurrencyEntry is not given the decimals, so their digit is placed here. Only 0 to 9 fit
    // one character; 12 or -1 is stored as '0', since '0' + 12 would not be a digit.
    const int decimals = e.decimals >= 0 && e.decimals <= 9 ? e.decimals : 0;
    out[r * kCurrencyRecordSize + kCurrencyDecimalsOffset] = static_cast<char>('0' + decimals);
  }
  return out;
}

const std::vector<VatType>& InstallationVatTypes() {
  // The place in this list is the type number, so EXENTO is type 11. Inserting or removing a line
  // would renumber those after it; new types belong at the end.
  static const std::vector<VatType> types = {
      {"IVA 21%", 21.0f, 0.0f},
      {"IVA 10%", 10.0f, 0.0f},
      {"IVA 4%", 4.0f, 0.0f},
      {"IVA 21% + REC. 5,2%", 21.0f, 5.2f},
      {"IVA 10% + REC. 1,4%", 10.0f, 1.4f},
      {"IVA 4% + REC. 0,5%", 4.0f, 0.5f},
      {"IVA 16% (HISTORICO)", 16.0f, 0.0f},
      {"IVA 16% + REC. 4%", 16.0f, 4.0f},
      {"IVA 7% (HISTORICO)", 7.0f, 0.0f},
      {"IVA 7% + REC. 1%", 7.0f, 1.0f},
      {"EXENTO", 0.0f, 0.0f},
  };
  return types;
}

std::string EncodeVatTypesFile(const std::vector<VatType>& types) {
  std::string out(types.size() * kVatRecordSize, ' ');
  for (size_t n = 0; n < types.size(); ++n) {
    // Type 4 is n = 3, so its record starts at 99, with the rate at 124 and the surcharge at 128.
    // Eleven types make 363 bytes, with no header or separator.
    const size_t base = n * kVatRecordSize;
    PutText(out, base, 25, types[n].description);
    PutLittleEndian<float>(out, base + 25, types[n].rate);
    PutLittleEndian<float>(out, base + 29, types[n].surcharge);
  }
  return out;
}

std::vector<InstalledFile> InstallationFiles() {
  std::vector<InstalledFile> files;
  for (const InstalledDictionary& d : InstallationDictionaries()) {
    files.push_back({d.base + ".QVa", EncodeDictionary(d.def)});
  }
  // A rate is the value of one unit in the file's base currency. Here 100 euros are 100 × 166.386
  // = 16638.6 pesetas; the second file holds the reciprocal, which takes 16638.6 pesetas back to
  // 100 euros.
  files.push_back({"Moneda.qvf", EncodeCurrencyFile({{"PESETAS", "PTA", 1.0, 0},
                                                     {"EUROS", "EUR", kPesetasPerEuro, 2}})});
  files.push_back({"Moneda1.qvf", EncodeCurrencyFile({{"EUROS", "EUR", 1.0, 2},
                                                      {"PESETAS", "PTA", 1.0 / kPesetasPerEuro, 0}})});
  files.push_back({"IVA03.QVF", EncodeVatTypesFile(InstallationVatTypes())});
  return files;
}

}  // namespace qv
