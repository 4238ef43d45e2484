/*
 * Owns the process's single ProcessState, created on first use and replaced whole on reset.
 */
#include "server/process_state.h"

namespace qv {

namespace {
std::unique_ptr<ProcessState>& Holder() {
  static std::unique_ptr<ProcessState> state = std::make_unique<ProcessState>();
  return state;
}
}  // namespace

ProcessState& Process() { return *Holder(); }

// Destroys the old state, so a reference obtained from Process() earlier must not be used
// afterwards.
void ResetProcessState() { Holder() = std::make_unique<ProcessState>(); }

}  // namespace qv
