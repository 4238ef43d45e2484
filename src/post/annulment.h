// Annulment of entries and lines: what posting wrote is removed again, each journal and
// analytic line first taking its amount back out of the totals (post/balances.h), and
// every removed record unkeyed, blanked and stamped "ANULADO" (DeleteRecord,
// index/keys.h). A removed record is never reused and nothing is kept for undoing.
//
// Every function runs inside the frame of a data member (server/frame.h): the company's
// files are open on entry and the frame closes them on every way out, so an early
// return, or an error raised halfway, leaves nothing open or locked for the next call.
//
// Records are found through these indexes (the keys fitted to the searched fields):
//   journal lines of an entry     "S\1\2\" date + number     while field 1 and code 3 match
//   VAT records of an entry       "S\4\4\" date + number     while code 21 and code 8 match
//   portfolio records of an entry "S\2\5\" date + number     while code 8 and code 9 match
//   journal lines of a reference  "S\4\2\" reference         while code 22, trimmed, matches
//   analytic lines of a link      "S\3\10\" the six-digit link (journal code 18)
// Amounts taken out are the company-currency amounts of journal code 6, read as the
// stored double, with UpdateAccountBalances(-1, amount): the exact reverse of posting.
//
// Analytic lines of a link (RemoveAnalyticLines): only for a link whose numeric value is
// not 0. The live lines of the link are collected by walking index 3 (annulled records a
// stale key may still name are skipped), then each is taken out of its cost centre's
// totals and removed, in record order; a removal whose index deletion fails stops the
// link's removal. The walk always ends, whatever the index holds.
//
// AnularAsiento(e, fecha, numero): fecha in a form ParseDate takes (a refused date raises
//   kErrDateFormat before anything changes), numero fitted as given (no leading zeros are
//   added: "12" does not find "000012"); a numero longer than the journal's number field
//   (trailing blanks not counted) or holding a NUL is refused with error 5 before
//   anything changes, never cut onto another entry. Collects the entry's journal lines, VAT records
//   and portfolio records; removes the journal lines last first, then the VAT records
//   and the portfolio records, last first, then the analytic lines of each line's link.
//   A journal, VAT or portfolio removal whose index deletion failed raises
//   kErrAnnulIndex ("Se ha producido un error de indexados No. <status> Se debe
//   reindexar los datos de Veltrano", the status of the first failed deletion) once
//   everything else is done, and EntryInProgress is left as it was. Otherwise
//   EntryInProgress is set to True directly, without emptying the entry lists, so that
//   GrabarAsiento posts what LeerAsiento read (the entry is rewritten).
//
// AnularApuntePorRegistro(registro, incluir_analitica): removes journal record registro
//   when it is a live line: a number below 1, past the last record, of an annulled
//   record or of a record never written changes nothing and gives False. The line's
//   amount is taken out of its totals, then (incluir_analitica, and a link whose numeric
//   value is not 0) its analytic lines are removed, then the line. True when the line
//   was removed. VAT and portfolio records are never touched.
//
// AnularApuntePorReferencia(referencia, incluir_iva): a reference blank after trimming
//   gives False and changes nothing. Collects the journal lines whose reference, trimmed,
//   is referencia trimmed, and the entries (date, number) they belong to. For each line,
//   last first: its analytic lines (link not 0), then its amount out of the totals and
//   the line removed; amounts on accounts beginning "477" or "472" add to the VAT sum.
//   VAT rows (incluir_iva and a VAT sum that is not 0 at the currency's decimals), per
//   entry, through the table engine on "IVA01": filtered on FECHA CONTABLE and ASIENTO
//   (DOC) CONTABLE (else ASIENTO CONTABLE); when the VAT sum's magnitude is below the
//   entry's "CUOTA IVA/IGIC" sum only the rows whose invoice (column 5) contains the
//   reference go, else every row of the entry. Portfolio rows of every entry go through
//   the table engine on "EFECT". An error opening the VAT table reaches the client. From
//   the VAT step's first filter on, the table engine's errors are ignored (a column the
//   table lacks, a filter it refuses) except storage failures (70, 75, 50309: a row that
//   could not be read or deleted), which reach the client, so a VAT row left behind is
//   never reported as removed. A row is only summed or deleted under a filter that was
//   set: a filter that could not be set skips its entry (an unfiltered table would lose
//   every row). Without the VAT step, errors of the portfolio step reach the client.
//   True when the removed lines' amounts add up to 0 at the company currency's decimals
//   (also when none was removed).
//
// Thread-safety: the server's one thread; other processes are kept out of each record
// by DeleteRecord's record lock and out of each total by its byte lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "state/enlace_state.h"

namespace qv {

void AnularAsiento(EnlaceState& e, std::string_view fecha, std::string_view numero);

bool AnularApuntePorRegistro(int32_t registro, bool incluir_analitica);

bool AnularApuntePorReferencia(std::string_view referencia, bool incluir_iva);

// Whether the row of file n was read from a removed record (it starts with "ANULADO").
bool RowIsAnnulled(int n);

// Removes the analytic lines of one link (see above); does nothing for a link whose
// numeric value is 0.
void RemoveAnalyticLines(std::string_view link);

}  // namespace qv
