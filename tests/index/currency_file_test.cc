#include "index/currency_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "index/index_support.h"
#include "state/process_state.h"

namespace qv {
namespace {

// Registration writes one record of a file other programs share: which record it takes,
// the bytes it writes, and the bytes it must leave as they are.
class CurrencyFileTest : public test::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    path_ = conceptos_ + "Moneda.qvf";
    Process().Company.CurrencyFilePath = path_;
  }
  // Records 1 and 2 taken (PTA, EUR), record 3 as given, records 4 to 10 free; every
  // byte the format does not use holds 'z', so a write that strays shows.
  std::string File(std::string_view name3, std::string_view code3) const {
    std::string bytes = test::CurrencyRecord("PTA", 1, '0') + test::CurrencyRecord("EUR", 166.386, '2');
    for (int r = 2; r < 10; ++r) bytes += test::CurrencyRecord("   ", 0, '0');
    for (int r = 0; r < 10; ++r) {
      const size_t at = static_cast<size_t>(r) * 64;
      bytes[at] = 'z';
      bytes.replace(at + 26, 29, std::string(29, 'z'));
    }
    bytes.replace(2 * 64 + 1, 22, name3);
    bytes.replace(2 * 64 + 23, 3, code3);
    return bytes;
  }
  std::string path_;
};

TEST_F(CurrencyFileTest, RegistrationTakesTheFirstFreeRecordAndWritesOnlyItsEntry) {
  const std::string blank22(22, ' ');
  const std::string nul_name = std::string(1, '\0') + std::string(21, 'q');
  struct Case {
    const char* what;
    std::string name3, code3;
    const char* slot;
  } cases[] = {
      {"blank name and code", blank22, "   ", "2"},
      {"name and code starting with NUL", nul_name, std::string("\0AB", 3), "2"},
      {"a code", blank22, "ABC", "3"},
      {"a name", "NAME" + std::string(18, ' '), "   ", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = File(c.name3, c.code3);
    test::WriteBytes(path_, before);
    Process().Company.CurrencyCode = {};

    EXPECT_EQ(RegisterCurrency(Process().Company, "USD", 0.9), c.slot);

    const size_t slot = static_cast<size_t>(c.slot[0] - '0');
    std::string expected = before;
    const size_t at = slot * 64;
    expected.replace(at + 1, 22, "USD" + std::string(19, ' '));
    expected.replace(at + 23, 3, "USD");
    const double rate = 0.9;
    std::memcpy(expected.data() + at + 55, &rate, sizeof rate);
    EXPECT_EQ(test::ReadBytes(path_), expected);
    EXPECT_EQ(Process().Company.CurrencyCode[slot], "USD");
  }
}

TEST_F(CurrencyFileTest, ACodeAlreadyInTheFileIsTakenWithoutWriting) {
  // Registered by another process since this one read the table.
  const std::string before = File(std::string(22, ' '), "USD");
  test::WriteBytes(path_, before);
  EXPECT_EQ(RegisterCurrency(Process().Company, "USD", 0.5), "2");
  EXPECT_EQ(test::ReadBytes(path_), before);
  EXPECT_EQ(Process().Company.CurrencyCode[2], "USD");
}

TEST_F(CurrencyFileTest, NoFreeRecordOrNoFileRegistersNothing) {
  std::string full;
  for (const char* code : {"C00", "C01", "C02", "C03", "C04", "C05", "C06", "C07", "C08", "C09"}) {
    full += test::CurrencyRecord(code, 1, '0');
  }
  test::WriteBytes(path_, full);
  EXPECT_EQ(RegisterCurrency(Process().Company, "USD", 0.9), "");
  EXPECT_EQ(test::ReadBytes(path_), full);

  Process().Company.CurrencyFilePath = conceptos_ + "Absent.qvf";
  EXPECT_EQ(RegisterCurrency(Process().Company, "USD", 0.9), "");
  Process().Company.CurrencyFilePath.clear();
  EXPECT_EQ(RegisterCurrency(Process().Company, "USD", 0.9), "");
  for (const std::string& code : Process().Company.CurrencyCode) EXPECT_NE(code, "USD");
}

}  // namespace
}  // namespace qv
