/*
 * Checks that parse_json, given a string or a stream, answers text that is malformed or nested
 * past the bound with an empty optional. The helpers build arrays and objects of an exact depth,
 * and one table sends every text through both overloads.
 */
#include "abacor/util/json.h"

#include <gtest/gtest.h>

#include <sstream>

namespace abacor {
namespace {

std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string objects(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += R"({"a":)";
  out += "1";
  return out + std::string(levels, '}');
}

TEST(Json, ParseRefusesNestingPastTheBound) {
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {arrays(MAX_JSON_DEPTH), true},
      {arrays(MAX_JSON_DEPTH + 1), false},
      {objects(MAX_JSON_DEPTH), true},
      {objects(MAX_JSON_DEPTH + 1), false},
      {"[" + objects(MAX_JSON_DEPTH - 1) + "]", true},
      {"[" + objects(MAX_JSON_DEPTH) + "]", false},
      {arrays(1000000), false},
      {std::string(1000000, '['), false},  // never closed
      {"[1,", false},
      {"", false},
      {R"("\ud800")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.readable) << c.text.size() << " bytes: " << c.text.substr(0, 20);
    std::istringstream in(c.text);
    EXPECT_EQ(parse_json(in).has_value(), c.readable) << c.text.size() << " bytes: " << c.text.substr(0, 20);
  }
  // The second argument replaces the default bound: three levels pass a bound of 3, four do not.
  EXPECT_EQ(parse_json(arrays(3), 3), Json::parse("[[[]]]"));
  EXPECT_EQ(parse_json(arrays(4), 3), std::nullopt);
  std::istringstream trailing("{} x");
  EXPECT_EQ(parse_json(trailing), std::nullopt);
}

}  // namespace
}  // namespace abacor
