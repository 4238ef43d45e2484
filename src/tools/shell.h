// qvole57 shell: a client of the server for people and scripts, one call per line.
//
// Lines (names without regard to case; strings in double quotes, "" for a quote inside):
//   AbrirEmpresa "EMP01.QVT", "clave"    call a member of the session's Enlace
//   AbrirEmpresa("EMP01.QVT")            the same with parentheses
//   ? Empresa                            show a member's value (or a variable's)
//   ? Plan(1)                            ... with arguments
//   Fecha = "31/12/05"                   assign a property of the Enlace
//   p = Plan(1)                          keep a result in a shell variable
//   ? p.Cuenta      p.Importe = 5        members of an object held in a variable
//   ? Plan(1).Cuenta                     ... or of an object a member hands back
//   LeerExtracto "430", , "31/12/05"     an empty slot leaves an optional argument out
//   AnularApuntePorReferencia "R1", IncluirIva:=False     a named argument
//   ' comment   # comment                ignored, as are blank lines
//   ? n        ' the entry number        a ' outside a text ends the line's code
//   ? Datos(1..ContadorDatos)            items FROM..TO of an indexed member, one table
//   help   help MEMBER   vars   quit (or exit)   the shell's own commands
// Literals: "text", numbers (12, -3.5, 1E3, &H8004C356), True, False, Empty, Null,
// Nothing, Missing. An identifier as an argument names a shell variable, else a member of
// one of the type library's enumerations (Analitico is 10). A call to an unknown member
// fails with the server's error and the closest names of the class.
// A name on the left of "=" is a property of the Enlace when the type library says the
// Enlace has a property or variable of that name, and a shell variable otherwise.
//
// Results are shown readably: texts in double quotes (control bytes escaped: \0, \t,
// \xNN), objects as a table of their properties, collections as a table with one row per
// item and figures right-aligned on their decimal point; by-reference values after the
// call, except a password passed in. Numbers that a float holds exactly show as the
// float's shortest text (single fields). Errors show their number (decimal and hex),
// source and description.
//
// Thread-safety: a Shell belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvole57/client.hpp"

namespace qv::shell {

// One argument as written.
struct Arg {
  enum class Kind { kLiteral, kName, kMissing };
  Kind kind = Kind::kMissing;
  nlohmann::json literal;  // kLiteral: the protocol form of the value
  std::string name;        // kName: the identifier (a shell variable)
  std::string named;       // "x:=..." : the parameter name; empty when positional
};

// A member reached through a path: "Plan(1)", "p.Cuenta", "Config(\"X\")".
struct Target {
  std::vector<std::string> path;  // at least one name
  bool parens = false;            // written with "(...)"
  std::vector<Arg> args;
  // "? Datos(1..ContadorDatos)": args holds the two bounds (each a literal integer or a
  // name); the member is read once per index and the items are shown as one table.
  bool range = false;
  // The arguments of the names before the last, by position in path ("Plan(1).Cuenta":
  // {{1}}); shorter than path, empty when none of them has any.
  std::vector<std::vector<Arg>> inner_args;
};

// The right side of "=" or the operand of "?": a literal, or a target (a bare name may be
// a shell variable or a member; the session decides).
struct Expr {
  bool is_literal = false;
  Arg literal;
  Target target;
};

struct Statement {
  enum class Kind { kNothing, kCall, kPrint, kAssign, kHelp, kVars, kQuit };
  Kind kind = Kind::kNothing;
  Target target;  // kCall; kAssign: the left side
  Expr expr;      // kPrint; kAssign: the right side
  std::string topic;  // kHelp: "" for the list, "Member", "Class" or "Class.Member"
};

struct ParseResult {
  bool ok = false;
  Statement statement;
  std::string error;  // with the 1-based column where parsing stopped
};

ParseResult ParseLine(std::string_view line);

// How values are shown. The defaults are the plain forms that scripts read.
struct Display {
  // Class name -> its properties in type-library order. An object of a class listed here
  // shows its properties in that order (any others after them); otherwise alphabetically.
  const std::map<std::string, std::vector<std::string>>* order = nullptr;
  // Texts without the blanks or NULs that pad fixed-width fields on the right.
  bool trim_texts = false;
};

// Text forms used by the session.
std::string FormatScalar(const nlohmann::json& value, const Display& display = {});  // one line
// A number as the shell shows it: a value that a float holds exactly (what a single
// field sends) as its shortest float text, 5.2 rather than 5.199999809265137.
std::string FormatNumber(double value);
std::string FormatValue(const nlohmann::json& value,  // may span lines (tables)
                        const Display& display = {});
// A list of values as one table, one row per item numbered from first: items of one class
// with one column per property, figures right-aligned on their decimal point.
std::string FormatItems(const nlohmann::json& items, int64_t first, const Display& display = {});
std::string FormatError(const qvole57::Error& error);
// Whether a line may go into the saved history (no password of AbrirEmpresa in it).
bool MayKeepInHistory(std::string_view line);

class Session {
 public:
  enum class Outcome { kOk, kError, kQuit };

  // enlace: the session's object; the client serves variables' objects too.
  Session(qvole57::Client& client, qvole57::Dispatch enlace, std::ostream& out,
          std::ostream& err);

  // Runs one line. Connection failures propagate as qvole57::ConnectionError.
  Outcome RunLine(std::string_view line);

  // Asks for a secret without echo (nullopt: not given). Set on a terminal only: then a
  // company password left out of a call is asked for when the company wants one.
  void set_secret_prompt(std::function<std::optional<std::string>(const std::string&)> ask) {
    ask_secret_ = std::move(ask);
  }
  // How results are shown: objects' properties in type-library order (months in calendar
  // order) rather than alphabetically, and texts without their fixed-width padding. Both
  // off by default, the forms that scripts read.
  void set_display(bool typelib_order, bool trim_texts) {
    typelib_order_ = typelib_order;
    trim_texts_ = trim_texts;
  }
  // The type library (fetched once; empty when the server gave none).
  const nlohmann::json& TypeLibrary();
  // The shell variables: name as first written -> class of the object held ("" if none).
  std::map<std::string, std::string> VariableClasses() const;

  // The most items one "? Member(FROM..TO)" reads.
  static constexpr int64_t kMaxRangeItems = 100000;

 private:
  qvole57::Value Evaluate(const Expr& expr);
  qvole57::Dispatch::Result Invoke(const Target& target, qvole57::Dispatch::Kind kind,
                                   const std::vector<qvole57::Value>& extra_args);
  qvole57::Dispatch ResolveObject(const Target& target);
  std::vector<qvole57::Value> ArgValues(const std::vector<Arg>& args,
                                        std::map<std::string, qvole57::Value>* named);
  bool IsVariable(const std::string& name) const;
  bool EnlaceHasProperty(const std::string& name);
  void Assign(const Statement& st);
  void ShowResult(const qvole57::Dispatch::Result& result, bool always);
  void ShowRange(const Target& target);
  void ShowVariables();
  Display CurrentDisplay();

  qvole57::Client& client_;
  qvole57::Dispatch enlace_;
  std::ostream& out_;
  std::ostream& err_;
  std::map<std::string, std::pair<std::string, qvole57::Value>> variables_;  // folded name
  std::function<std::optional<std::string>(const std::string&)> ask_secret_;
  nlohmann::json typelib_;
  bool typelib_loaded_ = false;
  std::set<std::string> hidden_;  // folded by-reference names of the last call not shown
  bool typelib_order_ = false;
  bool trim_texts_ = false;
  std::map<std::string, std::vector<std::string>> property_order_;  // built on first use
};

}  // namespace qv::shell
