/*
 * Reads customer and supplier records into the Enlace object's list, and creates or rewrites one
 * record on request. Both directions go through the company's single table buffer for this file:
 * reads load its field values and copy them out, while writes set those values and then hand the
 * buffer to the record layer. Order therefore matters, since any later read of a record replaces
 * what the buffer held. Filling leaves the fields of "unchanged" arguments as they are, so the
 * buffer must first hold either the defaults of a new record or the stored record being changed.
 */
#include "read/customer_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "engines/indexengine/index_engine.h"
#include "index/company_files.h"
#include "index/creation_lock.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "read/pattern.h"
#include "state/enlace_state.h"
#include "state/process_state.h"

namespace qv {

namespace {

// A text equal to this means "leave the field alone", so the literal text "-1" can't be stored
// through the filling helpers.
constexpr std::string_view kUnchanged = "-1";

// Strips blanks only, not tabs or other white space. The result is a view into the caller's text,
// which must outlive it; a text of blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Loads the whole record r into the shared buffer before copying it. Field 1 is taken without a
// check, so callers must have made sure that the table has at least one field.
void AddRecord(EnlaceState& e, int32_t r) {
  ReadRecord(Process().Company, kCustomerData, r);
  const FileTable& t = FileTableOf(Process().Company, kCustomerData);
  auto d = std::make_shared<DatosClass>();
  d->Cuenta = t.FieldValue[1];
  d->Titulo = t.FieldCount >= 2 ? t.FieldValue[2] : std::string();
  d->NIF = CodeText(Process().Company, kCustomerData, kCustomerCodeTaxNumber);
  d->Direccion = CodeText(Process().Company, kCustomerData, 4);
  d->CP = CodeText(Process().Company, kCustomerData, 5);
  d->Municipio = CodeText(Process().Company, kCustomerData, 6);
  d->Provincia = CodeText(Process().Company, kCustomerData, 7);
  d->CVP = CodeText(Process().Company, kCustomerData, 8);
  d->Importe_347 = CodeText(Process().Company, kCustomerData, 9);
  d->Telefono = CodeText(Process().Company, kCustomerData, 10);
  d->Fax = CodeText(Process().Company, kCustomerData, 11);
  // The stored number itself, not its 15-digit text, so an amount reads back exactly.
  const int riesgo = FieldOf(Process().Company, kCustomerData, 12);
  d->Riesgo = riesgo > 0 ? ReadDoubleField(Process().Company, kCustomerData, r, riesgo) : 0;
  d->TipoIva = CodeText(Process().Company, kCustomerData, 13);
  d->Notas = CodeText(Process().Company, kCustomerData, 14);
  d->Pais = CodeText(Process().Company, kCustomerData, 15);
  d->Vencimientos = CodeText(Process().Company, kCustomerData, 16);
  d->DiasDePago = CodeText(Process().Company, kCustomerData, 17);
  d->email = CodeText(Process().Company, kCustomerData, 18);
  d->PaginaWeb = CodeText(Process().Company, kCustomerData, 19);
  e.colDatos.push_back(std::move(d));
}

// Puts a text into the field with this code, cut or padded to its width.
void SetText(int code, std::string_view text) {
  const int i = FieldOf(Process().Company, kCustomerData, code);
  if (i <= 0) return;
  FileTable& t = FileTableOf(Process().Company, kCustomerData);
  t.FieldValue[static_cast<size_t>(i)] = FitText(text, static_cast<size_t>(t.FieldWidth[static_cast<size_t>(i)]));
}

void SetTextArg(int code, std::string_view text) {
  if (text != kUnchanged) SetText(code, text);
}

// A present Variant passes through the same "-1" test as a plain text, so one whose text is "-1"
// also leaves its field alone.
void SetVariantArg(int code, const Variant& v) {
  if (v.IsMissing()) return;
  SetTextArg(code, v.ToString());
}

// Since -1 marks "unchanged", an amount of exactly -1 can't be stored. The number text goes in
// without FitText, because cutting it to a width could drop digits.
void SetAmountArg(int code, double value) {
  if (value == -1) return;
  const int i = FieldOf(Process().Company, kCustomerData, code);
  if (i > 0)
    FileTableOf(Process().Company, kCustomerData).FieldValue[static_cast<size_t>(i)] =
        AmountText(value);
}

void FillFromArgs(const DatosArgs& a) {
  SetTextArg(2, a.Titulo);
  SetTextArg(3, a.NIF);
  SetTextArg(4, a.Direccion);
  SetTextArg(5, a.CP);
  SetTextArg(6, a.Municipio);
  SetTextArg(7, a.Provincia);
  SetTextArg(8, a.CVP);
  SetAmountArg(9, a.Importe_347);
  SetTextArg(10, a.Telefono);
  SetTextArg(11, a.Fax);
  SetAmountArg(12, a.Riesgo);
  SetTextArg(13, a.TipoIva);
  SetTextArg(14, a.Notas);
  SetVariantArg(15, a.Pais);
  SetVariantArg(16, a.Vencimientos);
  SetVariantArg(17, a.DiasDePago);
  SetVariantArg(18, a.email);
  SetVariantArg(19, a.PaginaWeb);
}

}  // namespace

std::string AmountText(double value) {
  // The shortest form of a double takes at most 24 characters, as in "-2.2250738585072014e-308",
  // so the conversion always fits and its error code needs no test.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

void LeerDatos(EnlaceState& e, std::string_view cuenta, const std::optional<std::string>& titulo) {
  e.colDatos.clear();
  FileTable& t = FileTableOf(Process().Company, kCustomerData);
  if (t.FieldCount < 1) return;
  const std::string key = FitText(cuenta, static_cast<size_t>(t.FieldWidth[1]));
  // The test is made on the fitted key, so a wildcard beyond the field width is lost: with a width
  // of 4, "4300*" becomes "4300" and is searched exactly.
  if (!IsPatternCode(key)) {
    if (IndexAnswer found = IndexSearch(Process().Company, kCustomerData, 1, key); found.ok()) {
      AddRecord(e, found.record);
    }
    return;
  }
  // Padding would otherwise become part of the pattern: at a width of 6, "43*" is held as "43*"
  // plus three blanks, and trimming restores "43*".
  const Pattern code(Trim(key));
  std::optional<Pattern> title;
  if (titulo) {
    const size_t width = t.FieldCount >= 2 ? static_cast<size_t>(t.FieldWidth[2]) : 0;
    title.emplace(std::string_view(*titulo).substr(0, width));
  }
  for (IndexAnswer at = IndexFirst(Process().Company, kCustomerData, title ? 2 : 1); at.ok();
       at = IndexNext(Process().Company, kCustomerData)) {
    const int32_t r = at.record;
    // Only the key fields are read to test a row; AddRecord reads the full record for those that
    // match.
    ReadKeyFields(Process().Company, kCustomerData, r);
    if (code.Matches(t.FieldValue[1]) && (!title || title->Matches(t.FieldValue[2]))) {
      AddRecord(e, r);
    }
  }
}

// Refuses, with error 5 before anything is read or written, an argument that would
// corrupt the record: a text holding a NUL (it would end its fixed-width field for every
// reader of the file) or an amount that is not a finite number.
void CheckDatosArgs(const DatosArgs& a) {
  const auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool bad = false;
  for (const std::string* text : {&a.Cuenta, &a.Titulo, &a.NIF, &a.Direccion, &a.CP,
                                  &a.Municipio, &a.Provincia, &a.CVP, &a.Telefono, &a.Fax,
                                  &a.TipoIva, &a.Notas}) {
    bad = bad || nul(*text);
  }
  for (const Variant* v : {&a.Actualizar, &a.Pais, &a.Vencimientos, &a.DiasDePago, &a.email,
                           &a.PaginaWeb}) {
    // The type is tested first, so str() is called only on a Variant that holds a text.
    bad = bad || (v->type() == VarType::kString && nul(v->str()));
  }
  if (bad) {
    // Going through c_str() ends the account at its first NUL, which keeps that byte out of the
    // message.
    throw AutomationError(kErrInvalidCall, "Car\xE1" "cter nulo en los datos de la cuenta " +
                                               std::string(a.Cuenta.c_str()) +
                                               ". No se ha cambiado nada");
  }
  // The default of -1 is finite and passes. Without this test, AmountText would turn an infinity
  // or a NaN into "inf" or "nan".
  if (!std::isfinite(a.Importe_347) || !std::isfinite(a.Riesgo)) {
    throw AutomationError(kErrInvalidCall, "Importe no v\xE1lido en los datos de la cuenta " +
                                               a.Cuenta + ". No se ha cambiado nada");
  }
}

bool CrearDatos(const DatosArgs& a) {
  CheckDatosArgs(a);
  FileTable& t = FileTableOf(Process().Company, kCustomerData);
  if (t.FieldCount < 1) return false;
  // The search and the insertion run under the account creation lock, and the search
  // reads the index as it is once the lock is held (the file is opened again, which
  // starts a new snapshot): two processes can never both find the account missing.
  std::optional<CreationLock> lock;
  if (t.data) {
    lock.emplace(t.data->path());
    // The name is copied out of the table because the call below reopens that same table.
    std::string base = t.FileBaseName.empty() ? "DATOS" : t.FileBaseName;
    OpenDataFile(Process().Company, kCustomerData, base);
    // Checked again because the file has just been reopened, and field 1 is used next.
    if (t.FieldCount < 1) return false;
  }
  // This value serves as the search key and, when nothing is found, as the new record's account;
  // the loop over defaults starts at field 2 to keep it.
  t.FieldValue[1] = FitText(a.Cuenta, static_cast<size_t>(t.FieldWidth[1]));
  const IndexAnswer found = IndexSearch(Process().Company, kCustomerData, 1, t.FieldValue[1]);
  if (!found.ok()) {
    for (int i = 2; i <= t.FieldCount; ++i) {
      const auto k = static_cast<size_t>(i);
      t.FieldValue[k] = IsNumericType(t.FieldType[k]) ? std::string("0")
                                                      : std::string(static_cast<size_t>(t.FieldWidth[k]), ' ');
    }
    FillFromArgs(a);
    return InsertRecord(Process().Company, kCustomerData) >= 1;
  }
  if (a.Actualizar.IsMissing()) return false;
  const int32_t r = found.record;
  const int name_field = FieldOf(Process().Company, kCustomerData, kCustomerCodeName);
  if (a.Titulo != kUnchanged && name_field > 0) {
    UpdateIndexedField(Process().Company, kCustomerData, r, name_field, a.Titulo);
  }
  // Reading after the name change brings the new name and all the other stored fields into the
  // buffer, so the write below keeps whatever the arguments leave unchanged.
  ReadRecord(Process().Company, kCustomerData, r);
  FillFromArgs(a);
  WriteRecord(Process().Company, kCustomerData, r);
  // An update also answers false: true is kept for a record created by this call.
  return false;
}

}  // namespace qv
