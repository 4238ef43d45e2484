#include "tools/commands.h"
namespace qv { int RunImport(int, char**) { return 2; } }
