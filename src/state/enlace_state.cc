/*
 * Handles the start and clearing of an entry; Fecha, Numero and the result lists are left alone.
 */
#include "state/enlace_state.h"

namespace qv {

void EnlaceState::SetEntryInProgress(bool value) {
  // Clears before the flag is set, because ClearEntry turns it off. Setting True again keeps the
  // lines already added.
  if (!EntryInProgress && value) ClearEntry();
  EntryInProgress = value;
}

void EnlaceState::ClearEntry() {
  EntryInProgress = false;
  colApuntes.clear();
  colIva.clear();
  colCartera.clear();
  colAnalitica.clear();
}

}  // namespace qv
