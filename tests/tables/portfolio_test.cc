/*
 * Tests reading, marking and removing portfolio items chosen by up to five criteria: portfolio,
 * due date from and to, account and entry number. PortfolioFilter turns the criteria into a filter
 * text and is checked by itself; LeerCartera, MarcarCartera and AnularCartera are checked on rows
 * inserted by the fixture. An empty criterion is left out, so empty criteria select the whole
 * table, which the tests use to see its state after a change. Entry numbers are unique among the
 * rows and serve as their names in the expectations.
 */
#include "tables/portfolio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tableengine/table_engine.h"
#include "read/read_fixture_support.h"
#include "automation/automation_error.h"
#include "state/process_state.h"
#include "tools/check.h"

namespace qv {
namespace {

using testing::FileDate;
using testing::ReadFixture;
using testing::Row;

// Builds one row by column number. The amount is written as text, the mark starts as "0", and the
// note repeats the entry number so that a mixed-up row would show.
Row Item(const std::string& due, const std::string& account, const std::string& cartera, double amount,
         const std::string& asiento) {
  return Row()
      .Code(1, FileDate(due))
      .Code(2, account)
      .Code(4, "nota " + asiento)
      .Code(5, cartera)
      .Code(6, std::to_string(amount))
      .Code(7, "0")
      .Code(8, FileDate("01/01/24"))
      .Code(9, asiento);
}

class PortfolioTest : public ReadFixture {
 protected:
  // The fourth item falls due in 1999 although it is inserted last, so date bounds and row order
  // can be told apart.
  void SetUp() override {
    Insert(5, {Item("15/01/24", "430", "C1", 100, "000001"), Item("15/02/24", "430", "C2", 200, "000002"),
               Item("15/03/24", "431", "C1", 300, "000003"), Item("15/02/99", "430", "C1", 400, "000004")});
  }
  // The cast is unchecked: each item of the collection must hold a CarteraClass object, as those
  // from LeerCartera do.
  static std::vector<std::string> Entries(const std::shared_ptr<Collection>& items) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < items->Count(); ++i) {
      out.push_back(static_cast<CarteraClass&>(*items->At(static_cast<size_t>(i)).object()).Asiento);
    }
    return out;
  }
  static PortfolioCriteria Criteria(std::string cartera, std::string desde, std::string hasta,
                                    std::string cuenta, std::string asiento) {
    return {std::move(cartera), std::move(desde), std::move(hasta), std::move(cuenta), std::move(asiento)};
  }
};

// An empty criterion adds no condition, but a single blank does. The account >0 is written after a
// space, because CUENTA=>0 would read as the => operator that the date bounds use.
TEST(PortfolioFilterTest, JoinsTheGivenCriteriaInOrder) {
  struct Case {
    PortfolioCriteria c;
    std::string filter;
  } cases[] = {
      {{}, ""},
      {{"", "01/02/24", "", "", ""}, "FECHA VENCIMIENTO => 01/02/24"},
      {{"", "", "", ">0", ""}, "CUENTA= >0"},
      {{"C1", "", "", "430", ""}, "CARTERA/BANCO=C1 AND CUENTA=430"},
      {{"C1", "01/01/24", "31/12/24", "430", "000001"},
       "CARTERA/BANCO=C1 AND FECHA VENCIMIENTO => 01/01/24 AND FECHA VENCIMIENTO =< 31/12/24 AND "
       "CUENTA=430 AND ASIENTO CONTABLE=000001"},
      {{" ", "", "", "", ""}, "CARTERA/BANCO= "},
  };
  for (const Case& c : cases) EXPECT_EQ(PortfolioFilter(c.c), c.filter);
}

TEST_F(PortfolioTest, LeerCarteraReadsTheMatchingItems) {
  // Two-digit years are compared as dates: from 01/01/24 leaves out 000004, due 15/02/99, and up
  // to 31/12/99 keeps just that one. In the range 01/02/24 to 31/03/24, item 000003 also fits by
  // date but falls out on account 431. Without criteria the rows come in stored order, not by due
  // date.
  struct Case {
    PortfolioCriteria c;
    std::vector<std::string> entries;
  } cases[] = {
      {{}, {"000001", "000002", "000003", "000004"}},
      {Criteria("C1", "", "", "", ""), {"000001", "000003", "000004"}},
      {Criteria("", "01/01/24", "", "", ""), {"000001", "000002", "000003"}},
      {Criteria("", "01/02/24", "31/03/24", "430", ""), {"000002"}},
      {Criteria("", "", "31/12/99", "", ""), {"000004"}},
      {Criteria("", "", "", "", "000003"), {"000003"}},
      {Criteria("C9", "", "", "", ""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PortfolioFilter(c.c).value_or("(none)"));
    auto items = LeerCartera(Process().Company, c.c);
    // No match gives an empty collection, never a null pointer, as the C9 case shows.
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(Entries(items), c.entries);
  }
  auto one = LeerCartera(Process().Company, Criteria("", "", "", "", "000002"));
  ASSERT_EQ(one->Count(), 1);
  const auto& item = static_cast<CarteraClass&>(*one->At(0).object());
  EXPECT_EQ(item.FechaVencimiento, "15/02/24");
  // Code columns come back with their padding, here to 12 characters, while the dates are returned
  // as dd/mm/yy and the amount as a number.
  EXPECT_EQ(item.Cuenta, "430         ");
  EXPECT_EQ(item.Cartera, "C2          ");
  EXPECT_EQ(item.Notas.substr(0, 12), "nota 000002 ");
  EXPECT_EQ(item.Importe, 200);
  EXPECT_EQ(item.Marca, "0");
  EXPECT_EQ(item.Fecha, "01/01/24");
}

TEST_F(PortfolioTest, MarcarCarteraMarksTheMatchingItems) {
  // Both criteria must hold: 000001 and 000004 are C1 with account 430, while 000003 is C1 with
  // account 431 and stays unmarked.
  MarcarCartera(Process().Company, "1", Criteria("C1", "", "", "430", ""));
  std::vector<std::string> marks;
  for (int32_t i = 0; i < 4; ++i) {
    // The collection is a temporary that lives to the end of this statement, so the mark is copied
    // into the vector before it can go away.
    marks.push_back(static_cast<CarteraClass&>(
                        *LeerCartera(Process().Company, {})->At(static_cast<size_t>(i)).object())
                        .Marca);
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"1", "0", "0", "1"}));
  MarcarCartera(Process().Company, "2", {});
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<CarteraClass&>(
                  *LeerCartera(Process().Company, {})->At(static_cast<size_t>(i)).object())
                  .Marca,
              "2");
  }
  // A mark the column cannot hold is refused before any row changes.
  try {
    MarcarCartera(Process().Company, "XX", {});
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kErrTableValue);
  }
  EXPECT_EQ(static_cast<CarteraClass&>(*LeerCartera(Process().Company, {})->At(0).object()).Marca,
            "2");
}

TEST_F(PortfolioTest, AnularCarteraRemovesTheMatchingItemsOnly) {
  // A blank criterion selects the blank field, never every row.
  AnularCartera(Process().Company, Criteria(" ", "", "", "", ""));
  // No item has a blank portfolio, so the single blank matches nothing and the four rows remain.
  EXPECT_EQ(LeerCartera(Process().Company, {})->Count(), 4);
  // A blank date bound raises, unlike a blank portfolio, because a bound has to be a date.
  EXPECT_THROW(AnularCartera(Process().Company, Criteria("", " ", "", "", "")), AutomationError);
  EXPECT_EQ(LeerCartera(Process().Company, {})->Count(), 4);

  // Items 000001 and 000003 go. 000004 is also C1 but is due in 1999, before the bound, and 000002
  // belongs to C2.
  AnularCartera(Process().Company, Criteria("C1", "01/01/24", "", "", ""));
  EXPECT_EQ(Entries(LeerCartera(Process().Company, {})),
            (std::vector<std::string>{"000002", "000004"}));
  EXPECT_TRUE(CheckDataFile(5, "EFECT").clean());
  // Empty criteria remove the whole table, and the file must still pass its check with no rows
  // left.
  AnularCartera(Process().Company, {});
  EXPECT_EQ(LeerCartera(Process().Company, {})->Count(), 0);
  EXPECT_TRUE(CheckDataFile(5, "EFECT").clean());
}

// Criteria that the filter's grammar would read as operators or further conditions are
// compared as literals: each member touches exactly the rows whose column holds the text.
TEST_F(PortfolioTest, HostileCriteriaSelectOnlyTheRowsThatHoldThem) {
  // These rows really contain a quoted text and an operator-like account, so a literal match has
  // something to find as well as something to avoid.
  Insert(5, {Item("15/04/24", "431", "\"Q\"", 500, "000005"),
             Item("15/04/24", ">0", "C3", 600, "000006")});
  struct Case {
    PortfolioCriteria c;
    std::vector<std::string> entries;
  } cases[] = {
      {Criteria("", "", "", ">000000", ""), {}},
      {Criteria("", "", "", ">A", ""), {}},
      {Criteria("", "", "", "<ZZZ", ""), {}},
      {Criteria("", "", "", "=>0", ""), {}},
      {Criteria("", "", "", " =<9", ""), {}},
      {Criteria("<ZZZ", "", "", "", ""), {}},
      {Criteria("", "", "", "", ">0"), {}},
      {Criteria("", "", "", "", "=<9"), {}},
      {Criteria("'C1'", "", "", "", ""), {}},
      {Criteria("\"C1\"", "", "", "", ""), {}},
      {Criteria("", "", "", "430 AND CUENTA=>0", ""), {}},
      {Criteria("C1", "", "", "", "000001 and ASIENTO CONTABLE=>0"), {}},
      {Criteria("", "", "", "430\tand\tCUENTA=<9", ""), {}},
      // The literal texts themselves are found.
      {Criteria("\"Q\"", "", "", "", ""), {"000005"}},
      {Criteria("", "", "", ">0", ""), {"000006"}},
  };
  // Each case reads, then marks, then removes; removal comes last because it takes away the rows
  // the other steps need. The two cases that match rows stand at the end of the table, so the
  // earlier ones run against all six items.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c.Cartera + "|" + c.c.Cuenta + "|" + c.c.Asiento);
    EXPECT_EQ(Entries(LeerCartera(Process().Company, c.c)), c.entries);

    // Resetting the marks first means that a 9 found afterwards was set by this case.
    MarcarCartera(Process().Company, "0", {});
    MarcarCartera(Process().Company, "9", c.c);
    std::vector<std::string> marked;
    auto items = LeerCartera(Process().Company, {});
    for (int32_t i = 0; i < items->Count(); ++i) {
      const auto& item = static_cast<CarteraClass&>(*items->At(static_cast<size_t>(i)).object());
      if (item.Marca == "9") marked.push_back(item.Asiento);
    }
    EXPECT_EQ(marked, c.entries);

    // What was removed is the difference between the entry lists before and after the call, which
    // also exposes a row deleted by mistake.
    const std::vector<std::string> before = Entries(LeerCartera(Process().Company, {}));
    AnularCartera(Process().Company, c.c);
    std::vector<std::string> removed;
    const std::vector<std::string> after = Entries(LeerCartera(Process().Company, {}));
    for (const std::string& e : before) {
      if (std::find(after.begin(), after.end(), e) == after.end()) removed.push_back(e);
    }
    EXPECT_EQ(removed, c.entries);
  }
  EXPECT_TRUE(CheckDataFile(5, "EFECT").clean());
  // A date bound that is no date is refused, and nothing is removed.
  EXPECT_THROW(AnularCartera(Process().Company, Criteria("", ">01/01/00", "", "", "")),
               AutomationError);
  EXPECT_EQ(Entries(LeerCartera(Process().Company, {})),
            (std::vector<std::string>{"000001", "000002", "000003", "000004"}));
}

}  // namespace
}  // namespace qv
