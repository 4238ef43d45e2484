// The texts of the message table that the record and index layer shows.
//
// Each text is entry k of Process().MessageText, which start-up fills. A process that
// reaches this layer without start-up (a tool, a test) still gets the right text: an
// empty entry falls back to the same text built in here. Texts are Windows-1252 bytes.
//
// Thread-safety: the server's one thread.
#pragma once

#include <string>

namespace qv {

inline constexpr int kMsgFileInUse = 153;        // "Archivo en uso por otro proceso"
inline constexpr int kMsgIndexError = 169;       // "ERROR INDEXADOS Nº"
inline constexpr int kMsgReindex = 170;          // "Error indexados... Reindexar Archivo"
inline constexpr int kMsgIndexProtection = 180;  // "Error de protección en indexados ..."
inline constexpr int kMsgNonexistent = 189;      // "inexistente"
inline constexpr int kMsgInvalidName = 333;      // "NOMBRE DE ARCHIVO INVALIDO"
inline constexpr int kMsgTable = 438;            // "TABLA"
inline constexpr int kMsgFileCreation = 516;     // "CREACIÓN ARCHIVO"

// Entry k of the message table (or its built-in text when the entry is empty).
std::string IndexMessage(int k);

}  // namespace qv
