// Currency amounts: the rounding every amount goes through, the conversion between a
// company's two currencies, and the correction of the stored euro rate.
//
// RoundAmount(value, digits): with d = digits (the caller names them: a currency's
// decimals, or the user's currency digits of the session's start-up values) and
// p = 10^d, a value not below zero becomes floor(value * p + 0.5) / p and a negative one
// -floor(-value * p + 0.5) / p: halves round away from zero (2.5 -> 3, -0.125 at two
// digits -> -0.13). A negative d rounds to tens, hundreds, ... NaN, the infinities and a
// value with |value * p| of 2^52 or more come back unchanged: there every double is
// already whole at the scale, and adding 0.5 could only move an odd one up by 1. A scale
// below the smallest double (d under about -323) rounds every finite value to 0.
//
// CalcularMoneda(books, entry_rate, importe, euros, pesetas) works on the currency table of
// the books (CurrencyDecimals, ExchangeRate) and the rate the caller names (the session's
// posting rate, EntryRate, or 0 for an amount already in the base currency):
//   x = importe, or entry_rate * importe when entry_rate is not 0 (the amount in the base
//   currency, currency 0); pesetas = RoundAmount(x, CurrencyDecimals[0]);
//   ExchangeRate 0: the exclamation message "No está definida el cambio de moneda" is
//   shown (Windows-1252 text, application title) and euros is left as it was;
//   ExchangeRate == entry_rate: euros = importe (the amount already was in currency 1);
//   otherwise euros = RoundAmount(pesetas / ExchangeRate, CurrencyDecimals[1]).
// For a company kept in euros the same roles put euros in `pesetas` and pesetas in
// `euros`.
//
// ApplyExchangeRateRule(rate): the rate read from a currency file, except that a rate
// which RoundAmount(rate, 3) brings to 0.006 (the euro rate stored with too few decimals:
// 0.006, 0.00601) becomes exactly 1 / 166.386. 0.0065 stays (it rounds to 0.007).
//
// Thread-safety: reads only its arguments; CalcularMoneda shows its message through
// Platform().messages. The thread of the session the books belong to.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr double kPesetasPerEuro = 166.386;

struct Books;

double RoundAmount(double value, int16_t digits);

void CalcularMoneda(const Books& books, double entry_rate, double importe, double& euros,
                    double& pesetas);

double ApplyExchangeRateRule(double stored_rate);

}  // namespace qv
