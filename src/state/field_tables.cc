/*
 * Opens a pending file through the installed hook, clearing its number first so the opener cannot
 * re-enter here.
 */
#include "state/field_tables.h"

namespace qv {

namespace {
DataFileSlot::Opener g_opener = nullptr;
}  // namespace

void DataFileSlot::SetOpener(Opener opener) { g_opener = opener; }

void DataFileSlot::OpenPending() const {
  const int number = pending_;
  pending_ = 0;
  if (g_opener) g_opener(number);
}

}  // namespace qv
