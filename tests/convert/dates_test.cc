/*
 * Checks the conversions between the dates clients write, such as 31/12/05, and the six-character
 * file form, such as A51231, where a letter and a digit give the year from 2000 on. Most
 * converters choose their reading by the length of the text, so the tables are grouped by
 * converter and cover lengths on both sides of the handled ones. The fixture installs a clock with
 * a settable date, which the tests that depend on today change before converting. The last two
 * tests sweep nearly a century of dates and then random bytes.
 */
#include "convert/dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "automation/automation_error.h"

namespace qv {
namespace {

class FixedClock : public Clock {
 public:
  // Month comes first in this text, unlike in the dates clients write.
  std::string TodayText() override { return today; }
  std::string today = "06-15-2024";
};

class DatesTest : public ::testing::Test {
 protected:
  FixedClock clock_;
  // Holds a pointer to clock_, so it must stay declared after it and be destroyed first.
  ScopedPlatform platform_{
      PlatformServices{Platform().files, Platform().messages, Platform().settings, &clock_}};
};

// The count is needed because a literal made of zero bytes would be taken as an empty string.
const std::string kEmptyStoredDate(6, '\0');

struct Case {
  std::string in;
  std::string out;
};

TEST_F(DatesTest, ParseDateAcceptsTheThreeForms) {
  // Years 00 to 79 get a letter for the decade, A for 2000 up to H for 2070, so 791231 becomes
  // H91231 while 801231 stays. A four-digit year loses its century: 1975 is stored as H5, like
  // 2075. 29 February passes in any year, a blank counts as a zero, and texts of unhandled shape
  // give an empty result instead of an error.
  const std::vector<Case> cases = {
      {"31/12/05", "A51231"},
      {"31/12/99", "991231"},
      {"31/12/2005", "A51231"},
      {"31/12/1975", "H51231"},
      {"051231", "A51231"},
      {"991231", "991231"},
      {"A51231", "A51231"},
      {"29/02/03", "A30229"},
      {"801231", "801231"},
      {"791231", "H91231"},
      {"P91231", "P91231"},
      {"01-01-80", "800101"},
      {"30/04/2010", "B00430"},
      {" 5/12/05", "A51205"},
      {"05/ 1/05", "A50105"},
      {"31/12/A5", "A51231"},
      {"", ""},
      {"1/1/05", ""},
      {"1/12/2005", ""},
      {"31/12/20051", ""},
      {"1/12/5", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDate(c.in, '/'), c.out) << "ParseDate(" << c.in << ", '/')";
  }
}

TEST_F(DatesTest, ParseDateRefusesWithTheDocumentedError) {
  const std::vector<std::string> refused = {
      "31/04/05", "00/01/05", "01/13/05",   "aa/01/05", "31/12/5X", "30/02/05",   "31/06/05",
      "31/09/05", "31/11/05", "32/01/05",   "01/00/05", "Q51231",   "5X1231",     "051232",
      "05123a",   "a51231",   "31/12/20a5", "1./12/05", "-1/12/05", "31/12/20 5", "+-/12/05",
  };
  for (const std::string& text : refused) {
    try {
      ParseDate(text, '/');
      // Reached only when nothing was thrown; it records the failure and lets the remaining texts
      // run.
      ADD_FAILURE() << "accepted " << text;
    } catch (const AutomationError& e) {
      // The literal does not fit a signed 32-bit integer, so the cast yields the negative number
      // the error carries.
      EXPECT_EQ(e.number(), static_cast<int32_t>(0x8004C353)) << text;
      EXPECT_EQ(e.source(), "Veltrano OLE Server") << text;
      EXPECT_EQ(e.description(), "Formato Fecha no v\xE1lido: " + text +
                                     "\nFormatos aceptados son: 31/12/99 o 991231");
    }
  }
}

TEST_F(DatesTest, ConvertDateByLength) {
  // Six characters are the file form, seven or eight a client date, seven lacking the day's
  // leading zero. Nine and ten are read month first, so 12/31/2005 becomes 31/12/05. A decade
  // letter out of range, as in P91231, prints as a question mark.
  const std::vector<Case> cases = {
      {"A51231", "31/12/05"},
      {"991231", "31/12/99"},
      {kEmptyStoredDate, "00/00/00"},
      {"12/31/2005", "31/12/05"},
      {"12-31-2005", "31/12/05"},
      {"31/12/79", "H91231"},
      {"31/12/80", "801231"},
      {"31/12/05", "A51231"},
      {"12345", "ERROR"},
      {"", "ERROR"},
      {"12345678901", "ERROR"},
      {"1/12/05", "A51201"},
      {"1/12/85", "851201"},
      {"12/31/05x", "31/12/2005"},
      {"P91231", "31/12/?9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertDate(c.in, '/'), c.out) << "ConvertDate(" << c.in << ", '/')";
  }
  // Two passes take the clock's text to the file form: 12-31-2005 becomes 31/12/05, then A51231.
  EXPECT_EQ(ConvertDate(ConvertDate("12-31-2005", '/'), '/'), "A51231");
}

TEST_F(DatesTest, ConvertDateNineCharactersTakesTheCenturyFromToday) {
  // Only the first two digits of the year count: 19 placed before 05 gives 1905.
  clock_.today = "01-02-1999";
  EXPECT_EQ(ConvertDate("12/31/05x", '/'), "31/12/1905");
  clock_.today = "";  // a clock without a year: the century is left out, nothing breaks
  EXPECT_EQ(ConvertDate("12/31/05x", '/'), "31/12/05");
}

TEST_F(DatesTest, ConvertDateWritesTheSeparatorItIsGiven) {
  EXPECT_EQ(ConvertDate("A51231", '-'), "31-12-05");
  EXPECT_EQ(ConvertDate(kEmptyStoredDate, '-'), "00-00-00");
  EXPECT_EQ(ConvertDateFull("A51231", '-'), "31-12-2005");
  // The company header's converter always writes "/".
  EXPECT_EQ(ConvertConfigDate("A51231"), "31/12/05");
}

TEST_F(DatesTest, ConvertDateFullByLength) {
  // Ten characters are read day first here, unlike in ConvertDate, and a year outside the 1900s
  // and 2000s gives an empty result. Digit years up to 80 mean 20xx, so 80 is 2080 and 81 is 1981.
  // Eight characters keep their year digits without a decade letter.
  const std::vector<Case> cases = {
      {"A51231", "31/12/2005"},
      {"801231", "31/12/2080"},
      {"811231", "31/12/1981"},
      {"991231", "31/12/1999"},
      {kEmptyStoredDate, "00/00/0000"},
      {"31/12/2005", "A51231"},
      {"31/12/1999", "991231"},
      {"31/12/2105", ""},
      {"31/12/1875", ""},
      {"31/12/05", "051231"},
      {"1/12/05", "A51201"},
      {"123", "ERROR"},
      {"", "ERROR"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertDateFull(c.in, '/'), c.out) << "ConvertDateFull(" << c.in << ", '/')";
  }
}

TEST_F(DatesTest, ConvertConfigDateByLength) {
  // The letter starts below 60 here, not below 80: 59 becomes F9 and 60 stays. Two characters are
  // a bare year. In the five characters 31/12 the 12 serves as both month and year, hence B2, 12,
  // 31. Empty input stays empty instead of giving ERROR.
  const std::vector<Case> cases = {
      {"31/12/59", "F91231"},
      {"31/12/60", "601231"},
      {"05", "A5"},
      {"59", "F9"},
      {"60", "60"},
      {"", ""},
      {"A51231", "31/12/05"},
      {kEmptyStoredDate, "00/00/00"},
      {"1/12/59", "F91201"},
      {"12/31/2005", "31/12/05"},
      {"31/12", "B21231"},
      {"1", "ERROR"},
      {"123", "ERROR"},
      {"1234", "ERROR"},
      {"31/12/20055", "ERROR"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertConfigDate(c.in), c.out) << "ConvertConfigDate(" << c.in << ")";
  }
}

TEST_F(DatesTest, TodayInFileForm) {
  const std::vector<Case> cases = {
      {"12-31-2005", "A51231"},
      {"01-01-1999", "990101"},
      {"06-15-2024", "C40615"},
      {"02-29-2079", "H90229"},
  };
  for (const Case& c : cases) {
    clock_.today = c.in;
    EXPECT_EQ(TodayFileDate('/'), c.out) << c.in;
  }
}

// Every date from 1981 to 2079: the client forms parse to a file form that converts back,
// and file forms sort in date order across 2000.
TEST_F(DatesTest, FileFormRoundTripsAndSortsInDateOrder) {
  // February has 29 days in every year because ParseDate does not check for leap years.
  const int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::string previous;
  for (int year = 1981; year <= 2079; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= days_in[month - 1]; ++day) {
        char full[40];
        std::snprintf(full, sizeof full, "%02d/%02d/%04d", day, month, year);
        // Drops the century: the first six characters, 31/12/, plus the last two digits of the
        // year.
        const std::string client = std::string(full, 6) + std::string(full + 8, 2);
        const std::string file = ParseDate(client, '/');
        ASSERT_EQ(file.size(), 6u) << client;
        ASSERT_EQ(ParseDate(full, '/'), file) << full;
        ASSERT_EQ(ParseDate(file, '/'), file) << full;
        ASSERT_EQ(ConvertDate(file, '/'), client) << full;
        ASSERT_EQ(ConvertDateFull(file, '/'), full) << full;
        ASSERT_EQ(ConvertDateFull(full, '/'), file) << full;
        // Digits sort before letters in ASCII, so 991231 comes before A00101. The strict
        // comparison also catches two dates sharing one file form.
        ASSERT_LT(previous, file) << full;
        previous = file;
      }
    }
  }
}

// Arbitrary bytes of every length around the handled ones: the converters always return,
// and ParseDate either returns or raises the date error.
TEST_F(DatesTest, ArbitraryBytesNeverBreakTheConverters) {
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(57);
  // The explicit length covers the bytes of the literal; the zero byte is appended apart. Even
  // rounds draw from this set to get texts close to real dates, odd rounds use any byte.
  const std::string alphabet = std::string("0123456789/-AHPZaz \xFF\x80", 21) + '\0';
  for (int round = 0; round < 40000; ++round) {
    const size_t len = rng() % 13;
    std::string text;
    for (size_t i = 0; i < len; ++i) {
      text += (round % 2 == 0) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    }
    (void)ConvertDate(text, '/');
    (void)ConvertDateFull(text, '/');
    (void)ConvertConfigDate(text);
    // Any other exception type escapes this handler and fails the test.
    try {
      const std::string file = ParseDate(text, '/');
      EXPECT_TRUE(file.empty() || file.size() == 6) << text;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrDateFormat);
    }
  }
}

}  // namespace
}  // namespace qv
