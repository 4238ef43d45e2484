/*
 * Pins down the filter grammar from both sides: ParseFilter turns text into conditions of name,
 * operator and value, and LiteralFilter writes conditions back as text. The two are tied together
 * by a round trip, in which text that LiteralFilter produces must parse to the single condition it
 * was made from. Text outside the grammar gives an error and no conditions, and a value the
 * grammar cannot carry gives nullopt.
 */
#include "tableengine/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

struct Parsed {
  std::string name;
  FilterOp op;
  std::string value;
};

// The forms the server's members write, and their neighbours.
TEST(FilterTest, ParsesConditionsJoinedByAnd) {
  // The operators are =, => (at least) and =< (at most). Names may hold blanks, parentheses and
  // slashes; blanks around names and values are dropped, so "CUENTA = 430 " yields CUENTA and 430.
  struct Case {
    std::string text;
    std::vector<Parsed> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"CUENTA=430", {{"CUENTA", FilterOp::kEqual, "430"}}},
      {"CUENTA = 430 ", {{"CUENTA", FilterOp::kEqual, "430"}}},
      {"FECHA VENCIMIENTO => 01/02/24", {{"FECHA VENCIMIENTO", FilterOp::kAtLeast, "01/02/24"}}},
      {"FECHA VENCIMIENTO=<01/02/24", {{"FECHA VENCIMIENTO", FilterOp::kAtMost, "01/02/24"}}},
      {"ASIENTO (DOC) CONTABLE=000001 AND CUOTA IVA/IGIC=21",
       {{"ASIENTO (DOC) CONTABLE", FilterOp::kEqual, "000001"}, {"CUOTA IVA/IGIC", FilterOp::kEqual, "21"}}},
      {"Fecha=15/01/24 and Asiento=000001",
       {{"Fecha", FilterOp::kEqual, "15/01/24"}, {"Asiento", FilterOp::kEqual, "000001"}}},
      {"a=1  And  b=>2", {{"a", FilterOp::kEqual, "1"}, {"b", FilterOp::kAtLeast, "2"}}},
      // A blank value is a value (the blank field), never a missing condition.
      {"CARTERA/BANCO=", {{"CARTERA/BANCO", FilterOp::kEqual, ""}}},
      {"CARTERA/BANCO=   AND CUENTA=1",
       {{"CARTERA/BANCO", FilterOp::kEqual, ""}, {"CUENTA", FilterOp::kEqual, "1"}}},
      // "AND" inside a word is no separator.
      {"DESCRIPCION=BANDA", {{"DESCRIPCION", FilterOp::kEqual, "BANDA"}}},
  };
  for (const Case& c : cases) {
    ParsedFilter f = ParseFilter(c.text);
    ASSERT_TRUE(f.ok()) << c.text << ": " << f.error;
    // Must stop the test on a mismatch, since the loop below indexes conditions by the expected
    // count.
    ASSERT_EQ(f.conditions.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(f.conditions[i].name, c.want[i].name) << c.text;
      EXPECT_EQ(f.conditions[i].op, c.want[i].op) << c.text;
      EXPECT_EQ(f.conditions[i].value, c.want[i].value) << c.text;
    }
  }
}

TEST(FilterTest, RefusesWhatDoesNotParseInsteadOfGuessing) {
  // Well formed but seven characters over the limit, the length of "CUENTA=", so only its length
  // can cause the refusal.
  const std::string too_long = "CUENTA=" + std::string(kMaxFilterLength, '9');
  // The spellings >= and <= are refused, as is an AND with no condition on one side.
  for (const std::string& text :
       {std::string("CUENTA 430"), std::string("=430"), std::string(" = 430"), std::string("CUENTA>=430"),
        std::string("CUENTA<=430"), std::string("CUENTA=430 AND"), std::string("CUENTA=430 AND  AND B=1"),
        std::string(" AND CUENTA=430"), too_long}) {
    ParsedFilter f = ParseFilter(text);
    EXPECT_FALSE(f.ok()) << text.substr(0, 40);
    // A failed parse must not leave the conditions read before the error: "CUENTA=430 AND" keeps
    // none.
    EXPECT_TRUE(f.conditions.empty());
  }
}

TEST(FilterTest, NamesCompareWithoutRegardToCase) {
  EXPECT_TRUE(EqualNoCase("Fecha Contable", "FECHA CONTABLE"));
  // Bytes FA and DA are the two cases of one accented letter in Latin-1, so folding has to go
  // beyond ASCII.
  EXPECT_TRUE(EqualNoCase("n\xFAmero", "N\xDAMERO"));
  EXPECT_FALSE(EqualNoCase("FECHA", "FECHAS"));
}

// Values a client gives: each stays a literal of its column, or the filter cannot be
// written; it never becomes an operator or a condition of its own.
TEST(FilterTest, LiteralFilterKeepsEveryValueALiteral) {
  // After a plain =, a value starting with > or < gets a blank in front, or "=" and ">0" would
  // read as the operator =>. The value "=>0" needs none, and "  >A" already brings its own blanks.
  // A value holding AND as a separate word, even between tabs or at its end, cannot be written.
  struct Case {
    FilterOp op;
    std::string value;
    std::optional<std::string> text;  // nullopt: the grammar cannot carry the value
  } cases[] = {
      {FilterOp::kEqual, "430", "CUENTA=430"},
      {FilterOp::kAtLeast, "01/02/24", "CUENTA=> 01/02/24"},
      {FilterOp::kEqual, "", "CUENTA="},
      {FilterOp::kEqual, ">0", "CUENTA= >0"},
      {FilterOp::kEqual, "<ZZZ", "CUENTA= <ZZZ"},
      {FilterOp::kEqual, "=>0", "CUENTA==>0"},
      {FilterOp::kEqual, "  >A", "CUENTA=  >A"},
      {FilterOp::kAtMost, ">9", "CUENTA=< >9"},
      {FilterOp::kEqual, "\"430\"", "CUENTA=\"430\""},
      {FilterOp::kEqual, "'430' OR '1'='1'", "CUENTA='430' OR '1'='1'"},
      {FilterOp::kEqual, "430 and CUENTA=>0", std::nullopt},
      {FilterOp::kEqual, "430\tAND\tX=1", std::nullopt},
      {FilterOp::kEqual, "430 AND", std::nullopt},
      {FilterOp::kEqual, "BANDA", "CUENTA=BANDA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<std::string> text = LiteralFilter({{"CUENTA", c.op, c.value}});
    EXPECT_EQ(text, c.text);
    if (!text) continue;
    ParsedFilter f = ParseFilter(*text);
    ASSERT_TRUE(f.ok()) << f.error;
    // A second condition here would mean that part of the value had been read as filter syntax.
    ASSERT_EQ(f.conditions.size(), 1u);
    EXPECT_EQ(f.conditions[0].op, c.op);
    // Parsing drops leading blanks, so "  >A" comes back as ">A". For an empty value the search
    // finds nothing, and size() is used because substr would throw on npos.
    EXPECT_EQ(f.conditions[0].value,
              c.value.substr(c.value.find_first_not_of(' ') == std::string::npos
                                 ? c.value.size()
                                 : c.value.find_first_not_of(' ')));
  }
  // Several conditions, joined, each read back as given.
  EXPECT_EQ(LiteralFilter({{"A", FilterOp::kEqual, ">1"}, {"B ", FilterOp::kAtMost, "2"}}),
            "A= >1 AND B =< 2");
  // One value that cannot be written refuses the whole filter; dropping only that condition would
  // select more rows.
  EXPECT_EQ(LiteralFilter({{"A", FilterOp::kEqual, "1"}, {"B", FilterOp::kEqual, "x and A=2"}}),
            std::nullopt);
  // No conditions give an empty text rather than nullopt, and ParseFilter reads it back as no
  // conditions.
  EXPECT_EQ(LiteralFilter({}), "");
}

}  // namespace
}  // namespace qv
