// The shell's line parser and its text forms of results and errors.
#include "tools/shell.h"
#include "tools/shell_typelib.h"
#include "host/type_library_json.h"
#include "automation/member_help.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::shell {
namespace {

using nlohmann::json;
using Kind = Statement::Kind;

// A compact picture of an argument list: literals as JSON, names as @name, missing as _,
// named arguments as name:=...
std::string Picture(const std::vector<Arg>& args) {
  // The pieces are joined with " | ", so a trailing comma in a call is still visible: the
  // arguments of LeerExtracto "430", come out as "430" | _ rather than as one argument.
  std::string out;
  for (const Arg& a : args) {
    if (!out.empty()) out += " | ";
    // The name goes in front of the value and does not replace it, so IncluirIva:=False reads
    // IncluirIva:=false, with the value in its JSON spelling.
    if (!a.named.empty()) out += a.named + ":=";
    switch (a.kind) {
      case Arg::Kind::kLiteral: out += a.literal.dump(); break;
      case Arg::Kind::kName: out += "@" + a.name; break;
      case Arg::Kind::kMissing: out += "_"; break;
    }
  }
  return out;
}

// Joins the names with dots and leaves out arguments given inside the path: Plan(1).Cuenta gives
// "Plan.Cuenta". Tests that care about those arguments look at inner_args as well.
std::string Path(const Target& t) {
  std::string out;
  for (const auto& p : t.path) out += (out.empty() ? "" : ".") + p;
  return out;
}

TEST(ShellParseTest, CallsAndTheirArguments) {
  struct Case {
    std::string line;
    std::string path;
    std::string args;
  };
  // The results carry the type as well as the value. Hexadecimal is read as a signed 32-bit
  // number, so &H8004C356 (2147795798) becomes 2147795798 - 4294967296 = -2147171498, while &HFF
  // stays 255. 1E3 is a floating-point 1000.0, and an integer too large for 64 bits becomes the
  // double 1e+20. Empty, Null, Nothing and Missing stay four different values.
  const Case cases[] = {
      {"AbrirEmpresa \"EMP\"", "AbrirEmpresa", R"("EMP")"},
      {"AbrirEmpresa(\"EMP\", \"pw\")", "AbrirEmpresa", R"("EMP" | "pw")"},
      {"  CerrarEmpresa  ", "CerrarEmpresa", ""},
      {"CerrarEmpresa()", "CerrarEmpresa", ""},
      {"LeerExtracto \"430\", , \"31/12/05\"", "LeerExtracto", R"("430" | _ | "31/12/05")"},
      {"LeerExtracto \"430\",", "LeerExtracto", R"("430" | _)"},
      {"X 1, -2, 3.5, -.25, 1E3, &H8004C356, &HFF", "X",
       "1 | -2 | 3.5 | -0.25 | 1000.0 | -2147171498 | 255"},
      {"X True, false, EMPTY, Null, Nothing, Missing", "X",
       R"(true | false | null | {"$null":true} | {"$object":null} | _)"},
      {"X \"say \"\"hi\"\"\", \"\"", "X", R"("say \"hi\"" | "")"},
      {"AnularApuntePorReferencia \"R1\", IncluirIva:=False", "AnularApuntePorReferencia",
       R"("R1" | IncluirIva:=false)"},
      {"X a, b", "X", "@a | @b"},
      {"p.Item 2", "p.Item", "2"},
      {"AñadirApunte \"430\", \"Factura ñ\", 1, 100.5, \"1\"", "AñadirApunte",
       R"("430" | "Factura ñ" | 1 | 100.5 | "1")"},
      {"X 99999999999999999999", "X", "1e+20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult r = ParseLine(c.line);
    // Stops at the first line that is refused, since the statement's fields mean something only
    // when ok is set; the message then carries the parser's own error.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.statement.kind, Kind::kCall);
    EXPECT_EQ(Path(r.statement.target), c.path);
    EXPECT_EQ(Picture(r.statement.target.args), c.args);
  }
}

TEST(ShellParseTest, PrintsAssignmentsAndCommands) {
  ParseResult print = ParseLine("? Empresa");
  ASSERT_TRUE(print.ok);
  EXPECT_EQ(print.statement.kind, Kind::kPrint);
  // A bare name is kept as a target, not a literal: the parser has only the line, so it cannot
  // tell a variable from a member.
  EXPECT_FALSE(print.statement.expr.is_literal);
  EXPECT_EQ(Path(print.statement.expr.target), "Empresa");

  ParseResult call = ParseLine("?Plan(1)");
  ASSERT_TRUE(call.ok);
  // The parentheses are recorded apart from the arguments, and no blank is needed between the
  // question mark and the expression.
  EXPECT_TRUE(call.statement.expr.target.parens);
  EXPECT_EQ(Picture(call.statement.expr.target.args), "1");

  ParseResult literal = ParseLine("? \"text\"");
  ASSERT_TRUE(literal.ok);
  EXPECT_TRUE(literal.statement.expr.is_literal);

  ParseResult let = ParseLine("Fecha = \"31/12/05\"");
  ASSERT_TRUE(let.ok);
  EXPECT_EQ(let.statement.kind, Kind::kAssign);
  EXPECT_EQ(Path(let.statement.target), "Fecha");
  // The first literal is the argument held by the expression, the second is the JSON value inside
  // that argument.
  EXPECT_EQ(let.statement.expr.literal.literal, "31/12/05");

  ParseResult keep = ParseLine("x = LeerPlan(\"43*\")");
  ASSERT_TRUE(keep.ok);
  EXPECT_EQ(keep.statement.kind, Kind::kAssign);
  EXPECT_EQ(Path(keep.statement.expr.target), "LeerPlan");
  EXPECT_EQ(Picture(keep.statement.expr.target.args), R"("43*")");

  // What stands before the equals sign may have arguments of its own. Up to the closing
  // parenthesis this line looks like a call, so the parser can settle on an assignment only once
  // it has seen the equals sign.
  ParseResult indexed = ParseLine("Config(\"DESCRIPCION\") = \"v\"");
  ASSERT_TRUE(indexed.ok);
  EXPECT_EQ(indexed.statement.kind, Kind::kAssign);
  EXPECT_EQ(Picture(indexed.statement.target.args), R"("DESCRIPCION")");

  ParseResult member = ParseLine("p.Importe=5");
  ASSERT_TRUE(member.ok);
  EXPECT_EQ(Path(member.statement.target), "p.Importe");

  struct Word {
    const char* line;
    Kind kind;
  };
  // Command words are recognised in either case, and blank or comment lines succeed as kNothing
  // instead of failing. The last entry marks the limit of the help command: followed by a quoted
  // text, the word is an ordinary call.
  for (const Word& w : {Word{"help", Kind::kHelp}, Word{"VARS", Kind::kVars},
                        Word{"quit", Kind::kQuit}, Word{"exit", Kind::kQuit},
                        Word{"", Kind::kNothing}, Word{"   ", Kind::kNothing},
                        Word{"' a comment", Kind::kNothing}, Word{"# another", Kind::kNothing},
                        Word{"help \"x\"", Kind::kCall}}) {
    ParseResult r = ParseLine(w.line);
    ASSERT_TRUE(r.ok) << w.line;
    EXPECT_EQ(r.statement.kind, w.kind) << w.line;
  }
}

// A single quote starts a comment only outside a text. In the last case the doubled quotes around
// hi do not close the text, so the first single quote is still part of the value and only the
// second one ends the line.
TEST(ShellParseTest, AQuoteOutsideATextEndsTheLine) {
  struct Case {
    const char* line;
    Kind kind;
    const char* shown;  // the arguments, or the printed or assigned value
  };
  for (const Case& c : {
           Case{"? n                ' \"000002\": the entry number", Kind::kPrint, "@n"},
           Case{"? Plan(1)' no blank before", Kind::kPrint, "1"},
           Case{"Fecha = \"15/01/26\"   ' a date", Kind::kAssign, R"("15/01/26")"},
           Case{"X \"it's\", 2 ' one ' in the text, one after", Kind::kCall, R"("it's" | 2)"},
           Case{"X \"say \"\"hi\"\" ' x\" ' after a quoted quote", Kind::kCall,
                R"("say \"hi\" ' x")"},
       }) {
    ParseResult r = ParseLine(c.line);
    ASSERT_TRUE(r.ok) << c.line << ": " << r.error;
    EXPECT_EQ(r.statement.kind, c.kind) << c.line;
    const Expr& e = r.statement.expr;
    // Picks the one part of the statement that the case describes: a call's arguments, a literal,
    // a name without arguments as @name, or else the arguments of the printed target. For ?
    // Plan(1) this gives "1", so the name Plan itself is not compared here.
    std::string shown = c.kind == Kind::kCall ? Picture(r.statement.target.args)
                        : e.is_literal        ? Picture({e.literal})
                        : e.target.args.empty() ? "@" + Path(e.target)
                                                : Picture(e.target.args);
    EXPECT_EQ(shown, c.shown) << c.line;
  }
  // A quote inside an unclosed text is still text: the missing closing quote is the error.
  EXPECT_FALSE(ParseLine("X \"it's open").ok);
}

// Covers texts and parentheses left open, values with no comma between them, names or signs with
// nothing after them, an assignment without a target or a value, and malformed numbers.
// &H123456789 has nine digits and so does not fit in 32 bits.
TEST(ShellParseTest, BadLinesAreRefusedWithAColumn) {
  for (const char* line : {"\"unterminated", "X \"open", "X(1, 2", "X(1) 2", "X 1 2", "? ",
                           "= 5", "X 12abc", "X &H", "X &H123456789", "X 1,, named:=",
                           "X.", "Fecha = ", "? 1 2", "X -"}) {
    ParseResult r = ParseLine(line);
    EXPECT_FALSE(r.ok) << line;
    // Looks for the word only, so the position reported for each line is not pinned down by this
    // test.
    EXPECT_NE(r.error.find("column"), std::string::npos) << line << ": " << r.error;
  }
}

TEST(ShellFormatTest, ScalarsObjectsAndCollections) {
  struct Case {
    json value;
    std::string text;
  };
  // JSON null stands for Empty; the other special values need an object with a key starting with $
  // to be told apart from it. A quote inside a text is doubled on output, the same form the parser
  // reads back. A collection shows its count here and not its items, with "item" in the singular
  // for one.
  const Case scalars[] = {
      {nullptr, "Empty"},
      {json{{"$null", true}}, "Null"},
      {json{{"$missing", true}}, "Missing"},
      {json{{"$object", nullptr}}, "Nothing"},
      {true, "True"},
      {12, "12"},
      {6.01, "6.01"},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {json{{"$object", 4}, {"class", "Collection"}, {"count", 1}, {"items", {1}}},
       "<Collection #4, 1 item>"},
  };
  for (const Case& c : scalars) EXPECT_EQ(FormatScalar(c.value), c.text) << c.value;

  json apunte = {{"$object", 12},
                 {"class", "ApunteClass"},
                 {"props", {{"Cuenta", "430000000001"}, {"Descripción", "Factura"}, {"Tipo", 1}}}};
  // Column widths count characters, not bytes: Descripción is 11 characters wide although its
  // accented letter takes two bytes in UTF-8, and the dashes and the following column line up with
  // that.
  EXPECT_EQ(FormatValue(apunte),
            "<ApunteClass #12>\n"
            "  Property     Value\n"
            "  -----------  --------------\n"
            "  Cuenta       \"430000000001\"\n"
            "  Descripción  \"Factura\"\n"
            "  Tipo         1\n");

  json two = apunte;
  two["$object"] = 13;
  two["props"]["Cuenta"] = "572";
  // Items with the same properties share one table with a column for each property. Texts go to
  // the left and numbers to the right, the first column is the position in the list, and the
  // object numbers 12 and 13 are not shown.
  json list = {{"$object", 3}, {"class", "Collection"}, {"count", 2}, {"items", {apunte, two}}};
  EXPECT_EQ(FormatValue(list),
            "<Collection #3, 2 items>\n"
            "  #  Cuenta          Descripción  Tipo\n"
            "  -  --------------  -----------  ----\n"
            "  1  \"430000000001\"  \"Factura\"       1\n"
            "  2  \"572\"           \"Factura\"       1\n");

  // A text and an object have no properties in common, so the table falls back to a single Value
  // column, where the object appears in its one-line form.
  json mixed = {{"$object", 5}, {"class", "Collection"}, {"count", 2}, {"items", {"a", apunte}}};
  EXPECT_EQ(FormatValue(mixed),
            "<Collection #5, 2 items>\n"
            "  #  Value\n"
            "  -  -----------------\n"
            "  1  \"a\"\n"
            "  2  <ApunteClass #12>\n");

  // json::array() is needed because an empty brace list would not build an array. The expected
  // text is the heading alone, without column titles and without a final line break.
  json empty = {{"$object", 6}, {"class", "Collection"}, {"count", 0}, {"items", json::array()}};
  EXPECT_EQ(FormatValue(empty), "<Collection #6, 0 items>");
}

TEST(ShellFormatTest, TerminalDisplayOrdersPropertiesByTheTypeLibraryAndTrimsPadding) {
  // The JSON object keeps its keys sorted, which is where the alphabetical order of the plain
  // display comes from: DebeAbril before DebeEnero.
  json plan = {{"$object", 7},
               {"class", "PlanClass"},
               {"props", {{"Cuenta", "430         "}, {"DebeAbril", 4.0}, {"DebeEnero", 1.0},
                          {"DebeFebrero", 2.0}, {"Extra", "  x  "}}}};
  // Titulo is listed here but the object does not have it, and no row appears for it. The Display
  // holds a pointer to this map, so the map has to outlive the calls that use it.
  const std::map<std::string, std::vector<std::string>> order = {
      {"PlanClass", {"Cuenta", "Titulo", "DebeEnero", "DebeFebrero", "DebeAbril"}}};
  struct Case {
    const char* what;
    Display display;
    const char* shown;
  };
  const Case cases[] = {
      {"plain: alphabetical, as stored", {},
       "<PlanClass #7>\n"
       "  Property     Value\n"
       "  -----------  --------------\n"
       "  Cuenta       \"430         \"\n"
       "  DebeAbril    4.0\n"
       "  DebeEnero    1.0\n"
       "  DebeFebrero  2.0\n"
       "  Extra        \"  x  \"\n"},
      // Months in calendar order; a property the type library does not list comes last;
      // only the blanks on the right are padding.
      {"terminal", {&order, true},
       "<PlanClass #7>\n"
       "  Property     Value\n"
       "  -----------  -----\n"
       "  Cuenta       \"430\"\n"
       "  DebeEnero    1.0\n"
       "  DebeFebrero  2.0\n"
       "  DebeAbril    4.0\n"
       "  Extra        \"  x\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(plan, c.display), c.shown) << c.what;

  json two = plan;
  two["props"]["Cuenta"] = "4300        ";
  // Widths are taken after trimming: the Cuenta column is 6 wide, for "4300" with its quotes, and
  // not 14 as the stored 12 characters would need. The second argument is the number of the first
  // row.
  EXPECT_EQ(FormatItems(json::array({plan, two}), 1, {&order, true}),
            "  #  Cuenta  DebeEnero  DebeFebrero  DebeAbril  Extra\n"
            "  -  ------  ---------  -----------  ---------  -----\n"
            "  1  \"430\"         1.0          2.0        4.0  \"  x\"\n"
            "  2  \"4300\"        1.0          2.0        4.0  \"  x\"\n");
  // Trimming does not depend on the property order: it works with a null map, and without a
  // Display the blanks stay.
  EXPECT_EQ(FormatScalar("43000002    ", {nullptr, true}), "\"43000002\"");
  EXPECT_EQ(FormatScalar("43000002    "), "\"43000002    \"");
}

// The company header pads its text fields with NULs (LeerConfig lists "NAME<tab>value"):
// at a terminal the padding goes, a NUL before other characters stays visible; scripts
// see every byte.
TEST(ShellFormatTest, TerminalDropsNulPaddingOfTexts) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* terminal;
    const char* script;
  };
  // The s suffix keeps the NULs in the text; a plain literal turned into a string would end at the
  // first one. Padding may mix blanks and NULs, as in the DEMO case, but the tab after NIF is not
  // padding and stays.
  const Case cases[] = {
      {"NIF\t\0\0\0"s, R"("NIF\t")", R"("NIF\t\0\0\0")"},
      {"\0\0\0\0"s, R"("")", R"("\0\0\0\0")"},
      {"DEMO  \0\0 "s, R"("DEMO")", R"("DEMO  \0\0 ")"},
      {"A\0B\0"s, R"("A\0B")", R"("A\0B\0")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatScalar(c.text, {nullptr, true}), c.terminal) << c.script;
    EXPECT_EQ(FormatScalar(c.text), c.script);
  }
  // Items of a collection are trimmed the same way, and the width counts the escaped form:
  // "COMUN\t01" takes 11 columns because the tab is shown as two characters.
  EXPECT_EQ(FormatValue(json{{"$object", 3}, {"class", "Collection"}, {"count", 2},
                             {"items", {"COMUN\t01", "CP\t\0\0\0\0\0"s}}},
                        {nullptr, true}),
            "<Collection #3, 2 items>\n"
            "  #  Value\n"
            "  -  -----------\n"
            "  1  \"COMUN\\t01\"\n"
            "  2  \"CP\\t\"\n");
}

// The number shown is the second argument of the error, not the first. Its hexadecimal form is the
// 32-bit two's complement, padded to eight digits, so 50011 gives 0x0000C35B. With an empty source
// the "from" part disappears altogether.
TEST(ShellFormatTest, ErrorsShowNumberInDecimalAndHexWithSource) {
  EXPECT_EQ(FormatError(qvole57::Error(-32000, -2147171498, "Veltrano OLE Server",
                                       "Empresa No Abierta ... Abrir Empresa y reintentar")),
            "Error -2147171498 (0x8004C356) from Veltrano OLE Server: Empresa No Abierta ... "
            "Abrir Empresa y reintentar");
  EXPECT_EQ(FormatError(qvole57::Error(-32000, 50011, "QVOLE41", "x")),
            "Error 50011 (0x0000C35B) from QVOLE41: x");
  EXPECT_EQ(FormatError(qvole57::Error(-32700, 0, "", "Parse error")),
            "Error 0 (0x00000000): Parse error");
}

TEST(ShellParseTest, HelpTopicsAndRanges) {
  struct Case {
    const char* line;
    const char* topic;
  };
  // The command word may be in capitals, but the topic keeps its own case and loses the blanks
  // around it.
  for (const Case& c : {Case{"help", ""}, Case{"help AbrirEmpresa", "AbrirEmpresa"},
                        Case{"HELP  PlanClass.Cuenta ", "PlanClass.Cuenta"}}) {
    ParseResult r = ParseLine(c.line);
    ASSERT_TRUE(r.ok) << c.line;
    EXPECT_EQ(r.statement.kind, Kind::kHelp) << c.line;
    EXPECT_EQ(r.statement.topic, c.topic) << c.line;
  }

  struct Range {
    const char* line;
    std::string bounds;
  };
  // A range is stored as exactly two arguments plus the range flag, so its bounds can be names as
  // well as numbers, with or without blanks around them.
  for (const Range& c : {Range{"? Datos(1..ContadorDatos)", "1 | @ContadorDatos"},
                         Range{"?Plan( 2 .. 5 )", "2 | 5"}, Range{"? Apunte(n..m)", "@n | @m"}}) {
    ParseResult r = ParseLine(c.line);
    ASSERT_TRUE(r.ok) << c.line << ": " << r.error;
    EXPECT_EQ(r.statement.kind, Kind::kPrint);
    EXPECT_TRUE(r.statement.expr.target.range) << c.line;
    EXPECT_EQ(Picture(r.statement.expr.target.args), c.bounds) << c.line;
  }
  // Arguments inside a path belong to the name they follow.
  ParseResult chained = ParseLine("? Plan(1).Cuenta");
  ASSERT_TRUE(chained.ok) << chained.error;
  EXPECT_EQ(Path(chained.statement.expr.target), "Plan.Cuenta");
  ASSERT_EQ(chained.statement.expr.target.inner_args.size(), 1u);
  EXPECT_EQ(Picture(chained.statement.expr.target.inner_args[0]), "1");
  // Describes the last name only: the parentheses here belong to Plan, and Cuenta has none.
  EXPECT_FALSE(chained.statement.expr.target.parens);
  ParseResult item = ParseLine("x.Item(2).Importe = 5");
  ASSERT_TRUE(item.ok) << item.error;
  EXPECT_EQ(item.statement.kind, Kind::kAssign);
  EXPECT_EQ(Path(item.statement.target), "x.Item.Importe");
  // There is one entry for each name before the last, at the same index as in the path: x is entry
  // 0 and Item is entry 1, so the 2 is found at index 1.
  ASSERT_EQ(item.statement.target.inner_args.size(), 2u);
  EXPECT_EQ(Picture(item.statement.target.inner_args[1]), "2");
  // A range is accepted only on the last name of a path, since a member cannot be read from
  // several items at once.
  EXPECT_FALSE(ParseLine("? Plan(1..2).Cuenta").ok);

  // A plain call keeps its number arguments; a range that does not close is refused.
  ParseResult plain = ParseLine("? Plan(1.5)");
  // One dot is a decimal point and two make a range, so the number reader has to look past the
  // first dot before taking it.
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(plain.statement.expr.target.range);
  EXPECT_EQ(Picture(plain.statement.expr.target.args), "1.5");
  for (const char* bad : {"? Datos(1..)", "? Datos(1..3, 4)", "? Datos(1..3"}) {
    EXPECT_FALSE(ParseLine(bad).ok) << bad;
  }
}

TEST(ShellFormatTest, SingleValuesShowAsTheirFloatAndControlBytesEscaped) {
  struct Case {
    json value;
    std::string text;
  };
  // The float 5.2f widened to a double is about 5.19999981, yet it must show as 5.2. A value that
  // a float holds exactly gets the short text of that float; 0.1 + 0.2 is no such value and keeps
  // its 17 digits. Control bytes are escaped and quotes doubled, but a backslash stays single.
  const Case cases[] = {
      {static_cast<double>(5.2f), "5.2"},          // a single field's 5.2 on the wire
      {static_cast<double>(0.1f), "0.1"},
      {static_cast<double>(-16.8f), "-16.8"},
      {5.2, "5.2"},                                // a Double keeps its own text
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {1e300, "1e+300"},
      {std::string("A\0B", 3), "\"A\\0B\""},
      {"tab\there\nand\x01", "\"tab\\there\\nand\\x01\""},
      {"C:\\datos \"x\"", "\"C:\\datos \"\"x\"\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatScalar(c.value), c.text) << c.value.dump();
}

TEST(ShellFormatTest, ExtractFiguresAlignOnTheirDecimalPoint) {
  auto line = [](const char* cuenta, double debe, double haber, double saldo) {
    return json{{"$object", 1},
                {"class", "ExtractoClass"},
                {"props", {{"Cuenta", cuenta}, {"Debe", debe}, {"Haber", haber}, {"Saldo", saldo}}}};
  };
  json items = {line("430", 1210.5, 0.0, 1210.5), line("430", 0.0, 21.25, 1189.25),
                line("430", 7.0, 0.0, 1196.25)};
  // Rows count from 8, so the number column is two wide to hold the 10. In Haber, 0.0 gets a blank
  // after it so that its point stands under that of 21.25; blanks left at the end of a row are
  // cut.
  EXPECT_EQ(FormatItems(items, 8),
            "   #  Cuenta    Debe  Haber    Saldo\n"
            "  --  ------  ------  -----  -------\n"
            "   8  \"430\"   1210.5   0.0   1210.5\n"
            "   9  \"430\"      0.0  21.25  1189.25\n"
            "  10  \"430\"      7.0   0.0   1196.25\n");
}

TEST(ShellTypeLibraryTest, HelpListsMembersAndShowsParametersWithDefaults) {
  const json& lib = TypeLibraryJson();
  // An empty topic lists the members, with optional parameters in brackets together with their
  // defaults.
  const std::string all = HelpText(lib, "");
  for (const char* expected : {"AbrirEmpresa(Empresa As String, [ByRef Password As String = \"\"])",
                               "LeerExtracto(", "ContadorDatos As Integer", "help MEMBER"}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected;
  }
  // A topic without a class is looked up in Enlace, in either case, and the answer uses the
  // library's own spelling.
  const std::string one = HelpText(lib, "leerextracto");
  // The name, then its meaning on the next line.
  EXPECT_EQ(one.rfind("Enlace.LeerExtracto\n  Reads the ledger extract of the accounts", 0), 0u)
      << one;
  EXPECT_NE(one.find("Archivo: QVExtractos, by reference, optional, default 2"), std::string::npos)
      << one;
  EXPECT_NE(one.find("Cuenta: String, by reference, required"), std::string::npos) << one;
  // Both forms of a property.
  const std::string fecha = HelpText(lib, "Fecha");
  EXPECT_NE(fecha.find("property get Fecha As Variant"), std::string::npos) << fecha;
  EXPECT_NE(fecha.find("property let Fecha(ByRef value As Variant)"), std::string::npos) << fecha;
  const std::string saldo = HelpText(lib, "ExtractoClass.Saldo");
  EXPECT_NE(saldo.find("variable Saldo As Double"), std::string::npos) << saldo;
  EXPECT_NE(
      saldo.find("ExtractoClass.Saldo\n  " + std::string(MemberHelp("ExtractoClass", "Saldo"))),
      std::string::npos)
      << saldo;
  // Without this check an empty class description would let the search below succeed on the
  // heading alone.
  ASSERT_FALSE(ClassHelp("PlanClass").empty());
  const std::string plan = HelpText(lib, "PlanClass");
  EXPECT_NE(plan.find("PlanClass:\n  " + std::string(ClassHelp("PlanClass"))), std::string::npos)
      << plan;
  EXPECT_EQ(HelpText(lib, "LeerExtract"),
            "No member LeerExtract in Enlace; did you mean LeerExtracto, LeerExtractoEx?\n");
  // Compares the whole list, so a second member that takes a password makes this fail until it is
  // added here. Names are qualified by their class.
  EXPECT_EQ(PasswordMembers(lib), std::vector<std::string>{"Enlace.AbrirEmpresa"});
}

TEST(ShellTypeLibraryTest, EnumerationNamesAndNearMembers) {
  const json& lib = TypeLibraryJson();
  struct Enum {
    const char* name;
    std::optional<json> value;
  };
  // Case does not matter but the spelling must be exact: Analitica gives no value instead of the
  // near Analitico. An empty name gives none either.
  for (const Enum& c : {Enum{"Analitico", json(10)}, Enum{"analitico", json(10)},
                        Enum{"Diario", json(2)}, Enum{"Analitica", std::nullopt},
                        Enum{"", std::nullopt}}) {
    EXPECT_EQ(EnumValue(lib, c.name), c.value) << c.name;
  }
  EXPECT_EQ(EnumValue(json::object(), "Analitico"), std::nullopt);
  // The result begins with "; " so that it can be appended to an error message as it is, and it is
  // empty when nothing is close or the class is unknown.
  EXPECT_EQ(DidYouMean(lib, "Enlace", "ContadorExtract"), "; did you mean ContadorExtracto?");
  EXPECT_EQ(DidYouMean(lib, "ExtractoClass", "saldoo"), "; did you mean Saldo?");
  EXPECT_EQ(DidYouMean(lib, "Enlace", "Zzzzzzzzzzzz"), "");
  EXPECT_EQ(DidYouMean(lib, "NoSuchClass", "Saldo"), "");
  EXPECT_TRUE(HasMember(lib, "Enlace", "leerextracto"));
  // Enumeration names have a value but are not members, so a name has to be looked up in both
  // ways.
  EXPECT_FALSE(HasMember(lib, "Enlace", "Analitico"));
}

TEST(ShellTypeLibraryTest, CompletionFollowsTheClassOfThePath) {
  const json& lib = TypeLibraryJson();
  // Maps each variable to the class of the object it holds; the empty class marks one that holds
  // no object, which is why completing after "n." offers nothing.
  const std::map<std::string, std::string> vars = {{"ext", "ExtractoClass"}, {"n", ""}};
  struct Case {
    std::string text;
    size_t start;
    std::vector<std::string> words;
  };
  // start is the offset where the word being completed begins, which is the part the words
  // replace: in "? Plan(1).Haber" the 2 characters of "? " and the 8 of "Plan(1)." give 10. The
  // words are in byte order, so the variable ext comes after every capitalised name, and the case
  // of what was typed is ignored.
  const Case cases[] = {
      {"abrir", 0, {"AbrirEmpresa"}},
      {"? Contador", 2, {"ContadorApuntes", "ContadorCartera", "ContadorDatos", "ContadorExtracto",
                         "ContadorIva", "ContadorPlan"}},
      {"? Plan(1).Haber", 10, {"HaberAbril", "HaberAgosto", "HaberApertura", "HaberCierre",
                               "HaberDiciembre", "HaberEnero", "HaberFebrero", "HaberJulio",
                               "HaberJunio", "HaberMarzo", "HaberMayo", "HaberNoviembre",
                               "HaberOctubre", "HaberRegularizacion", "HaberSeptiembre"}},
      {"? ext.sal", 6, {"Saldo"}},
      {"? Empresas.C", 11, {"Count"}},
      {"qu", 0, {"quit"}},                        // commands at the start of a line
      {"LeerPlan \"43\", Tr", 15, {"True"}},    // keywords in arguments
      {"x = e", 4, {"Empresa", "EmpresaAñoAnterior", "Empresas", "Empty", "ExisteIva",
                    "ExisteReferencia", "Extracto", "ext"}},
      {"help Plan", 5, {"Plan", "PlanClass", "PlanDebe", "PlanHaber"}},
      {"LeerPlan \"Con", 10, {}},                 // inside a text
      {"? n.x", 4, {}},                           // a variable holding no object
  };
  for (const Case& c : cases) {
    const Completion got = Complete(lib, c.text, vars);
    EXPECT_EQ(got.start, c.start) << c.text;
    EXPECT_EQ(got.words, c.words) << c.text;
  }
}

TEST(ShellHistoryTest, CompanyPasswordsStayOutOfTheHistoryFile) {
  struct Case {
    const char* line;
    bool keep;
  };
  // What counts is whether the password argument is present, by position or by name, in a call or
  // on the right of an assignment. With the company name alone, AbrirEmpresa may be kept.
  const Case cases[] = {
      {"AbrirEmpresa \"EMP\"", true},
      {"AbrirEmpresa \"EMP\", \"secret\"", false},
      {"abrirempresa(\"EMP\", \"secret\")", false},
      {"AbrirEmpresa \"EMP\", Password:=\"secret\"", false},
      {"x = AbrirEmpresa(\"EMP\", \"secret\")", false},
      {" ? Empresa", false},  // a leading blank keeps any line out, as shells do
      {"? Empresa", true},
      {"\"unparsable", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MayKeepInHistory(c.line), c.keep) << c.line;
}

}  // namespace
}  // namespace qv::shell
