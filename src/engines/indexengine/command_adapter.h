// The command texts of the index engine, as an adapter over its typed calls.
//
// RunIndexCommand parses one command text (grammar in command_parser.h) and runs the
// typed call it names on an engine, with the statuses and record numbers the text form
// has always answered (docs/index-engine.md):
//   - a text that does not parse: kIndexBadCommand, record_no = 0;
//   - "/O/", "/C/", "K", and "M", "D", "R": record_no is left as it was;
//   - every other command sets record_no to the record it names (0 on failure);
//   - "I" and "D" cut their key list by the handle's key widths (SplitKeyList), "R" its
//     "old\new" rest by the width of index x (SplitReplacement).
//
// The Text functions give the command text of a typed call (the form the messages show
// and that a peer speaking the text form receives). A key holding "\" cannot always be
// told apart in a key list: the typed calls carry keys as they are.
//
// CommandTextEngine is the other direction: an engine whose typed calls are sent, as
// these texts, to its Execute (a peer, or a test double, that speaks the text form).
// It knows no layout (Layout answers false), so texts are not run through it again.
//
// Thread-safety: RunIndexCommand as the engine it runs on; the Text functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engines/indexengine/index_engine.h"

namespace qv {

int16_t RunIndexCommand(IndexEngine& engine, std::string_view command, int32_t& record_no);

std::string OpenCommandText(int32_t f, std::string_view path);
std::string CreateCommandText(int32_t f, std::string_view path, int32_t key_length,
                              int32_t index_count);
std::string CheckEmptyCommandText(int32_t f);
std::string SearchCommandText(int32_t f, int32_t x, std::string_view key);
std::string SearchPrefixCommandText(int32_t f, int32_t x, std::string_view prefix);
std::string FirstCommandText(int32_t f, int32_t x);
std::string LastCommandText(int32_t f, int32_t x);
std::string NextCommandText(int32_t f);
std::string PreviousCommandText(int32_t f);
std::string AfterCommandText(int32_t f, int32_t x, std::string_view key);
std::string BeforeCommandText(int32_t f, int32_t x, std::string_view key);
// "\" key1 "\" key2 ...
std::string KeyListText(const std::vector<std::string_view>& keys);
std::string InsertCommandText(int32_t f, const std::vector<std::string_view>& keys);
std::string RemoveCommandText(int32_t f, int32_t record,
                              const std::vector<std::string_view>& keys);
std::string ReplaceCommandText(int32_t f, int32_t x, int32_t record, std::string_view old_key,
                               std::string_view new_key);

class CommandTextEngine : public IndexEngine {
 public:
  // Runs one command text; returns its status and sets record_no where it names one
  // (record_no is 0 on entry).
  virtual int16_t Execute(std::string_view command, int32_t& record_no) = 0;

  IndexAnswer Open(int32_t f, std::string_view path) override;
  IndexAnswer Create(int32_t f, std::string_view path, int32_t key_length,
                     int32_t index_count) override;
  IndexAnswer CheckEmpty(int32_t f) override;
  IndexAnswer CloseAll() override;
  IndexAnswer Search(int32_t f, int32_t x, std::string_view key) override;
  IndexAnswer SearchPrefix(int32_t f, int32_t x, std::string_view prefix) override;
  // "S", then "N" when the search answered the entry below the key.
  IndexAnswer Seek(int32_t f, int32_t x, std::string_view key) override;
  IndexAnswer First(int32_t f, int32_t x) override;
  IndexAnswer Last(int32_t f, int32_t x) override;
  IndexAnswer Next(int32_t f) override;
  IndexAnswer Previous(int32_t f) override;
  IndexAnswer After(int32_t f, int32_t x, std::string_view key) override;
  IndexAnswer Before(int32_t f, int32_t x, std::string_view key) override;
  IndexAnswer Insert(int32_t f, const std::vector<std::string_view>& keys) override;
  IndexAnswer Remove(int32_t f, int32_t record,
                     const std::vector<std::string_view>& keys) override;
  IndexAnswer Replace(int32_t f, int32_t x, int32_t record, std::string_view old_key,
                      std::string_view new_key) override;
  bool Layout(int32_t, IndexLayout*) override { return false; }

 private:
  IndexAnswer Send(const std::string& command);
};

}  // namespace qv
