// GrabarAsiento: writes the entry assembled in an object's entry lists to the open
// company's books in one call.
//
// Order of steps (the data files are open from 3 to 11, and closed on every way out):
//   1. (the company guard is the member table's);
//   2. EntryInProgress false: result 0, nothing opened or written;
//   3. OpenCompanyFiles; AnalyticLinks (ctx.analytic_links) starts empty;
//   4. ChannelText = the object's channel with at least three digits;
//   5. the currency slot (below);
//   6. every line, its texts and amounts, and every VAT line's invoice date, is checked
//      before anything is written (bad input below);
//   7. each journal line in list order (below);
//   8-10. PostVatLines, PostPortfolioItems, PostAnalyticLines (post/side_records.h);
//   11. CloseCompanyFiles(false); 12. ClearEntry;
//   13. a VAT amount that absorbed more than 2 raises kErrVatTolerance
//       (-2147171497), "Se produjo un error en el cálculo del IVA/IGIC" LF "Se ha grabado
//       el apunte, pero debe comprobar el Tipo, la Base y el Total"; 14. result 0.
// An error raised on the way leaves written what was written, the entry lists and
// EntryInProgress as they were, so the client may post the whole entry again.
//
// Currency slot: EntryCurrency beginning with NUL or a blank: slot "0" and EntryRate 1.
// Else the index 0..9 of the first CurrencyCode equal to it; none: the currency is
// registered in the currency file (CurrencyFilePath, 64-byte records): under a lock of
// its ten records, the file is read again and, unless another process registered the
// code meanwhile (its slot is then taken), the first record whose name (offset 1, 22
// characters) and code (offset 23, 3) are both blank or begin with NUL takes name =
// code = EntryCurrency and rate (offset 55, double) = EntryRate. No free record: the
// slot stays empty and is written so.
//
// One journal line (file 2, fields by dictionary code; the row starts empty):
//   code 1 date, 3 number (Fecha, Número of the object); type rule on Tipo: 2 negates
//   the amount; 3 negates it and becomes 1; 4 becomes 2; when the type changes the
//   object's Importe is negated too, so the object states the same signed amount under
//   its new type (3 of 100 becomes 1 of -100, 4 of 100 becomes 2 of -100). A line that
//   LeerAsiento made (posted_as_stored) holds the stored signed company-currency amount:
//   it is posted as it is, in the company currency (slot "0", rate 1), with no type
//   negation. 2 Cuenta, 4 Descripción, 5 Tipo; CalcularMoneda of the signed amount:
//   6 company-currency amount, 9 ExchangeRate, 10 euro amount (0 when ExchangeRate is 0),
//   11 slot, 12 EntryRate, 13 signed amount; 7 Punteo; 14 ChannelText for Canal "N",
//   else Canal; 15 the object's user; 20 today; 8 Diario upper-cased when it is 1-9,
//   A-C or a-c, else "1"; 22 Referencia. The account is found in the chart, or created
//   once whatever the number of processes (FindOrCreateRecord) as "Cuenta Sin Título",
//   level "0", analytic flag "0", totals 0; 17 = its code-7 text; when its analytic flag
//   is "1", 18 = NextAnalyticLink and the pair (account, journal record) joins
//   AnalyticLinks, else 18 blank. InsertRecord; then at once the totals
//   (UpdateAccountBalances with the company-currency amount of code 6, the amount an
//   annulment subtracts); then the notes (column 16 of the journal's table, through the
//   table engine, on the new record); then the attachment (CopyAttachment). So an error
//   of the notes or the attachment (55000) never leaves a line without its totals.
//
// NextAnalyticLink: under the header lock (HeaderWait::kBounded), CONTADORANALITICA + 1
// in six digits; when the analytic journal's index 3 already holds it, the last link of
// that index + 1. The lock that cannot be had raises error 70 before the line's journal
// record is written.
//
// Bad input, refused before anything is written: with error 5, a line whose amount (or
// its conversion by EntryRate) is not a finite number, an account longer than the
// journal's account field; a PDF attachment whose stored name could not be made safely
// (error 52) or that is larger than the setting MaxAttachmentBytes allows (error 5)
// (CheckAttachmentName, post/side_records.h); with the date error (0x8004C353), a VAT
// line whose invoice date is not empty and does not convert (CheckInvoiceDates); then,
// with error 5 (CheckEntry), a text of the entry (Fecha, Número, Usuario, or any text of
// a journal, VAT, portfolio or analytic line) holding a NUL, an amount of any line that
// is not a finite number, and lines whose amounts together would make a total of one of
// their accounts, of its parents or of the header, or of the cost centre of an analytic
// line or its parents, not finite (post/balances.h, AccountTotalsStayFinite,
// CostCentreTotalsStayFinite).
//
// Thread-safety: the server's one thread; other processes are kept out by the byte locks
// and the index engine's transactions.
#pragma once

#include <cstdint>
#include <string>

#include "post/posting_context.h"
#include "state/enlace_state.h"

namespace qv {


// Steps 2 to 14 above; the result is always 0.
int16_t GrabarAsiento(EnlaceState& e);

// Step 5: the currency slot, registering a new currency when needed.
std::string ResolveCurrencySlot();

// The next analytic link number, six digits.
std::string NextAnalyticLink();

}  // namespace qv
