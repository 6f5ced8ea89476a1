/*
 * Checks number formatting, rounding and JSON output against fixed expected results. The tables
 * favour values where decimal text and binary doubles part ways, since exact equality is asserted
 * throughout.
 */
#include "abacor/util/numbers.h"

#include <gtest/gtest.h>

#include "abacor/util/json.h"

namespace abacor {
namespace {

TEST(FloatText, ShortestRoundTripWithTrailingZero) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {7.25, "7.25"},   {2.0, "2.0"},         {0.1, "0.1"},           {1e-05, "1e-05"},
      {0.0001, "0.0001"}, {-3.5, "-3.5"},     {0.0, "0.0"},           {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"}, {0.30000000000000004, "0.30000000000000004"},
      {1.5e-7, "1.5e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

// Only exact ties go to the even digit: 0.125 is exact in binary and gives 0.12, while 0.375 gives
// 0.38. 2.675 is stored slightly below its decimal text, so it is no tie and gives 2.67. Negative
// digits round left of the point: 1234.5 at -1 gives 1230.
TEST(RoundHalfEven, UsesTheExactBinaryValue) {
  const struct {
    double value;
    int digits;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12},  {0.375, 2, 0.38}, {2.675, 2, 2.67}, {2.5, 0, 2.0},
      {3.5, 0, 4.0},     {-0.125, 2, -0.12}, {1.23456, 4, 1.2346}, {0.0, 2, 0.0},
      {1234.5, -1, 1230.0}, {1e-7, 4, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.value, c.digits), c.expected) << c.value << " @" << c.digits;
  }
}

TEST(Thousands, GroupsIntegersAndReals) {
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(-1234567), "-1,234,567");
  EXPECT_EQ(thousands_fixed(1234.5), "1,234.50");
  // The same tie to even as in rounding, here at the default two digits.
  EXPECT_EQ(thousands_fixed(0.125), "0.12");
  EXPECT_EQ(thousands_fixed(1234567.891, 2), "1,234,567.89");
  EXPECT_EQ(thousands_fixed(-9876.5, 1), "-9,876.5");
  EXPECT_EQ(fixed(3.14159, 4), "3.1416");
}

TEST(DumpJson, KeepsNonAsciiAndOrderAndNumberKinds) {
  Json j;
  j["z"] = "衡筹";
  j["a"] = 2.0;
  j["n"] = 0;
  EXPECT_EQ(dump_json(j), R"({"z":"衡筹","a":2.0,"n":0})");
  // The byte 0xff is never valid UTF-8: the strict dump throws on it, the plain one must not.
  EXPECT_THROW(dump_json_strict(Json("\xff")), nlohmann::json::type_error);
  EXPECT_NO_THROW(dump_json(Json("\xff")));
}

}  // namespace
}  // namespace abacor
