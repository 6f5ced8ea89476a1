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

}  // namespace
}  // namespace abacor
