/*
 * Checks the built-in price tables and the lookup from a logged model name to a record. One test
 * walks all the records and the alias index for consistency, another compares chosen records with
 * their values, and the last two follow names through resolve_model_id and get_price_spec. Adding
 * or removing a model means changing the counts, the positions and perhaps the sets of ids here.
 */
#include "abacor/pricing/price_registry.h"

#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace abacor {
namespace {

// One walk over the constant tables: shape, vocabularies and the rows that
// carry cache tiers. Transcription slips of single records are caught by the
// spot checks below and by the resolution cases.
TEST(PriceRegistry, TablesHaveTheirShape) {
  // The sizes are asserted, not just expected, because the loop below uses one index for both
  // tables.
  ASSERT_EQ(OFFICIAL_PRICES.size(), 71u);
  EXPECT_TRUE(USER_CONFIG_MODELS.empty());
  ASSERT_EQ(ALL_REGISTRY.size(), 71u);

  // The ids that must have separate prices for cache hits and misses; a record outside this set
  // must have neither.
  const std::set<std::string_view> tiered = {
      "deepseek-v4-flash", "deepseek-v4-pro",  "deepseek-r1",      "claude-opus-4-8",
      "claude-sonnet-4-6", "claude-haiku-4-5", "deepseek-v3.1",    "deepseek-r1-0528",
      "gpt-5.4",           "gpt-5.5"};
  // Tiered models whose flat input price repeats the miss price. Each id here must also be in the
  // set above, since the check below reads the miss price without testing that it is present.
  const std::set<std::string_view> flat_equals_miss = {"claude-opus-4-8", "claude-sonnet-4-6",
                                                       "claude-haiku-4-5", "gpt-5.4", "gpt-5.5"};
  const std::regex date(R"(2026-\d\d-\d\d)");
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < ALL_REGISTRY.size(); ++i) {
    const PriceSpec& s = ALL_REGISTRY[i];
    SCOPED_TRACE(std::string(s.model_id));
    // The combined table keeps the official records in their own order. That order matters, as it
    // settles ties when a name is resolved.
    EXPECT_EQ(s.model_id, OFFICIAL_PRICES[i].model_id);
    EXPECT_TRUE(ids.insert(s.model_id).second) << "duplicate id";
    // The region fixes the currency: domestic goes with CNY and international with USD. Any other
    // region fails as well.
    EXPECT_TRUE(s.region == "domestic" ? s.currency == "CNY"
                                       : s.region == "international" && s.currency == "USD");
    EXPECT_TRUE(s.category == "budget" || s.category == "standard" || s.category == "premium");
    EXPECT_GT(s.output_per_m, 0.0);
    EXPECT_GE(s.input_per_m, 0.0);
    EXPECT_EQ(s.has_cache_tiers(), tiered.count(s.model_id) == 1);
    if (s.has_cache_tiers()) {
      // Strictly greater, so a tiered record whose two prices are equal is rejected.
      EXPECT_GT(*s.input_cache_miss_per_m, *s.input_cache_hit_per_m);
    } else {
      EXPECT_FALSE(s.input_cache_hit_per_m || s.input_cache_miss_per_m);
      // Only records without tiers need a flat input price. A tiered one may leave it at 0, as
      // deepseek-v4-flash does.
      EXPECT_GT(s.input_per_m, 0.0);
    }
    if (flat_equals_miss.count(s.model_id)) {
      EXPECT_EQ(s.input_per_m, *s.input_cache_miss_per_m);
    }
    EXPECT_TRUE(std::regex_match(std::string(s.verified_date), date));
    EXPECT_EQ(s.source_url.substr(0, 8), "https://");
    EXPECT_FALSE(s.source_label.empty());
    EXPECT_FALSE(s.display_name.empty());
    EXPECT_FALSE(s.needs_user_config);
  }
  EXPECT_EQ(ALL_REGISTRY.front().model_id, "deepseek-v4-flash");
  EXPECT_EQ(ALL_REGISTRY[37].model_id, "cursor-auto");
  EXPECT_EQ(ALL_REGISTRY.back().model_id, "step-3.7-flash");

  ASSERT_EQ(ALIAS_INDEX.size(), 81u);
  // Being sorted still allows equal neighbours, so the loop below checks separately that names are
  // unique.
  EXPECT_TRUE(std::is_sorted(ALIAS_INDEX.begin(), ALIAS_INDEX.end(),
                             [](const AliasEntry& a, const AliasEntry& b) { return a.name < b.name; }));
  std::set<std::string_view> names;
  for (const AliasEntry& e : ALIAS_INDEX) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    ASSERT_NE(find_registry_record(e.model_id), nullptr) << e.name;
    // An index name that is also a record's id must lead to that record, so that no alias can
    // redirect a real id to another model.
    if (ids.count(e.name)) {
      EXPECT_EQ(e.model_id, e.name);
    }
  }
  // The opposite direction: each alias listed in a record must be in the index and lead back to
  // that record. An alias added in one place only fails here.
  for (const PriceSpec& s : ALL_REGISTRY) {
    for (std::string_view alias : s.aliases) {
      const auto it = std::find_if(ALIAS_INDEX.begin(), ALIAS_INDEX.end(),
                                   [&](const AliasEntry& e) { return e.name == alias; });
      ASSERT_NE(it, ALIAS_INDEX.end()) << alias;
      EXPECT_EQ(it->model_id, s.model_id) << alias;
    }
  }
}

TEST(PriceRegistry, RecordsCarryTheirValues) {
  const PriceSpec* flash = find_registry_record("deepseek-v4-flash");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->display_name, "DeepSeek V4 Flash");
  EXPECT_EQ(flash->vendor, "DeepSeek");
  EXPECT_EQ(flash->region, "domestic");
  EXPECT_EQ(flash->category, "budget");
  EXPECT_EQ(flash->input_per_m, 0.0);
  EXPECT_EQ(flash->output_per_m, 2.0);
  // The field is optional, so a missing price fails this comparison rather than reading as 0.
  EXPECT_EQ(flash->input_cache_hit_per_m, 0.02);
  EXPECT_EQ(flash->input_cache_miss_per_m, 1.0);
  EXPECT_EQ(flash->verified_date, "2026-06-04");
  EXPECT_EQ(flash->source_label, "DeepSeek 官方文档");
  // Asserted because the next line indexes the list.
  ASSERT_EQ(flash->aliases.size(), 2u);
  EXPECT_EQ(flash->aliases[0], "deepseek-chat");

  const PriceSpec* grok = find_registry_record("grok-4.6");
  ASSERT_NE(grok, nullptr);
  EXPECT_EQ(grok->verified_date, "2026-11-10");
  EXPECT_EQ(grok->source_label, "xAI（Grok 4.6 按 Grok 4 公开价估算）");

  const PriceSpec* glm = find_registry_record("glm-4-plus");
  ASSERT_NE(glm, nullptr);
  EXPECT_EQ(glm->input_per_m, 50.0);
  EXPECT_EQ(glm->currency, "CNY");

  const PriceSpec* copilot = find_registry_record("default");
  ASSERT_NE(copilot, nullptr);
  EXPECT_EQ(copilot->vendor, "GitHub");
  EXPECT_EQ(copilot->display_name, "Default (未指定模型)");

  const PriceSpec* cursor = find_registry_record("cursor-auto");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->display_name, "Cursor Auto (混合路由)");
  EXPECT_EQ(cursor->input_per_m, 2.0);
  EXPECT_EQ(cursor->output_per_m, 8.0);

  EXPECT_EQ(find_registry_record("Deepseek-v4-flash"), nullptr);  // ids are exact
}

TEST(PriceRegistry, ResolvesLoggedNames) {
  // A logged name, which may be absent, and the id it must resolve to; an empty id means that
  // nothing matches.
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string_view> id;
  };
  // Aliases and exact ids come first, after trimming and ignoring case. Next comes the longest id
  // contained in the name: gpt-4o-mini-latest holds both gpt-4o and gpt-4o-mini, and the second
  // wins. Last comes the longest id that contains the name, so glm-4 gives glm-4.7-flash with 13
  // characters over glm-4-plus with 10. A short name can therefore land on a longer variant, and a
  // new id can change what existing names resolve to.
  const Case cases[] = {
      {"deepseek-chat", "deepseek-v4-flash"},        // alias
      {"DeepSeek-Reasoner", "deepseek-r1"},          // alias, case ignored
      {"DEEPSEEK-CHAT ", "deepseek-v4-flash"},       // trimmed
      {"\tgpt-4o\n", "gpt-4o"},                      // exact id after trimming
      {"auto", "cursor-auto"},                       // alias
      {"cursor-default", "cursor-auto"},             // alias
      {"claude-opus-4-8-preview", "claude-opus-4-8"},  // id inside name
      {"gpt-4o-mini-latest", "gpt-4o-mini"},         // two ids inside; longer wins
      {"o3-mini", "o3"},
      {"o3-mini-high", "o3"},
      {"o4-mini-high", "o4-mini"},
      {"gpt-5", "gpt-5.2-codex"},                    // name inside three ids; longest wins
      {"gpt-4", "gpt-4o-mini"},
      {"glm-4", "glm-4.7-flash"},
      {"doubao", "doubao-seed-1.6-flash"},           // 21 characters beat 20
      {"sonnet", "claude-sonnet-4-6"},
      {"claude-sonnet-4", "claude-sonnet-4-6"},
      {"kimi-k2.7-code", "kimi-k2.6"},               // alias, not a substring of any id
      {"cursor-grok-4.6-high", "grok-4.6"},          // alias, not by substring
      {"cursor-grok-4.7", "grok-4.7"},
      {"qwen3.5-max-latest", "qwen3.5-max"},
      {"grok", "grok-4.7"},                          // equal lengths: first in registry order
      {"claude-3-5-sonnet", std::nullopt},           // no id inside, not inside any id
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_model_id(c.name), c.id) << (c.name ? std::string(*c.name) : "null");
  }
}

TEST(PriceRegistry, PriceSpecOfAName) {
  EXPECT_EQ(get_price_spec("no-such-model-xyz"), nullptr);
  EXPECT_EQ(get_price_spec(std::nullopt), nullptr);
  const PriceSpec* chat = get_price_spec("deepseek-chat");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->model_id, "deepseek-v4-flash");
  EXPECT_TRUE(chat->has_cache_tiers());
  // The miss price comes from the tier, because the flat input price of this record is 0.0.
  EXPECT_EQ(chat->effective_input_miss(), 1.0);
  const PriceSpec* gpt = get_price_spec("GPT-4o");
  ASSERT_NE(gpt, nullptr);
  EXPECT_FALSE(gpt->has_cache_tiers());
  // Without tiers the flat input price stands in for the miss price.
  EXPECT_EQ(gpt->effective_input_miss(), 2.5);
}

}  // namespace
}  // namespace abacor
