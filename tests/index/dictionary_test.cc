/*
 * Turns dictionary files, made of 33-byte entries, into tables of fields and indexes, and checks
 * both the parsing and the loading. The parsing tests build bytes with EncodeDictionary, often
 * patch them at fixed offsets, and read the problem and layout that ParseDictionary returns. The
 * DictionaryFileTest cases write files into a temporary installation and load them into process
 * state, where LoadFieldTables turns a missing or damaged dictionary into a fatal message. Loading
 * goes through a cache, so tests that rewrite a file also move its modification time. The death
 * tests swap the throwing message sink for the real one to see the process end.
 */
#include "index/dictionary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "index/dictionary_writer.h"
#include "index/index_support.h"
#include "state/process_state.h"

namespace qv {
namespace {

using test::FatalMessage;
using test::IndexTest;

// Each character counts as its distance from "0", with no upper limit: "I1" is (73 - 48) * 10 + 1
// = 251. A second character below "0" makes the first one the units, so "7 " is 7 and not 70.
TEST(DictNumberTest, Cases) {
  struct Case {
    std::string_view text;
    int value;
  } cases[] = {
      {"12", 12}, {" 7", 7}, {"7 ", 7}, {"  ", 0}, {"00", 0}, {"99", 99},
      {"I1", 251}, {"I:", 260}, {"<0", 120},  // characters above "9" count on
      {" 0", 0}, {"-5", 5}, {"5-", 5},        // a first character below "0" drops it
      {"7", 7}, {"", 0},                      // missing characters read as blanks
      {"\xFF\xFF", 207 * 10 + 207},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DictNumber(c.text), c.value) << "\"" << c.text << "\"";
  }
}

// The declared size is 9 or more in every case, so a result of 2, 4, 6 or 8 must come from the
// type. Types 79 and 86 sit just outside the 80 and 85 cases and fall back to the declared size.
TEST(FieldWidthTest, ByStorageType) {
  struct Case {
    int type, size, width;
  } cases[] = {{1, 9, 2},  {2, 9, 4},  {4, 9, 4},  {6, 9, 4},  {3, 9, 8}, {7, 9, 8},
               {80, 9, 8}, {85, 9, 8}, {86, 9, 9}, {79, 9, 9}, {5, 9, 6}, {0, 12, 12},
               {8, 30, 30}};
  for (const Case& c : cases) {
    EXPECT_EQ(FieldWidthOf(c.type, c.size), c.width) << "type " << c.type;
  }
}

// The expected offsets are running sums of the widths, so one wrong width also shifts each later
// field. For the sample they go 0, 12, 22, 24 and on to a record length of 74.
TEST(ParseDictionaryTest, LayoutOfEveryStorageType) {
  auto parsed = ParseDictionary(EncodeDictionary(test::SampleDictionary()));
  ASSERT_EQ(parsed->problem, DictionaryProblem::kNone) << parsed->reason;
  const FileTable& t = parsed->layout;
  EXPECT_EQ(t.FieldCount, 11);
  // Fields count from 1, so entry 0 is a filler that keeps the subscripts equal to the field
  // numbers.
  const int widths[] = {0, 12, 10, 2, 4, 4, 8, 6, 4, 8, 8, 8};
  int offset = 0;
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(t.FieldWidth[i], widths[i]) << "field " << i;
    EXPECT_EQ(t.FieldOffset[i], offset) << "field " << i;
    EXPECT_EQ(t.FieldValue[i], std::string(static_cast<size_t>(widths[i]), ' '));
    EXPECT_EQ(t.FieldByCode[i], i);
    offset += widths[i];
  }
  EXPECT_EQ(t.RecordLength, offset);
  // The entry after the last field holds the record length plus one, here 75, and not the 74 that
  // the running sum would give.
  EXPECT_EQ(t.FieldOffset[12], offset + 1);
  EXPECT_EQ(parsed->title.substr(0, 15), "PLAN DE PRUEBAS");

  EXPECT_EQ(t.IndexCount, 2);
  EXPECT_EQ(t.KeySegments[1], 1);
  EXPECT_EQ(t.KeySegments[2], 2);
  EXPECT_EQ(t.SegmentField[2][2], 7);
  EXPECT_EQ(t.SegmentLength[2][1], 10);
  // The length is that of the longest whole key, not of the longest segment: index 1 has 12 bytes,
  // index 2 has 10 + 6 = 16.
  EXPECT_EQ(IndexCreationSizes(t).length, 16);
  EXPECT_EQ(IndexCreationSizes(t).count, 2);
}

TEST(ParseDictionaryTest, CodesRepeatedAndZero) {
  DictionaryDef def;
  def.title = "T";
  // The values are name, storage type, size and code. Codes 5 and 0 are each used twice, so the
  // order in which fields are entered in the table decides what is left there.
  def.fields = {{"A", 0, 3, 5}, {"B", 0, 3, 0}, {"C", 0, 3, 5}, {"D", 0, 3, 0}, {"E", 0, 3, 40}};
  auto parsed = ParseDictionary(EncodeDictionary(def));
  ASSERT_EQ(parsed->problem, DictionaryProblem::kNone);
  EXPECT_EQ(parsed->layout.FieldByCode[5], 3);   // the last field with the code
  EXPECT_EQ(parsed->layout.FieldByCode[0], 4);   // code 0 fields all land on entry 0
  EXPECT_EQ(parsed->layout.FieldByCode[40], 5);
  EXPECT_EQ(parsed->layout.FieldByCode[1], 0);   // no field has it
}

// Index entries: by field number or by code, the order of the file, what ends the list
// and what is skipped.
TEST(ParseDictionaryTest, IndexSegments) {
  DictionaryDef def;
  def.title = "T";
  def.fields = {{"A", 0, 6, 1}, {"B", 0, 4, 2}, {"C", 0, 4, 7}};
  // The values are index, field, start, length and code. A field number of 0 makes the code
  // decide, and the code can stay out when a field number is given.
  def.segments = {{3, 0, 2, 3, 7},  // by code 7: field 3
                  {1, 2, 1, 4}, {1, 1, 1, 6}};
  std::string bytes = EncodeDictionary(def);
  std::string skipped(33, ' ');
  skipped.replace(0, 2, "X1");  // not an "I": skipped
  std::string after_end(33, ' ');
  after_end.replace(0, 2, "I1");
  after_end.replace(6, 2, "09");
  bytes += skipped;
  // The control character is padded to a full 33 bytes, which keeps the entry behind it aligned.
  // That entry names index 1, so the segment count of index 1 shows whether reading stopped in
  // time.
  std::string ended = bytes + std::string(1, '\x1A') + std::string(32, ' ') + after_end;

  auto parsed = ParseDictionary(ended);
  ASSERT_EQ(parsed->problem, DictionaryProblem::kNone);
  const FileTable& t = parsed->layout;
  // The count is the highest index number in use, not the number of indexes defined: index 2 has
  // no segments and still counts.
  EXPECT_EQ(t.IndexCount, 3);
  EXPECT_EQ(t.KeySegments[2], 0);
  EXPECT_EQ(t.KeySegments[3], 1);
  EXPECT_EQ(t.SegmentField[3][1], 3);
  EXPECT_EQ(t.SegmentStart[3][1], 2);
  EXPECT_EQ(t.SegmentLength[3][1], 3);
  ASSERT_EQ(t.KeySegments[1], 2);  // the entry after the control character is not read
  // Segments keep the order of the file, not that of the fields: the entry for field 2 came first,
  // so its text leads the key.
  EXPECT_EQ(t.SegmentField[1][1], 2);
  EXPECT_EQ(t.SegmentField[1][2], 1);
  // Index 1 has the longest key, 4 + 6 = 10 bytes, against 3 for index 3.
  EXPECT_EQ(IndexCreationSizes(t).length, 10);
}

TEST(ParseDictionaryTest, OutOfRangeEntriesAreIgnored) {
  DictionaryDef def;
  def.title = "T";
  def.fields = {{"A", 0, 6, 1}, {"B", 0, 4, 2}};
  std::string bytes = EncodeDictionary(def);
  // Entry 0 is the header, so field B is entry 2 and starts at byte 66. The code takes the last
  // two bytes of an entry, 31 and 32.
  bytes.replace(33 * 2 + 31, 2, "77");  // field B: code 77, beyond 40
  // Layout of an index entry: "I" and the index number in bytes 0-1, field in 2-3, start in 4-5,
  // length in 6-7, code in 31-32. Whatever is not given stays blank.
  auto entry = [](std::string_view head, std::string_view field, std::string_view code = "  ") {
    std::string e(33, ' ');
    e.replace(0, 2, head);
    e.replace(2, 2, field);
    e.replace(4, 2, "01");
    e.replace(6, 2, "02");
    e.replace(31, 2, code);
    return e;
  };
  bytes += entry("I0", "01");  // index 0
  // ";" lies 11 above "0", one more than the highest index number used in these tests, 10, which
  // is written ":".
  bytes += entry("I;", "01");  // index 11
  bytes += entry("I ", "01");  // not a number
  for (int s = 0; s < 7; ++s) bytes += entry("I4", "01");  // six and seven are dropped
  bytes += entry("I5", "09");        // field 9 of 2
  bytes += entry("I6", "00", "33");  // a code no field has
  bytes += entry("I6", "00", "99");  // a code beyond 40
  std::string last = entry("I7", "02");
  // Eight bytes reach just to the end of the length, so the entry still has all it needs, as the
  // code matters only when the field is 0.
  bytes += last.substr(0, 8);  // cut short: the rest reads as blanks

  auto parsed = ParseDictionary(bytes);
  ASSERT_EQ(parsed->problem, DictionaryProblem::kNone);
  const FileTable& t = parsed->layout;
  EXPECT_EQ(t.FieldCount, 2);
  // Goes through the whole table, since a code out of range must not land on some other entry
  // either.
  for (int code = 0; code <= kMaxFieldCode; ++code) {
    EXPECT_NE(t.FieldByCode[code], 2) << "code " << code;
  }
  EXPECT_EQ(t.IndexCount, 7);
  for (int x : {1, 2, 3}) EXPECT_EQ(t.KeySegments[x], 0) << x;
  EXPECT_EQ(t.KeySegments[4], 5);
  EXPECT_EQ(t.SegmentField[5][1], 0);
  // A segment whose code leads to no field is still counted, with field 0. Code that walks the
  // segments must therefore expect a field number of 0.
  EXPECT_EQ(t.KeySegments[6], 2);
  EXPECT_EQ(t.SegmentField[6][1], 0);
  EXPECT_EQ(t.SegmentField[6][2], 0);
  EXPECT_EQ(t.KeySegments[7], 1);
  EXPECT_EQ(t.SegmentField[7][1], 2);
  EXPECT_EQ(t.SegmentLength[7][1], 2);
}

// Separates a dictionary that counts as absent (no bytes, or a field count of 0) from one that
// announces fields it cannot deliver. The two problems lead to different fatal messages.
TEST(ParseDictionaryTest, MissingAndDamaged) {
  DictionaryDef def;
  def.title = "T";
  def.fields = {{"A", 0, 6, 1}, {"B", 3, 8, 2}};
  const std::string good = EncodeDictionary(def);

  std::string zero_header = good;
  zero_header.replace(0, 2, "00");
  std::string blank_header = good;
  blank_header.replace(0, 2, "  ");
  std::string too_many = good;
  too_many.replace(0, 2, ":0");  // 100 fields
  std::string zero_length = good;
  // These four bytes hold the storage type as well as the size. Clearing them also turns field B
  // from an 8-byte number into text, without which the record would still be 8 bytes long.
  zero_length.replace(33 + 4, 4, "0000");  // text of size 0 ...
  zero_length.replace(66 + 4, 4, "0000");  // ... twice
  std::string huge(33 * 100, ' ');
  huge.replace(0, 2, "99");
  // By the rule of DictNumber "\xFF9" is 207 * 10 + 9 = 2079, so sizes like this soon add up to
  // more than 32766. The literal is split because a hex escape would otherwise take in the digits
  // after it.
  for (int i = 1; i <= 99; ++i) huge.replace(33 * static_cast<size_t>(i) + 4, 4, "\xFF" "900");

  struct Case {
    const char* name;
    std::string bytes;
    DictionaryProblem problem;
  } cases[] = {
      {"empty", "", DictionaryProblem::kMissing},
      {"header 00", zero_header, DictionaryProblem::kMissing},
      {"blank header", blank_header, DictionaryProblem::kMissing},
      {"header only", good.substr(0, 33), DictionaryProblem::kDamaged},
      {"field entry cut", good.substr(0, 33 * 3 - 1), DictionaryProblem::kDamaged},
      {"100 fields", too_many, DictionaryProblem::kDamaged},
      {"record length 0", zero_length, DictionaryProblem::kDamaged},
      {"record over 32766 bytes", huge, DictionaryProblem::kDamaged},
      {"one byte", "5", DictionaryProblem::kDamaged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDictionary(c.bytes)->problem, c.problem) << c.name;
  }
  // Header and two field entries, 99 bytes, are enough: a dictionary without index entries is
  // valid. One byte less is the "field entry cut" case above.
  EXPECT_EQ(ParseDictionary(good.substr(0, 33 * 3))->problem, DictionaryProblem::kNone);
}

// Field entries come from the first 4000 bytes; index entries from the whole file.
TEST(ParseDictionaryTest, NinetyNineFieldsAndSegmentsPast4000Bytes) {
  DictionaryDef def;
  def.title = "T";
  // Codes end at 40, so the fields from 41 on get code 0, which stands for no code of their own.
  for (int i = 1; i <= 99; ++i) def.fields.push_back({"F", 0, 1, i <= 40 ? i : 0});
  std::string fields = EncodeDictionary(def);
  def.segments = {{1, 99, 1, 1}, {10, 1, 1, 1}};
  // The index entries follow the field entries, so cutting off the length of the encoding without
  // segments leaves just the segments.
  std::string segments = EncodeDictionary(def).substr(fields.size());
  std::string skipped(33 * 25, '-');  // entries that are not "I" are passed over
  std::string bytes = fields + skipped + segments;
  // The header and 99 fields take 3300 bytes and the 25 skipped entries 825, so the segments start
  // at byte 4125. The assertion keeps the test meaningful if these sizes change.
  ASSERT_GT(bytes.size() - segments.size(), 4000u);
  auto parsed = ParseDictionary(bytes);
  ASSERT_EQ(parsed->problem, DictionaryProblem::kNone);
  EXPECT_EQ(parsed->layout.RecordLength, 99);
  EXPECT_EQ(parsed->layout.SegmentField[1][1], 99);
  EXPECT_EQ(parsed->layout.SegmentField[10][1], 1);
  EXPECT_EQ(parsed->layout.IndexCount, 10);
}

// A blank starts a new word and a hyphen does not, and repeated blanks are kept. Letters are
// single bytes, so accented capitals change case as well: \xD1 inside a word becomes \xF1.
TEST(ProperCaseTest, Cases) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"PLAN CONTABLE", "Plan Contable"},
      {"CUENTAS  DE ORDEN", "Cuentas  De Orden"},
      {"", ""},
      {" a", " A"},
      {"DIARIO-GENERAL", "Diario-general"},
      {"\xC1REA \xD1" "A\xD1O", "\xC1rea \xD1" "a\xF1o"},  // ÁREA ÑAÑO -> Área Ñaño
  };
  for (const Case& c : cases) EXPECT_EQ(ProperCase(c.in), c.out) << c.in;
}

class DictionaryFileTest : public IndexTest {};

TEST_F(DictionaryFileTest, FoundWithoutRegardToCaseAndTitled) {
  DictionaryDef def = test::SampleDictionary();
  def.title = "  PLAN  CONTABLE ";
  test::WriteBytes(install_ + "planc.qva", EncodeDictionary(def));
  LoadFieldTables(Process().Company, 1, "PLANC");
  EXPECT_EQ(Process().Company.Files[1].FieldCount, 11);
  Process().Company.Files[1].FileBaseName = "PLANC";
  // Blanks at both ends go, while the two in the middle stay.
  EXPECT_EQ(FileTitle(Process().Company, 1), "Plan  Contable");
  Process().Company.Files[2].FileBaseName = "NADA";
  EXPECT_EQ(FileTitle(Process().Company, 2), "");
  // File 7 was given no base name, which yields an empty title just as an absent dictionary does.
  EXPECT_EQ(FileTitle(Process().Company, 7), "");
}

// A changed dictionary takes effect at the next loading, cache or not.
TEST_F(DictionaryFileTest, ChangedDictionaryIsReadAgain) {
  DictionaryDef def = test::SampleDictionary();
  Dictionary("PLANC", def);
  LoadFieldTables(Process().Company, 1, "PLANC");
  EXPECT_EQ(Process().Company.Files[1].FieldWidth[1], 12);
  def.fields[0].size = 14;  // same file length, other content
  Dictionary("PLANC", def);
  // The file length does not change, so the time is set ahead to make the second file differ from
  // the first even where the file system keeps coarse times.
  std::filesystem::last_write_time(install_ + "PLANC.QVa",
                                   std::filesystem::file_time_type::clock::now() +
                                       std::chrono::seconds(5));
  LoadFieldTables(Process().Company, 1, "PLANC");
  EXPECT_EQ(Process().Company.Files[1].FieldWidth[1], 14);
  std::filesystem::remove(install_ + "PLANC.QVa");
  // A parsed copy in the cache must not outlive its file.
  EXPECT_EQ(LoadDictionary(Process().Company, "PLANC")->problem, DictionaryProblem::kMissing);
}

// Within one reuse scope (one opening of a data file) a dictionary is checked once; the
// next scope sees the change.
TEST_F(DictionaryFileTest, ReuseScopeChecksEachDictionaryOnce) {
  DictionaryDef def = test::SampleDictionary();
  Dictionary("PLANC", def);
  def.fields[0].size = 14;
  // Captures def by reference, so each call writes the sizes def has at that moment: 14 in the
  // first call, 16 in the second.
  auto change = [&] {
    Dictionary("PLANC", def);
    std::filesystem::last_write_time(install_ + "PLANC.QVa",
                                     std::filesystem::file_time_type::clock::now() +
                                         std::chrono::seconds(5));
  };
  std::shared_ptr<const ParsedDictionary> first;
  {
    DictionaryReuseScope scope;
    first = LoadDictionary(Process().Company, "PLANC");
    change();
    {
      DictionaryReuseScope nested;
      // Comparing pointers shows that the same parsed object came back, not an equal one parsed
      // again.
      EXPECT_EQ(LoadDictionary(Process().Company, "PLANC"), first);
    }
    // The end of the nested scope must not end the outer one; otherwise this call would see the
    // file changed above.
    EXPECT_EQ(LoadDictionary(Process().Company, "PLANC"), first);
  }
  {
    DictionaryReuseScope scope;
    EXPECT_EQ(LoadDictionary(Process().Company, "PLANC")->layout.FieldWidth[1], 14);
  }
  def.fields[0].size = 16;
  change();
  EXPECT_EQ(LoadDictionary(Process().Company, "PLANC")->layout.FieldWidth[1],
            16);  // no scope: checked
}

// The second dictionary has fewer fields, codes and indexes than the first, so anything the
// loading failed to clear would show up in the entries it does not fill itself.
TEST_F(DictionaryFileTest, LoadingResetsWhatAnEarlierDictionaryLeft) {
  Dictionary("PLANC", test::SampleDictionary());
  LoadFieldTables(Process().Company, 1, "PLANC");
  Process().Company.Files[1].FieldValue[1] = "ABC";
  DictionaryDef small;
  small.title = "T";
  small.fields = {{"A", 0, 3, 9}};
  Dictionary("PLANC", small);
  std::filesystem::last_write_time(install_ + "PLANC.QVa",
                                   std::filesystem::file_time_type::clock::now() +
                                       std::chrono::seconds(5));
  LoadFieldTables(Process().Company, 1, "PLANC");
  const FileTable& t = Process().Company.Files[1];
  EXPECT_EQ(t.FieldCount, 1);
  EXPECT_EQ(t.FieldValue[1], "   ");
  EXPECT_EQ(t.FieldByCode[1], 0);
  EXPECT_EQ(t.FieldByCode[9], 1);
  EXPECT_EQ(t.IndexCount, 0);
  EXPECT_EQ(t.KeySegments[2], 0);
}

TEST_F(DictionaryFileTest, MissingOrDamagedIsFatalWithMessage) {
  std::string zero = EncodeDictionary(test::SampleDictionary());
  zero.replace(0, 2, "00");
  test::WriteBytes(install_ + "EXTRA.QVa", zero);
  test::WriteBytes(install_ + "DATOS.QVa", "");
  // Announces 5 fields but has 40 bytes: the header and 7 bytes of the first field entry.
  test::WriteBytes(install_ + "IVA01.QVa", zero.substr(0, 40).replace(0, 2, "05"));
  struct Case {
    const char* base;
    std::string message;
  } cases[] = {
      {"PLANC", "TABLA PLANC inexistente"},
      {"EXTRA", "TABLA EXTRA inexistente"},
      {"DATOS", "TABLA DATOS inexistente"},
      {"IVA01", "TABLA IVA01 da\xF1" "ada (campos incompletos)"},
  };
  for (const Case& c : cases) {
    try {
      LoadFieldTables(Process().Company, 1, c.base);
      // Reached when loading returns. The recording sink throws on a fatal message, so a normal
      // return means none was given.
      ADD_FAILURE() << c.base << " loaded";
    } catch (const FatalMessage& fatal) {
      EXPECT_EQ(fatal.text, c.message);
    }
  }
}

using DictionaryDeathTest = DictionaryFileTest;

TEST_F(DictionaryDeathTest, MissingDictionaryEndsTheProcess) {
  // The threadsafe style starts the test program again for the child, which runs this test from
  // the beginning, SetUp included, and so has a temporary directory of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedPlatform real({PosixFileSystem(), StderrMessageSink(), Platform().settings,
                             Platform().clock});
        LoadFieldTables(Process().Company, 1, "PLANC");
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "QVOLE57: stop: TABLA PLANC inexistente");
}

// Goes through LoadIndexDefinitions, so the loading of indexes must stop on a header of 0 with the
// same message as the loading of fields.
TEST_F(DictionaryDeathTest, HeaderZeroEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string zero = EncodeDictionary(test::SampleDictionary());
  zero.replace(0, 2, "00");
  test::WriteBytes(install_ + "Presu.QVa", zero);
  EXPECT_EXIT(
      {
        ScopedPlatform real({PosixFileSystem(), StderrMessageSink(), Platform().settings,
                             Platform().clock});
        LoadIndexDefinitions(Process().Company, 6, "Presu");
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "TABLA Presu inexistente");
}

}  // namespace
}  // namespace qv
