#include "convert/currency.h"

#include <cmath>

#include "automation/number_text.h"
#include "platform/platform.h"
#include "state/books.h"

namespace qv {

namespace {

// From 2^52 on every double is a whole number; adding 0.5 there could only push an odd
// value up to the next even one.
constexpr double kWholeFrom = 4503599627370496.0;  // 2^52

}  // namespace

double RoundAmount(double value, int16_t digits) {
  const int d = digits;
  if (!std::isfinite(value)) return value;
  const double p = PowerOfTen(d);
  if (p == 0) return 0;
  const double scaled = std::fabs(value) * p;
  if (!(scaled < kWholeFrom)) return value;
  if (value >= 0) return std::floor(value * p + 0.5) / p;
  return -(std::floor(-value * p + 0.5) / p);
}

void CalcularMoneda(const Books& books, double entry_rate, double importe, double& euros,
                    double& pesetas) {
  const double base = entry_rate == 0 ? importe : entry_rate * importe;
  pesetas = RoundAmount(base, books.CurrencyDecimals[0]);
  if (books.ExchangeRate == 0) {
    Platform().messages->Show(kApplicationTitle, "No est\xE1 definida el cambio de moneda",
                              MessageLevel::kExclamation);
    return;
  }
  if (books.ExchangeRate == entry_rate) {
    euros = importe;
    return;
  }
  euros = RoundAmount(pesetas / books.ExchangeRate, books.CurrencyDecimals[1]);
}

double ApplyExchangeRateRule(double stored_rate) {
  // Holds from about 0.0055 up to 0.0065.
  if (RoundAmount(stored_rate, 3) == 0.006) return 1 / kPesetasPerEuro;
  return stored_rate;
}

}  // namespace qv
