#pragma once
// Number texts as users read them. Every figure shown anywhere goes through
// these helpers so that the same value always reads the same way.

#include <cstdint>
#include <string>

namespace abacor {

// Shortest text that reads back as the same double, with ".0" appended to
// whole values: 7.25 -> "7.25", 2.0 -> "2.0", 0.1 -> "0.1", 1e-05 -> "1e-05".
// Infinity and NaN read "inf", "-inf" and "nan".
std::string float_text(double value);

// Rounds to `ndigits` decimals, ties to even, on the exact binary value:
// 0.125 -> 0.12 (an exact tie), 2.675 -> 2.67 (its binary value lies below
// the tie). Negative ndigits round to tens, hundreds... Non-finite values
// come back unchanged.
double round_half_even(double value, int ndigits);

// Integer with thousands separators: 1234567 -> "1,234,567", -1000 -> "-1,000".
std::string thousands(std::int64_t value);

// Real rounded half-to-even to `decimals` places (2 by default) with
// thousands separators: 1234.5 -> "1,234.50".
std::string thousands_fixed(double value, int decimals = 2);

// Fixed-point text with `decimals` places, rounded half-to-even on the
// binary value: fixed(3.14159, 4) -> "3.1416".
std::string fixed(double value, int decimals);

}  // namespace abacor
