/*
 * Parses one typed line into a statement and runs it against an object served through qvole57,
 * writing results to one stream and errors to another. ParseLine strips the line end and the
 * comment and hands the rest to Parser, a left-to-right cursor that backs up where a name could
 * begin more than one form. Session::RunLine then acts on the statement's kind, looking names up
 * among shell variables, enumeration values and members, and sends member calls through Invoke.
 * Variables, the type library and the names of by-reference values to hide stay in the Session
 * between lines. Invoke has to run before ShowResult, because it refills the hidden names that
 * ShowResult reads.
 */
#include "tools/shell.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "automation/error_numbers.h"
#include "tools/shell_typelib.h"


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

// Bytes from 0x80 up count as letters, so a name with accented characters is read whole without
// decoding its bytes.
bool IsNameStart(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_' || ch >= 0x80;
}
bool IsNameChar(unsigned char ch) { return IsNameStart(ch) || (ch >= '0' && ch <= '9'); }

// Names that differ in case must meet on one key, so variable lookups, keywords and comparisons
// with type library names go through this.
std::string Fold(std::string_view name) { return qvole57::detail::FoldName(name); }

// Recursive descent over one line. The parser holds a view, so the text must outlive it, and pos_
// is not reset, so an instance serves for a single Parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Syntax errors travel inside the parser as ShellError and end here. When one is thrown the
  // assignment does not happen, so the statement stays kNothing.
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
  // Reports the column from the current pos_, counted from 1. A caller that has scanned ahead with
  // its own index must move pos_ first to point at the offending character.
  [[noreturn]] void Fail(const std::string& what) const {
    throw ShellError(what + " (column " + std::to_string(pos_ + 1) + ")");
  }
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Moves past blanks as a side effect, so after a false answer the cursor stands on the next
  // character that matters.
  bool AtEnd() {
    SkipBlanks();
    return pos_ >= s_.size();
  }
  // Gives '\0' past the end, which spares callers a bounds check. A NUL byte in the text looks the
  // same, so code that must be sure of the end compares pos_ with the size.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool NameAheadAfterBlanks() {
    SkipBlanks();
    return NameAhead();
  }
  bool NameAhead() const {
    return pos_ < s_.size() && IsNameStart(static_cast<unsigned char>(s_[pos_]));
  }

  std::string Name() {
    if (!NameAhead()) Fail("a name was expected");
    const size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Maps the literal words to their protocol form. Empty is plain JSON null, while Null, Nothing
  // and Missing are objects with a marker key, which keeps the four distinct.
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

  // Decides the form by trying the narrow ones first: blank or comment, "?", a bare shell command,
  // help with a topic, assignment, and finally a call. The first name is read once to test for the
  // commands and then read again from start as part of a full path.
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
      // Another lone word, such as Empresa, leaves the kind at kNothing and goes on to be parsed
      // as a call without arguments.
      if (st.kind != Statement::Kind::kNothing) return st;
    }
    // "help NAME", "help Class.Member": the type library's description of it.
    if (Fold(st.target.path[0]) == "help" && NameAheadAfterBlanks()) {
      const size_t after = pos_;
      // Parsed on trial: it is a help topic just when the path reaches the end of the line.
      // Otherwise, as in "help x, 1", the cursor goes back and the line is treated as a call to a
      // member named help.
      Target topic = TargetPath(false);
      if (AtEnd()) {
        st.kind = Statement::Kind::kHelp;
        for (const auto& part : topic.path) st.topic += (st.topic.empty() ? "" : ".") + part;
        st.target = Target();
        return st;
      }
      pos_ = after;
    }
    pos_ = start;
    st.target = TargetPath(false);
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
    // Arguments come either in parentheses or bare after the name. Once the parentheses are closed
    // nothing may follow, so "Plan(1) 2" is an error.
    if (st.target.parens) Fail("unexpected text after the arguments");
    st.target.args = Args('\0');
    return st;
  }

  // "a.b.c", each name but the last optionally with its arguments ("Plan(1).Cuenta"), the
  // last one too ("x.Item(2)"; with allow_range, "(FROM..TO)").
  Target TargetPath(bool allow_range) {
    Target t;
    for (;;) {
      t.path.push_back(Name());
      // Kept so that blanks skipped while looking for '(' can be given back when there is none.
      const size_t after_name = pos_;
      if (Peek() == '.') {
        ++pos_;
        continue;
      }
      SkipBlanks();
      if (Peek() != '(') {
        pos_ = after_name;
        return t;
      }
      ++pos_;
      Target call;
      // The range form is tried first because it consumes nothing when it does not match, which
      // leaves the cursor right after '(' for Args.
      if (!(allow_range && RangeArgs(&call))) call.args = Args(')');
      if (Peek() == '.') {
        if (call.range) Fail("a range goes on the last member of a path");
        ++pos_;
        // Pads with empty lists so that positions match path. For "p.Plan(1).Cuenta" the path has
        // two names at this point, so inner_args becomes {{}, {1}}, and Cuenta adds no entry.
        t.inner_args.resize(t.path.size());
        t.inner_args.back() = std::move(call.args);
        continue;
      }
      t.parens = true;
      t.range = call.range;
      t.args = std::move(call.args);
      return t;
    }
  }

  Expr Expression() {
    Expr e;
    SkipBlanks();
    if (pos_ >= s_.size()) Fail("a value was expected");
    if (NameAhead()) {
      const size_t start = pos_;
      const std::string word = Name();
      // A keyword directly followed by '.' or '(' is read as a member or variable name instead, so
      // the cursor returns to start and the path is parsed from there.
      if (auto k = Keyword(word); k && Peek() != '.' && Peek() != '(') {
        e.is_literal = true;
        e.literal.kind = Arg::Kind::kLiteral;
        e.literal.literal = *k;
        return e;
      }
      pos_ = start;
      e.target = TargetPath(true);
      return e;
    }
    e.is_literal = true;
    e.literal = Literal();
    return e;
  }

  // "(FROM..TO)": each bound an integer or a name (a shell variable, or a member of the
  // Enlace read when the line runs). False, with nothing consumed, when not a range.
  bool RangeArgs(Target* t) {
    const size_t start = pos_;
    // Reads one bound and reports whether there was one. The scan stops at the first '.', so in
    // "1..3" the first bound is 1 and the dots are left for the separator check; a minus sign is
    // accepted in the first position.
    auto bound = [&](Arg* a) {
      SkipBlanks();
      if (NameAhead()) {
        a->kind = Arg::Kind::kName;
        a->name = Name();
        return true;
      }
      const size_t from = pos_;
      while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) ||
                                  (pos_ == from && s_[pos_] == '-'))) {
        ++pos_;
      }
      int64_t v = 0;
      if (std::from_chars(s_.data() + from, s_.data() + pos_, v).ec != std::errc()) return false;
      a->kind = Arg::Kind::kLiteral;
      a->literal = v;
      return true;
    };
    Arg from, to;
    // Up to the ".." a mismatch means ordinary arguments, as in Plan(1), so the cursor is
    // restored. After the dots the text can be nothing but a range, and a mismatch becomes a
    // syntax error.
    if (!bound(&from)) {
      pos_ = start;
      return false;
    }
    SkipBlanks();
    if (s_.substr(pos_, 2) != "..") {
      pos_ = start;
      return false;
    }
    pos_ += 2;
    if (!bound(&to)) Fail("the end of the range (a number or a name) was expected");
    SkipBlanks();
    if (Peek() != ')') Fail("')' was expected after the range");
    ++pos_;
    t->range = true;
    t->args = {from, to};
    return true;
  }

  // A comma-separated list up to `close` (')' or '\0' for the end of the line). An empty
  // slot is a left-out argument.
  std::vector<Arg> Args(char close) {
    // Each comma opens another slot, even when nothing follows it: "1," gives two arguments with
    // the second missing, and "1, , 3" gives three with the middle one missing. An empty list, as
    // in "()", gives none.
    std::vector<Arg> args;
    SkipBlanks();
    // Without a closing character the list ends with the text itself, so the position is tested
    // rather than Peek, which cannot tell a NUL byte from the end.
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

  // Reads an optional "name:=" and then a literal, a keyword or a single identifier. An identifier
  // is not followed along a path: in "Foo p.Cuenta" the argument is p, and the '.' then fails in
  // Args as a missing comma.
  Arg OneArg() {
    std::string named;
    if (NameAhead()) {
      const size_t start = pos_;
      std::string word = Name();
      SkipBlanks();
      // Without ":=" the word just read is the value itself, so the cursor goes back and it is
      // read again below.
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
      // An empty slot is allowed for a positional argument, but a parameter name with no value
      // after it is an error.
      if (!named.empty()) Fail("a value was expected after ':='");
      a.kind = Arg::Kind::kMissing;
    } else {
      a = Literal();
    }
    a.named = named;
    return a;
  }

  // Reads a quoted text, a &H number or a decimal number. Keywords are not handled here; callers
  // check for a leading name before they call this.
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
          // A doubled quote stands for one quote character and the text goes on, so "a""b" yields
          // a"b.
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
      // The digit limit is checked before the conversion, so the value fits in 32 bits and the
      // sign step below can work on it. &H8004C356 is 2147795798, above 0x7FFFFFFF, and becomes
      // 2147795798 - 4294967296 = -2147171498, while &HFF stays 255.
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
      // A '.' followed by another is the range separator and not a decimal point, so the number
      // ends before it.
      if (p < s_.size() && s_[p] == '.' && s_.substr(p, 2) != "..") {
        fraction = true;
        ++p;
        while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) ++p, digits = true;
      }
      if (!digits) Fail("a number was expected");
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        size_t q = p + 1;
        if (q < s_.size() && (s_[q] == '-' || s_[q] == '+')) ++q;
        // The exponent is taken only if a digit follows. In "1e" the number ends before the e, and
        // the check below then rejects the letter.
        if (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) {
          while (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) ++q;
          p = q;
          fraction = true;
        }
      }
      // A letter, digit or underscore glued to the number, as in "12abc", is an error. Moving pos_
      // to p makes the message point at that character.
      if (p < s_.size() && IsNameChar(static_cast<unsigned char>(s_[p]))) {
        pos_ = p;
        Fail("a number was expected");
      }
      // std::from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over.
      const char* first = s_.data() + start + (s_[start] == '+' ? 1 : 0);
      const char* last = s_.data() + p;
      pos_ = p;
      if (!fraction) {
        int64_t v = 0;
        // An integer too large for int64_t fails here and falls through to the conversion to
        // double, so 9223372036854775808 is read as a floating-point value. Numbers with a point
        // or an exponent go there directly: 1E3 is the double 1000.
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

}  // namespace

ParseResult ParseLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A ' outside a quoted text starts a comment that runs to the end of the line. Quotes
  // pair up ("" inside a text is two of them), so a text is open after an odd count.
  bool in_text = false;
  // In a line such as Foo "it's" ' note, the first apostrophe comes after one quote and is kept,
  // while the second comes after two and cuts the line there.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') in_text = !in_text;
    if (line[i] == '\'' && !in_text) {
      line = line.substr(0, i);
      break;
    }
  }
  return Parser(line).Parse();
}

// A line that starts with a blank or a tab is kept out whatever it holds. In a parsed line,
// AbrirEmpresa with two or more arguments, or with one named password, is kept out too;
// AbrirEmpresa "EMP01.QVT" alone may stay.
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
  // The operand of "?" and the right side of "=" carry their own target, so the same call written
  // as "? AbrirEmpresa(...)" or "x = AbrirEmpresa(...)" is checked as well.
  return !secret(p.statement.target) && !secret(p.statement.expr.target);
}

Session::Session(qvole57::Client& client, Dispatch enlace, std::ostream& out, std::ostream& err)
    : client_(client), enlace_(std::move(enlace)), out_(out), err_(err) {}

bool Session::IsVariable(const std::string& name) const {
  return variables_.count(Fold(name)) != 0;
}

// Decides whether "name = value" can mean a property. Just the assignable kinds count: a name that
// has nothing but a "property get" gives false, so assigning to it creates a shell variable.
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

// Turns written arguments into values: positional ones are returned in order, and named ones go
// into *named under the name as written, a later one replacing an earlier one of the same
// spelling. named must not be null if an argument has a name.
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
          // A variable hides an enumeration member of the same name, because enumerations are
          // searched only after the variable lookup has failed.
          if (std::optional<json> value = EnumValue(TypeLibrary(), a.name)) {
            v = Value::Raw(*value);
            break;
          }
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

// Walks the path up to the name before the last and returns the object on which the last one is to
// be invoked. With a single name that object is the Enlace. In "p.Plan(1).Cuenta" it takes the
// variable p, calls Plan with 1 on it and returns the result, leaving Cuenta to the caller.
Dispatch Session::ResolveObject(const Target& t) {
  if (t.path.size() == 1) return enlace_;
  // The arguments written after a name inside the path ("Plan(1).Cuenta").
  auto step = [&](Dispatch& on, size_t i) {
    std::map<std::string, Value> named;
    std::vector<Value> args;
    if (i < t.inner_args.size()) args = ArgValues(t.inner_args[i], &named);
    return on.invoke(t.path[i], Dispatch::Kind::kDefault, args, named).value;
  };
  Dispatch obj;
  const std::string& first = t.path[0];
  Value v;
  // A variable takes no arguments, so a first name written with some, as in "Plan(1).Cuenta", is
  // called on the Enlace even if a variable Plan exists.
  if (IsVariable(first) && (t.inner_args.empty() || t.inner_args[0].empty())) {
    v = variables_[Fold(first)].second;
  } else {
    v = step(enlace_, 0);
  }
  for (size_t i = 1;; ++i) {
    // Checked before each step, so the message names the part of the path whose value could not be
    // followed.
    if (!v.is_object()) throw ShellError(t.path[i - 1] + " is not an object");
    obj = v.dispatch();
    if (i + 1 >= t.path.size()) return obj;
    v = step(obj, i);
  }
}

const json& Session::TypeLibrary() {
  if (!typelib_loaded_) {
    // Set before the fetch so that a qvole57 error is remembered too: later calls return the empty
    // object instead of asking the server again.
    typelib_loaded_ = true;
    try {
      typelib_ = client_.typelib();
    } catch (const qvole57::Error&) {
      typelib_ = json::object();  // completion and help stay empty; calls still work
    }
  }
  return typelib_;
}

std::map<std::string, std::string> Session::VariableClasses() const {
  std::map<std::string, std::string> out;
  for (const auto& [folded, entry] : variables_) {
    out[entry.first] = entry.second.is_object() ? entry.second.class_name() : std::string();
  }
  return out;
}

// Runs a member call for the other methods: resolves the object, evaluates the arguments and adds
// extra_args after them. Assign passes the new value that way, so Config("X") = 5 is sent with the
// arguments "X" and 5.
Dispatch::Result Session::Invoke(const Target& t, Dispatch::Kind kind,
                                 const std::vector<Value>& extra_args) {
  if (t.range) throw ShellError("a range of items is shown with ?, as in ? Datos(1..3)");
  Dispatch obj = ResolveObject(t);
  std::map<std::string, Value> named;
  std::vector<Value> args = ArgValues(t.args, &named);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The password parameter of the member, if it has one: what was passed for it is never
  // shown back, and on a terminal a password left out is asked for when the company
  // wants one.
  const std::vector<std::string> params =
      qvole57::detail::ParamNames(TypeLibrary(), obj.class_name(), t.path.back(), kind);
  std::string password_name;
  size_t password_at = params.size();
  for (size_t i = 0; i < params.size(); ++i) {
    if (IsPasswordParameter(params[i])) {
      password_name = params[i];
      password_at = i;
    }
  }
  // Emptied at each call, so names hidden for an earlier member do not affect how this one's
  // by-reference values are shown.
  hidden_.clear();
  if (password_name.empty()) {
    try {
      return obj.invoke(t.path.back(), kind, args, named);
    } catch (const qvole57::Error& e) {
      if (e.number() != kDispMemberNotFound) throw;
      const std::string hint = DidYouMean(TypeLibrary(), obj.class_name(), t.path.back());
      if (hint.empty()) throw;
      // The error is rebuilt with the same code, number and source, so just the description
      // changes by the added hint.
      throw qvole57::Error(e.code(), e.number(), e.source(), e.description() + hint);
    }
  }
  hidden_.insert(Fold(password_name));
  // Left out means past the end of the positional arguments or an empty slot, and not given by
  // name either. A password that was supplied and refused therefore does not lead to a prompt.
  bool left_out = password_at >= args.size() || args[password_at].is_missing();
  for (const auto& [name, value] : named) {
    if (IsPasswordParameter(name)) left_out = false;
  }
  try {
    return obj.invoke(t.path.back(), kind, args, named);
  } catch (const qvole57::Error& e) {
    // The prompt needs a left-out password, this error number and a prompt function; otherwise the
    // error goes on to the caller. The call is repeated once, and an error from the repeat is not
    // caught here.
    if (!left_out || e.number() != kErrPassword || !ask_secret_) throw;
    std::optional<std::string> typed = ask_secret_("Password: ");
    if (!typed) throw;
    args.resize(std::min(args.size(), password_at));
    named[password_name] = Value(*typed);
    std::fill(typed->begin(), typed->end(), '\0');
    return obj.invoke(t.path.back(), kind, args, named);
  }
}

// Reads both bounds once, then calls the member separately for each index and shows the collected
// values as one table. An error on one item ends the command before anything is printed.
void Session::ShowRange(const Target& t) {
  auto bound = [&](const Arg& a) -> int64_t {
    Value v;
    if (a.kind == Arg::Kind::kLiteral) {
      v = Value::Raw(a.literal);
    } else if (IsVariable(a.name)) {
      v = variables_[Fold(a.name)].second;
    } else {
      // A name that is not a variable is read from the Enlace, so Datos(1..ContadorDatos) uses the
      // count at the time the line runs. Enumeration values are not looked up here.
      v = enlace_.invoke(a.name, Dispatch::Kind::kDefault, {}).value;
    }
    if (!v.is_number()) throw ShellError("a bound of the range is not a number: " + a.name);
    return v.as_long();
  };
  const int64_t from = bound(t.args[0]);
  const int64_t to = bound(t.args[1]);
  // Both ends are included, so the count is to - from + 1: 1..100000 differs by 99999 and passes,
  // while 1..100001 is refused before any item is read. With 3..1 the loop does not run and the
  // output is "<0 items>" without a table.
  if (to - from >= kMaxRangeItems) {
    throw ShellError("a range shows at most " + std::to_string(kMaxRangeItems) + " items");
  }
  Target one = t;
  // Must be cleared, since Invoke rejects a target still marked as a range.
  one.range = false;
  json items = json::array();
  for (int64_t i = from; i <= to; ++i) {
    one.args = {Arg{Arg::Kind::kLiteral, json(i), "", ""}};
    items.push_back(Invoke(one, Dispatch::Kind::kDefault, {}).value.raw());
  }
  const size_t n = items.size();
  out_ << "<" << n << (n == 1 ? " item" : " items") << ">\n";
  if (n > 0) out_ << FormatItems(items, from, CurrentDisplay());
}

Display Session::CurrentDisplay() {
  Display d;
  d.trim_texts = trim_texts_;
  if (typelib_order_) {
    if (property_order_.empty()) {
      const json& lib = TypeLibrary();
      for (const json& c : lib.value("classes", json::array())) {
        std::vector<std::string>& names = property_order_[c.value("name", "")];
        for (const json& m : c.value("members", json::array())) {
          const std::string kind = m.value("kind", "");
          const std::string name = m.value("name", "");
          // Just the readable kinds give a column, and a name already listed is skipped so that it
          // keeps its first position.
          if ((kind == "variable" || kind == "property get") &&
              std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
          }
        }
      }
    }
    // Points into this Session, so the returned Display must not outlive it.
    d.order = &property_order_;
  }
  return d;
}

// Tries a literal, then a variable, then an enumeration value, and last a member call. Parentheses
// skip the two middle lookups, so "p()" calls a member even when a variable p exists.
Value Session::Evaluate(const Expr& e) {
  if (e.is_literal) {
    return e.literal.kind == Arg::Kind::kMissing ? Value::Missing() : Value::Raw(e.literal.literal);
  }
  const Target& t = e.target;
  if (t.path.size() == 1 && !t.parens && IsVariable(t.path[0])) {
    return variables_[Fold(t.path[0])].second;
  }
  // A bare name that is no member of the Enlace may name an enumeration's value.
  if (t.path.size() == 1 && !t.parens && !HasMember(TypeLibrary(), "Enlace", t.path[0])) {
    if (std::optional<json> value = EnumValue(TypeLibrary(), t.path[0])) return Value::Raw(*value);
  }
  return Invoke(t, Dispatch::Kind::kDefault, {}).value;
}

void Session::Assign(const Statement& st) {
  const Target& lhs = st.target;
  // The right side is evaluated before anything is stored, so if it fails the old variable or
  // property keeps its value.
  Value v = Evaluate(st.expr);
  if (lhs.path.size() == 1 && !lhs.parens && lhs.args.empty()) {
    const std::string& name = lhs.path[0];
    // An existing variable wins over a property of the same name. A new name becomes a variable
    // only when EnlaceHasProperty says no, and since that answers true without a type library,
    // such an assignment then goes to the server.
    if (IsVariable(name) || !EnlaceHasProperty(name)) {
      // The spelling is stored again along with the value, so listings show the name as written in
      // the latest assignment.
      variables_[Fold(name)] = {name, std::move(v)};
      return;
    }
  }
  // Object references, Nothing included, are assigned with kSet and plain values with kLet, the
  // split that Set and Let make in Visual Basic.
  if (v.is_object()) {
    Invoke(lhs, Dispatch::Kind::kSet, {Value(v.dispatch())});
  } else if (v.is_nothing()) {
    Invoke(lhs, Dispatch::Kind::kSet, {Value::Nothing()});
  } else {
    Invoke(lhs, Dispatch::Kind::kLet, {v});
  }
}

// A plain call passes false, so a member that returns Empty prints no value line, while "?" passes
// true and shows it. By-reference values are listed in both cases.
void Session::ShowResult(const Dispatch::Result& result, bool always) {
  const Display display = CurrentDisplay();
  if (always || !result.value.is_empty()) out_ << FormatValue(result.value.raw(), display) << "\n";
  for (const auto& [name, value] : result.byref) {
    // A password keeps its secret; the path that a "/C" creation hands back is shown.
    const bool secret = hidden_.count(Fold(name)) != 0 &&
                        !(value.is_string() && value.as_string().find('/') != std::string::npos);
    out_ << "  ByRef " << name << " = "
         << (secret ? "(not shown)" : FormatScalar(value.raw(), display)) << "\n";
  }
}

void Session::ShowVariables() {
  for (const auto& [folded, entry] : variables_) {
    out_ << entry.first << " = " << FormatScalar(entry.second.raw(), CurrentDisplay()) << "\n";
  }
}

// Runs one line and turns syntax errors, ShellError and qvole57::Error into a message on err_ and
// kError. Other exceptions pass through to the caller.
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
        out_ << HelpText(TypeLibrary(), st.topic);
        break;
      case Statement::Kind::kVars:
        ShowVariables();
        break;
      case Statement::Kind::kCall: {
        const Target& t = st.target;
        // A variable's name alone on a line shows its value, as "?" would, instead of calling a
        // member of that name.
        if (t.path.size() == 1 && !t.parens && t.args.empty() && IsVariable(t.path[0])) {
          out_ << FormatValue(variables_[Fold(t.path[0])].second.raw(), CurrentDisplay())
               << "\n";
          break;
        }
        ShowResult(Invoke(t, Dispatch::Kind::kDefault, {}), false);
        break;
      }
      case Statement::Kind::kPrint: {
        const Expr& e = st.expr;
        // A range is handled first, because Invoke would refuse it.
        if (!e.is_literal && e.target.range) {
          ShowRange(e.target);
        } else if (e.is_literal ||
                   (e.target.path.size() == 1 && !e.target.parens &&
                    (IsVariable(e.target.path[0]) ||
                     (!HasMember(TypeLibrary(), "Enlace", e.target.path[0]) &&
                      EnumValue(TypeLibrary(), e.target.path[0]))))) {
          // Literals, variables and enumeration values come without by-reference results, so the
          // value alone is printed. Members take the other branch, which keeps the whole result of
          // the call for ShowResult.
          out_ << FormatValue(Evaluate(e).raw(), CurrentDisplay()) << "\n";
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
