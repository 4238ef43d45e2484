// qvole57: one executable, one subcommand per job.
#include <cstdio>
#include <cstring>
#include <string>

#include "automation/automation_error.h"
#include "tools/commands.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: qvole57 COMMAND [ARGS]   (qvole57 --version prints the version)\n"
               "  serve [--socket PATH] [--listen HOST:PORT --token-file FILE] [--verbose]\n"
               "                       serve the automation objects (lays out the embedded\n"
               "                       default installation when none is configured)\n"
               "  shell [--socket PATH | --listen HOST:PORT --token-file FILE] [--strict]\n"
               "        [--readable | --raw]\n"
               "                       call members interactively or from a script\n"
               "  init [--demo] [DIR]  lay out an installation under DIR and point the settings at\n"
               "                       it; --demo adds a demo company\n"
               "  check COMPANYHEADER  verify a company's indexes against its records\n"
               "  reindex [--totals] COMPANYHEADER\n"
               "                       rebuild a company's indexes from its records (--totals:\n"
               "                       and every total from the lines)\n"
               "  recover COMPANYHEADER  replay what the company's redo log holds pending\n"
               "  passwd COMPANYHEADER   set a company's password (read from the terminal or stdin)\n"
               "  dump [--dict PATH] [--trim] FILE\n"
               "                       decode a data file through its dictionary\n"
               "  typelib [--markdown] print the type library (JSON, or the members reference)\n"
               "  export COMPANY journal|extract ACCOUNT|trial-balance|vat|portfolio\n"
               "         [--from DATE] [--to DATE] [--format csv|json|jsonl] [--output FILE]\n"
               "                       write a part of the books as CSV or JSON (reads only)\n"
               "  import [--create-accounts] [--no-balance-check] [--no-date-check]\n"
               "         COMPANY FILE  post the entries of a CSV or JSON-lines file\n"
               "  web [--listen HOST:PORT] [--token-file FILE]\n"
               "                       a read-only view of the books in a browser\n"
               "                       (loopback only unless a token is given)\n"
               "qvole57 COMMAND --help shows a command's options; man qvole57 tells more.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  const std::string cmd = argv[1];
  // Subcommands see their own arguments: argv[0] is the subcommand name.
  int sub_argc = argc - 1;
  char** sub_argv = argv + 1;
  for (const qv::Command& c : qv::Commands()) {
    if (cmd != c.name) continue;
    // A file a tool waits for past the wait bound (error 70), or another automation
    // error out of the layers below, ends the tool with status 1 and its text.
    try {
      return c.run(sub_argc, sub_argv);
    } catch (const qv::AutomationError& e) {
      std::fprintf(stderr, "qvole57 %s: %s\n", cmd.c_str(), e.description().c_str());
      return 1;
    }
  }
  if (cmd == "--version") {
    std::printf("qvole57 %s\n", QVOLE57_VERSION);
    return 0;
  }
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    Usage();
    return 0;
  }
  std::fprintf(stderr, "qvole57: unknown command '%s'\n", cmd.c_str());
  Usage();
  return 2;
}
