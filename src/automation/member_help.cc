/*
 * Looks up the English help text of a class or of one of its members. The texts sit in two
 * constant tables, which MemberHelp and ClassHelp scan from the top, comparing names byte for
 * byte. The thirty period totals of PlanClass have no rows: when the member table gives nothing
 * for that class, MemberHelp passes the name to PeriodTotalHelp, which splits it into side and
 * period and picks a sentence built on first use. Results are views of text that lasts as long as
 * the process, and an empty view means that no text was found. The lookups can be called in any
 * order.
 */
#include "automation/member_help.h"

#include <array>
#include <string>

namespace qv {

namespace {

// Both tables are made of these rows. The views point at string literals, which have static
// storage, so the tables can be constexpr and a text can be returned without a copy. Text put
// together at run time needs an owner of its own, as the strings in PeriodTotalHelp have.
struct Help {
  // Compared exactly, case included: "Enlace" finds its rows and "enlace" finds none. No FoldCase
  // is applied here, unlike in DispatchObject::Invoke, so a caller has to pass the spelling used
  // in the tables.
  std::string_view class_name;
  // The bytes must match as well as the letters. "Año" is four bytes here, because UTF-8 gives ñ
  // two, but three bytes in Windows-1252, the encoding DispatchObject::Invoke takes its names in;
  // a name in that encoding has to be converted before the lookup. Names in plain ASCII are the
  // same in both. The rows of kClasses leave this field empty.
  std::string_view member;
  // Must not be empty, since an empty result is how the lookups report that nothing was found. A
  // long text is written as several adjacent literals, which the compiler joins with nothing
  // between them, so each piece but the last has to end in its own space.
  std::string_view text;
};

// Sentences are for a client programmer: what the member gives or does, the list it fills
// and how it reports. UTF-8, like the names.
constexpr Help kMembers[] = {
    // Enlace: companies.
    {"Enlace", "Empresas",
     "The company list: the full path of every company header (\".QVT\") of the data directory; "
     "filled when the object is created and by LoadEmpresas."},
    {"Enlace", "LoadEmpresas", "Refills Empresas from the data directory."},
    {"Enlace", "AbrirEmpresa",
     "Opens a company by header path or name (with or without \".QVT\") and password, for the "
     "whole server process; a Password beginning with \"/C\" creates a company instead."},
    {"Enlace", "CerrarEmpresa",
     "Closes the open company for the whole server process (every connection); data members "
     "then raise the no-company error."},
    {"Enlace", "CrearEmpresa",
     "Creates a company header (year, account structure, auxiliary digits, base currency, "
     "opening month) in the data directory and answers its full path; opens nothing."},
    {"Enlace", "Empresa", "The full path of the header of the open (or last opened) company."},
    {"Enlace", "NumeroEmpresa",
     "The two-digit number of the open company; empty when no company is open."},
    {"Enlace", "MesInicioEjercicio",
     "The opening month of the open company's financial year, two digits."},
    {"Enlace", "Año",
     "The two-digit calendar year of month mes of the open financial year (0: the year it "
     "starts in; 13 and 14 are the closing periods)."},
    {"Enlace", "EmpresaAñoAnterior",
     "The header path of the previous financial year's company, or the empty text."},
    {"Enlace", "Config",
     "A header field or configuration value of the open company by name; assigning stores "
     "it."},
    {"Enlace", "LeerConfig",
     "Every header field and configuration value of the open company, as texts "
     "\"NAME<tab>value\"."},
    // Enlace: the current entry and its lists.
    {"Enlace", "Fecha",
     "The current entry's date: assigned as DD/MM/YY (or another client form), read back in "
     "the stored form YYMMDD."},
    {"Enlace", "Número",
     "The current entry's number; assigning the empty text reserves the company's next entry "
     "number."},
    {"Enlace", "LeerAsiento",
     "Reads the entry named by Fecha and Número into the entry lists (Apunte, IVA, Cartera and "
     "their counters)."},
    {"Enlace", "LeerPrimerAsiento", "Makes the journal's first entry current and reads it."},
    {"Enlace", "LeerUltimoAsiento", "Makes the journal's last entry current and reads it."},
    {"Enlace", "LeerProximoAsiento",
     "Makes the entry after the current one current and reads it."},
    {"Enlace", "LeerAnteriorAsiento",
     "Makes the entry before the current one current and reads it."},
    {"Enlace", "Apunte",
     "Journal line Index (from 1) of the entry lists; Nothing outside 1..ContadorApuntes."},
    {"Enlace", "IVA",
     "VAT register line Index (from 1) of the entry lists; Nothing outside 1..ContadorIva."},
    {"Enlace", "Cartera",
     "Portfolio item Index (from 1) of the entry lists; Nothing outside 1..ContadorCartera."},
    {"Enlace", "ContadorApuntes", "How many journal lines the entry lists hold."},
    {"Enlace", "ContadorIva", "How many VAT register lines the entry lists hold."},
    {"Enlace", "ContadorCartera", "How many portfolio items the entry lists hold."},
    // Enlace: posting.
    {"Enlace", "AñadirApunte",
     "Adds a journal line (account, description, side 1 debit or 2 credit, amount, journal) to "
     "the entry being built; answers the ApunteClass added."},
    {"Enlace", "AñadirIVA",
     "Adds a VAT register line (customer or supplier, VAT account, invoice, date, type, base, "
     "total) to the entry being built; answers the IVAClass added."},
    {"Enlace", "AñadirCartera",
     "Adds a portfolio item (due date, account, portfolio, notes, amount) to the entry being "
     "built; answers the CarteraClass added."},
    {"Enlace", "AñadirAnalitica",
     "Adds an analytic line (cost centre share of a journal account) to the entry being "
     "built; answers the AnaliticaClass added."},
    {"Enlace", "GrabarAsiento",
     "Posts the entry built with the Añadir members at Fecha and Número, keeping every "
     "account's totals and the company's counters right; empties the entry lists."},
    {"Enlace", "AnularAsiento",
     "Annuls a posted entry by date and number: its journal lines (their amounts leave the "
     "totals), VAT, portfolio and analytic records; answers 0."},
    {"Enlace", "AnularApuntePorRegistro",
     "Annuls one posted journal line by its record number (with IncluirAnalitica, its "
     "analytic lines too); its amount leaves the totals."},
    {"Enlace", "AnularApuntePorReferencia",
     "Annuls every journal line with that reference and the VAT and portfolio records of "
     "their entries; True when the removed amounts add up to 0."},
    // Enlace: chart of accounts.
    {"Enlace", "LeerPlan",
     "Reads the accounts matching code, level and title patterns, with their period totals, "
     "into the chart list (Plan, ContadorPlan)."},
    {"Enlace", "LeerPlanEx",
     "Reads accounts of one chart (QVPlanes) by code, range, or the account after or before "
     "one, into the chart list (Plan, ContadorPlan)."},
    {"Enlace", "Plan",
     "Account Index (from 1) of the chart list, with its totals; Nothing outside "
     "1..ContadorPlan."},
    {"Enlace", "PlanDebe",
     "The debit total of period mes (0 opening, 1 to 12 the months, 13 regularisation, 14 "
     "closing) of account Index of the chart list; 0 out of range."},
    {"Enlace", "PlanHaber",
     "The credit total of period mes (0 to 14, as PlanDebe) of account Index of the chart "
     "list; 0 out of range."},
    {"Enlace", "ContadorPlan", "How many accounts the chart list holds."},
    {"Enlace", "CrearCuenta",
     "Creates an account of the chart of accounts with its title (level -1: replace the "
     "title of an existing one); True when done."},
    {"Enlace", "CrearAlterna",
     "Creates an account of the alternative chart with its title; True when done."},
    {"Enlace", "CrearAnalitica",
     "Creates a cost centre of the cost-centre chart with its title; True when done."},
    {"Enlace", "AnularCuenta",
     "Removes an account of the chart of accounts with the customer or supplier data of the "
     "same code; True when removed."},
    // Enlace: extracts and searches.
    {"Enlace", "LeerExtracto",
     "Reads the ledger extract of the accounts matching a pattern between two dates, with "
     "running balances, into the extract list; Archivo 10 reads the analytic journal."},
    {"Enlace", "LeerExtractoEx",
     "The ledger extract of the accounts matching a pattern between two dates, as one text."},
    {"Enlace", "Extracto",
     "Line Index (from 1) of the extract list; Nothing outside 1..ContadorExtracto."},
    {"Enlace", "ContadorExtracto", "How many lines the extract list holds."},
    {"Enlace", "BuscarReferencia",
     "Finds the journal lines with that reference into the extract list; True when any."},
    {"Enlace", "BuscarDescripcion",
     "Finds the journal lines whose description holds the text (ignoring case with "
     "MayusculasMinusculas) into the extract list; True when any."},
    {"Enlace", "BuscarImporte",
     "Finds the journal lines of exactly that amount into the extract list; True when any."},
    {"Enlace", "ExisteReferencia",
     "The entry number of the first journal line with that reference, or 0."},
    {"Enlace", "LeerReferencia", "Kept for compatibility: reads nothing and answers False."},
    // Enlace: VAT types, customer data, budgets, portfolio, document links, currency.
    {"Enlace", "TiposIva", "VAT type number Index of the VAT types file, as a new TipoIvaClass."},
    {"Enlace", "ValTIVA",
     "The number of the VAT type with that two-character code; 0 for a code of another "
     "length."},
    {"Enlace", "ExisteIva",
     "The VAT register record of the first invoice holding that reference, or 0."},
    {"Enlace", "LeerDatos",
     "Reads the customer and supplier data of the accounts matching a code pattern (and a "
     "name pattern) into the data list (Datos, ContadorDatos)."},
    {"Enlace", "Datos",
     "Record Index (from 1) of the data list; Nothing outside 1..ContadorDatos."},
    {"Enlace", "ContadorDatos", "How many records the data list holds."},
    {"Enlace", "CrearDatos",
     "Stores the customer or supplier data of an account (Actualizar: replace an existing "
     "record); True only when a new record was written."},
    {"Enlace", "CrearPresupuesto",
     "Creates the budget line of an account with its title, level and analytic flag; True "
     "when every step succeeded."},
    {"Enlace", "ModificarPresupuesto",
     "Stores the budget amount of month mes (1 to 12) of an account's budget line; True when "
     "stored."},
    {"Enlace", "LeerCartera",
     "The portfolio items (receivables and payables) matching the criteria, as a Collection "
     "of CarteraClass."},
    {"Enlace", "MarcarCartera",
     "Sets the mark Marca on the portfolio items matching the criteria."},
    {"Enlace", "AnularCartera", "Removes the portfolio items matching the criteria."},
    {"Enlace", "GUID",
     "The outside document's GUID linked to an entry; assigning links it (the empty text "
     "removes the link)."},
    {"Enlace", "GetAsientos", "The entries linked to a document GUID, as a Collection of texts."},
    {"Enlace", "GetFechas",
     "The dates on which an entry number occurs in the journal, as a Collection of texts."},
    {"Enlace", "CalcularMoneda",
     "Converts an amount into euros and pesetas at the company's rate, into ValorEnEuros and "
     "ValorEnPesetas."},
    {"Enlace", "Canal",
     "The channel written with posted lines, three digits (\"007\"); per object."},
    {"Enlace", "Usuario",
     "The user written with posted lines, at least two digits (\"07\"); starts as \"99\"; per "
     "object."},
    {"Enlace", "Moneda",
     "The currency code (three characters) that posting writes; process-wide."},
    {"Enlace", "CambioMoneda", "The exchange rate of Moneda that posting writes; process-wide."},

    // ApunteClass: a journal line.
    {"ApunteClass", "Cuenta", "Account code."},
    {"ApunteClass", "Descripción", "Description of the line."},
    {"ApunteClass", "Tipo", "Side: 1 debit, 2 credit."},
    {"ApunteClass", "Importe",
     "Amount; a line read back from the journal carries a credit as a negative amount."},
    {"ApunteClass", "Diario", "Journal code."},
    {"ApunteClass", "Punteo", "Check mark."},
    {"ApunteClass", "Canal", "Channel."},
    {"ApunteClass", "Referencia", "Reference (the key of the Anular/Buscar by-reference members)."},
    {"ApunteClass", "Registro", "Record number in the journal (0 until posted and read)."},
    {"ApunteClass", "Notas", "Notes posted with the line."},
    {"ApunteClass", "ArchivoImagen", "A PDF file attached to the line when it is posted."},

    // IVAClass: a VAT register line.
    {"IVAClass", "CuentaClienteProveedor", "Customer or supplier account."},
    {"IVAClass", "CuentaIVA", "VAT account."},
    {"IVAClass", "Factura", "Invoice number."},
    {"IVAClass", "FechaFactura", "Invoice date."},
    {"IVAClass", "TipoIva", "VAT type (a rate such as \"21.0\", or a type code)."},
    {"IVAClass", "SRTC", "SRTC code of the register line."},
    {"IVAClass", "Base", "Taxable base."},
    {"IVAClass", "Total", "Invoice total."},
    {"IVAClass", "Prorata", "Prorata percentage."},
    {"IVAClass", "Titulo", "Name of the customer or supplier."},
    {"IVAClass", "NIF", "Tax number of the customer or supplier."},
    {"IVAClass", "NumeroOrden", "Order number in the register."},

    // CarteraClass: a portfolio item.
    {"CarteraClass", "FechaVencimiento", "Due date."},
    {"CarteraClass", "Cuenta", "Account."},
    {"CarteraClass", "Cartera", "Portfolio or bank code."},
    {"CarteraClass", "Notas", "Notes."},
    {"CarteraClass", "Importe", "Amount."},
    {"CarteraClass", "Marca", "Mark set by MarcarCartera."},
    {"CarteraClass", "Fecha", "Date of the entry that created the item."},
    {"CarteraClass", "Asiento", "Number of the entry that created the item."},

    // ExtractoClass: a ledger extract line.
    {"ExtractoClass", "Cuenta", "Account code."},
    {"ExtractoClass", "Fecha", "Entry date, DD/MM/YY."},
    {"ExtractoClass", "Asiento", "Entry number."},
    {"ExtractoClass", "Descripción", "Description of the line."},
    {"ExtractoClass", "Tipo", "Side: 1 debit, otherwise credit."},
    {"ExtractoClass", "Importe", "Amount as stored."},
    {"ExtractoClass", "Diario", "Journal code."},
    {"ExtractoClass", "Punteo", "Check mark."},
    {"ExtractoClass", "Canal", "Channel."},
    {"ExtractoClass", "Referencia", "Reference."},
    {"ExtractoClass", "Moneda", "Currency of the line."},
    {"ExtractoClass", "CambioMoneda", "Exchange rate of that currency."},
    {"ExtractoClass", "ValorEnMoneda", "Amount in that currency."},
    {"ExtractoClass", "Usuario", "User who posted the line."},
    {"ExtractoClass", "FechaGrabacion", "Date the line was posted, as stored."},
    {"ExtractoClass", "Registro", "Record number in the journal."},
    {"ExtractoClass", "Debe", "The amount when the line is a debit, else 0."},
    {"ExtractoClass", "Haber", "The amount when the line is a credit, else 0."},
    {"ExtractoClass", "Saldo", "Running balance of the extract up to this line."},

    // PlanClass: an account with its totals (the period totals are described by rule).
    {"PlanClass", "Cuenta", "Account code."},
    {"PlanClass", "Titulo", "Account title."},
    {"PlanClass", "Nivel", "Level of the account in the code structure."},
    {"PlanClass", "coldebe",
     "The fifteen debit totals as DebeClass items, in period order (opening ... closing)."},
    {"PlanClass", "colhaber",
     "The fifteen credit totals as HaberClass items, in period order (opening ... closing)."},

    {"DebeClass", "Importe", "One debit total."},
    {"HaberClass", "Importe", "One credit total."},

    // DatosClass: customer or supplier data.
    {"DatosClass", "Cuenta", "Account code."},
    {"DatosClass", "Titulo", "Name."},
    {"DatosClass", "NIF", "Tax number."},
    {"DatosClass", "Direccion", "Address."},
    {"DatosClass", "CP", "Postal code."},
    {"DatosClass", "Municipio", "Town."},
    {"DatosClass", "Provincia", "Province."},
    {"DatosClass", "CVP", "CVP code."},
    {"DatosClass", "Importe_347", "Amount of the annual third-party declaration (form 347)."},
    {"DatosClass", "Telefono", "Telephone."},
    {"DatosClass", "Fax", "Fax."},
    {"DatosClass", "Riesgo", "Credit risk limit."},
    {"DatosClass", "TipoIva", "VAT type."},
    {"DatosClass", "Notas", "Notes."},
    {"DatosClass", "Vencimientos", "Number of due dates."},
    {"DatosClass", "DiasDePago", "Payment days."},
    {"DatosClass", "email", "E-mail address."},
    {"DatosClass", "PaginaWeb", "Web page."},
    {"DatosClass", "Pais", "Country."},

    // AnaliticaClass: an analytic line.
    {"AnaliticaClass", "CuentaContable", "Journal account the line belongs to."},
    {"AnaliticaClass", "CuentaAnalitica", "Cost centre."},
    {"AnaliticaClass", "Descripción", "Description."},
    {"AnaliticaClass", "Importe", "Amount."},

    // TipoIvaClass: a VAT type.
    {"TipoIvaClass", "Tipo", "Type code."},
    {"TipoIvaClass", "Descripción", "Description."},
    {"TipoIvaClass", "Cuota", "VAT rate, percent."},
    {"TipoIvaClass", "Recargo", "Surcharge rate, percent."},

    {"FechaAsto", "Fecha", "Entry date."},
    {"FechaAsto", "Asiento", "Entry number."},

    // Collection: the automation collection.
    {"Collection", "Add",
     "Appends Item (or puts it before or after another), with an optional key text."},
    {"Collection", "Count", "How many items the collection holds."},
    {"Collection", "Item", "The item at a 1-based position, or the item of a key text."},
    {"Collection", "Remove", "Removes the item at a 1-based position or of a key text."},
};

// Kept apart from kMembers although the rows have the same type: MemberHelp never looks here, so
// an empty member name does not bring back the sentence of the class. Nothing ties the two tables
// together. A class added to one of them only would have help for itself or for its members, but
// not for both, and the build would not complain.
constexpr Help kClasses[] = {
    {"Enlace", "", "The link to the books: opens a company, reads and posts."},
    {"ApunteClass", "", "A journal line."},
    {"IVAClass", "", "A VAT register line."},
    {"CarteraClass", "", "A portfolio item (a receivable or payable)."},
    {"ExtractoClass", "", "A ledger extract line."},
    {"PlanClass", "", "An account of a chart with its fifteen debit and fifteen credit totals."},
    {"DebeClass", "", "One debit total of an account."},
    {"HaberClass", "", "One credit total of an account."},
    {"DatosClass", "", "Customer or supplier data."},
    {"AnaliticaClass", "", "An analytic line."},
    {"TipoIvaClass", "", "A VAT type."},
    {"FechaAsto", "", "An entry's date and number."},
    {"Collection", "", "The automation collection: an ordered, 1-based list, optionally keyed."},
};

// The fifteen periods of a total, as the PlanClass names end and as people say them.
struct Period {
  // What follows "Debe" or "Haber" in the member name, compared exactly. It must not be empty, or
  // the bare names "Debe" and "Haber" would match it, and it must differ from the other suffixes,
  // because the search stops at the first equal one.
  std::string_view suffix;
  // Completes the sentence "Debit total of ... .", so it carries its own article where English
  // wants one: "the opening" and "the closing", but plain "January".
  std::string_view text;
};
// Index 0 is the opening, 1 to 12 are the months, 13 is the regularisation and 14 the closing, the
// same numbering that the help of PlanDebe gives for mes. The size is written out, so too many
// entries fail to compile, but too few do compile and leave entries at the end with an empty
// suffix and text.
constexpr std::array<Period, 15> kPeriods = {{
    {"Apertura", "the opening"},        {"Enero", "January"},       {"Febrero", "February"},
    {"Marzo", "March"},                 {"Abril", "April"},         {"Mayo", "May"},
    {"Junio", "June"},                  {"Julio", "July"},          {"Agosto", "August"},
    {"Septiembre", "September"},        {"Octubre", "October"},     {"Noviembre", "November"},
    {"Diciembre", "December"},          {"Regularizacion", "the regularisation"},
    {"Cierre", "the closing"},
}};

// "DebeMarzo" -> "Debit total of March.", kept for the life of the process.
std::string_view PeriodTotalHelp(std::string_view member) {
  // Filled by the lambda the first time control gets here, that is, on the first PlanClass name
  // without a row in kMembers. The language lets one thread do this while others wait, and the
  // strings do not change afterwards, so the views returned stay valid. A table local to one call
  // would leave them dangling. The first index is the side, 0 debit and 1 credit; the second is
  // the period.
  static const std::array<std::array<std::string, 15>, 2> texts = [] {
    std::array<std::array<std::string, 15>, 2> t;
    // Runs to the size of kPeriods but writes into rows declared with 15 strings. The two sizes
    // have to be changed together, because indexing a std::array is not checked and a longer
    // kPeriods would write past the row.
    for (size_t i = 0; i < kPeriods.size(); ++i) {
      // The view is copied into a std::string first because a literal and a string_view cannot be
      // joined with +. For i = 3 the result is "Debit total of March.", and the line below makes
      // the credit twin at the same index.
      t[0][i] = "Debit total of " + std::string(kPeriods[i].text) + ".";
      t[1][i] = "Credit total of " + std::string(kPeriods[i].text) + ".";
    }
    return t;
  }();
  // The order has to follow the first index of texts: "Debe" at 0 for the debit sentences, "Haber"
  // at 1 for the credit ones. Swapping the two here alone would return the sentence of the wrong
  // side.
  const std::string_view sides[] = {"Debe", "Haber"};
  for (size_t s = 0; s < 2; ++s) {
    // substr cuts the count down to what is there, so a name shorter than the prefix, even an
    // empty one, simply compares unequal. "Fax" gives "Fax", which is not "Debe".
    if (member.substr(0, sides[s].size()) != sides[s]) continue;
    // substr throws when the start lies beyond the end of the text. That cannot happen here,
    // because the test above has shown that the name is at least as long as the prefix; for the
    // bare "Debe" the rest is just empty.
    const std::string_view rest = member.substr(sides[s].size());
    for (size_t i = 0; i < kPeriods.size(); ++i) {
      // For "HaberCierre", s is 1 and the rest is "Cierre", which matches at i = 14, so the answer
      // is "Credit total of the closing." The returned view points into the static table, not at a
      // temporary.
      if (rest == kPeriods[i].suffix) return texts[s][i];
    }
  }
  // Reached when the name starts with neither side, and also when it does but the rest is no
  // period: "DebeClass" leaves "Class", which matches no suffix.
  return {};
}

}  // namespace

// Scans the whole member table on each call, so rows may stand in any order and a new one can go
// anywhere. Should two rows carry the same class and member, the upper one is returned and the
// lower one is never seen.
std::string_view MemberHelp(std::string_view class_name, std::string_view member_name) {
  for (const Help& h : kMembers) {
    // Both names are needed because classes share member names: "Cartera" of Enlace is an item of
    // the entry lists, while "Cartera" of CarteraClass is a portfolio or bank code.
    if (h.class_name == class_name && h.member == member_name) return h.text;
  }
  // Tried after the table, so a row written for a period total would take the place of the built
  // sentence. The class is checked because the rule holds for PlanClass alone: "DebeMarzo" asked
  // of ExtractoClass gives the empty view, while its plain "Debe" has a row of its own.
  if (class_name == "PlanClass") return PeriodTotalHelp(member_name);
  // A default string_view, whose data() is null. A caller that hands the text on as a C string has
  // to test for empty first.
  return {};
}

// Reads class_name and text only. A class without a row here gives the empty view even if kMembers
// describes its members, so that result does not show that the class is unknown to MemberHelp.
std::string_view ClassHelp(std::string_view class_name) {
  for (const Help& h : kClasses) {
    if (h.class_name == class_name) return h.text;
  }
  return {};
}

}  // namespace qv
