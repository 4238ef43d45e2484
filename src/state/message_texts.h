// The texts of the message table that the record and index layer shows.
//
// Each text is entry k of Process().Start.MessageText, which start-up fills (the entry numbers
// are named in state/startup.h). A process that reaches this layer without start-up (a
// tool, a test) still gets the right text: an empty entry falls back to the same text
// built in here. Texts are Windows-1252 bytes.
//
// Thread-safety: the server's one thread.
#pragma once

#include <string>

#include "state/startup.h"

namespace qv {

// Entry k of the message table (or its built-in text when the entry is empty).
std::string IndexMessage(int k);

}  // namespace qv
