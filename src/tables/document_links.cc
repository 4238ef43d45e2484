/*
 * Keeps the link between a journal entry and its GUID, readable from either side, and lists the
 * dates of an entry. Work on a single link seeks the entry on index 1; the two list functions
 * filter the table and walk what is left. Reading functions let an engine error out at once, while
 * GUIDLet gathers failures, closes the table and then raises one error. Each call uses its own
 * TableEngine, so nothing is kept between calls.
 */
#include "tables/document_links.h"

#include "tableengine/filter.h"
#include "tableengine/guid_links.h"
#include "tableengine/table_engine.h"
#include "automation/variant.h"
#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "tables/table_path.h"

namespace qv {

namespace {

constexpr std::string_view kJournalTable = "EXTRA";

// Strips spaces only, not tabs or NULs; a text of nothing but blanks becomes empty, the same
// answer as no link.
std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string GUIDGet(Books& books, std::string_view Asiento) {
  TableEngine t(books);
  t.Open(CompanyTablePath(books, kGuidLinksBase));
  t.SetIndex(1);
  t.Seek(Asiento);
  // A row number below 1 means the entry was not found, so no value is read then.
  std::string guid = t.CurrentRow() >= 1 ? Trim(t.GetValue(2).AsText()) : std::string();
  t.Close();
  return guid;
}

void GUIDLet(Books& books, std::string_view Asiento, std::string_view value) {
  // A NUL would end the fixed-width field for every reader of the table (and make the
  // entry sought another one): refused before the table is opened.
  if (Asiento.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    throw AutomationError(kErrInvalidCall,
                          "Car\xE1" "cter nulo en el asiento o el GUID. No se ha cambiado nada");
  }
  TableEngine t(books);
  bool ok = true;
  auto step = [&ok](auto&& f) {
    try {
      f();
      return true;
    } catch (const AutomationError&) {
      ok = false;
      return false;
    }
  };
  // Stays 0 when the row cannot be determined, so the removal branch below then deletes nothing.
  int32_t row = 0;
  step([&] { t.Open(CompanyTablePath(books, kGuidLinksBase)); });
  step([&] { t.SetIndex(1); });
  step([&] { t.Seek(Asiento); });
  step([&] { row = t.CurrentRow(); });
  if (!value.empty()) {
    bool filled = true;
    if (row < 1) {
      filled &= step([&] { t.AddNew(); });
      // The key is written only for a new row; an existing one was found by it and needs just its
      // GUID replaced.
      filled &= step([&] { t.SetValue(1, 0, Asiento); });
    } else {
      filled &= step([&] { t.Edit(); });
    }
    filled &= step([&] { t.SetValue(2, 0, value); });
    // A row that is not the link asked for is not stored.
    if (filled) step([&] { t.Update(); });
  } else if (row > 0) {
    step([&] { t.Delete(row); });
  }
  step([&] { t.Close(); });
  // Raised last so that Close has already been tried; a failure of Close itself also ends here.
  if (!ok) throw AutomationError(kErrLinkNotStored, kLinkNotStoredText);
}

std::shared_ptr<Collection> GetAsientos(Books& books, std::string_view GUID) {
  auto entries = Collection::New();
  TableEngine t(books);
  t.Open(CompanyTablePath(books, kGuidLinksBase));
  // The GUID is a literal of its column; one the filter cannot carry names no entry.
  const std::optional<std::string> filter =
      LiteralFilter({{"GUID", FilterOp::kEqual, std::string(GUID)}});
  if (!filter) {
    t.Close();
    return entries;
  }
  t.SetFilter(*filter);
  t.MoveFirst();
  while (!t.IsEnd()) {
    entries->Append(Variant::String(t.GetValue(1).AsText()));
    t.MoveNext();
  }
  t.Close();
  return entries;
}

std::shared_ptr<Collection> GetFechas(Books& books, std::string_view Asiento) {
  auto dates = Collection::New();
  TableEngine t(books);
  t.Open(CompanyTablePath(books, kJournalTable));
  const std::optional<std::string> filter =
      LiteralFilter({{"ASIENTO", FilterOp::kEqual, std::string(Asiento)}});
  if (!filter) {
    t.Close();
    return dates;
  }
  t.SetFilter(*filter);
  // The sort puts equal dates next to each other, which is what lets the loop drop repeats by
  // looking at one previous value.
  t.SortBy("Fecha");
  t.MoveFirst();
  // Starting empty also leaves out blank dates at the head of the sort: "", 01/02/24, 01/02/24,
  // 05/02/24 gives two items.
  std::string previous;
  while (!t.IsEnd()) {
    std::string date = t.GetValue(1).AsText();
    if (date != previous) {
      dates->Append(Variant::String(date));
      previous = date;
    }
    t.MoveNext();
  }
  t.Close();
  return dates;
}

}  // namespace qv
