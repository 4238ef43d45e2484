// What every fuzz target shares: a process that cannot reach the real user's files, a
// quiet message sink, a fixed clock, and a check that ends the run when an invariant of
// the code under test fails.
//
// UseScratchEnvironment points the settings hives, the special folders and HOME at a new
// temporary directory, which it removes when the process exits normally. The settings
// there are empty, so no installation or data directory is found: nothing reaches the
// real user's files. The working directory stays, so paths given to libFuzzer on the
// command line keep their meaning. Call it once, before anything reads settings or
// folders.
//
// UseQuietPlatform installs a message sink that drops ordinary messages (a fuzzer runs
// millions of inputs; the log would drown the report) and turns a fatal message into
// abort(), so the fuzzer keeps the input that ended the process instead of seeing a
// silent exit. The clock answers a fixed day, so a run can be replayed exactly.
//
// FUZZ_CHECK(cond) aborts with the failed condition when cond is false: under libFuzzer
// the input is saved as a crash; under the replay driver the run fails.
//
// Thread-safety: fuzz targets run one input at a time on one thread.
#pragma once

namespace qv::fuzz {

void UseScratchEnvironment();
void UseQuietPlatform();

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace qv::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::qv::fuzz::CheckFailed(#cond, __FILE__, __LINE__))
