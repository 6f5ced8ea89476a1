/*
 * Checks how token counts become a cost in CNY together with its label and formula text. A price
 * is resolved from the registry, a saved override or the reference price, multiplied by the
 * tokens, converted at the stored rate if it is in USD, and rounded. The tests then cover grouped
 * rows, the batch form, token formatting, remaining budget and balance, and the legend. Prices,
 * billing records and the rate are stored state, so the order of saves and computations inside a
 * test matters.
 */
#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/pricing/cost.h"

#include <gtest/gtest.h>

#include "abacor/money/connection_records.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

// Gives each test its own temporary environment and a freshly initialised database. Tests that
// expect the default rate of 7.25 rely on this, since others store a different one.
class Pricing : public ::testing::Test {
 protected:
  void SetUp() override { init_db(); }
  // Members are constructed before SetUp runs, so the environment is already in place when init_db
  // is called.
  TempEnv env_;
};

// One call of cost_breakdown and what it must return. The fields are filled by position, so a new
// one must be added at the same place in each row below.
struct CostCase {
  const char* what;
  std::optional<std::string_view> model;
  std::int64_t input;
  std::int64_t output;
  // Left empty, the whole input counts as a miss; a cache_hit of 1 or 2 makes it all a hit, and
  // explicit token counts are used instead.
  CacheSplit split;
  double cost;
  const char* source;
  bool needs_config;
  const char* display;
  std::int64_t hit_tokens;
  std::int64_t miss_tokens;
  const char* formula;
};

TEST_F(Pricing, CostAndFormulaTexts) {
  // The first row works out as 1500 × 0.02 + 250000 × 1.0 + 2000 × 2.0 = 254030, which over a
  // million is 0.25403 and is stored as 0.254. The USD row sums to 19.443642 dollars, and times
  // 7.1 that gives 138.0499. Without tiers, hits are still reported but charged at the one input
  // price, and the formula has no separate term for them.
  const CostCase cases[] = {
      {"tiers, CNY (worked example)", "deepseek-v4-flash", 251500, 2000,
       {.input_cache_hit_tokens = 1500, .input_cache_miss_tokens = 250000}, 0.254, "official", false,
       "DeepSeek V4 Flash", 1500, 250000,
       "成本(¥) = (1.5K×¥0.02 + 250.0K×¥1.0 + 2.0K×¥2.0) / 1M = ¥0.2540 [DeepSeek 官方文档]"},
      {"tiers, USD", "claude-opus-4-8-preview", 3345628, 12345,
       {.input_cache_hit_tokens = 2345678, .input_cache_miss_tokens = 999950}, 138.0499, "official",
       false, "Claude Opus 4.8", 2345678, 999950,
       "成本(¥) = (2.35M×$1.5 + 1000.0K×$15.0 + 12.3K×$75.0) / 1M × 7.1 = ¥138.0499 [Anthropic 官方定价]"},
      {"no tiers, CNY", "qwen-max-latest", 123456, 7890, {}, 0.372, "official", false, "Qwen Max",
       0, 123456, "成本(¥) = (123.5K×¥2.4 + 7.9K×¥9.6) / 1M = ¥0.3720 [阿里云百炼官方价目]"},
      {"no tiers ignore cache_hit", "gpt-4o", 1000, 500, {.cache_hit = 1}, 0.0532, "official",
       false, "GPT-4o", 1000, 0,
       "成本(¥) = (1.0K×$2.5 + 500×$10.0) / 1M × 7.1 = ¥0.0532 [OpenAI 官方定价]"},
      {"cache code 2 is a hit", "claude-sonnet-4-6", 10000, 1000, {.cache_hit = 2}, 0.1278,
       "official", false, "Claude Sonnet 4.6", 10000, 0,
       "成本(¥) = (10.0K×$0.3 + 0×$3.0 + 1.0K×$15.0) / 1M × 7.1 = ¥0.1278 [Anthropic 官方定价]"},
      {"reference price", "claude-3-5-sonnet", 1000000, 1000000, {}, 127.8, "unregistered", true,
       "claude-3-5-sonnet", 0, 1000000,
       "成本(¥) ≈ (1.00M×$3.0 + 1.00M×$15.0) / 1M × 7.1 = ¥127.8000 [未注册模型，参考价]"},
      {"null name", std::nullopt, 1000, 0, {}, 0.0213, "unregistered", true, "未知模型", 0, 1000,
       "成本(¥) ≈ (1.0K×$3.0 + 0×$15.0) / 1M × 7.1 = ¥0.0213 [未注册模型，参考价]"},
      {"empty name", "", 0, 0, {}, 0.0, "unregistered", true, "未知模型", 0, 0,
       "成本(¥) ≈ (0×$3.0 + 0×$15.0) / 1M × 7.1 = ¥0.0000 [未注册模型，参考价]"},
      {"negatives count as 0", "deepseek-chat", -500, -20,
       {.input_cache_hit_tokens = -3, .input_cache_miss_tokens = 2000}, 0.002, "official", false,
       "DeepSeek V4 Flash", 0, 2000,
       "成本(¥) = (0×¥0.02 + 2.0K×¥1.0 + 0×¥2.0) / 1M = ¥0.0020 [DeepSeek 官方文档]"},
      {"split used as given", "deepseek-chat", 10, 0, {.input_cache_hit_tokens = 1000000}, 0.02,
       "official", false, "DeepSeek V4 Flash", 1000000, 0,
       "成本(¥) = (1.00M×¥0.02 + 0×¥1.0 + 0×¥2.0) / 1M = ¥0.0200 [DeepSeek 官方文档]"},
  };
  // A rate other than the default shows that the stored value is used, both in the cost and in the
  // formula text.
  set_usd_to_cny(7.1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CostBreakdown b = cost_breakdown(c.input, c.output, c.model, c.split);
    EXPECT_DOUBLE_EQ(b.cost_cny, c.cost);
    EXPECT_EQ(b.price_source, c.source);
    EXPECT_EQ(b.needs_user_config, c.needs_config);
    EXPECT_EQ(b.model_display, c.display);
    EXPECT_EQ(b.input_cache_hit_tokens, c.hit_tokens);
    EXPECT_EQ(b.input_cache_miss_tokens, c.miss_tokens);
    EXPECT_EQ(b.formula_display, c.formula);
    // The reported input is the argument, raised to 0 if negative, and not the sum of the split.
    // In the row "split used as given" it stays 10 although a million hit tokens are charged.
    EXPECT_EQ(b.input_tokens, std::max<std::int64_t>(0, c.input));
    EXPECT_EQ(b.total_tokens, b.input_tokens + b.output_tokens);
    EXPECT_EQ(b.usd_to_cny, 7.1);
  }
}

TEST_F(Pricing, ReferencePriceAtTheDefaultRate) {
  // An unknown name is charged at the reference price: (3.0 + 15.0) × 7.25 = 130.5.
  const CostBreakdown b = cost_breakdown(1'000'000, 1'000'000, "my-private-model");
  EXPECT_EQ(b.cost_cny, 130.5);
  EXPECT_EQ(b.formula_display,
            "成本(¥) ≈ (1.00M×$3.0 + 1.00M×$15.0) / 1M × 7.25 = ¥130.5000 [未注册模型，参考价]");
  const Json j = b.to_json();
  EXPECT_EQ(j["model"], "my-private-model");
  EXPECT_TRUE(j["model_id"].is_null());
  EXPECT_TRUE(j["vendor"].is_null());
  EXPECT_TRUE(j["pricing"].is_null());
  // The keys are collected in iteration order, so the comparison below fixes their order as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "cost_cny", "input_tokens", "output_tokens", "input_cache_hit_tokens",
      "input_cache_miss_tokens", "total_tokens", "model", "model_id", "model_display", "vendor",
      "price_source", "needs_user_config", "formula_display", "pricing", "usd_to_cny"};
  EXPECT_EQ(keys, want);
  // The last argument is the cache code. With 1 the million tokens cost the hit price of 0.02, and
  // without it the miss price of 1.0; both are already in CNY, so no rate applies.
  EXPECT_EQ(calculate_cost(1'000'000, 0, "deepseek-chat", 1), 0.02);
  EXPECT_EQ(calculate_cost(1'000'000, 0, "deepseek-chat"), 1.0);
}

TEST_F(Pricing, OverridesAndVendorBillingReachTheFigure) {
  // An unconfigured registered model takes the reference price but keeps its
  // registry name and vendor.
  save_pricing_override("gpt-4o", Json{{"output_per_m", 0.0}, {"currency", "USD"}});
  // An output price of 0 makes the override unusable. The cost is 3.0 × 7.25 = 21.75 from the
  // reference price, where the registry's 2.5 would have given 18.125.
  CostBreakdown b = cost_breakdown(1'000'000, 0, "gpt-4o");
  EXPECT_EQ(b.price_source, "unregistered");
  EXPECT_EQ(b.model_display, "GPT-4o");
  EXPECT_EQ(b.vendor, "OpenAI");
  EXPECT_EQ(b.model_id, "gpt-4o");
  EXPECT_EQ(b.cost_cny, 21.75);
  ASSERT_TRUE(b.pricing);
  EXPECT_FALSE(b.pricing->configured);

  // A hit price of 0 on a tiered model charges hits at the miss price.
  save_pricing_override("deepseek-v4-flash",
                        Json{{"input_cache_hit_per_m", 0.0}, {"source_note", "企业协议价"}});
  // The alias deepseek-chat finds the override saved under deepseek-v4-flash. Two million hits
  // cost 2 × 1.0 = 2.0, not the 0.04 of the registry's hit price.
  b = cost_breakdown(2'000'000, 0, "deepseek-chat", {.cache_hit = 1});
  EXPECT_EQ(b.cost_cny, 2.0);
  EXPECT_EQ(b.price_source, "user_override");
  EXPECT_EQ(b.formula_display,
            "成本(¥) = (2.00M×¥1.0 + 0×¥1.0 + 0×¥2.0) / 1M = ¥2.0000 [企业协议价]");

  // Vendor billing changes the label, not the price.
  const auto c = save_connection(Json{{"name", "a"}, {"model_id", "qwen-max"}});
  // The amounts in this usage row do not enter the figure below, which stays 1 × 2.4. Only the
  // source and the bracketed label, which carries the row's date, change.
  upsert_api_usage(c, "2026-06-02", "qwen-max", 10, 10, 0, 3.5);
  b = cost_breakdown(1'000'000, 0, "qwen-max");
  EXPECT_EQ(b.cost_cny, 2.4);
  EXPECT_EQ(b.price_source, "api_verified");
  EXPECT_EQ(b.formula_display, "成本(¥) = (1.00M×¥2.4 + 0×¥9.6) / 1M = ¥2.4000 [API 直连验证 · 2026-06-02]");

  // Every computation reads the rate anew.
  EXPECT_EQ(cost_breakdown(0, 1'000'000, "o3").cost_cny, 290.0);
  // The output price here is 40 dollars, so the cost goes from 40 × 7.25 = 290 to 40 × 7.0 = 280
  // without any reset between the calls.
  set_usd_to_cny(7.0);
  EXPECT_EQ(cost_breakdown(0, 1'000'000, "o3").cost_cny, 280.0);
}

TEST_F(Pricing, NeedsConfigurationWhenTheRecordSaysSo) {
  // No shipped record needs the user's price, so the case is built from an
  // effective pricing that does.
  EffectivePricing p = *resolve_effective_pricing("gpt-4o");
  // p is a local copy, so these changes do not reach the registry or other tests.
  p.configured = false;
  p.needs_user_config = true;
  const CostBreakdown b = cost_breakdown_priced(5000, 5000, "gpt-4o-2026", {}, p, 7.25);
  // Such a model costs 0 with a warning as its formula. It must not fall back to the reference
  // price as an unregistered name does.
  EXPECT_EQ(b.cost_cny, 0.0);
  EXPECT_EQ(b.price_source, "needs_user_config");
  EXPECT_TRUE(b.needs_user_config);
  EXPECT_EQ(b.vendor, "OpenAI");
  EXPECT_EQ(b.formula_display, "⚠ GPT-4o 未配置单价，请在「真实配置」填写官方价格");
}

TEST_F(Pricing, GroupedRowsReadTheirCacheSplit) {
  // A grouped row as JSON and the token counts that must be read from it. The counts can appear
  // under several key names.
  struct RowCase {
    const char* what;
    Json row;
    std::int64_t hit, miss, output;
  };
  // Each count takes the first of its names that holds neither 0 nor null: t_out, then output,
  // then output_tokens. Totals such as input_tokens serve only when there is no split, so a row
  // with 5 hits and a total of 999 has 5 input tokens. Fractions are cut, not rounded: 99.9
  // becomes 99.
  const RowCase cases[] = {
      {"no split: all miss", {{"model", "gpt-4o"}, {"ti", 1000}}, 0, 1000, 0},
      {"split keys", {{"model", "deepseek-chat"}, {"input_hit", 300}, {"input_miss", 700}, {"t_out", 5}},
       300, 700, 5},
      {"second names", {{"hit_in", 30}, {"miss_in", 70}, {"output", 9}}, 30, 70, 9},
      {"0 and null try the next name",
       {{"input_hit", 0}, {"hit_in", 40}, {"input_miss", nullptr}, {"miss_in", 60}, {"t_out", 0},
        {"output", nullptr}, {"output_tokens", 11}},
       40, 60, 11},
      {"split wins over totals", {{"input_hit", 5}, {"input_tokens", 999}}, 5, 0, 0},
      {"input fallbacks", {{"input", 0}, {"input_tokens", 123}}, 0, 123, 0},
      {"reals truncate", {{"input_miss", 99.9}, {"output_tokens", 3.7}}, 0, 99, 3},
      {"empty row", Json::object(), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CostBreakdown b = cost_breakdown_from_row(c.row);
    EXPECT_EQ(b.input_cache_hit_tokens, c.hit);
    EXPECT_EQ(b.input_cache_miss_tokens, c.miss);
    EXPECT_EQ(b.input_tokens, c.hit + c.miss);
    EXPECT_EQ(b.output_tokens, c.output);
    // A row without a model key must give no model at all, which is different from an empty name.
    const auto model = c.row.find("model");
    EXPECT_EQ(b.model, model == c.row.end() ? std::nullopt
                                           : std::optional<std::string>(model->get<std::string>()));
  }
  EXPECT_EQ(cost_breakdown_from_row(Json{{"model", "deepseek-chat"}, {"input_hit", 1'000'000}}).cost_cny,
            0.02);
}

// The batch form used by the views must give exactly the per-call figures.
TEST_F(Pricing, BatchPricingEqualsPerCallPricing) {
  const auto c = save_connection(Json{{"name", "a"}, {"model_id", "m"}});
  // The connection above names the model "m", but this row is for claude-sonnet-4-6. Row 0 of the
  // batch is still expected to be verified, so the label follows the model of the usage row.
  upsert_api_usage(c, "2026-06-02", "claude-sonnet-4-6", 10, 10, 0, 1.5, "USD");
  save_pricing_override("deepseek-v4-pro", Json{{"input_cache_miss_per_m", 2.5}, {"output_per_m", 5.0}});
  save_pricing_override("gpt-4o-mini", Json{{"output_per_m", 0.0}});
  set_usd_to_cny(7.05);
  // The rows take different routes to a price: vendor billing, a usable override, an override
  // without an output price, an unknown name, no name, and an alias. A route on which the two
  // forms differ would show up here.
  const Json rows = Json::parse(R"([
    {"model":"claude-sonnet-4-6","input_hit":120000,"input_miss":3400,"t_out":5600},
    {"model":"deepseek-v4-pro","input_hit":1,"input_miss":2,"t_out":3},
    {"model":"gpt-4o-mini","ti":5000,"output_tokens":100},
    {"model":"unknown-x","ti":5000,"output_tokens":100},
    {"ti":7},
    {"model":"auto","input_tokens":90000,"output":1200}])");
  const auto batch = cost_breakdowns_from_rows(rows);
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(batch.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(batch[i], cost_breakdown_from_row(rows[i])) << rows[i].dump();
  }
  // Equality alone would also hold if both forms ignored the saved records, so the expected source
  // of the first three rows is checked too.
  EXPECT_EQ(batch[0].price_source, "api_verified");
  EXPECT_EQ(batch[1].price_source, "user_override");
  EXPECT_EQ(batch[2].price_source, "unregistered");
  EXPECT_TRUE(cost_breakdowns_from_rows(Json::array()).empty());
}

TEST(PricingText, TokenCounts) {
  // The unit is chosen before rounding: 999950 is below a million, so it reads 1000.0K and not
  // 1.00M. Exact ties go to the even digit, 1.25 giving 1.2, while 1.005 lies slightly below the
  // tie in binary and gives 1.00. Nothing larger than M is used.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},          {1000, "1.0K"},       {1500, "1.5K"},
      {1250, "1.2K"},    {1350, "1.4K"},        {999'950, "1000.0K"}, {1'000'000, "1.00M"},
      {2'345'678, "2.35M"}, {1'005'000, "1.00M"}, {12'345'678'901, "12345.68M"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(fmt_tokens(n), text) << n;
}

TEST(PricingText, BudgetAndBalanceRemainders) {
  // An overspent budget stops at 0 while the percentage goes on to 120. The balance further down,
  // with a similar overspend, goes negative to -20.0 instead.
  EXPECT_EQ(budget_remaining(600, 500), Json::parse(R"({"budget_cny":500.0,"spent_cny":600.0,
      "remaining_cny":0,"pct_used":120.0,"formula_display":"规划剩余(¥) = 500.0 − 600.0 = ¥0",
      "mode":"budget"})"));
  EXPECT_EQ(budget_remaining(12.345, 500), Json::parse(R"({"budget_cny":500.0,"spent_cny":12.35,
      "remaining_cny":487.65,"pct_used":2.5,"formula_display":"规划剩余(¥) = 500.0 − 12.35 = ¥487.65",
      "mode":"budget"})"));
  const Json zero = budget_remaining(0, 0);
  // JSON numbers compare equal whether integer or real, so the type needs its own check. A budget
  // of 0 gives a plain 0 here instead of a division by zero.
  EXPECT_TRUE(zero["pct_used"].is_number_integer());
  EXPECT_EQ(zero["pct_used"], 0);
  EXPECT_EQ(zero["remaining_cny"], 0);
  EXPECT_EQ(budget_remaining(std::nullopt, std::nullopt)["formula_display"],
            "规划剩余(¥) = 0.0 − 0.0 = ¥0");
  EXPECT_EQ(balance_remaining(120, 100), Json::parse(R"({"balance_cny":100.0,"spent_cny":120.0,
      "remaining_cny":-20.0,"pct_used":120.0,"formula_display":"真实剩余(¥) = 100.0 − 120.0 = ¥-20.0",
      "mode":"balance"})"));
  // 0.125 is exact in binary and so a true tie; rounding half up would give 0.13.
  EXPECT_EQ(balance_remaining(0.125, 0.5)["spent_cny"], 0.12);  // ties to even
}

TEST_F(Pricing, RateConversionAndLegend) {
  EXPECT_EQ(usd_to_cny(2.0), 14.5);
  set_usd_to_cny(7.1);
  // 0.00001 × 7.1 is 0.000071, which becomes 0.0001 at four decimals.
  EXPECT_EQ(usd_to_cny(0.00001), 0.0001);
  EXPECT_EQ(get_usd_to_cny(), 7.1);
  const Json legend = get_formula_legend();
  ASSERT_EQ(legend.size(), 9u);
  EXPECT_EQ(legend["cost_cny_intl"], "国际(¥)：成本 = (输入费用$ + 输出费用$) × 汇率 7.1");
  EXPECT_EQ(legend["usd_to_cny"], "汇率 USD→CNY = 7.1（可同步或手动配置）");
  EXPECT_EQ(legend.begin().key(), "cost_cny_domestic");
  EXPECT_EQ(legend["user_config"], "标记「待配置」的模型请在「真实配置」页填写官方单价");
  // The legend text is built from the current rate on each call, and a whole rate keeps its
  // decimal: 7.0, not 7.
  set_usd_to_cny(7.0);
  EXPECT_EQ(get_formula_legend()["usd_to_cny"], "汇率 USD→CNY = 7.0（可同步或手动配置）");
}

}  // namespace
}  // namespace abacor
