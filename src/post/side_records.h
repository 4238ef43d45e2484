// Side records written with an entry: VAT register lines, portfolio items and analytic
// lines, in that order after the journal lines, and the attachment of a journal line.
//
// Each step raises the automation error the caller must see and leaves what it wrote
// before the error in place.
//
// VAT register lines (file 4), one per item of colIva:
//   - register number (code 12): an explicit NumeroOrden as given, right-aligned with
//     zeros to the field's width when it is made of digits only; otherwise consecutive
//     items of one invoice and series (Factura, SRTC) share one NextRegisterNumber, the
//     first item of a posting always taking a new one. An item with an explicit number
//     changes neither the shared number nor the invoice and series it belongs to.
//   - the record buffer starts blank for every item; name and tax number are looked up
//     (customer data, else the chart's title with no tax number) unless Titulo and NIF
//     are both given, and a non-empty Titulo or NIF replaces what was found;
//   - VAT type from TipoIva: one character is the type number (code 7 "05"); three or
//     more are a rate, the first type whose rates add up to it in single precision; empty
//     or two characters are a type code (ValTIVA), written as given. A number below 1, or
//     one the types file does not hold, raises 50011 (kUnknownVatText + TipoIva);
//   - amounts, R = RoundAmount with the user's currency digits, c and s the type's rates:
//     Base 0: p = c + s in single precision, b = R(T / (p*0.01 + 1)), q = R(c*b*0.01),
//             k = R(s*b*0.01); q = T - b - k when b + q + k is not T. Base b, total T.
//     Base B: q = R(c*B*0.01), k = R(s*B*0.01), total B + q + k; when T is not 0 and
//             differs, q = T - (B + k) and the total is T, and a difference beyond
//             kVatTolerance sets ctx.vat_warning.
//   - FechaFactura through ParseDate; a non-empty text that does not come out as a date
//     (refused, or of a length ParseDate does not take, such as "1/04/05") raises the
//     date error (0x8004C353); an empty one is stored blank. CheckInvoiceDates lets
//     posting refuse the entry before anything of it is written.
// Search keys are fitted to the widths of the searched file's own fields.
//
// Portfolio items (file 5): due date by length (10 characters ConvertDateFull; with the
// date separator ConvertDate; otherwise ConvertDate twice); a non-empty due date that
// does not come out as a valid file-form date raises the date error (0x8004C353) before
// any portfolio item is written; an empty one is stored as the empty date (six NULs).
// The account's title comes from the chart (empty when the account is missing).
//
// Analytic lines (file 10): each item is attached to the first pair of
// ctx.analytic_links whose account equals its CuentaContable (both trimmed), else 50008.
// The record is that journal line as stored, code by code (codes 1 to the journal's field
// count, at most 40), with the item's description when it is not blank, the cost centre
// (code 19), and the item's amount: negated on a credit line ("2"), as given on any other
// line; code 6 and 10 by CalcularMoneda, 9 ExchangeRate, 12 EntryRate, 13 the amount.
// Each line then changes its cost centre's totals (UpdateCostCentreBalances).
//
// Attachments: ArchivoImagen holding ".PDF" (any case) is copied, when it names a
// regular file, into the folder of the company header path without its extension, as
// date + entry number + account (fitted to the journal's fields) + ".pdf", through a
// temporary name and a rename; a copy onto itself is skipped; a missing or unreadable
// file is skipped. Any other name raises 55000. A composed name holding "/", "\", "..",
// NUL or another control character is refused with kErrBadFileName before anything is
// written: CheckAttachmentName lets posting refuse it before the journal line. So is,
// with kErrInvalidCall (kAttachmentTooLargeText), a file larger than MaxAttachmentBytes
// (company/installation.h; a sparse file counts by its length); one that grows past it
// before the copy is not copied (the message of a failed copy is shown). The copy takes
// the permission bits of the company's header file (read and write bits), granting
// others no more than the source grants them.
//
// Thread-safety: the server's one thread, inside the frame of a writing member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/data_holders.h"
#include "post/posting_context.h"
#include "state/enlace_state.h"

namespace qv {

inline constexpr double kVatTolerance = 2;
inline constexpr const char* kUnknownVatText =
    "Se ha pasado al servidor OLE un tipo de Iva que no existe: ";
inline constexpr const char* kAnalyticLineText =
    "Hay datos para grabar anal\xEDtica en la cuenta: ";
inline constexpr const char* kAnalyticLineTextEnd =
    " pero no hay un apunte contable con esa cuenta, o no es una cuenta de analitica";
inline constexpr const char* kNotPdfText = "Solo se puede importar archivos PDF";
inline constexpr const char* kBadAttachmentNameText =
    "Nombre de archivo no v\xE1lido para el documento adjunto: ";
inline constexpr const char* kAttachmentTooLargeText =
    "Documento adjunto demasiado grande: ";

// The VAT register lines of e.colIva, in list order (sets ctx.vat_warning).
void PostVatLines(EnlaceState& e, PostingContext& ctx);
// The next register number of a series, ten digits: the number of the last record of
// the series (index 3, series and number) plus one, or 0000000001.
std::string NextRegisterNumber(std::string_view series);

// The portfolio items of e.colCartera, in list order.
void PostPortfolioItems(EnlaceState& e, PostingContext& ctx);
// Raises the date error for the first item of e.colIva whose invoice date is refused.
void CheckInvoiceDates(const EnlaceState& e);
// Raises the date error for the first item of e.colCartera whose due date is refused.
void CheckPortfolioDates(const EnlaceState& e);

// The analytic lines of e.colAnalitica, each attached to the first journal line of its
// account in ctx.analytic_links; changes the cost-centre totals.
void PostAnalyticLines(EnlaceState& e, PostingContext& ctx);

// Raises kErrBadFileName when the attachment of `line`, posted with ctx's date and
// number, would be copied under a name that is no plain file name, and kErrInvalidCall
// when it is larger than MaxAttachmentBytes. Writes nothing;
// posting calls it before it writes the journal line.
void CheckAttachmentName(const ApunteClass& line, const PostingContext& ctx);
// The attachment of a journal line just written (the journal buffer holds it): copies
// line.ArchivoImagen next to the company's files, or raises 55000 for a name that is not
// a PDF. Does nothing for an empty ArchivoImagen.
void CopyAttachment(const ApunteClass& line);

}  // namespace qv
