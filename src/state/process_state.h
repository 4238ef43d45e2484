// The session of the process, for the units that are not given one yet.
//
// Every Enlace object of a process that serves one session sees the same session: a
// company opened through one object is open for all. Per-object state (result lists, the
// entry under construction, channel, user) lives in each object's EnlaceState
// (state/enlace_state.h), not here.
//
// Thread-safety: the server runs every object on one thread, one call at a time; the
// session needs and has no locks.
#pragma once

#include "state/session.h"

namespace qv {

Session& Process();

// Puts a fresh session in place of the process's one (for tests; start-up values such as
// MessageText are filled again by RunStartUp).
void ResetProcessState();

}  // namespace qv
