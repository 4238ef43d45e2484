/*
 * Exercises the table that ties an accounting entry number to a document GUID, and the lookup of
 * the dates on which an entry has lines. GUIDLet stores, replaces or removes a link, GUIDGet goes
 * from entry to GUID, and GetAsientos goes back from GUID to entries. LinkRows counts the stored
 * rows, which tells a replacement from a second insert. The later tests pass texts that look like
 * filter syntax and expect them to be matched as plain values.
 */
#include "tables/document_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tableengine/table_engine.h"
#include "automation/variant.h"
#include "read/read_fixture_support.h"
#include "automation/automation_error.h"
#include "tables/table_path.h"
#include "state/process_state.h"

namespace qv {
namespace {

using testing::ReadFixture;

// Flattens a collection, whose items are read here from index 0, into strings so that content and
// order are compared together.
std::vector<std::string> Texts(const std::shared_ptr<Collection>& c) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < c->Count(); ++i) out.push_back(c->At(static_cast<size_t>(i)).ToString());
  return out;
}

int32_t LinkRows() {
  TableEngine t(Process().Company);
  t.Open(CompanyTablePath(Process().Company, "GUID1"));
  return t.RowCount();
}

using DocumentLinksTest = ReadFixture;

TEST_F(DocumentLinksTest, GuidPutReplaceRemoveAndMissing) {
  // An entry without a link yields an empty text, not an error.
  EXPECT_EQ(GUIDGet(Process().Company, "000123"), "");
  GUIDLet(Process().Company, "000123", "{AAAA}");
  EXPECT_EQ(GUIDGet(Process().Company, "000123"), "{AAAA}");
  EXPECT_EQ(GUIDGet(Process().Company, "000123   "), "{AAAA}");
  GUIDLet(Process().Company, "000123", "{BBBB}");  // replaced in the same row
  EXPECT_EQ(GUIDGet(Process().Company, "000123"), "{BBBB}");
  EXPECT_EQ(LinkRows(), 1);
  GUIDLet(Process().Company, "000124", "{BBBB}");
  // Two entries may share one GUID. Their numbers come back padded with blanks to 12 characters,
  // so callers comparing with an unpadded number must allow for that.
  EXPECT_EQ(Texts(GetAsientos(Process().Company, "{BBBB}")),
            (std::vector<std::string>{"000123      ", "000124      "}));
  GUIDLet(Process().Company, "000123", "");  // removed
  EXPECT_EQ(GUIDGet(Process().Company, "000123"), "");
  EXPECT_EQ(Texts(GetAsientos(Process().Company, "{BBBB}")),
            (std::vector<std::string>{"000124      "}));
  GUIDLet(Process().Company, "000999", "");  // nothing to remove: no error
  EXPECT_EQ(LinkRows(), 1);
  EXPECT_EQ(GetAsientos(Process().Company, "{CCCC}")->Count(), 0);
}

TEST_F(DocumentLinksTest, OversizedValuesRaiseAndStoreNothing) {
  const std::string huge(10000, 'x');
  // Covers an oversized GUID, an oversized entry number, and an entry number of 13 characters, one
  // more than the 12 to which stored numbers are padded.
  for (const auto& [asiento, guid] : {std::pair<std::string, std::string>{"000123", huge}, {huge, "{A}"},
                                      {std::string(13, '1'), "{A}"}}) {
    try {
      GUIDLet(Process().Company, asiento, guid);
      // This records a failure without leaving the loop, so the remaining pairs are still tried.
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrLinkNotStored);
      EXPECT_EQ(e.description(), "Error al crear un GUID");
      EXPECT_EQ(e.source(), kServerSource);
    }
  }
  EXPECT_EQ(LinkRows(), 0);
  // The two lookups differ on oversized input: GUIDGet answers with an empty text, while
  // GetAsientos raises.
  EXPECT_EQ(GUIDGet(Process().Company, huge), "");
  EXPECT_THROW(GetAsientos(Process().Company, huge), AutomationError);
}

TEST_F(DocumentLinksTest, GetFechasOverThreeDates) {
  // A row of entry 000007 with no date set; it must not add a blank item to the dates found.
  testing::Row blank_date;
  blank_date.Code(2, "430").Code(3, "000007");
  auto line = [](const std::string& date, const std::string& asiento) {
    testing::LineRow l;
    l.date = date;
    l.account = "430";
    l.asiento = asiento;
    return l;
  };
  InsertLines(2, {line("20/02/24", "000007"), line("15/01/24", "000007"), line("31/12/99", "000007"),
                  line("20/02/24", "000007"), line("15/01/24", "000008"), line("31/12/99", "000007"),
                  line("15/01/24", "000007")});
  Insert(2, {blank_date});
  // Repeated dates appear once and the order is chronological: 31/12/99 is 1999 and comes first,
  // whereas sorting the texts would put 15/01/24 first and 31/12/99 last.
  EXPECT_EQ(Texts(GetFechas(Process().Company, "000007")),
            (std::vector<std::string>{"31/12/99", "15/01/24", "20/02/24"}));
  EXPECT_EQ(Texts(GetFechas(Process().Company, "000008")), (std::vector<std::string>{"15/01/24"}));
  EXPECT_EQ(GetFechas(Process().Company, "000009")->Count(), 0);
  // A number that the filter would read as an operator or a further condition names no
  // entry.
  for (const std::string& asiento :
       {std::string(">0"), std::string("=<9"), std::string("<ZZZ"),
        std::string("000007 and Fecha=>01/01/00"), std::string("'0007'")}) {
    SCOPED_TRACE(asiento);
    EXPECT_EQ(GetFechas(Process().Company, asiento)->Count(), 0);
  }
}

TEST_F(DocumentLinksTest, GetAsientosComparesTheGuidAsALiteral) {
  GUIDLet(Process().Company, "000123", "{AAAA}");
  // This GUID is itself shaped like a condition. Read as an operator in byte order, >A would
  // select {AAAA} of entry 000123; compared literally it selects entry 000124.
  GUIDLet(Process().Company, "000124", ">A");
  for (const auto& [guid, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {">0", {}},
           {"<~", {}},
           {"=>{", {}},
           {"\"{AAAA}\"", {}},
           {"{AAAA} AND GUID=>0", {}},
           {">A", {"000124      "}},
       }) {
    SCOPED_TRACE(guid);
    EXPECT_EQ(Texts(GetAsientos(Process().Company, guid)), want);
  }
}

}  // namespace
}  // namespace qv
