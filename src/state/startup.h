// The start-up routine of the server process: runs once, before the first object exists.
//
// RunStartUp(start) fills start.MessageText, the message catalogue of the data-access layer
// (the entries below; every other entry is the empty text), and start.CurrencyDigits, the
// user's number of currency decimals that amounts are rounded to when no other number is
// named (the session passes it to RoundAmount).
//
// CurrencyDigits comes from value "iCurrDigits" of key "Control Panel\International" in
// the current user's settings hive, "0" when absent. The value is taken as a 10-byte
// buffer would hold it (its first 9 bytes), read as the number the text begins with
// (leading blanks skipped; "2", " 2", "2.4", "2 decimals" all give 2; no number gives 0)
// and rounded to an integer, halves to the even neighbour, clamped to the 16-bit range.
//
// Message texts are stored as Windows-1252 bytes, as every text inside the server.
//
// Thread-safety: writes only the StartUp it is given; reads Platform().settings. Call it
// before the session's first object is created.
#pragma once

namespace qv {

// Entries of StartUp::MessageText (state/session.h).
inline constexpr int kMsgFileInUse = 153;        // "Archivo en uso por otro proceso"
inline constexpr int kMsgIndexErrorNo = 169;     // "ERROR INDEXADOS Nº"
inline constexpr int kMsgReindexFile = 170;      // "Error indexados... Reindexar Archivo"
inline constexpr int kMsgIndexProtection = 180;  // "Error de protección en indexados ..."
inline constexpr int kMsgMissing = 189;          // "inexistente"
inline constexpr int kMsgInvalidFileName = 333;  // "NOMBRE DE ARCHIVO INVALIDO"
inline constexpr int kMsgTable = 438;            // "TABLA"
inline constexpr int kMsgUntitledAccount = 504;  // "*** MAYOR SIN TÍTULO ***"
inline constexpr int kMsgFileCreation = 516;     // "CREACIÓN ARCHIVO"

struct StartUp;

void RunStartUp(StartUp& start);

}  // namespace qv
