#include "state/process_state.h"

namespace qv {

namespace {
// Never destroyed: objects that live until exit (an Enlace held by a static, the engine)
// may still reach the state while other statics are torn down.
std::unique_ptr<ProcessState>& Holder() {
  static auto* state = new std::unique_ptr<ProcessState>(std::make_unique<ProcessState>());
  return *state;
}
}  // namespace

ProcessState& Process() { return *Holder(); }

void ResetProcessState() { Holder() = std::make_unique<ProcessState>(); }

}  // namespace qv
