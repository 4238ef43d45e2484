// The texts of the message table that the record and index layer shows.
//
// Each text is the one start-up puts in entry k of the session's message table
// (StartUp::MessageText; the entry numbers are named in state/startup.h). Start-up fills
// the table with these built-in texts only and nothing writes it afterwards, so the record
// and index layer takes them from here and needs no session: a process that reaches this
// layer without start-up (a tool, a test) gets the same text. Texts are Windows-1252
// bytes.
//
// Thread-safety: a pure function; any thread.
#pragma once

#include <string>

#include "state/startup.h"

namespace qv {

// Entry k of the message table (or its built-in text when the entry is empty).
std::string IndexMessage(int k);

}  // namespace qv
