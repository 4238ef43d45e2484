// The automation error numbers: every number the server raises, or compares against, is
// named here once, beside its meaning. The texts that go with them stay beside the code
// that raises them.
//
// Numbers are signed 32-bit automation error numbers (AutomationError::number()): an
// HRESULT such as 0x8004C356 is stored as its two's-complement value; 50011 stays 50011.
// Clients match on these values, so none of them may change.
//
// One name per number and meaning. Where one number carries two meanings (50011), both
// names stand side by side with the same value.
#pragma once

#include <cstdint>

namespace qv {

// The server's own errors (source kServerSource, kCreationSource or the version checker's).
inline constexpr int32_t kErrCompanyMissing = static_cast<int32_t>(0x8004C351);  // no header
inline constexpr int32_t kErrCompanyNumber = static_cast<int32_t>(0x8004C352);   // not 01..99
inline constexpr int32_t kErrDateFormat = static_cast<int32_t>(0x8004C353);      // date refused
inline constexpr int32_t kErrPassword = static_cast<int32_t>(0x8004C354);        // wrong password
inline constexpr int32_t kErrNoCompanyOpen = static_cast<int32_t>(0x8004C356);
inline constexpr int32_t kErrVatTolerance = static_cast<int32_t>(0x8004C357);  // VAT rounding > 2
inline constexpr int32_t kErrAnnulIndex = static_cast<int32_t>(0x8004C35A);    // annulment index
inline constexpr int32_t kErrAnalyticLine = 50008;  // analytic line with no matching link
// 50011 means two things, told apart by the member that raises it and by its source:
inline constexpr int32_t kErrUnknownVat = 50011;           // VAT type the types file lacks
inline constexpr int32_t kErrNoFreeCompanyNumber = 50011;  // all 99 company numbers taken
inline constexpr int32_t kErrNoDataDirectory = 50012;      // no directory for a new company
inline constexpr int32_t kErrLinkNotStored = 50200;        // document link row not written
inline constexpr int32_t kErrNotPdf = 55000;               // attachment that is not a PDF
inline constexpr int32_t kErrVersionRefused = 59999;       // version checker refused the files
inline constexpr int32_t kErrNotImplemented = static_cast<int32_t>(0x80004001);  // E_NOTIMPL

// The table engine's errors (source kTableEngineSource).
inline constexpr int32_t kErrTableOpen = 50301;     // table file missing or unreadable
inline constexpr int32_t kErrTableNotOpen = 50302;  // operation on a table not open
inline constexpr int32_t kErrTableFilter = 50303;   // filter text that does not parse
inline constexpr int32_t kErrTableColumn = 50304;   // unknown column name, number, element
inline constexpr int32_t kErrTableValue = 50305;    // value refused by its column
inline constexpr int32_t kErrTableNoRow = 50306;    // no current row / row does not exist
inline constexpr int32_t kErrTableState = 50307;    // SetValue/Update without AddNew/Edit
inline constexpr int32_t kErrTableIndex = 50308;    // index number outside the table's
inline constexpr int32_t kErrTableStorage = 50309;  // the index refused a change

// The dispatch machinery's errors (HRESULTs of binding and calling a member).
inline constexpr int32_t kDispMemberNotFound = static_cast<int32_t>(0x80020003);
inline constexpr int32_t kDispTypeMismatch = static_cast<int32_t>(0x80020005);
inline constexpr int32_t kDispUnknownName = static_cast<int32_t>(0x80020006);
inline constexpr int32_t kDispOverflow = static_cast<int32_t>(0x8002000A);
inline constexpr int32_t kDispBadParamCount = static_cast<int32_t>(0x8002000E);
inline constexpr int32_t kDispParamNotOptional = static_cast<int32_t>(0x8002000F);
inline constexpr int32_t kObjectDisconnected = static_cast<int32_t>(0x80010108);
inline constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);

// Run-time errors of the language the members are written in, raised with the server's
// own descriptions where a member has a better one.
inline constexpr int32_t kErrInvalidCall = 5;         // invalid procedure call or argument
inline constexpr int32_t kErrOverflow = 6;            // overflow; no free entry number
inline constexpr int32_t kErrOutOfMemory = 7;         // out of memory; reply too large
inline constexpr int32_t kErrSubscript = 9;           // subscript out of range
inline constexpr int32_t kErrTypeMismatch = 13;       // type mismatch
inline constexpr int32_t kErrBadFileName = 52;        // bad file name or number
inline constexpr int32_t kErrFileNotFound = 53;       // file not found
inline constexpr int32_t kErrPermissionDenied = 70;   // file in use by another process
inline constexpr int32_t kErrPathFileAccess = 75;     // path/file access error
inline constexpr int32_t kErrPathNotFound = 76;       // path not found
inline constexpr int32_t kErrObjectRequired = 424;    // object required
inline constexpr int32_t kErrMemberNotSupported = 438;  // object lacks the property or method
inline constexpr int32_t kErrDuplicateKey = 457;      // key already in the collection

}  // namespace qv
