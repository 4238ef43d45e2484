// What the shell learns from the server's type library (the wire form of `typelib`):
// the text of `help` and `help MEMBER`, the candidates of tab completion, and which
// parameters carry a password.
//
// Every function is pure: it reads the type library given and nothing else, so the shell's
// behaviour can be checked without a server or a terminal. Names match without regard to
// case, as late binding matches them. A type library without the expected fields gives
// empty answers, never an exception.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::shell {

// The class description named name (exact name, then without regard to case), or nullptr.
const nlohmann::json* FindClass(const nlohmann::json& typelib, std::string_view name);

// `help` (topic empty): the members of the Enlace, one line each with their parameters,
// then the shell's own commands. `help NAME`: every form of the member NAME of the
// Enlace (the get and let forms of a property both), with each parameter's type, whether
// it is passed by reference, and its default when optional; "Class.Member" and a bare
// class name ("help PlanClass") reach the other classes. An unknown name gives a line
// saying so and the closest names.
std::string HelpText(const nlohmann::json& typelib, std::string_view topic);

// Whether the class has a member of that name (any form).
bool HasMember(const nlohmann::json& typelib, std::string_view class_name,
               std::string_view member);

// The value of the enumeration member of that name in any of the library's enumerations
// ("Analitico" of QVExtractos), or nullopt.
std::optional<nlohmann::json> EnumValue(const nlohmann::json& typelib, std::string_view name);

// "; did you mean A, B?" with up to five names of the class closest to member (a name
// that begins with it, or at most three edits away), or "" when none is that close.
std::string DidYouMean(const nlohmann::json& typelib, std::string_view class_name,
                       std::string_view member);

// One member's signature as help shows it: "AbrirEmpresa(Empresa As String,
// [ByRef Password As String = ""])".
std::string Signature(const nlohmann::json& member);

// Tab completion of the word that ends text (text: the line up to the cursor). After
// "name." or "name(...)." the candidates are the members of the class the path reaches
// (a shell variable's object class, or the declared type of an Enlace member and so on);
// elsewhere the Enlace's members, the shell variables and the literal keywords, and at
// the start of a line the shell's commands too. Candidates keep the type library's
// spelling, are sorted and have no duplicates (a property's get and let forms are one).
struct Completion {
  size_t start = 0;                 // byte offset in text where the completed word begins
  std::vector<std::string> words;   // full words that replace text[start, end)
};
// variables: shell variable name -> the class of the object it holds ("" for a value).
Completion Complete(const nlohmann::json& typelib, std::string_view text,
                    const std::map<std::string, std::string>& variables);

// Whether a parameter of this name carries a password (the company password of
// AbrirEmpresa): its value is asked for without echo and never shown.
bool IsPasswordParameter(std::string_view name);

// The classes' members that take a password, as "Class.Member" (for help and tests).
std::vector<std::string> PasswordMembers(const nlohmann::json& typelib);

}  // namespace qv::shell
