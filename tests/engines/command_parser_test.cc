/*
 * Checks, from tables of literal text and with no engine or file behind them, how index commands
 * are taken apart. The full parser yields an operation, its numbers, a path and the key text,
 * which it leaves uncut; two splitters then cut such text into keys, by width where widths are
 * given. A shortcut for the two step commands is held to the full parser's answers.
 */
#include "engines/indexengine/command_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Fields that a command form does not carry are listed as 0 or empty, so a row also checks that
// parsing leaves them so.
struct ParseCase {
  std::string text;
  IndexOp op;
  int32_t handle, index, record;
  std::string path, key;
};

TEST(CommandParserTest, ParsesEveryCommandForm) {
  // The index comes before the handle: "S\1\2\ABC \X" is index 1, handle 2, and the rest, inner
  // backslash included, is the key. Insert and delete keep the backslash before the first key, as
  // SplitKeyList needs it; replace gives "old\new" without one.
  const std::vector<ParseCase> cases = {
      {"K", IndexOp::kClose, 0, 0, 0, "", ""},
      {"/O//data/dir/PLANC01.QVC/1", IndexOp::kOpen, 1, 0, 0, "/data/dir/PLANC01.QVC", ""},
      {"M\\10", IndexOp::kCheckEmpty, 10, 0, 0, "", ""},
      {"S\\1\\2\\ABC \\X", IndexOp::kSearch, 2, 1, 0, "", "ABC \\X"},
      {"S\\1\\2\\", IndexOp::kSearch, 2, 1, 0, "", ""},
      {"G\\4\\10\\A", IndexOp::kSearchPrefix, 10, 4, 0, "", "A"},
      {"F\\1\\2", IndexOp::kFirst, 2, 1, 0, "", ""},
      {"F\\1\\2\\", IndexOp::kFirst, 2, 1, 0, "", ""},
      {"L\\3\\10", IndexOp::kLast, 10, 3, 0, "", ""},
      {"N\\2", IndexOp::kNext, 2, 0, 0, "", ""},
      {"P\\2\\", IndexOp::kPrevious, 2, 0, 0, "", ""},
      {"A\\1\\999999\\1\\430", IndexOp::kAfter, 1, 1, 999999, "", "430"},
      {"E\\1\\0\\9\\430", IndexOp::kBefore, 9, 1, 0, "", "430"},
      {"I\\2\\k1\\k2", IndexOp::kInsert, 2, 0, 0, "", "\\k1\\k2"},
      {"I\\2", IndexOp::kInsert, 2, 0, 0, "", ""},
      {"D\\17\\Y\\ 2\\k1\\k2", IndexOp::kDelete, 2, 0, 17, "", "\\k1\\k2"},
      {"R\\2\\17\\1\\old\\new", IndexOp::kReplace, 1, 2, 17, "", "old\\new"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    IndexCommandParts p;
    ASSERT_TRUE(ParseIndexCommand(c.text, &p));
    EXPECT_EQ(p.op, c.op);
    EXPECT_EQ(p.handle, c.handle);
    EXPECT_EQ(p.index, c.index);
    EXPECT_EQ(p.record, c.record);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.key, c.key);
  }
}

// The path here holds slashes and even an "/A/" of its own, so a scan from the left could stop too
// early. From the end come handle 2, the "A", count 4 and length 44; what remains is the path.
TEST(CommandParserTest, CreateReadsItsNumbersFromTheRight) {
  IndexCommandParts p;
  ASSERT_TRUE(ParseIndexCommand("/C//d/x/A/EXTRA01.QVC/ 44/ 4/A/ 2", &p));
  EXPECT_EQ(p.op, IndexOp::kCreate);
  EXPECT_EQ(p.path, "/d/x/A/EXTRA01.QVC");
  EXPECT_EQ(p.key_length, 44);
  EXPECT_EQ(p.index_count, 4);
  EXPECT_EQ(p.handle, 2);
}

TEST(CommandParserTest, RejectsWhatDoesNotParse) {
  // 2147483648 is one more than an int32_t holds. The last text needs its explicit length of 8:
  // without it the string would end at the zero byte and merely repeat "S\1".
  const std::vector<std::string> bad = {
      "", "k", "KK", "X\\1", "S", "S\\", "S\\1", "S\\1\\2", "S\\a\\2\\k", "S\\1\\-2\\k",
      "S\\99999999999\\1\\k", "S\\2147483648\\1\\k", "F\\1", "F\\1\\2\\x", "N\\", "N\\x",
      "N\\1\\\\", "M\\", "/O/", "/O//1", "/O/path/", "/O/path/x", "/C/p/ 1/ 2/B/ 1",
      "/C// 1/ 2/A/ 1", "/C/p/1/A/1", "I\\", "I\\1k", "D\\1\\N\\ 1\\k", "D\\1\\Y", "R\\1\\2\\3",
      "A\\1\\1\\k", std::string("S\\1\0\\1\\k", 8),
  };
  for (const std::string& text : bad) {
    IndexCommandParts p;
    EXPECT_FALSE(ParseIndexCommand(text, &p)) << text;
  }
}

TEST(CommandParserTest, StepShortcutAgreesWithTheFullParser) {
  for (std::string text :
       {"N\\1", "P\\10", "N\\1\\", "N\\ 7", "P\\2147483647", "N\\2147483648", "N\\",
        "N\\\\", "N\\1\\\\", "N\\x", "N\\ ", "P1", "S\\1\\1\\k", "N\\-1"}) {
    SCOPED_TRACE(text);
    bool forward = false;
    int32_t handle = -1;
    IndexCommandParts p;
    bool full = ParseIndexCommand(text, &p);
    if (ParseStepCommand(text, &forward, &handle)) {
      ASSERT_TRUE(full);
      EXPECT_EQ(p.op, forward ? IndexOp::kNext : IndexOp::kPrevious);
      EXPECT_EQ(p.handle, handle);
    } else {
      // The full parser may accept what the shortcut declines, such as "S\1\1\k", but not as a
      // next or previous step.
      EXPECT_FALSE(full && (p.op == IndexOp::kNext || p.op == IndexOp::kPrevious));
    }
  }
}

struct SplitCase {
  std::string list;
  int count;
  std::vector<int> widths;  // empty: unknown
  bool ok;
  std::vector<std::string> keys;
};

TEST(CommandParserTest, SplitKeyListKeepsBackslashesInsideKeys) {
  // Widths 3 and 3 fit "\A\B\C\D" because 1+3+1+3 fills its 8 characters with a backslash at
  // offsets 0 and 4. Widths 3 and 1 add up for "\ab\cd" too, but offset 4 holds "c", so they do
  // not fit.
  const std::vector<SplitCase> cases = {
      // Widths place the cuts, "\" inside keys and all.
      {"\\A\\B\\C\\D", 2, {3, 3}, true, {"A\\B", "C\\D"}},
      {"\\\\\\\\\\\\", 2, {2, 2}, true, {"\\\\", "\\\\"}},
      {"\\ab\\\\cd", 3, {2, 0, 2}, true, {"ab", "", "cd"}},
      // Widths that do not fit: every "\" cuts.
      {"\\ab\\cd", 2, {3, 1}, true, {"ab", "cd"}},
      {"\\a\\b\\c", 2, {1, 1}, false, {}},
      // No widths: one index takes the whole rest.
      {"\\a\\b\\c", 1, {}, true, {"a\\b\\c"}},
      {"\\", 1, {}, true, {""}},
      {"\\a\\\\c", 3, {}, true, {"a", "", "c"}},
      {"", 0, {}, true, {}},
      {"\\a", 0, {}, false, {}},
      {"", 1, {}, false, {}},
      {"a\\b", 2, {}, false, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string_view> keys;
    bool ok = SplitKeyList(c.list, c.count, c.widths.empty() ? nullptr : &c.widths, &keys);
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    ASSERT_EQ(keys.size(), c.keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], c.keys[i]);
  }
}

TEST(CommandParserTest, SplitReplacementCutsEqualWidths) {
  struct Case {
    std::string rest;
    int width;
    bool ok;
    std::string old_key, new_key;
  };
  // With width -1 the middle decides: "a\b\c\d" has 7 characters and a backslash at offset 3,
  // leaving 3 on each side. "a\b\cd" has 6, so no middle, and two backslashes to choose from: it
  // is refused.
  const std::vector<Case> cases = {
      {"a\\b\\c\\d", 3, true, "a\\b", "c\\d"},
      {"a\\b\\c\\d", -1, true, "a\\b", "c\\d"},
      {"\\\\\\", -1, true, "\\", "\\"},
      {"\\", -1, true, "", ""},
      {"ab\\c", -1, true, "ab", "c"},  // only one "\"
      {"ab\\c", 2, true, "ab", "c"},
      {"a\\b\\cd", -1, false, "", ""},
      {"abc", -1, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    std::string_view o, n;
    ASSERT_EQ(SplitReplacement(c.rest, c.width, &o, &n), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o, c.old_key);
    EXPECT_EQ(n, c.new_key);
  }
}

}  // namespace
}  // namespace qv
