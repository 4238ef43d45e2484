/*
 * Follows the index keys of a record from the field texts to the commands the index engine
 * receives. The fixture opens one data file in slot 2 with a dictionary that leaves index 2
 * undefined, and Fill sets the fields that the keys are cut from. Tests then insert, update or
 * delete and compare three things: the recorded commands, the bytes of the data file and the
 * messages. Setting engine_->answer makes the engine refuse, which shows what is still written
 * after an error and when the process stops or repairs the index.
 */
#include "index/keys.h"

#include <gtest/gtest.h>

#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/index_support.h"
#include "index/records.h"
#include "state/process_state.h"

namespace qv {
namespace {

using test::FatalMessage;
using test::IndexTest;

// Index 1: field 1 characters 1-3 and field 4 characters 2-5; index 3: field 3; no
// index 2. Field 2 belongs to no index.
DictionaryDef GapDictionary() {
  DictionaryDef def;
  def.title = "  DIARIO GENERAL";
  // The widths 6 + 5 + 4 + 6 + 8 give a record of 29 bytes, the number behind the offsets used in
  // the tests below.
  def.fields = {{"A", 0, 6, 1}, {"B", 0, 5, 2}, {"C", 0, 4, 3}, {"D", 0, 6, 4}, {"E", 3, 8, 5}};
  def.segments = {{1, 1, 1, 3}, {1, 4, 2, 4}, {3, 3, 1, 4}};
  return def;
}

// Slot 2 matters to the expected texts: it is the file number inside each command.
class KeysTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // The dictionary has to be on disk before OpenPlain, which loads it.
    Dictionary("EXTRA", GapDictionary());
    OpenPlain(2, "EXTRA");
  }
  FileTable& t() { return Process().Company.Files[2]; }
  // Sets the working values of the row, padded to the field widths. With r = 0 the row stays in
  // memory, as an insertion needs it; a positive r also writes it to that record, without telling
  // the engine.
  void Fill(int32_t r, std::string a, std::string b, std::string c, std::string d) {
    t().FieldValue[1] = FitText(a, 6);
    t().FieldValue[2] = FitText(b, 5);
    t().FieldValue[3] = FitText(c, 4);
    t().FieldValue[4] = FitText(d, 6);
    t().FieldValue[5] = "1.5";
    if (r > 0) WriteRecord(Process().Company, 2, r);
  }
};

TEST_F(KeysTest, KeysAreCutFromTheFieldTexts) {
  Fill(0, "ABCDEF", "NOKEY", "C3", "WXYZ");
  // Field 4 is held as "WXYZ" and two blanks, and its characters 2 to 5 are "XYZ" and one blank.
  // With "ABC" in front the key has 3 + 4 = 7 characters.
  EXPECT_EQ(KeyOf(Process().Company, 2, 1),
            "ABCXYZ ");  // two segments; the blanks of the field come along
  EXPECT_EQ(KeyOf(Process().Company, 2, 2), "");
  EXPECT_EQ(KeyOf(Process().Company, 2, 3), "C3  ");
  EXPECT_EQ(KeyOf(Process().Company, 2, 4), "");
  EXPECT_EQ(t().IndexCount, 3);
  // Each key is preceded by a backslash, so the position of a key gives its index number. Leaving
  // out the empty key would make the engine take the key of index 3 for that of index 2.
  EXPECT_EQ(BuildKeys(Process().Company, 2),
            "\\ABCXYZ \\\\C3  ");  // an empty key for the missing index 2
  IndexSizes sizes = IndexCreationSizes(Process().Company, 2);
  EXPECT_EQ(sizes.length, 7);
  EXPECT_EQ(sizes.count, 3);

  t().FieldValue[1] = "AB";  // a text shorter than the segment gives fewer characters
  t().FieldValue[4] = "";
  // Nothing is padded here: the missing third character of field 1 does not leave a gap in the
  // key.
  EXPECT_EQ(KeyOf(Process().Company, 2, 1), "AB");
}

TEST_F(KeysTest, KeyFields) {
  EXPECT_TRUE(IsKeyField(Process().Company, 2, 1));
  EXPECT_FALSE(IsKeyField(Process().Company, 2, 2));
  EXPECT_TRUE(IsKeyField(Process().Company, 2, 4));
  // Used only by index 3, past the undefined index 2: still a key field, so changing it
  // keeps index 3 right.
  EXPECT_TRUE(IsKeyField(Process().Company, 2, 3));
  EXPECT_FALSE(IsKeyField(Process().Company, 2, 0));
  EXPECT_FALSE(IsKeyField(Process().Company, 2, 5));
}

// The record number comes from the engine, not from the length of the file: an empty file grows to
// 7 * 29 = 203 bytes because record 7 was answered.
TEST_F(KeysTest, InsertSendsTheKeysAndWritesWhereTheEngineSays) {
  engine_->next_record = 7;
  Fill(0, "ABCDEF", "NOKEY", "C3", "WXYZ");
  EXPECT_EQ(InsertRecord(Process().Company, 2), 7);  // the engine answered 0 and record 7
  ASSERT_EQ(engine_->commands.size(), 1u);
  EXPECT_EQ(engine_->commands[0], "I\\2\\ABCXYZ \\\\C3  ");
  EXPECT_EQ(ReadField(Process().Company, 2, 7, 2), "NOKEY");
  EXPECT_EQ(test::ReadBytes(DataPath("EXTRA")).size(), 7u * 29);
}

// The cases build on each other, since all change record 4: the last one finds "ABZ" in field 1
// from the fourth. A replacement names index, record, file, old key and new key, and is sent only
// when the two keys differ.
TEST_F(KeysTest, UpdatingAFieldReplacesOnlyTheKeysThatChange) {
  Fill(4, "ABCDEF", "NOKEY", "C3", "WXYZ");
  struct Case {
    int field;
    std::string text;
    std::vector<std::string> commands;
  } cases[] = {
      {2, "OTHER", {}},                              // no index uses it
      {1, "ABCDEF", {}},                             // unchanged
      {1, "ABCXXX", {}},                             // the change lies outside the key
      {1, "ABZ", {"R\\1\\4\\2\\ABCXYZ \\ABZXYZ "}},  // left-aligned, padded
      {3, "NEW", {"R\\3\\4\\2\\C3  \\NEW "}},
      {4, "QRSTUV", {"R\\1\\4\\2\\ABZXYZ \\ABZRSTU"}},
  };
  for (const Case& c : cases) {
    engine_->commands.clear();
    UpdateIndexedField(Process().Company, 2, 4, c.field, c.text);
    EXPECT_EQ(engine_->commands, c.commands) << "field " << c.field << " := " << c.text;
    EXPECT_EQ(ReadField(Process().Company, 2, 4, c.field),
              FitText(c.text, t().FieldWidth[c.field]));
    EXPECT_EQ(t().FieldValue[c.field], FitText(c.text, t().FieldWidth[c.field]));
  }
  EXPECT_TRUE(Messages().empty());
}

// A refused replacement gives two messages, the first with status and command, the second asking
// for a new index of the file. The field is written nevertheless, so data and index differ until
// then.
TEST_F(KeysTest, FailedReplacementIsShownAndWorkGoesOn) {
  Fill(4, "ABCDEF", "NOKEY", "C3", "WXYZ");
  t().FileBaseName = "EXTRA";
  engine_->answer = [](std::string_view, int32_t&) -> int16_t { return 5; };
  UpdateIndexedField(Process().Company, 2, 4, 1, "ZZZ");
  ASSERT_EQ(sink_.lines.size(), 2u);
  EXPECT_EQ(sink_.lines[0].text, "ERROR INDEXADOS N\xBA  5R\\1\\4\\2\\ABCXYZ \\ZZZXYZ ");
  EXPECT_EQ(sink_.lines[0].level, MessageLevel::kStop);
  EXPECT_EQ(sink_.lines[1].text, "Error indexados... Reindexar Archivo EXTRA");
  EXPECT_EQ(sink_.lines[1].level, MessageLevel::kExclamation);
  EXPECT_EQ(ReadField(Process().Company, 2, 4, 1), "ZZZ   ");  // the field is written all the same
}

TEST_F(KeysTest, DeleteUnkeysBlanksAndStamps) {
  Fill(3, "ABCDEF", "NOKEY", "C3", "WXYZ");
  Fill(4, "SECOND", "KEEP", "C4", "WXYZ");
  EXPECT_EQ(DeleteRecord(Process().Company, 2, 3), 0);
  ASSERT_EQ(engine_->commands.size(), 1u);
  // The command carries the old keys, so they must be built before the record is blanked.
  EXPECT_EQ(engine_->commands[0], "D\\3\\Y\\ 2\\ABCXYZ \\\\C3  ");
  std::string bytes = test::ReadBytes(DataPath("EXTRA"));
  std::string zero(8, '\0');
  // The stamp is longer than field 1 and runs on into field 2. With the 14 blanks it fills the 21
  // bytes of the four text fields, and the 8 zero bytes are the number in field 5.
  EXPECT_EQ(bytes.substr(2 * 29, 29), "ANULADO" + std::string(14, ' ') + zero);
  // Record 4 starts right behind, at byte 87, and shows that the blanking stops at the end of
  // record 3.
  EXPECT_EQ(bytes.substr(3 * 29, 6), "SECOND");
  EXPECT_TRUE(Messages().empty());

  // Records count from 1, so 0 and negative numbers mean no record and send nothing.
  engine_->commands.clear();
  DeleteRecord(Process().Company, 2, 0);
  DeleteRecord(Process().Company, 2, -1);
  EXPECT_TRUE(engine_->commands.empty());
}

TEST_F(KeysTest, FailedDeletionIsShownAndTheRecordIsStampedAllTheSame) {
  t().FileBaseName = "EXTRA";
  Fill(1, "ABCDEF", "NOKEY", "C3", "WXYZ");
  // Refuses deletions alone; any other command gets 0.
  engine_->answer = [](std::string_view c, int32_t&) -> int16_t { return c[0] == 'D' ? 4 : 0; };
  Process().Company.LockingEnabled = true;
  EXPECT_EQ(DeleteRecord(Process().Company, 2, 1), 4);
  ASSERT_EQ(sink_.lines.size(), 1u);
  // This message names the file by the title in its dictionary, "  DIARIO GENERAL" trimmed and in
  // proper case, and not by its base name.
  EXPECT_EQ(sink_.lines[0].text, "Error indexados... Reindexar Archivo Diario General");
  EXPECT_EQ(sink_.lines[0].level, MessageLevel::kStop);
  EXPECT_EQ(test::ReadBytes(DataPath("EXTRA")).substr(0, 7), "ANULADO");
  // The lock was released.
  auto other = PosixFileSystem()->Open(DataPath("EXTRA"), OpenMode::kReadWrite);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE((*other)->Lock(0, 29).ok());
}

// Keys never go to the engine for a record that cannot be written.
TEST_F(KeysTest, ClosedFileSendsNothing) {
  // The record is written while the file is open, so the last check can show that it was left
  // untouched.
  Fill(1, "ABCDEF", "NOKEY", "C3", "WXYZ");
  t().data.reset();
  EXPECT_EQ(InsertRecord(Process().Company, 2), 0);
  EXPECT_EQ(DeleteRecord(Process().Company, 2, 1), kIndexNotOpen);
  EXPECT_TRUE(engine_->commands.empty());
  EXPECT_EQ(test::ReadBytes(DataPath("EXTRA")).substr(0, 6), "ABCDEF");
}

// Status 29 leads to a repair only with locking on. Without it the first refusal is fatal, so a
// single insertion is sent.
TEST_F(KeysTest, InsertionRefusedWithoutLockingEndsTheProcess) {
  Fill(0, "ABCDEF", "NOKEY", "C3", "WXYZ");
  engine_->answer = [](std::string_view, int32_t&) -> int16_t { return 29; };
  try {
    InsertRecord(Process().Company, 2);
    FAIL() << "returned";
  } catch (const FatalMessage& fatal) {
    EXPECT_EQ(fatal.text, "ERROR INDEXADOS N\xBA  29 I\\2\\ABCXYZ \\\\C3  ");
  }
  EXPECT_EQ(engine_->With("I\\").size(), 1u);
  // The row is written only after the engine has accepted the keys, so a refused insertion leaves
  // the data file empty.
  EXPECT_EQ(test::ReadBytes(DataPath("EXTRA")), "");
}

TEST_F(KeysTest, InsertionRefusedDiesWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fill(0, "ABCDEF", "NOKEY", "C3", "WXYZ");
  engine_->answer = [](std::string_view, int32_t&) -> int16_t { return 7; };
  // The pattern skips the byte after N, which is not ASCII, and ends before the backslash of the
  // command.
  EXPECT_EXIT(
      {
        ScopedPlatform real({PosixFileSystem(), StderrMessageSink(), Platform().settings,
                             Platform().clock});
        InsertRecord(Process().Company, 2);
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "stop: ERROR INDEXADOS N.*  7 I");
}

// Status 29 with locking on: the files are closed and opened again (which recreates the
// damaged index) and the same insertion is sent once more with the row intact.
TEST_F(KeysTest, DamagedIndexIsRepairedOnceWhenLocking) {
  test::WriteCatalogueDictionaries(install_);
  // Must come after the catalogue dictionaries, which include a plain EXTRA that this one
  // replaces.
  Dictionary("EXTRA", GapDictionary());
  OpenCompanyFiles(Process().Company);
  Process().Company.LockingEnabled = true;
  int inserts = 0;
  engine_->answer = [&](std::string_view c, int32_t& record) -> int16_t {
    if (c.substr(0, 2) == "I\\") {
      record = 2;
      // Refuses the first insertion and accepts later ones, so a second refusal cannot hide behind
      // the repair.
      return ++inserts == 1 ? 29 : 0;
    }
    return 0;
  };
  // Drops the commands of the first opening, so that the close and the nine openings counted below
  // belong to the repair.
  engine_->commands.clear();
  // Rows of other files hold working values of the caller (posting keeps the chart key
  // and the journal line there): they survive the repair too.
  FileTable& chart = Process().Company.Files[1];
  ASSERT_GE(chart.FieldCount, 1);
  chart.FieldValue[1] = FitText("43001", static_cast<size_t>(chart.FieldWidth[1]));
  const std::string chart_key = chart.FieldValue[1];
  Fill(0, "ABCDEF", "NOKEY", "C3", "WXYZ");
  InsertRecord(Process().Company, 2);
  EXPECT_EQ(Process().Company.Files[1].FieldValue[1], chart_key);
  auto inserted = engine_->With("I\\");
  ASSERT_EQ(inserted.size(), 2u);
  // The keys are equal as well, so the row of the file itself was put back before the second
  // attempt.
  EXPECT_EQ(inserted[0], inserted[1]);
  EXPECT_EQ(engine_->With("K").size(), 1u);
  EXPECT_EQ(engine_->With("/O/").size(), 9u);
  EXPECT_EQ(ReadField(Process().Company, 2, 2, 2), "NOKEY");
  EXPECT_EQ(t().FieldValue[1], "ABCDEF");
}

}  // namespace
}  // namespace qv
