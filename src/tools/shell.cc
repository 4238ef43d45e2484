#include "tools/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "tools/commands.h"

#ifdef QVOLE57_HAVE_LIBEDIT
#include <histedit.h>
#endif

namespace qv::shell {

namespace {

using nlohmann::json;
using qvole57::Dispatch;
using qvole57::Value;

// A mistake of the line itself that only shows when it runs (an unknown variable).
class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t kMaxCellWidth = 40;

bool IsNameStart(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_' || ch >= 0x80;
}
bool IsNameChar(unsigned char ch) { return IsNameStart(ch) || (ch >= '0' && ch <= '9'); }

std::string Fold(std::string_view name) { return qvole57::detail::FoldName(name); }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ParseResult Parse() {
    ParseResult r;
    try {
      r.statement = Statement_();
      r.ok = true;
    } catch (const ShellError& e) {
      r.error = e.what();
    }
    return r;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw ShellError(what + " (column " + std::to_string(pos_ + 1) + ")");
  }
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ >= s_.size();
  }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool NameAhead() const {
    return pos_ < s_.size() && IsNameStart(static_cast<unsigned char>(s_[pos_]));
  }

  std::string Name() {
    if (!NameAhead()) Fail("a name was expected");
    const size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  static std::optional<json> Keyword(const std::string& word) {
    const std::string w = Fold(word);
    if (w == "true") return json(true);
    if (w == "false") return json(false);
    if (w == "empty") return json(nullptr);
    if (w == "null") return json{{"$null", true}};
    if (w == "nothing") return json{{"$object", nullptr}};
    if (w == "missing") return json{{"$missing", true}};
    return std::nullopt;
  }

  Statement Statement_() {
    Statement st;
    if (AtEnd() || Peek() == '\'' || Peek() == '#') return st;
    if (Peek() == '?') {
      ++pos_;
      st.kind = Statement::Kind::kPrint;
      st.expr = Expression();
      if (!AtEnd()) Fail("unexpected text after the value");
      return st;
    }
    const size_t start = pos_;
    st.target.path.push_back(Name());
    if (AtEnd()) {
      const std::string w = Fold(st.target.path[0]);
      if (w == "help") st.kind = Statement::Kind::kHelp;
      if (w == "vars") st.kind = Statement::Kind::kVars;
      if (w == "quit" || w == "exit") st.kind = Statement::Kind::kQuit;
      if (st.kind != Statement::Kind::kNothing) return st;
    }
    pos_ = start;
    st.target = TargetPath();
    SkipBlanks();
    if (Peek() == '(') {
      ++pos_;
      st.target.parens = true;
      st.target.args = Args(')');
    }
    SkipBlanks();
    if (Peek() == '=') {
      ++pos_;
      st.kind = Statement::Kind::kAssign;
      st.expr = Expression();
      if (!AtEnd()) Fail("unexpected text after the value");
      return st;
    }
    st.kind = Statement::Kind::kCall;
    if (AtEnd()) return st;
    if (st.target.parens) Fail("unexpected text after the arguments");
    st.target.args = Args('\0');
    return st;
  }

  Target TargetPath() {
    Target t;
    t.path.push_back(Name());
    while (Peek() == '.') {
      ++pos_;
      t.path.push_back(Name());
    }
    return t;
  }

  Expr Expression() {
    Expr e;
    SkipBlanks();
    if (pos_ >= s_.size()) Fail("a value was expected");
    if (NameAhead()) {
      const size_t start = pos_;
      const std::string word = Name();
      if (auto k = Keyword(word); k && Peek() != '.' && Peek() != '(') {
        e.is_literal = true;
        e.literal.kind = Arg::Kind::kLiteral;
        e.literal.literal = *k;
        return e;
      }
      pos_ = start;
      e.target = TargetPath();
      SkipBlanks();
      if (Peek() == '(') {
        ++pos_;
        e.target.parens = true;
        e.target.args = Args(')');
      }
      return e;
    }
    e.is_literal = true;
    e.literal = Literal();
    return e;
  }

  // A comma-separated list up to `close` (')' or '\0' for the end of the line). An empty
  // slot is a left-out argument.
  std::vector<Arg> Args(char close) {
    std::vector<Arg> args;
    SkipBlanks();
    auto at_close = [&] { return close == '\0' ? pos_ >= s_.size() : Peek() == close; };
    if (at_close()) {
      if (close != '\0') ++pos_;
      return args;
    }
    for (;;) {
      SkipBlanks();
      if (Peek() == ',' || at_close()) {
        args.emplace_back();  // missing
      } else {
        args.push_back(OneArg());
      }
      SkipBlanks();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (at_close()) {
        if (close != '\0') ++pos_;
        return args;
      }
      if (pos_ >= s_.size()) Fail("')' was expected");
      Fail("',' was expected between arguments");
    }
  }

  Arg OneArg() {
    std::string named;
    if (NameAhead()) {
      const size_t start = pos_;
      std::string word = Name();
      SkipBlanks();
      if (s_.substr(pos_, 2) == ":=") {
        pos_ += 2;
        named = word;
        SkipBlanks();
      } else {
        pos_ = start;
      }
    }
    Arg a;
    if (NameAhead()) {
      const std::string word = Name();
      if (auto k = Keyword(word)) {
        a.kind = Arg::Kind::kLiteral;
        a.literal = *k;
        if (Fold(word) == "missing") a.kind = Arg::Kind::kMissing;
      } else {
        a.kind = Arg::Kind::kName;
        a.name = word;
      }
    } else if (pos_ >= s_.size() || Peek() == ',' || Peek() == ')') {
      if (!named.empty()) Fail("a value was expected after ':='");
      a.kind = Arg::Kind::kMissing;
    } else {
      a = Literal();
    }
    a.named = named;
    return a;
  }

  Arg Literal() {
    Arg a;
    a.kind = Arg::Kind::kLiteral;
    SkipBlanks();
    const char ch = Peek();
    if (ch == '"') {
      ++pos_;
      std::string text;
      for (;;) {
        if (pos_ >= s_.size()) Fail("the text has no closing quote");
        if (s_[pos_] == '"') {
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
            text += '"';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        text += s_[pos_++];
      }
      a.literal = text;
      return a;
    }
    if (ch == '&' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'H' || s_[pos_ + 1] == 'h')) {
      const size_t start = pos_ + 2;
      size_t end = start;
      while (end < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[end]))) ++end;
      uint64_t v = 0;
      if (end == start || end - start > 8 ||
          std::from_chars(s_.data() + start, s_.data() + end, v, 16).ec != std::errc()) {
        Fail("a hexadecimal number of up to 8 digits was expected");
      }
      pos_ = end;
      // Eight digits are a Long: &H8004C356 is the negative automation error number.
      a.literal = v > 0x7FFFFFFFu ? static_cast<int64_t>(v) - (int64_t{1} << 32)
                                  : static_cast<int64_t>(v);
      return a;
    }
    if (ch == '-' || ch == '+' || ch == '.' || (ch >= '0' && ch <= '9')) {
      const size_t start = pos_;
      size_t p = pos_;
      if (s_[p] == '-' || s_[p] == '+') ++p;
      bool digits = false, fraction = false;
      while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) ++p, digits = true;
      if (p < s_.size() && s_[p] == '.') {
        fraction = true;
        ++p;
        while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) ++p, digits = true;
      }
      if (!digits) Fail("a number was expected");
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        size_t q = p + 1;
        if (q < s_.size() && (s_[q] == '-' || s_[q] == '+')) ++q;
        if (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) {
          while (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) ++q;
          p = q;
          fraction = true;
        }
      }
      if (p < s_.size() && IsNameChar(static_cast<unsigned char>(s_[p]))) {
        pos_ = p;
        Fail("a number was expected");
      }
      const char* first = s_.data() + start + (s_[start] == '+' ? 1 : 0);
      const char* last = s_.data() + p;
      pos_ = p;
      if (!fraction) {
        int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          a.literal = v;
          return a;
        }
      }
      double d = 0;
      if (std::from_chars(first, last, d).ec != std::errc()) Fail("a number was expected");
      a.literal = d;
      return a;
    }
    Fail("a value was expected (a text goes in double quotes)");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

size_t DisplayWidth(std::string_view text) {
  size_t n = 0;
  for (unsigned char ch : text) {
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Cut(const std::string& text, size_t width) {
  if (DisplayWidth(text) <= width) return text;
  size_t n = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == width - 3) break;
      ++n;
    }
  }
  return text.substr(0, i) + "...";
}

std::string Table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  for (size_t c = 0; c < header.size(); ++c) widths[c] = DisplayWidth(header[c]);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "  ";
    for (size_t c = 0; c < widths.size(); ++c) {
      const std::string cell = c < cells.size() ? cells[c] : std::string();
      out += cell;
      if (c + 1 < widths.size()) out += std::string(widths[c] - DisplayWidth(cell) + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(header);
  std::vector<std::string> rule;
  for (size_t w : widths) rule.push_back(std::string(w, '-'));
  out += line(rule);
  for (const auto& row : rows) out += line(row);
  return out;
}

bool IsObject(const json& v) { return qvole57::detail::IsObjectJson(v); }
bool IsCollection(const json& v) { return IsObject(v) && v.contains("items"); }

}  // namespace

ParseResult ParseLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return Parser(line).Parse();
}

std::string FormatScalar(const json& v) {
  if (v.is_null()) return "Empty";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number()) return v.dump();
  if (v.is_string()) {
    std::string out = "\"";
    for (char ch : v.get<std::string>()) {
      if (ch == '"') out += '"';
      out += ch;
    }
    return out + "\"";
  }
  if (v.is_object()) {
    if (v.contains("$null")) return "Null";
    if (v.contains("$missing")) return "Missing";
    if (v.contains("$object")) {
      if (v["$object"].is_null()) return "Nothing";
      std::string out = "<" + v.value("class", std::string("object")) + " #" +
                        v["$object"].dump();
      if (IsCollection(v)) {
        const size_t n = v.value("count", v["items"].size());
        out += ", " + std::to_string(n) + (n == 1 ? " item" : " items");
      }
      return out + ">";
    }
  }
  return v.dump();
}

std::string FormatValue(const json& v) {
  if (!IsObject(v)) return FormatScalar(v);
  std::string out = FormatScalar(v);
  if (IsCollection(v)) {
    const json& items = v["items"];
    if (!items.is_array() || items.empty()) return out;
    // Items of one class with snapshots: one column per property.
    bool uniform = true;
    for (const auto& item : items) {
      uniform = uniform && IsObject(item) && !IsCollection(item) && item.contains("props") &&
                item["props"].is_object() && item.value("class", "") == items[0].value("class", "");
    }
    std::vector<std::string> header = {"#"};
    std::vector<std::vector<std::string>> rows;
    if (uniform) {
      for (const auto& prop : items[0]["props"].items()) header.push_back(prop.key());
      size_t i = 0;
      for (const auto& item : items) {
        std::vector<std::string> row = {std::to_string(++i)};
        for (size_t c = 1; c < header.size(); ++c) {
          const json& props = item["props"];
          row.push_back(Cut(props.contains(header[c]) ? FormatScalar(props[header[c]]) : "",
                            kMaxCellWidth));
        }
        rows.push_back(std::move(row));
      }
    } else {
      header.push_back("Value");
      size_t i = 0;
      for (const auto& item : items) rows.push_back({std::to_string(++i), FormatScalar(item)});
    }
    return out + "\n" + Table(header, rows);
  }
  if (!v.contains("props") || !v["props"].is_object() || v["props"].empty()) return out;
  std::vector<std::vector<std::string>> rows;
  for (const auto& prop : v["props"].items()) rows.push_back({prop.key(), FormatScalar(prop.value())});
  return out + "\n" + Table({"Property", "Value"}, rows);
}

std::string FormatError(const qvole57::Error& e) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(e.number()));
  std::string out = "Error " + std::to_string(e.number()) + " (" + hex + ")";
  if (!e.source().empty()) out += " from " + e.source();
  return out + ": " + e.description();
}

bool MayKeepInHistory(std::string_view line) {
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return false;
  ParseResult p = ParseLine(line);
  if (!p.ok) return true;
  auto secret = [](const Target& t) {
    if (t.path.empty() || Fold(t.path.back()) != "abrirempresa") return false;
    if (t.args.size() >= 2) return true;
    for (const auto& a : t.args) {
      if (Fold(a.named) == "password") return true;
    }
    return false;
  };
  return !secret(p.statement.target) && !secret(p.statement.expr.target);
}

Session::Session(qvole57::Client& client, Dispatch enlace, std::ostream& out, std::ostream& err)
    : client_(client), enlace_(std::move(enlace)), out_(out), err_(err) {}

bool Session::IsVariable(const std::string& name) const {
  return variables_.count(Fold(name)) != 0;
}

bool Session::EnlaceHasProperty(const std::string& name) {
  json lib;
  try {
    lib = client_.typelib();
  } catch (const qvole57::Error&) {
    return true;  // without a type library, let the server judge the name
  }
  if (!lib.contains("classes") || !lib["classes"].is_array()) return true;
  for (const auto& cls : lib["classes"]) {
    if (cls.value("name", "") != enlace_.class_name() || !cls.contains("members")) continue;
    for (const auto& m : cls["members"]) {
      const std::string kind = m.value("kind", "");
      if ((kind == "property let" || kind == "property set" || kind == "variable") &&
          Fold(m.value("name", "")) == Fold(name)) {
        return true;
      }
    }
  }
  return false;
}

std::vector<Value> Session::ArgValues(const std::vector<Arg>& args,
                                      std::map<std::string, Value>* named) {
  std::vector<Value> out;
  for (const Arg& a : args) {
    Value v;
    switch (a.kind) {
      case Arg::Kind::kMissing: v = Value::Missing(); break;
      case Arg::Kind::kLiteral: v = Value::Raw(a.literal); break;
      case Arg::Kind::kName: {
        auto it = variables_.find(Fold(a.name));
        if (it == variables_.end()) {
          throw ShellError("unknown variable " + a.name + " (a text goes in double quotes)");
        }
        const Value& held = it->second.second;
        v = held.is_object() ? Value(held.dispatch()) : held;
        break;
      }
    }
    if (a.named.empty()) {
      out.push_back(std::move(v));
    } else {
      (*named)[a.named] = std::move(v);
    }
  }
  return out;
}

Dispatch Session::ResolveObject(const Target& t) {
  if (t.path.size() == 1) return enlace_;
  Dispatch obj;
  const std::string& first = t.path[0];
  Value v;
  if (IsVariable(first)) {
    v = variables_[Fold(first)].second;
  } else {
    v = enlace_.invoke(first, Dispatch::Kind::kDefault, {}).value;
  }
  for (size_t i = 1;; ++i) {
    if (!v.is_object()) throw ShellError(t.path[i - 1] + " is not an object");
    obj = v.dispatch();
    if (i + 1 >= t.path.size()) return obj;
    v = obj.invoke(t.path[i], Dispatch::Kind::kDefault, {}).value;
  }
}

Dispatch::Result Session::Invoke(const Target& t, Dispatch::Kind kind,
                                 const std::vector<Value>& extra_args) {
  Dispatch obj = ResolveObject(t);
  std::map<std::string, Value> named;
  std::vector<Value> args = ArgValues(t.args, &named);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return obj.invoke(t.path.back(), kind, args, named);
}

Value Session::Evaluate(const Expr& e) {
  if (e.is_literal) {
    return e.literal.kind == Arg::Kind::kMissing ? Value::Missing() : Value::Raw(e.literal.literal);
  }
  const Target& t = e.target;
  if (t.path.size() == 1 && !t.parens && IsVariable(t.path[0])) {
    return variables_[Fold(t.path[0])].second;
  }
  return Invoke(t, Dispatch::Kind::kDefault, {}).value;
}

void Session::Assign(const Statement& st) {
  const Target& lhs = st.target;
  Value v = Evaluate(st.expr);
  if (lhs.path.size() == 1 && !lhs.parens && lhs.args.empty()) {
    const std::string& name = lhs.path[0];
    if (IsVariable(name) || !EnlaceHasProperty(name)) {
      variables_[Fold(name)] = {name, std::move(v)};
      return;
    }
  }
  if (v.is_object()) {
    Invoke(lhs, Dispatch::Kind::kSet, {Value(v.dispatch())});
  } else if (v.is_nothing()) {
    Invoke(lhs, Dispatch::Kind::kSet, {Value::Nothing()});
  } else {
    Invoke(lhs, Dispatch::Kind::kLet, {v});
  }
}

void Session::ShowResult(const Dispatch::Result& result, bool always) {
  if (always || !result.value.is_empty()) out_ << FormatValue(result.value.raw()) << "\n";
  for (const auto& [name, value] : result.byref) {
    out_ << "  ByRef " << name << " = " << FormatScalar(value.raw()) << "\n";
  }
}

void Session::ShowVariables() {
  for (const auto& [folded, entry] : variables_) {
    out_ << entry.first << " = " << FormatScalar(entry.second.raw()) << "\n";
  }
}

Session::Outcome Session::RunLine(std::string_view line) {
  ParseResult p = ParseLine(line);
  if (!p.ok) {
    err_ << "Syntax error: " << p.error << "\n";
    return Outcome::kError;
  }
  const Statement& st = p.statement;
  try {
    switch (st.kind) {
      case Statement::Kind::kNothing:
        break;
      case Statement::Kind::kQuit:
        return Outcome::kQuit;
      case Statement::Kind::kHelp:
        out_ << "  Member arg, arg, ...      call a member of the Enlace (or Member(arg, ...))\n"
                "  ? Member(arg)  ? var      show a value; objects and collections as tables\n"
                "  Property = value          assign a property of the Enlace\n"
                "  var = Member(arg)         keep a result; var.Property, var.Member(...)\n"
                "  values: \"text\" (\"\" inside), 12, -3.5, &H8004C356, True, False, Empty,\n"
                "          Null, Nothing, Missing; an empty slot (a, , c) leaves an argument\n"
                "          out; Name:=value passes it by name\n"
                "  vars   help   quit\n";
        break;
      case Statement::Kind::kVars:
        ShowVariables();
        break;
      case Statement::Kind::kCall: {
        const Target& t = st.target;
        if (t.path.size() == 1 && !t.parens && t.args.empty() && IsVariable(t.path[0])) {
          out_ << FormatValue(variables_[Fold(t.path[0])].second.raw()) << "\n";
          break;
        }
        ShowResult(Invoke(t, Dispatch::Kind::kDefault, {}), false);
        break;
      }
      case Statement::Kind::kPrint: {
        const Expr& e = st.expr;
        if (e.is_literal || (e.target.path.size() == 1 && !e.target.parens &&
                             IsVariable(e.target.path[0]))) {
          out_ << FormatValue(Evaluate(e).raw()) << "\n";
        } else {
          ShowResult(Invoke(e.target, Dispatch::Kind::kDefault, {}), true);
        }
        break;
      }
      case Statement::Kind::kAssign:
        Assign(st);
        break;
    }
  } catch (const qvole57::Error& e) {
    err_ << FormatError(e) << "\n";
    return Outcome::kError;
  } catch (const ShellError& e) {
    err_ << "Error: " << e.what() << "\n";
    return Outcome::kError;
  }
  return Outcome::kOk;
}

}  // namespace qv::shell

namespace qv {

namespace {

constexpr const char* kShellUsage =
    "usage: qvole57 shell [--socket PATH] [--strict]\n"
    "  --socket PATH  the server's socket (default: $QVOLE57_SOCKET, else\n"
    "                 $XDG_RUNTIME_DIR/qvole57.sock, else /tmp/qvole57-UID.sock)\n"
    "  --strict       stop with exit status 1 at the first error\n"
    "Reads one call per line from standard input; type help for the syntax.\n";

// Reads lines: with line editing and history on a terminal, plainly otherwise.
class LineSource {
 public:
  LineSource() : interactive_(::isatty(STDIN_FILENO) == 1) {
#ifdef QVOLE57_HAVE_LIBEDIT
    if (interactive_) OpenEditor();
#endif
  }
  ~LineSource() {
#ifdef QVOLE57_HAVE_LIBEDIT
    if (editor_ != nullptr) el_end(editor_);
    if (history_ != nullptr) history_end(history_);
#endif
  }
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  bool interactive() const { return interactive_; }

  bool Next(std::string* line) {
#ifdef QVOLE57_HAVE_LIBEDIT
    if (editor_ != nullptr) {
      int count = 0;
      const char* text = el_gets(editor_, &count);
      if (text == nullptr || count <= 0) return false;
      *line = text;
      while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
      Remember(*line);
      return true;
    }
#endif
    if (interactive_) {
      std::cout << "qvole57> " << std::flush;
    }
    if (!std::getline(std::cin, *line)) return false;
    return true;
  }

 private:
#ifdef QVOLE57_HAVE_LIBEDIT
  static const char* Prompt(EditLine*) { return "qvole57> "; }

  // $XDG_STATE_HOME/qvole57/shell_history, else ~/.local/state/qvole57/shell_history.
  static std::string HistoryPath() {
    std::string dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && *state == '/') {
      dir = state;
    } else if (home != nullptr && *home == '/') {
      dir = std::string(home) + "/.local/state";
    } else {
      return std::string();
    }
    dir += "/qvole57";
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
    }
    return dir + "/shell_history";
  }

  void OpenEditor() {
    std::setlocale(LC_CTYPE, "");
    editor_ = el_init("qvole57", stdin, stdout, stderr);
    if (editor_ == nullptr) return;
    el_set(editor_, EL_PROMPT, &LineSource::Prompt);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_SIGNAL, 1);
    history_ = history_init();
    if (history_ == nullptr) return;
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    history_path_ = HistoryPath();
    if (!history_path_.empty()) history(history_, &ev, H_LOAD, history_path_.c_str());
    el_set(editor_, EL_HIST, history, history_);
  }

  void Remember(const std::string& line) {
    if (history_ == nullptr || line.find_first_not_of(" \t") == std::string::npos) return;
    // A company password typed in a call never reaches the history file.
    if (!shell::MayKeepInHistory(line)) return;
    HistEvent ev;
    history(history_, &ev, H_ENTER, line.c_str());
    if (!history_path_.empty()) {
      const mode_t old = ::umask(077);
      history(history_, &ev, H_SAVE, history_path_.c_str());
      ::umask(old);
    }
  }

  EditLine* editor_ = nullptr;
  History* history_ = nullptr;
  std::string history_path_;
#endif
  bool interactive_;
};

}  // namespace

int RunShell(int argc, char** argv) {
  std::string socket_path;
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kShellUsage;
      return 0;
    }
    if (arg == "--strict") {
      strict = true;
    } else if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg.rfind("--socket=", 0) == 0) {
      socket_path = arg.substr(9);
    } else {
      std::cerr << "qvole57 shell: unknown argument '" << arg << "'\n" << kShellUsage;
      return 2;
    }
  }
  if (socket_path.empty()) socket_path = qvole57::Client::default_socket_path();

  try {
    qvole57::Client client(socket_path);
    qvole57::Dispatch enlace = client.create("QVOLE57.Enlace");
    shell::Session session(client, enlace, std::cout, std::cerr);
    LineSource source;
    std::string line;
    while (source.Next(&line)) {
      const shell::Session::Outcome outcome = session.RunLine(line);
      std::cout << std::flush;
      if (outcome == shell::Session::Outcome::kQuit) break;
      if (outcome == shell::Session::Outcome::kError && strict) return 1;
    }
    if (source.interactive()) std::cout << "\n";
  } catch (const qvole57::ConnectionError& e) {
    std::cerr << "qvole57 shell: " << e.what() << "\n";
    return 1;
  } catch (const qvole57::Error& e) {
    std::cerr << "qvole57 shell: " << shell::FormatError(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qv
