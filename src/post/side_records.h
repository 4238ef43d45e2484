// Side records written with an entry: VAT register lines, portfolio items and analytic
// lines, in that order after the journal lines, and the attachment of a journal line.
//
// Each step raises the automation error the caller must see and leaves what it wrote
// before the error in place.
//
// Thread-safety: the server's one thread, inside the frame of a writing member.
#pragma once

#include "automation/data_holders.h"
#include "post/posting_context.h"
#include "state/enlace_state.h"

namespace qv {

// The VAT register lines of e.colIva, in list order (sets ctx.vat_warning).
void PostVatLines(EnlaceState& e, PostingContext& ctx);
// The portfolio items of e.colCartera, in list order.
void PostPortfolioItems(EnlaceState& e, PostingContext& ctx);
// The analytic lines of e.colAnalitica, each attached to the first journal line of its
// account in ctx.analytic_links; changes the cost-centre totals.
void PostAnalyticLines(EnlaceState& e, PostingContext& ctx);
// The attachment of a journal line just written (the journal buffer holds it): copies
// line.ArchivoImagen next to the company's files, or raises 55000 for a name that is not
// a PDF. Does nothing for an empty ArchivoImagen.
void CopyAttachment(const ApunteClass& line);

}  // namespace qv
