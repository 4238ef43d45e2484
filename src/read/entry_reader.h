// Journal entries: the object's current entry, named by its date and number, read into
// the entry lists; the walk of the journal from entry to entry; the entry counter.
//
// Current entry: EnlaceState::Fecha (file form, six characters, convert/dates.h) and
// EnlaceState::Numero (the entry number as the journal stores it, field code 3 of file 2).
//
// Fecha (let), SetFecha: the value's text goes through ParseDate, which raises 0x8004C353
// for a date it refuses (Fecha then unchanged). The empty text clears Fecha. A non-empty
// text that ParseDate passes over without a date (a length it does not take: "1/12/05",
// " ") raises the same error naming the text, and Fecha is unchanged: a client that sets
// a date never goes on with the previous entry's date, or none, believing it set.
// Fecha (get), FechaText: Fecha with a first character above code 64 (a decade letter)
// turned back into its digit (17 codes lower): "A51231" reads "051231".
//
// Número (let), SetNumero: a value whose text is not empty is stored as it is. The empty
// text reserves the next entry number from the company header (company/header_file.h):
// the header file (the Books' CompanyHeaderPath) is opened, its first byte locked when
// their LockingEnabled is set, the header record read (into their CompanyHeader), the
// six-character counter DOCUMENTO read as a number, plus one (999999 goes round to 0),
// skipping the numbers that lines of the entry's date already carry, and, when the
// counter goes round from 999999, those of any date (entry/entry_numbers.h), written
// as six digits with leading zeros into DOCUMENTO and Numero, the counter written back
// and synced (fdatasync; not when the setting Durable is 0), the lock released, the file
// closed: a number is handed out only once its counter is on the disk, so a machine that
// goes down after a reservation never hands the same number out again. Each step is
// retried under the header retry rule (1000 failures in all per call, sleeping from the
// 101st on). Only the counter's six bytes are written back: the rest of the record is
// never rewritten from what was read, so a field another program changed meanwhile is not
// undone.
//   When a step cannot be done within those attempts, nothing is written, Numero is left
//   empty and an automation error is raised: kErrPermissionDenied (70) when another
//   process kept the header's lock, the file error of company/company_paths.h (53, 75,
//   ...) when the header cannot be opened, read, written or synced. Writing without the lock
//   could hand one number to two writers; a number from a record that could not be read,
//   or not written back, could be handed out again. When the journal uses every number
//   from 000000 to 999999, kErrOverflow (6) is raised (kNoFreeEntryNumberText), Numero
//   is left empty and the counter unchanged (no number is free on a date only when the
//   counter goes round, where any date counts).
//
// LeerAsiento: ClearEntry; when Fecha and Numero are both empty nothing else happens.
// Otherwise three tables of the table engine are read, each filtered by EntryFilter:
//   "EXTRA" by "Fecha" and "Asiento": one ApunteClass per row, added with AñadirApunte
//     (Cuenta col 2, Descripción 4, Tipo 5, Importe 6, Diario 8, Punteo 7, Canal 14,
//     Referencia 22), marked posted_as_stored (automation/data_holders.h);
//   "IVA01" by "FECHA CONTABLE" and "ASIENTO (DOC) CONTABLE": one IVAClass per row, added
//     with AñadirIVA (CuentaClienteProveedor 1, CuentaIVA 9, Factura 5, FechaFactura 11,
//     TipoIva 7, SRTC 10, Base 6, Total 15, Prorata 16, Titulo 2, NIF 3, NumeroOrden 12);
//   "EFECT" by "FECHA CONTABLE" and "ASIENTO CONTABLE": one CarteraClass per row, added
//     with AñadirCartera (FechaVencimiento 1, Cuenta 2, Cartera 5, Notas 4, Importe 6).
// Numbers are read from the column texts (Tipo, Punteo, Prorata as whole numbers 0..255,
// a text without a number gives 0; amounts as doubles); other columns are taken as the
// table engine gives them. At the end EntryInProgress is False: the lists hold the stored
// entry, and the next AñadirApunte / AñadirIVA / AñadirCartera starts a new one. Analytic
// lines are not read. A Numero the tables refuse as a filter value (longer than their
// entry column, or a text that breaks the filter's grammar) names no stored entry: those
// tables give no rows, without an error. A missing table file raises the table engine's
// error; the lists then hold what was read before it.
//
// EntryFilter(date column, number column, Fecha, Numero): the condition "<number column>="
// Numero, and, when Fecha is not empty, "<date column>=" ConvertDate(Fecha) (client form)
// in front of it, each value a literal of its column (LiteralFilter); nullopt when the
// filter cannot carry Numero, which then names no stored entry.
//
// Navigation (inside the frame: the company's files are open), through index 1 of the
// journal (date, then entry number):
//   LeerPrimerAsiento / LeerUltimoAsiento: "F\1\2" / "L\1\2"; the record found names the
//     entry (Fecha = field 1, Numero = field code 3, both as stored) and LeerAsiento reads
//     it; no record (empty journal): ClearEntry, Fecha and Numero unchanged.
//   LeerProximoAsiento / LeerAnteriorAsiento: the key is Fecha and Numero, each cut or
//     padded with blanks to its field's width, searched with "S\1\2\". Forward, a status
//     of 13 (positioned on the smallest key above) is a start, and a status of 12
//     (positioned on the greatest key below: the current entry is not in the journal) is
//     first stepped once with "N\2". Backward, 12 is a start as it stands (and 15). Then
//     records are read, stepping "N\2" / "P\2", until one whose date or number differs
//     from the key's: that entry becomes current and LeerAsiento reads it (walking
//     backward, the record found is the last line of the previous entry). None:
//     ClearEntry, Fecha and Numero unchanged. Every call costs the lines of the current
//     entry plus one search, whatever the size of the journal.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation/variant.h"

namespace qv {

struct EnlaceState;

inline constexpr const char* kNoFreeEntryNumberText =
    "No queda ning\xFAn n\xFAmero de asiento libre: los n\xFAmeros del 000000 al 999999 "
    "tienen todos apuntes en el diario";
inline constexpr const char* kEntryNumberLockedText =
    "Archivo en uso por otro proceso: no se ha podido reservar el n\xFAmero de asiento";

void SetFecha(EnlaceState& e, const Variant& value);
std::string FechaText(const EnlaceState& e);

void SetNumero(EnlaceState& e, const Variant& value);
// Reserves the next entry number from the open company's header counter (see above) for
// an entry of fecha (file form; empty: undated).
std::string ReserveEntryNumber(const std::string& fecha);

std::optional<std::string> EntryFilter(std::string_view date_column,
                                       std::string_view number_column, const std::string& fecha,
                                       const std::string& numero);

void LeerAsiento(EnlaceState& e);

void LeerPrimerAsiento(EnlaceState& e);
void LeerUltimoAsiento(EnlaceState& e);
void LeerProximoAsiento(EnlaceState& e);
void LeerAnteriorAsiento(EnlaceState& e);

}  // namespace qv
