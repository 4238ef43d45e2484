// The index engine gateway: the one way the server talks to the index engine.
//
// SendIndexCommand runs Process().IndexCommand on the process's engine and leaves the
// answer in Process().IndexStatus and Process().IndexRecordNo. The first command creates
// the engine (the LMDB engine, fed by the record key source of this layer so that a new
// index is built from the records its data file already holds). Tests install an engine
// of their own into Process().Engine before the first command.
//
// A command that names the handle of a data file still pending (a frame that opens files
// at first use, company_files.h) opens that file and its index before it runs.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class RecordKeySource;

// Runs Process().IndexCommand; returns the status (also left in IndexStatus).
int16_t SendIndexCommand();
// Sets IndexCommand to command, then runs it.
int16_t SendIndexCommand(std::string command);

// The record key source the process's engine is created with.
RecordKeySource* ProcessRecordKeySource();

}  // namespace qv
