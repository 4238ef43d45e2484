/*
 * Carries out a slot's postponed opening at its first use.
 */
#include "state/field_tables.h"

namespace qv {

void DataFileSlot::OpenPending() const {
  const int number = pending_;
  // Cleared before the call, so get() inside the opener does not re-enter here.
  pending_ = 0;
  if (opener_ != nullptr) opener_(*books_, number);
}

}  // namespace qv
