#include "engines/indexengine/command_adapter.h"

#include "engines/indexengine/command_parser.h"

namespace qv {

namespace {

std::string Num(int32_t v) { return std::to_string(v); }

std::string WithKey(char op, int32_t x, int32_t f, std::string_view key) {
  std::string text(1, op);
  text += '\\';
  text += Num(x);
  text += '\\';
  text += Num(f);
  text += '\\';
  text.append(key);
  return text;
}


}  // namespace

int16_t RunIndexCommand(IndexEngine& engine, std::string_view command, int32_t& record_no) {
  bool forward;
  int32_t f;
  if (ParseStepCommand(command, &forward, &f)) {
    IndexAnswer a = forward ? engine.Next(f) : engine.Previous(f);
    record_no = a.record;
    return a.status;
  }
  IndexCommandParts p;
  if (!ParseIndexCommand(command, &p)) {
    record_no = 0;
    return kIndexBadCommand;
  }
  IndexAnswer a;
  switch (p.op) {
    case IndexOp::kOpen: return engine.Open(p.handle, p.path).status;
    case IndexOp::kCreate:
      return engine.Create(p.handle, p.path, p.key_length, p.index_count).status;
    case IndexOp::kClose: return engine.CloseAll().status;
    case IndexOp::kCheckEmpty: return engine.CheckEmpty(p.handle).status;
    case IndexOp::kSearch: a = engine.Search(p.handle, p.index, p.key); break;
    case IndexOp::kSearchPrefix: a = engine.SearchPrefix(p.handle, p.index, p.key); break;
    case IndexOp::kFirst: a = engine.First(p.handle, p.index); break;
    case IndexOp::kLast: a = engine.Last(p.handle, p.index); break;
    case IndexOp::kNext: a = engine.Next(p.handle); break;
    case IndexOp::kPrevious: a = engine.Previous(p.handle); break;
    case IndexOp::kAfter: a = engine.After(p.handle, p.index, p.key); break;
    case IndexOp::kBefore: a = engine.Before(p.handle, p.index, p.key); break;
    case IndexOp::kInsert: {
      IndexLayout layout;
      std::vector<std::string_view> keys;
      if (!engine.Layout(p.handle, &layout)) {
        a = {kIndexNotOpen, 0};
      } else if (!SplitKeyList(p.key, layout.count, layout.widths, &keys)) {
        a = {kIndexBadCommand, 0};
      } else {
        a = engine.Insert(p.handle, keys);
      }
      break;
    }
    case IndexOp::kDelete: {
      IndexLayout layout;
      std::vector<std::string_view> keys;
      if (!engine.Layout(p.handle, &layout)) return kIndexNotOpen;
      if (!SplitKeyList(p.key, layout.count, layout.widths, &keys)) return kIndexBadCommand;
      return engine.Remove(p.handle, p.record, keys).status;
    }
    case IndexOp::kReplace: {
      IndexLayout layout;
      if (!engine.Layout(p.handle, &layout)) return kIndexNotOpen;
      if (p.index < 1 || p.index > layout.count) return kIndexBadIndex;
      const int width =
          layout.widths != nullptr ? (*layout.widths)[static_cast<size_t>(p.index) - 1] : -1;
      std::string_view old_key, new_key;
      if (!SplitReplacement(p.key, width, &old_key, &new_key)) return kIndexBadCommand;
      return engine.Replace(p.handle, p.index, p.record, old_key, new_key).status;
    }
  }
  record_no = a.record;
  return a.status;
}

std::string OpenCommandText(int32_t f, std::string_view path) {
  return "/O/" + std::string(path) + "/" + Num(f);
}

std::string CreateCommandText(int32_t f, std::string_view path, int32_t key_length,
                              int32_t index_count) {
  return "/C/" + std::string(path) + "/ " + Num(key_length) + "/ " + Num(index_count) + "/A/ " +
         Num(f);
}

std::string CheckEmptyCommandText(int32_t f) { return "M\\" + Num(f); }

std::string SearchCommandText(int32_t f, int32_t x, std::string_view key) {
  return WithKey('S', x, f, key);
}

std::string SearchPrefixCommandText(int32_t f, int32_t x, std::string_view prefix) {
  return WithKey('G', x, f, prefix);
}

std::string FirstCommandText(int32_t f, int32_t x) { return "F\\" + Num(x) + "\\" + Num(f); }
std::string LastCommandText(int32_t f, int32_t x) { return "L\\" + Num(x) + "\\" + Num(f); }
std::string NextCommandText(int32_t f) { return "N\\" + Num(f); }
std::string PreviousCommandText(int32_t f) { return "P\\" + Num(f); }

std::string AfterCommandText(int32_t f, int32_t x, std::string_view key) {
  return "A\\" + Num(x) + "\\999999\\" + Num(f) + "\\" + std::string(key);
}

std::string BeforeCommandText(int32_t f, int32_t x, std::string_view key) {
  return "E\\" + Num(x) + "\\0\\" + Num(f) + "\\" + std::string(key);
}

std::string KeyListText(const std::vector<std::string_view>& keys) {
  std::string text;
  for (std::string_view k : keys) {
    text += '\\';
    text.append(k);
  }
  return text;
}

std::string InsertCommandText(int32_t f, const std::vector<std::string_view>& keys) {
  return "I\\" + Num(f) + KeyListText(keys);
}

std::string RemoveCommandText(int32_t f, int32_t record,
                              const std::vector<std::string_view>& keys) {
  return "D\\" + Num(record) + "\\Y\\ " + Num(f) + KeyListText(keys);
}

std::string ReplaceCommandText(int32_t f, int32_t x, int32_t record, std::string_view old_key,
                               std::string_view new_key) {
  return "R\\" + Num(x) + "\\" + Num(record) + "\\" + Num(f) + "\\" + std::string(old_key) +
         "\\" + std::string(new_key);
}

IndexAnswer CommandTextEngine::Send(const std::string& command) {
  IndexAnswer a;
  a.status = Execute(command, a.record);
  return a;
}

IndexAnswer CommandTextEngine::Open(int32_t f, std::string_view path) {
  return Send(OpenCommandText(f, path));
}
IndexAnswer CommandTextEngine::Create(int32_t f, std::string_view path, int32_t key_length,
                                      int32_t index_count) {
  return Send(CreateCommandText(f, path, key_length, index_count));
}
IndexAnswer CommandTextEngine::CheckEmpty(int32_t f) { return Send(CheckEmptyCommandText(f)); }
IndexAnswer CommandTextEngine::CloseAll() { return Send("K"); }
IndexAnswer CommandTextEngine::Search(int32_t f, int32_t x, std::string_view key) {
  return Send(SearchCommandText(f, x, key));
}
IndexAnswer CommandTextEngine::SearchPrefix(int32_t f, int32_t x, std::string_view prefix) {
  return Send(SearchPrefixCommandText(f, x, prefix));
}
IndexAnswer CommandTextEngine::Seek(int32_t f, int32_t x, std::string_view key) {
  IndexAnswer a = Search(f, x, key);
  if (a.status == kIndexBelow) return Next(f);
  if (a.status == kIndexAbove) a.status = kIndexOk;
  return a;
}
IndexAnswer CommandTextEngine::First(int32_t f, int32_t x) { return Send(FirstCommandText(f, x)); }
IndexAnswer CommandTextEngine::Last(int32_t f, int32_t x) { return Send(LastCommandText(f, x)); }
IndexAnswer CommandTextEngine::Next(int32_t f) { return Send(NextCommandText(f)); }
IndexAnswer CommandTextEngine::Previous(int32_t f) { return Send(PreviousCommandText(f)); }
IndexAnswer CommandTextEngine::After(int32_t f, int32_t x, std::string_view key) {
  return Send(AfterCommandText(f, x, key));
}
IndexAnswer CommandTextEngine::Before(int32_t f, int32_t x, std::string_view key) {
  return Send(BeforeCommandText(f, x, key));
}
IndexAnswer CommandTextEngine::Insert(int32_t f, const std::vector<std::string_view>& keys) {
  return Send(InsertCommandText(f, keys));
}
IndexAnswer CommandTextEngine::Remove(int32_t f, int32_t record,
                                      const std::vector<std::string_view>& keys) {
  return Send(RemoveCommandText(f, record, keys));
}
IndexAnswer CommandTextEngine::Replace(int32_t f, int32_t x, int32_t record,
                                       std::string_view old_key, std::string_view new_key) {
  return Send(ReplaceCommandText(f, x, record, old_key, new_key));
}

}  // namespace qv
