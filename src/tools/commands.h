// The subcommands of the qvole57 executable. Each returns the process exit status.
#pragma once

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

}  // namespace qv
