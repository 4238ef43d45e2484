/*
 * Answers the shell's questions about a type library held as JSON: help texts, signatures, enum
 * values, spelling suggestions, Tab completion and which members take a password. Most lookups run
 * from FindClass through Members or MemberForms to Text, and these turn a missing class, list or
 * string into an empty result, so callers can chain them without checks. Names are matched in
 * folded form, so the spelling shown comes from the library, not from what was typed. Class and
 * member pointers lead into the caller's JSON, which must outlive them unchanged; nothing is
 * remembered between calls.
 */
#include "tools/shell_typelib.h"

#include <algorithm>
#include <optional>
#include <set>

#include "automation/member_help.h"
#include "qvole57/client.hpp"

namespace qv::shell {

namespace {

using nlohmann::json;

std::string Fold(std::string_view name) { return qvole57::detail::FoldName(name); }

// The size test comes first so that a word shorter than the prefix fails at once. An empty prefix
// matches every word, which is how Tab on a blank offers the whole list.
bool StartsWithFolded(std::string_view word, std::string_view prefix) {
  return prefix.size() <= word.size() && Fold(word.substr(0, prefix.size())) == Fold(prefix);
}

// Bytes from 0x80 up count as name bytes, so a UTF-8 letter outside ASCII is never split when
// Complete walks back to the start of a word.
bool IsNameByte(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch >= 0x80;
}

// A missing key, a value that is no string and a j that is no object all give an empty string, so
// a malformed entry drops out of a comparison instead of throwing.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& Members(const json* cls) {
  // The result is a reference, so the empty case needs an array that outlives the call.
  static const json none = json::array();
  if (cls == nullptr) return none;
  auto it = cls->find("members");
  return it != cls->end() && it->is_array() ? *it : none;
}

// One name can have several entries, such as a property get and a property let, so all are
// returned, in library order. An empty result also covers a null cls.
std::vector<const json*> MemberForms(const json* cls, std::string_view name) {
  std::vector<const json*> out;
  for (const json& m : Members(cls)) {
    if (m.is_object() && Fold(Text(m, "name")) == Fold(name)) out.push_back(&m);
  }
  return out;
}

std::string DefaultText(const json& v) {
  if (v.is_string()) return "\"" + v.get<std::string>() + "\"";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Complete offers the keywords anywhere but at the start of a line, and the commands only there.
const char* const kKeywords[] = {"True", "False", "Empty", "Null", "Nothing", "Missing"};
const char* const kCommands[] = {"help", "vars", "quit", "exit"};

// The class the receiver before a "." reaches: receiver is "a", "a(1)", "a.b(2, 3)".
std::string ReceiverClass(const json& typelib, std::string_view receiver,
                          const std::map<std::string, std::string>& variables) {
  // Split into path names, dropping argument lists.
  std::vector<std::string> path;
  std::string current;
  int depth = 0;
  bool in_text = false;
  for (char ch : receiver) {
    // Quotes are followed even inside argument lists, so a parenthesis within a text can't upset
    // depth. A doubled quote closes the text and reopens it at once.
    if (in_text) {
      if (ch == '"') in_text = false;
      continue;
    }
    if (ch == '"') {
      in_text = true;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      --depth;
    } else if (depth == 0) {
      if (ch == '.') {
        path.push_back(current);
        current.clear();
      } else if (ch != ' ' && ch != '\t') {
        current += ch;
      }
    }
  }
  // The last name has no dot after it, so it is added here; an empty receiver gives one empty name
  // and ends below.
  path.push_back(current);
  if (path.empty() || path[0].empty()) return "";
  std::string cls;
  size_t first = 0;
  // A shell variable wins over an Enlace member of the same name. Its class is then already known,
  // so the walk starts at the second name; otherwise the first name is itself looked up in the
  // Enlace.
  for (const auto& [name, var_class] : variables) {
    if (Fold(name) == Fold(path[0])) {
      cls = var_class;
      first = 1;
    }
  }
  if (first == 0) cls = "Enlace";
  for (size_t i = first; i < path.size() && !cls.empty(); ++i) {
    std::string next;
    for (const json* m : MemberForms(FindClass(typelib, cls), path[i])) {
      const std::string kind = Text(*m, "kind");
      // A property let or a sub yields nothing to go on from, so only the other forms supply the
      // type; with several of them the last one counts.
      if (kind != "property let" && kind != "sub") next = Text(*m, "type");
    }
    // A type that is no class of the library, such as a plain text or number, empties cls and ends
    // the walk, so nothing is offered after it.
    cls = FindClass(typelib, next) != nullptr ? next : "";
  }
  return cls;
}

// The set merges the get and let forms of a property into one candidate and keeps the words
// sorted.
void AddMemberNames(const json* cls, std::string_view prefix, std::set<std::string>* out) {
  for (const json& m : Members(cls)) {
    const std::string name = Text(m, "name");
    if (!name.empty() && StartsWithFolded(name, prefix)) out->insert(name);
  }
}

// Edit distance for the "did you mean" list of help.
size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table is enough: before row[j] is overwritten it holds the value
  // from the row above, and diag keeps the one above and to the left. For "abc" and "abd" the
  // result is 1. Bytes are compared, so callers fold both names first.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string MemberLines(const json& member) {
  std::string out = "  " + Text(member, "kind") + " " + Signature(member) + "\n";
  // Both branches yield a temporary here, since one of them does; binding it to a const reference
  // keeps it alive to the end of the function.
  const json& params = member.contains("params") ? member["params"] : json::array();
  for (const json& p : params) {
    out += "      " + Text(p, "name") + ": " +
           (p.contains("type") && p["type"].is_string() ? p["type"].get<std::string>()
                                                         : std::string("Variant"));
    out += p.value("byref", false) ? ", by reference" : ", by value";
    if (p.value("optional", false)) {
      out += p.contains("default") && !p["default"].is_null()
                 ? ", optional, default " + DefaultText(p["default"])
                 : ", optional, no default (arrives as Missing)";
    } else {
      out += ", required";
    }
    if (IsPasswordParameter(Text(p, "name"))) out += "; asked for without echo when left out";
    out += "\n";
  }
  return out;
}

}  // namespace

// An exact spelling anywhere in the list wins over a folded match that stands earlier, hence two
// passes. An empty name finds nothing, which lets ReceiverClass pass on an unknown type as it is.
const json* FindClass(const json& typelib, std::string_view name) {
  auto it = typelib.find("classes");
  if (it == typelib.end() || !it->is_array() || name.empty()) return nullptr;
  for (const json& c : *it) {
    if (c.is_object() && Text(c, "name") == name) return &c;
  }
  for (const json& c : *it) {
    if (c.is_object() && Fold(Text(c, "name")) == Fold(name)) return &c;
  }
  return nullptr;
}

// Gives forms like Name(ByRef A As Long, [B As String = "x"]): brackets mark an optional
// parameter, and a default appears only when it is present and not null. A sub without parameters
// still gets its parentheses, as Name().
std::string Signature(const json& member) {
  const json& params_field = member.contains("params") ? member["params"] : json::array();
  const std::string kind = Text(member, "kind");
  // Variables and parameterless property reads are written without parentheses.
  const bool bare = params_field.empty() && (kind == "variable" || kind == "property get");
  std::string out = Text(member, "name") + (bare ? "" : "(");
  const json& params = member.contains("params") && member["params"].is_array()
                           ? member["params"]
                           : json::array();
  bool first = true;
  for (const json& p : params) {
    if (!first) out += ", ";
    first = false;
    const bool optional = p.value("optional", false);
    if (optional) out += "[";
    if (p.value("byref", false)) out += "ByRef ";
    out += Text(p, "name");
    if (p.contains("type") && p["type"].is_string()) out += " As " + p["type"].get<std::string>();
    if (optional && p.contains("default") && !p["default"].is_null()) {
      out += " = " + DefaultText(p["default"]);
    }
    if (optional) out += "]";
  }
  if (!bare) out += ")";
  // A property let returns nothing, so its type is left out rather than shown as a result.
  if (member.contains("type") && member["type"].is_string() &&
      Text(member, "kind") != "property let") {
    out += " As " + member["type"].get<std::string>();
  }
  return out;
}

// An empty topic lists the Enlace and the shell syntax. A topic with a dot is split at the first
// one into class and member. Otherwise a class name is tried before a member of the Enlace, so a
// class hides a member with the same name.
std::string HelpText(const json& typelib, std::string_view topic) {
  const json* enlace = FindClass(typelib, "Enlace");
  if (topic.empty()) {
    std::string out =
        "Members of the Enlace (help MEMBER for its parameters; help CLASS, help "
        "CLASS.MEMBER for the others):\n";
    std::set<std::string> seen;
    for (const json& m : Members(enlace)) {
      const std::string name = Text(m, "name");
      // Each name is listed once, with the signature of its first form; the kinds of all its forms
      // are gathered in the brackets.
      if (!seen.insert(Fold(name)).second) continue;
      std::string kinds;
      for (const json* form : MemberForms(enlace, name)) {
        kinds += (kinds.empty() ? "" : ", ") + Text(*form, "kind");
      }
      out += "  " + Signature(m) + "   [" + kinds + "]\n";
    }
    out +=
        "Shell:\n"
        "  Member arg, arg, ...      call a member of the Enlace (or Member(arg, ...))\n"
        "  ? Member(arg)  ? var      show a value; objects and collections as tables\n"
        "  ? Member(1..Count)        show items 1 to Count as one table (Count: a number,\n"
        "                            a shell variable or a member such as ContadorDatos)\n"
        "  Property = value          assign a property of the Enlace\n"
        "  var = Member(arg)         keep a result; var.Property, var.Member(...)\n"
        "  values: \"text\" (\"\" inside), 12, -3.5, &H8004C356, True, False, Empty,\n"
        "          Null, Nothing, Missing; an empty slot (a, , c) leaves an argument\n"
        "          out; Name:=value passes it by name\n"
        "  Tab completes member names; a company password left out is asked for\n"
        "  without echo on a terminal.\n"
        "  vars   help   help MEMBER   quit\n";
    return out;
  }
  std::string cls_name = "Enlace";
  std::string member(topic);
  if (const size_t dot = topic.find('.'); dot != std::string_view::npos) {
    cls_name = std::string(topic.substr(0, dot));
    member = std::string(topic.substr(dot + 1));
  } else if (const json* cls = FindClass(typelib, topic); cls != nullptr) {
    std::string out = Text(*cls, "name") + (cls->value("creatable", false) ? " (creatable)" : "") +
                      ":\n";
    const std::string_view meaning = ClassHelp(Text(*cls, "name"));
    if (!meaning.empty()) out += "  " + std::string(meaning) + "\n";
    for (const json& m : Members(cls)) out += "  " + Text(m, "kind") + " " + Signature(m) + "\n";
    return out;
  }
  const json* cls = FindClass(typelib, cls_name);
  std::vector<const json*> forms = MemberForms(cls, member);
  // Forms can only be found in a class that exists, so cls is not null inside this branch; below
  // it, an unknown class has to be named as it was typed.
  if (!forms.empty()) {
    std::string out = Text(*cls, "name") + "." + Text(*forms[0], "name") + "\n";
    const std::string_view meaning = MemberHelp(Text(*cls, "name"), Text(*forms[0], "name"));
    if (!meaning.empty()) out += "  " + std::string(meaning) + "\n";
    for (const json* f : forms) out += MemberLines(*f);
    return out;
  }
  std::string out = "No member " + std::string(topic) + " in " +
                    (cls != nullptr ? Text(*cls, "name") : cls_name);
  return out + DidYouMean(typelib, cls != nullptr ? Text(*cls, "name") : cls_name, member) +
         "\n";
}

bool HasMember(const json& typelib, std::string_view class_name, std::string_view member) {
  return !MemberForms(FindClass(typelib, class_name), member).empty();
}

// The enums are searched in order and the first member with that name and a value wins; the value
// is copied out. Nullopt means no such constant.
std::optional<json> EnumValue(const json& typelib, std::string_view name) {
  if (!typelib.is_object() || !typelib.contains("enums") || !typelib["enums"].is_array()) {
    return std::nullopt;
  }
  for (const json& e : typelib["enums"]) {
    if (!e.is_object() || !e.contains("members") || !e["members"].is_array()) continue;
    for (const json& m : e["members"]) {
      if (m.is_object() && Fold(Text(m, "name")) == Fold(name) && m.contains("value")) {
        return m["value"];
      }
    }
  }
  return std::nullopt;
}

std::string DidYouMean(const json& typelib, std::string_view class_name,
                       std::string_view member) {
  std::vector<std::pair<size_t, std::string>> near;
  for (const json& m : Members(FindClass(typelib, class_name))) {
    const std::string name = Text(m, "name");
    // A name that begins with what was asked counts as one edit away.
    near.emplace_back(StartsWithFolded(name, member) ? 1 : Distance(Fold(name), Fold(member)),
                      name);
  }
  // Sorting by distance and then by name puts the closest first and brings equal pairs together,
  // which unique needs to drop the repeats left by get and let forms.
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  // More than three edits is too far to suggest. Up to five names within that limit are listed;
  // with none the result is empty, so it can be appended to a message as it is.
  if (near.empty() || near[0].first > 3) return std::string();
  std::string out = "; did you mean";
  for (size_t i = 0; i < near.size() && i < 5 && near[i].first <= 3; ++i) {
    out += (i == 0 ? " " : ", ") + near[i].second;
  }
  return out + "?";
}

// The word being completed is the run of name bytes before the cursor, and c.start is its byte
// offset in text, which the caller uses to replace it. What stands before the word decides which
// candidates apply.
Completion Complete(const json& typelib, std::string_view text,
                    const std::map<std::string, std::string>& variables) {
  Completion c;
  size_t start = text.size();
  while (start > 0 && IsNameByte(static_cast<unsigned char>(text[start - 1]))) --start;
  // Inside an unclosed text literal nothing is completed.
  bool in_text = false;
  // An odd number of quotes before the word means a text is still open; a doubled quote flips the
  // flag twice and changes nothing.
  for (size_t i = 0; i < start; ++i) {
    if (text[i] == '"') in_text = !in_text;
  }
  c.start = start;
  if (in_text) return c;
  const std::string_view prefix = text.substr(start);
  std::set<std::string> words;
  if (start > 0 && text[start - 1] == '.') {
    // The receiver: back over names, dots and balanced argument lists.
    size_t r = start - 1;
    int depth = 0;
    // Scans right to left, so a closing parenthesis opens a level. For "? x(1, 2).Na" it passes
    // over the arguments, blank included, and stops at the blank before x, leaving the receiver
    // "x(1, 2)".
    while (r > 0) {
      const unsigned char ch = static_cast<unsigned char>(text[r - 1]);
      if (ch == ')') {
        ++depth;
      } else if (ch == '(') {
        // An opening parenthesis without a partner belongs to the call around the receiver: in
        // "f(a." the receiver is just "a".
        if (depth == 0) break;
        --depth;
      } else if (depth == 0 && !IsNameByte(ch) && ch != '.') {
        break;
      }
      --r;
    }
    const std::string cls = ReceiverClass(typelib, text.substr(r, start - 1 - r), variables);
    AddMemberNames(FindClass(typelib, cls), prefix, &words);
  } else {
    const std::string_view before = text.substr(0, start);
    const bool line_start = before.find_first_not_of(" \t") == std::string_view::npos;
    // True when help and blanks are all that precedes the word. Class names are then offered
    // beside the Enlace's members, while variables, keywords and commands are left out.
    const bool after_help = [&] {
      const size_t b = before.find_first_not_of(" \t");
      return b != std::string_view::npos && Fold(before.substr(b)).rfind("help", 0) == 0 &&
             before.substr(b + 4).find_first_not_of(" \t") == std::string_view::npos &&
             before.size() > b + 4;
    }();
    AddMemberNames(FindClass(typelib, "Enlace"), prefix, &words);
    if (after_help) {
      auto it = typelib.find("classes");
      if (it != typelib.end() && it->is_array()) {
        for (const json& cls : *it) {
          const std::string name = Text(cls, "name");
          if (StartsWithFolded(name, prefix)) words.insert(name);
        }
      }
    } else {
      for (const auto& [name, cls] : variables) {
        if (StartsWithFolded(name, prefix)) words.insert(name);
      }
      if (!line_start) {
        for (const char* k : kKeywords) {
          if (StartsWithFolded(k, prefix)) words.insert(k);
        }
      }
      if (line_start) {
        for (const char* k : kCommands) {
          if (StartsWithFolded(k, prefix)) words.insert(k);
        }
      }
    }
  }
  c.words.assign(words.begin(), words.end());
  return c;
}

// The whole folded name has to match, not just a part of it. The help note and PasswordMembers
// both rely on this one test.
bool IsPasswordParameter(std::string_view name) { return Fold(name) == "password"; }

std::vector<std::string> PasswordMembers(const json& typelib) {
  std::vector<std::string> out;
  auto it = typelib.find("classes");
  if (it == typelib.end() || !it->is_array()) return out;
  for (const json& cls : *it) {
    for (const json& m : Members(&cls)) {
      if (!m.contains("params") || !m["params"].is_array()) continue;
      for (const json& p : m["params"]) {
        if (IsPasswordParameter(Text(p, "name"))) {
          out.push_back(Text(cls, "name") + "." + Text(m, "name"));
          // One password parameter is enough, so a form adds its Class.Member at most once; two
          // forms that both take one add it twice.
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace qv::shell
