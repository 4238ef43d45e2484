// Currency amounts: the rounding every amount goes through, the conversion between a
// company's two currencies, and the correction of the stored euro rate.
//
// RoundAmount(value, digits): with d = digits, or Process().Start.CurrencyDigits when absent,
// and p = 10^d, a value not below zero becomes floor(value * p + 0.5) / p and a negative
// one -floor(-value * p + 0.5) / p: halves round away from zero (2.5 -> 3, -0.125 at two
// digits -> -0.13). A negative d rounds to tens, hundreds, ... NaN, the infinities and a
// value with |value * p| of 2^52 or more come back unchanged: there every double is
// already whole at the scale, and adding 0.5 could only move an odd one up by 1. A scale
// below the smallest double (d under about -323) rounds every finite value to 0.
//
// CalcularMoneda(importe, euros, pesetas) works on the process-wide currency table
// (Process().Company.CurrencyDecimals, ExchangeRate) and entry rate (EntryRate):
//   x = importe, or EntryRate * importe when EntryRate is not 0 (the amount in the base
//   currency, currency 0); pesetas = RoundAmount(x, CurrencyDecimals[0]);
//   ExchangeRate 0: the exclamation message "No está definida el cambio de moneda" is
//   shown (Windows-1252 text, application title) and euros is left as it was;
//   ExchangeRate == EntryRate: euros = importe (the amount already was in currency 1);
//   otherwise euros = RoundAmount(pesetas / ExchangeRate, CurrencyDecimals[1]).
// For a company kept in euros the same roles put euros in `pesetas` and pesetas in
// `euros`.
//
// ApplyExchangeRateRule(rate): the rate read from a currency file, except that a rate
// which RoundAmount(rate, 3) brings to 0.006 (the euro rate stored with too few decimals:
// 0.006, 0.00601) becomes exactly 1 / 166.386. 0.0065 stays (it rounds to 0.007).
//
// Thread-safety: reads Process() and uses Platform().messages; the server's one thread.
#pragma once

#include <cstdint>
#include <optional>

namespace qv {

inline constexpr double kPesetasPerEuro = 166.386;

double RoundAmount(double value, std::optional<int16_t> digits = std::nullopt);

void CalcularMoneda(double importe, double& euros, double& pesetas);

double ApplyExchangeRateRule(double stored_rate);

}  // namespace qv
