/*
 * Checks the string helpers: trimming and lower-casing, strict reading of a real number, and
 * repair, counting and cutting of UTF-8 text.
 */
#include "abacor/util/text.h"

#include <gtest/gtest.h>

namespace abacor {
namespace {

TEST(Text, TrimAndLowerKeepNonAsciiBytes) {
  EXPECT_EQ(trim(" \t 7.25 \r\n"), "7.25");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(to_lower("GPT-4o 模型 ABC"), "gpt-4o 模型 abc");
}

// An empty optional stands for refusal. 1e999 is refused because it overflows a double, while
// outer spaces and a single plus sign are accepted.
TEST(Text, ParseRealTakesOnlyAWholeFiniteNumber) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"7.25", 7.25},  {" +7.25 ", 7.25}, {"-0.5", -0.5},        {"1e3", 1000.0},
      {"", {}},        {"abc", {}},        {"7.25x", {}},         {"7,25", {}},
      {"inf", {}},     {"nan", {}},        {"1e999", {}},         {"++1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_real(c.text), c.value) << c.text;
}

TEST(Text, Utf8InvalidBytesBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  // The bad-byte case is written as two literals, since a `b` right after `\xff` would be read as
  // one more hex digit.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain 中文 🙂", "plain 中文 🙂"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xe4\xb8", R},                          // truncated at the end: one subpart
      {"\xe4\xb8" "x", R + "x"},                // truncated before an ASCII byte
      {"\xc0\xaf", R + R},                      // overlong: both bytes bad
      {"\xed\xa0\x80", R + R + R},             // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},    // past U+10FFFF
      {"\x80\x80", R + R},                      // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out);
  EXPECT_EQ(utf8_length("a中🙂"), 3u);
  // The limit counts code points, not bytes: 2 keeps `a` and the three-byte `中`, four bytes in
  // all.
  EXPECT_EQ(utf8_prefix("a中🙂b", 2), "a中");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("ab", 0), "");
}

}  // namespace
}  // namespace abacor
