// Subcommands whose implementation has not landed yet. Each one moves out of this file
// into its own when it is built.
#include <cstdio>

#include "tools/commands.h"

namespace qv {

namespace {
int NotBuilt(const char* name) {
  std::fprintf(stderr, "qvole57 %s: not available in this build yet\n", name);
  return 2;
}
}  // namespace

int RunCheck(int, char**) { return NotBuilt("check"); }
int RunReindex(int, char**) { return NotBuilt("reindex"); }

}  // namespace qv
