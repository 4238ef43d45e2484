/*
 * Ties each subcommand's name to its run function and option list in one constant table.
 */
#include "tools/commands.h"

namespace qv {

// Adjacent literals join into one string, so an option list split over two lines needs the blank
// ending its first part.
std::span<const Command> Commands() {
  static constexpr Command kCommands[] = {
      {"serve", RunServe,
       "--socket= --listen= --token-file= --tls-cert= --tls-key= --insecure --shared "
       "--max-sessions= --stop-timeout= --verbose"},
      {"shell", RunShell,
       "--socket= --listen= --token-file= --tls-ca= --tls-pin= --strict --readable --raw"},
      {"init", RunInit, "--demo"},
      {"check", RunCheck, ""},
      {"reindex", RunReindex, "--totals"},
      {"recover", RunRecover, ""},
      {"passwd", RunPasswd, ""},
      {"dump", RunDump, "--dict= --trim"},
      {"typelib", RunTypelib, "--markdown"},
      {"export", RunExport, "--from= --to= --format= --output="},
      {"import", RunImport, "--create-accounts --no-balance-check --no-date-check"},
      {"web", RunWeb, "--listen= --token-file="},
  };
  // The span only views the array; static storage keeps it valid after the return.
  return kCommands;
}

}  // namespace qv
