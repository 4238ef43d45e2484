/*
 * Checks the rounding of amounts, their conversion between a company's two currencies, and the
 * correction of a stored euro rate. Rounding and rate correction are called directly with tables
 * of inputs and expected results. Conversion needs the fixture: decimals and rates are loaded
 * first, then amounts are converted through it. A recording sink takes the place of the message
 * service so that a warning, or its absence, can be asserted.
 */
#include "convert/currency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/test_env.h"
#include "state/books.h"
#include "state/session.h"

namespace qv {
namespace {

class CurrencyTest : public ::testing::Test {
 protected:
  // A company kept in `base` decimals with `second` decimals in currency 1.
  void LoadCompany(int16_t base, int16_t second, double rate, double entry_rate) {
    books_.CurrencyDecimals[0] = base;
    books_.CurrencyDecimals[1] = second;
    books_.ExchangeRate = rate;
    entry_rate_ = entry_rate;
  }
  // Uses the values LoadCompany stored last, so load first. Whatever the names say, pesetas
  // receives the base currency and euros currency 1.
  void Calcular(double amount, double& euros, double& pesetas) {
    CalcularMoneda(books_, entry_rate_, amount, euros, pesetas);
  }

  Books books_;
  double entry_rate_ = 0;

  testing::RecordingSink sink_;
  // Members are destroyed in reverse order, so declaring this after sink_ keeps the sink alive as
  // long as the platform points to it.
  ScopedPlatform platform_{
      PlatformServices{Platform().files, &sink_, Platform().settings, Platform().clock}};
};

TEST_F(CurrencyTest, RoundAmountRoundsHalvesAwayFromZero) {
  struct Case {
    double value;
    int16_t digits;
    double result;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0.125 is exact in binary, hence a true tie at two digits. Negative digits round left of the
  // point: 1250 at -2 is 12.5 hundreds, which becomes 13, so 1300.
  const std::vector<Case> cases = {
      {2.5, 0, 3},
      {-2.5, 0, -3},
      {0.125, 2, 0.13},
      {-0.125, 2, -0.13},
      {2.4, 0, 2},
      {-2.4, 0, -2},
      {1234.5678, 2, 1234.57},
      {1663.86, 0, 1664},
      {1000 / 166.386, 2, 6.01},
      {0, 2, 0},
      {1250, -2, 1300},
      {-1250, -2, -1300},
      // Whole at the scale already: unchanged (the formula would move odd ones up by 1).
      {4503599627370497.0, 0, 4503599627370497.0},
      {-4503599627370497.0, 0, -4503599627370497.0},
      {123.0, 32767, 123.0},
      {123.0, -400, 0},
      {inf, 2, inf},
      {-inf, 2, -inf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundAmount(c.value, c.digits), c.result)
        << c.value << " at " << c.digits;
  }
  EXPECT_TRUE(std::isnan(RoundAmount(std::nan(""), 2)));
}

TEST_F(CurrencyTest, RoundAmountAtTheUsersCurrencyDigits) {
  StartUp start;
  start.CurrencyDigits = 2;
  EXPECT_EQ(RoundAmount(0.125, start.CurrencyDigits), 0.13);
  EXPECT_EQ(RoundAmount(-0.125, start.CurrencyDigits), -0.13);
  start.CurrencyDigits = 0;
  EXPECT_EQ(RoundAmount(0.125, start.CurrencyDigits), 0);
  EXPECT_EQ(RoundAmount(2.5, start.CurrencyDigits), 3);
}

TEST_F(CurrencyTest, CalcularMonedaBetweenTheCompanysCurrencies) {
  struct Case {
    const char* what;
    int16_t base_decimals;
    int16_t second_decimals;
    double rate;
    double entry_rate;
    double amount;
    double base;
    double second;
  };
  // An entry rate of 0 means the amount is already in the base currency. Otherwise 10 euros at
  // 166.386 give 1663.86, rounded to 1664 at no decimals. Dividing the base by the company's rate
  // gives the second amount.
  const std::vector<Case> cases = {
      {"pesetas company", 0, 2, 166.386, 0, 1000, 1000, 6.01},
      {"pesetas company, negative", 0, 2, 166.386, 0, -1000, -1000, -6.01},
      {"pesetas company, entry in euros", 0, 2, 166.386, 166.386, 10, 1664, 10},
      {"euro company", 2, 0, 1 / 166.386, 0, 6.01, 6.01, 1000},
      {"euro company, entry in dollars", 2, 2, 1 / 166.386, 0.9, 100, 90, 14974.74},
  };
  for (const Case& c : cases) {
    LoadCompany(c.base_decimals, c.second_decimals, c.rate, c.entry_rate);
    double second = -1;
    double base = -1;
    Calcular(c.amount, second, base);
    EXPECT_EQ(base, c.base) << c.what;
    EXPECT_DOUBLE_EQ(second, c.second) << c.what;
  }
  EXPECT_TRUE(sink_.messages.empty());
}

TEST_F(CurrencyTest, CalcularMonedaWithoutARateConvertsOnlyIntoTheBaseCurrency) {
  LoadCompany(0, 2, 0, 0);
  // A marker: with no rate this output must keep its old value, while the base amount is still
  // rounded and written.
  double euros = 42;
  double pesetas = -1;
  Calcular(1000.4, euros, pesetas);
  EXPECT_EQ(pesetas, 1000);
  EXPECT_EQ(euros, 42);
  ASSERT_EQ(sink_.messages.size(), 1u);
  EXPECT_EQ(sink_.messages[0].title, "QVOLE57");
  EXPECT_EQ(sink_.messages[0].text, "No est\xE1 definida el cambio de moneda");
  EXPECT_EQ(sink_.messages[0].level, MessageLevel::kExclamation);
}

TEST_F(CurrencyTest, StoredEuroRateIsCorrected) {
  const double euro = 1 / 166.386;
  struct Case {
    double stored;
    double used;
  };
  // 1 / 166.386 is about 0.00601, so the stored values close to it are replaced by the full
  // quotient. 0.0054 and 0.0065 lie too far off and stay as they are.
  const std::vector<Case> cases = {
      {0.006, euro},    {0.00601, euro},    {0.0059, euro}, {0.0065, 0.0065},
      {0.0054, 0.0054}, {166.386, 166.386}, {0, 0},         {-0.006, -0.006},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyExchangeRateRule(c.stored), c.used) << c.stored;
  }
}

}  // namespace
}  // namespace qv
