// TableEngine: a row-and-column view, with filters, over one of a company's record
// files, built on the record layer and on the index files of the process's environment
// registry (engines/indexengine/env_registry.h). One object opens one table, works on it
// and closes it within one call; it keeps its own position, independent of the server's
// index handles, and never touches the Books' Files.
//
// Tables. Open(path) takes dir BASE nn ".QVD" (dir = DataDirectory, nn = the company
// number): the data file dir BASE nn ".QVd" (found without regard to case; "PRESU01.QVD"
// is the budget file "Presu01.QVd"), its dictionary BASE ".QVa" in the installation
// directory (Process().CurrentDirectory) and its index file dir BASE nn ".QVC". A missing
// data file is an error, except for the document links table "GUID1": its data file,
// its index and, when the installation lacks it, its dictionary are created on first
// use (the dictionary of tableengine/guid_links.h). A missing or unusable index
// is created and built from the records, as the server does at "/O/". A data file that
// may not be written (EACCES, EPERM, EROFS: a read-only file or mount) is opened for
// reading: every reading works, and AddNew, Edit and Delete raise kErrTableOpen.
//
// Columns. Column n is the field whose dictionary code is n. A field with code n
// followed by fields with code 0 is one array column; its elements are numbered from 0
// (element 0 is the field with the code). Columns are named, in SetFilter, SortBy and
// SumColumn, by field names (bytes 8-30 of the dictionary's field entries, blanks at
// either end ignored), compared without regard to case; a name addresses one field, so
// an element of an array column is named by its own field name. An unknown name, a
// column number no field carries or an element past the column is an error.
//
// Values (TableValue). Text fields give their text as stored, trailing blanks included;
// date fields (storage type 5) give DD/MM/YY, and an empty stored date (zero bytes or
// blanks) the empty text; numeric fields give a number. SetValue takes a text or a
// number: a text field takes a text of at most its width (trailing blanks are not
// counted; the text is padded), a numeric field a number or a text that is one, a date
// field a date in a form ParseDate takes (DD/MM/YY, DD/MM/YYYY, the file form) or the
// empty text. Anything else is refused with an error and nothing is changed.
//
// Rows. A row is a record of the data file; records whose first bytes are "ANULADO"
// (annulled) and records of zero bytes only (numbers handed out and never written) do
// not exist, so the engine's rows are exactly the records the indexes hold. The row
// number (CurrentRow, GoToRecord, Delete) is the record number, 1 = first.
//
// Filters (SetFilter; docs/table-engine.md): conditions "name op value" joined by " AND "
// (any case), op one of "=", "=>" (at least), "=<" (at most), with or without blanks
// around it. Text values compare with the stored text as fixed-width fields do: both
// padded to the field's width, so trailing blanks never matter, byte by byte; dates
// compare in date order (the value parsed as a date, an empty stored date matching only
// a blank "=" value); numbers numerically. A blank value with "=" selects the rows whose
// field is blank (empty date, blank text); it never selects every row. On a date column
// the client form of the empty date ("  /  /  ", or "00/00/00", as ConvertDate writes a
// stored blank date) is a blank value, so a filter built from a stored entry's blank
// date selects that entry's rows. A text that does
// not parse, an unknown name, a blank value with "=>"/"=<", a value that is no date on a
// date column or no number on a numeric one, and a text value longer than its field are
// errors, raised by SetFilter, and the previous filter stays in force. The empty filter
// selects every row.
// A filter whose equality conditions cover the leading fields of an index (whole text
// or date fields), possibly followed by a range on the next field, is served by that
// index: only the records its keys name are read. Equality on the fields after an
// index's first field (the entry number of the journal's date + entry index) is served
// one value of the first field at a time. Otherwise every record is read once. Rows
// found through an index are checked against the whole filter, so they are the rows a
// scan gives.
// The filtered rows come in record order, or in the order SortBy gives.
//
// Position. After Open and SetFilter the current row is the first filtered row. MoveFirst
// and MoveNext walk the filtered rows; IsEnd is true once past the last (or when there
// is none). Seek and GoToRecord make one row current whatever the filter; MoveNext then
// goes on from that row's place among the filtered rows. After Delete of the current
// row, there is no current row until MoveNext, which goes to the row that followed it.
// The filtered set is read when it is first needed (MoveFirst, MoveNext, IsEnd,
// RowCount, SumColumn, Delete(-1), or the current row after Open/SetFilter) and kept
// until the next SetFilter or Close: rows added by Update join it when they match the
// filter; rows changed so that they no longer match stay in it.
//
// Changes keep the indexes in step exactly as the server's own key upkeep does
// (index/keys.h): Update of an AddNew stores the row's keys (a new record number from
// the index) and then writes the record; Update of an Edit replaces the key of every
// index whose fields changed and writes the changed fields only; Delete removes the
// row's keys, blanks the record and stamps "ANULADO" on it in one write, under a lock of
// the whole record when LockingEnabled, as DeleteRecord does. A damaged index met by an
// insertion is rebuilt from the records once and the insertion retried. Changes not
// stored by Update are dropped by the next move, Seek, GoToRecord, AddNew, Edit, Delete,
// SetFilter or Close. Close syncs the data and index files the table wrote (unless the
// setting Durable is 0), as the server does at "K".
//
// Errors. Every failure raises AutomationError with source kTableEngineSource and a
// Spanish description naming the table or column; bad input never changes a file.
//
// Thread-safety: one object is used by the server's one thread. Several objects (and the
// server's own handles) may work on the same table at once: they share the index files
// through the registry; each sees the records as they are when it reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

struct Books;

inline constexpr const char* kTableEngineSource = "TableEngine";

// Its error numbers (kErrTable...) are in automation/error_numbers.h.

// A column value: a text (Windows-1252 bytes) or a number.
struct TableValue {
  bool is_number = false;
  double number = 0;
  std::string text;

  static TableValue Text(std::string t) {
    TableValue v;
    v.text = std::move(t);
    return v;
  }
  static TableValue Number(double n) {
    TableValue v;
    v.is_number = true;
    v.number = n;
    return v;
  }
  // The text form: the text itself, or a number in the record layer's number text form
  // (15 significant digits, "." decimal point).
  std::string AsText() const;
  // The number: the number itself, or the number a text begins with (0 when none).
  double AsNumber() const;
};

class TableEngine {
 public:
  // Works on the files of books (the capture of a write transaction running on them,
  // their locking flag).
  explicit TableEngine(Books& books);
  ~TableEngine();  // closes the table
  TableEngine(const TableEngine&) = delete;
  TableEngine& operator=(const TableEngine&) = delete;

  // Opens the table at path (see above); a table already open is closed first.
  void Open(const std::string& path);
  // Closes the table; harmless when none is open.
  void Close();
  bool IsOpen() const;

  // Restricts the rows to those matching filter; the empty text selects every row. The
  // current row becomes the first filtered row.
  void SetFilter(std::string_view filter);
  // Orders the filtered rows by the named column (ties in record order); the current
  // row stays current.
  void SortBy(std::string_view column_name);
  // The index Seek uses (1..the table's index count; 1 when never set).
  void SetIndex(int index);
  // Makes current the first row (in the index's order) whose key in the selected index
  // equals key. For an index of text and date fields the key is the fields one after
  // another: trailing blanks are removed and it is padded with blanks to the key's width
  // ("430" finds the account "430" of a 12-character field). Not found (a key longer
  // than the index's included): no current row, CurrentRow() is 0 and IsEnd() true.
  void Seek(std::string_view key);
  // Makes the row stored at record number `record` current; a record that is not a row
  // (annulled, never written, past the end, below 1) leaves no current row.
  void GoToRecord(int32_t record);

  void MoveFirst();
  void MoveNext();
  bool IsEnd();
  // The record number of the current row, or 0 when there is none.
  int32_t CurrentRow();
  int32_t RowCount();
  // Sum of the named column over the filtered rows (a text column adds the numbers its
  // texts begin with; a date column is an error).
  double SumColumn(std::string_view column_name);

  // Value of element `element` of column `column` of the current row (the row being
  // added or edited, with its changes, while AddNew/Edit is pending).
  TableValue GetValue(int column, int element = 0);

  // Starts a new row (every text field blank, dates empty, numbers 0).
  void AddNew();
  // Starts changing the current row.
  void Edit();
  // Sets element `element` of column `column` of the row started by AddNew or Edit.
  void SetValue(int column, int element, const TableValue& value);
  void SetValue(int column, int element, std::string_view text) {
    SetValue(column, element, TableValue::Text(std::string(text)));
  }
  void SetValue(int column, int element, double number) {
    SetValue(column, element, TableValue::Number(number));
  }
  // Stores the row started by AddNew or Edit; after AddNew the new row is current.
  void Update();

  // row = -1: deletes every filtered row; otherwise the row with that record number
  // (a CurrentRow value), which must exist.
  void Delete(int32_t row);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
