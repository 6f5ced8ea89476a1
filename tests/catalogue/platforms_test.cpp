/*
 * Checks the platform table row by row against a fixed list and the price registry, then looks
 * platforms up by keys in other letter cases and by keys that must find nothing.
 */
#include "abacor/catalogue/platforms.h"

#include <set>

#include <gtest/gtest.h>

#include "abacor/pricing/price_registry.h"

namespace abacor {
namespace {

TEST(Platforms, TableHoldsTheFiveToolsWithRegistryModels) {
  const std::vector<std::pair<std::string, double>> expected = {
      {"cursor", 200.0}, {"claude", 300.0}, {"copilot", 100.0}, {"windsurf", 150.0},
      {"cline", 80.0}};
  // Asserted first because the loop below uses one index for both lists.
  ASSERT_EQ(PLATFORMS.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PlatformInfo& p = PLATFORMS[i];
    EXPECT_EQ(p.key, expected[i].first);
    EXPECT_EQ(p.default_budget_cny, expected[i].second) << p.key;
    EXPECT_EQ(p.region, "international") << p.key;
    EXPECT_TRUE(p.website.starts_with("https://")) << p.key;
    EXPECT_FALSE(p.typical_models.empty()) << p.key;
    for (auto id : p.typical_models) {
      // Every model a platform names needs a registry record; the message tells which id has none.
      EXPECT_NE(find_registry_record(id), nullptr) << p.key << " lists unknown model " << id;
    }
  }
  EXPECT_EQ(PLATFORMS[1].name, "Claude Code");
  EXPECT_EQ(PLATFORMS[2].description, "IDE 内联补全与 Chat");
}

TEST(Platforms, LookupIsCaseInsensitiveAndRejectsUnknownKeys) {
  const struct {
    const char* key;
    const char* found;  // nullptr: no platform
  } cases[] = {
      {"cursor", "cursor"}, {"Cursor", "cursor"}, {"CLAUDE", "claude"}, {"cline", "cline"},
      {"", nullptr},        {"continue", nullptr}, {"manual", nullptr},  {"cursor ", nullptr},
  };
  // Letter case is ignored but blanks are not trimmed: CLAUDE finds claude, while cursor with a
  // trailing space finds nothing.
  for (const auto& c : cases) {
    const PlatformInfo* p = get_platform(c.key);
    if (c.found) {
      ASSERT_NE(p, nullptr) << c.key;
      EXPECT_EQ(p->key, c.found);
    } else {
      EXPECT_EQ(p, nullptr) << c.key;
    }
  }
}

}  // namespace
}  // namespace abacor
