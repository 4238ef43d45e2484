#include "state/process_state.h"

#include <memory>

namespace qv {

namespace {
// Never destroyed: objects that live until exit (an Enlace held by a static, the engine)
// may still reach the session while other statics are torn down.
std::unique_ptr<Session>& Holder() {
  static auto* session = new std::unique_ptr<Session>(std::make_unique<Session>());
  return *session;
}
}  // namespace

Session& Process() { return *Holder(); }

void ResetProcessState() { Holder() = std::make_unique<Session>(); }

}  // namespace qv
