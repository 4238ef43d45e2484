#include "convert/currency.h"

#include <cmath>

#include "automation/number_text.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

// From 2^52 on every double is a whole number; adding 0.5 there could only push an odd
// value up to the next even one.
constexpr double kWholeFrom = 4503599627370496.0;  // 2^52

}  // namespace

double RoundAmount(double value, std::optional<int16_t> digits) {
  const int d = digits ? *digits : Process().Start.CurrencyDigits;
  if (!std::isfinite(value)) return value;
  const double p = PowerOfTen(d);
  if (p == 0) return 0;
  const double scaled = std::fabs(value) * p;
  if (!(scaled < kWholeFrom)) return value;
  if (value >= 0) return std::floor(value * p + 0.5) / p;
  return -(std::floor(-value * p + 0.5) / p);
}

void CalcularMoneda(double importe, double& euros, double& pesetas) {
  const Session& state = Process();
  const double base = state.EntryRate == 0 ? importe : state.EntryRate * importe;
  pesetas = RoundAmount(base, state.Company.CurrencyDecimals[0]);
  if (state.Company.ExchangeRate == 0) {
    Platform().messages->Show(kApplicationTitle, "No est\xE1 definida el cambio de moneda",
                              MessageLevel::kExclamation);
    return;
  }
  if (state.Company.ExchangeRate == state.EntryRate) {
    euros = importe;
    return;
  }
  euros = RoundAmount(pesetas / state.Company.ExchangeRate, state.Company.CurrencyDecimals[1]);
}

double ApplyExchangeRateRule(double stored_rate) {
  if (RoundAmount(stored_rate, 3) == 0.006) return 1 / kPesetasPerEuro;
  return stored_rate;
}

}  // namespace qv
