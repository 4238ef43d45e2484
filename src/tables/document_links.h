// Document links: the GUID of an outside document attached to a journal entry, kept in
// the links table "GUID1" (created with its dictionary and index on first use, see
// tableengine/guid_links.h), and the dates on which an entry number occurs in
// the journal table "EXTRA".
//
// Links table: column 1 the entry as the client gave it (key of index 1, 12 characters),
// column 2 the GUID (40 characters); at most one row per entry.
//
// GUIDGet(Asiento): Seek the entry on index 1; the GUID with blanks at either end
//   removed, or "" when the entry has no link (an entry longer than the column has
//   none). Engine failures are raised.
// GUIDLet(Asiento, value): a non-empty value replaces the entry's GUID in its row, or
//   adds a row for the entry; the empty value removes the entry's row (no row: nothing
//   happens, no error). Every failure is collected and, once the table is closed, raised
//   as error 50200 "Error al crear un GUID" (source kServerSource). A row that could not
//   be filled as asked (an entry longer than 12 characters, a GUID longer than 40) is
//   not stored: the failure is raised and the table keeps no half-made link. An entry or
//   value holding a NUL is refused with error 5 before the table is opened.
// GetAsientos(GUID): the entries linked to GUID (column 1 as the engine gives it, with
//   the blanks that fill the column), in the table's order; an empty collection when
//   none. A GUID longer than the column is refused by the engine (raised).
// GetFechas(Asiento): the journal rows of entry number Asiento ("ASIENTO=" Asiento),
//   sorted by "Fecha": each distinct date once (DD/MM/YY), in date order; a row with an
//   empty date is not listed. Engine failures are raised.
//
// The functions run after the company guard (the caller's); they do not open the
// catalogue files.
//
// Thread-safety: the server's one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "automation/collection.h"

namespace qv {

struct Books;

inline constexpr const char* kLinkNotStoredText = "Error al crear un GUID";

std::string GUIDGet(Books& books, std::string_view Asiento);
void GUIDLet(Books& books, std::string_view Asiento, std::string_view value);
std::shared_ptr<Collection> GetAsientos(Books& books, std::string_view GUID);
std::shared_ptr<Collection> GetFechas(Books& books, std::string_view Asiento);

}  // namespace qv
