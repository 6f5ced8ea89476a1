/*
 * Formats and rounds numbers by working on their decimal text rather than by arithmetic on the
 * value. float_text builds on repr_double, which rearranges the shortest digits from
 * std::to_chars, while fixed and the rounding to decimals rely on printf. The thousands helpers
 * take the sign off, insert commas by counting the digits still to come, and put the sign back.
 * Nothing is shared between calls.
 */
#include "abacor/util/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace abacor {

namespace {

// Shortest round-trip digits, written in positional notation for
// exponents -4..15, scientific with a two-digit exponent otherwise.
std::string repr_double(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, end);  // d.ddde[+-]XX
  const auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  // 1200 arrives as 1.2e+03, which gives the digits 12 and exponent 3.
  const int exponent = std::stoi(sci.substr(epos + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // 0.00123 (digits 123, exponent -3) becomes "0." + "00" + "123"; 1200 is padded to "1200" and
  // gets ".0"; 7.25 is split after its first digit. 1.5e16 falls outside the range and reads
  // "1.5e+16".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<size_t>(exponent) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return negative ? "-" + out : out;
}

}  // namespace

std::string float_text(double value) {
  // Infinity and NaN are answered first because their text has no exponent for repr_double to
  // parse.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return repr_double(value);
}

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  if (ndigits < 0) {
    const double scale = std::pow(10.0, -ndigits);
    // In the default rounding mode nearbyint takes ties to even: 25 with ndigits -1 becomes 2.5,
    // then 2, then 20.
    return std::nearbyint(value / scale) * scale;
  }
  // printf renders the exact binary value and breaks exact ties to even,
  // which is the rounding users of the figures expect.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  return std::strtod(buf, nullptr);
}

std::string fixed(double value, int decimals) {
  // A double has at most 309 digits before the point, so the buffer holds any value with up to 200
  // decimals.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string thousands(std::int64_t value) {
  std::string digits = std::to_string(value);
  // The sign is removed from the text, not by negating the value, which would overflow for the
  // smallest 64-bit integer.
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[i]);
    const size_t left = n - i - 1;
    // In 1234567 a comma follows the 1 (6 digits left) and the 4 (3 left); the test for 0 prevents
    // a trailing one.
    if (left > 0 && left % 3 == 0) out.push_back(',');
  }
  return negative ? "-" + out : out;
}

std::string thousands_fixed(double value, int decimals) {
  std::string text = fixed(value, decimals);
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  const auto dot = text.find('.');
  std::string whole = text.substr(0, dot);
  // With 0 decimals there is no point, so the whole text is grouped and the fraction stays empty.
  std::string frac = dot == std::string::npos ? "" : text.substr(dot);
  std::string grouped;
  const size_t n = whole.size();
  for (size_t i = 0; i < n; ++i) {
    grouped.push_back(whole[i]);
    const size_t left = n - i - 1;
    if (left > 0 && left % 3 == 0) grouped.push_back(',');
  }
  return (negative ? "-" : "") + grouped + frac;
}

}  // namespace abacor
