// The subcommands of the qvole57 executable and the table main() dispatches from.
//
// The table is what the program knows: every command and every option its parser takes
// besides --help. The man page (packaging/qvole57.1), the bash completion
// (packaging/qvole57.bash-completion) and each command's --help text name exactly these;
// tests/packaging checks them against the table. Each Run* returns the process exit status.
#pragma once

#include <span>

namespace qv {

int RunInit(int argc, char** argv);     // qvole57 init [DIR]
int RunServe(int argc, char** argv);    // qvole57 serve [--socket PATH] ...
int RunShell(int argc, char** argv);    // qvole57 shell [--socket PATH] [--strict]
int RunCheck(int argc, char** argv);    // qvole57 check COMPANYHEADER
int RunReindex(int argc, char** argv);  // qvole57 reindex COMPANYHEADER
int RunRecover(int argc, char** argv);  // qvole57 recover COMPANYHEADER
int RunPasswd(int argc, char** argv);   // qvole57 passwd COMPANYHEADER
int RunDump(int argc, char** argv);     // qvole57 dump FILE
int RunTypelib(int argc, char** argv);  // qvole57 typelib [--markdown]
int RunExport(int argc, char** argv);   // qvole57 export COMPANY WHAT [--format F] ...
int RunImport(int argc, char** argv);   // qvole57 import COMPANY FILE [--create-accounts]
int RunWeb(int argc, char** argv);      // qvole57 web [--listen HOST:PORT] [--token-file F]

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);  // argv[0] is the command's name
  // The options besides --help (which every command takes), separated by one blank. A
  // trailing '=' marks one that takes a value ("--socket=": --socket PATH or --socket=PATH).
  const char* options;
};

// Every command, in the order `qvole57 --help` lists them.
std::span<const Command> Commands();

// The options of the program itself: `qvole57 --version`, `qvole57 --help`.
inline constexpr const char* kProgramOptions = "--version --help";

}  // namespace qv
