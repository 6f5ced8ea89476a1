#include "abacor/pricing/cache_cost.h"

#include <gtest/gtest.h>

#include "abacor/pricing/overrides.h"
#include "abacor/store/schema.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

constexpr std::int64_t M = 1'000'000;

// Figures by hand (USD at the default rate 7.25):
//   claude-sonnet-4-6: input 3.0, cache hit 0.3, output 15.0; writes 3.75 and 6.0
//   gpt-4o (no tiers): input 2.5 (reads too), output 10.0
//   deepseek-v4-flash (CNY): miss 1.0, hit 0.02, output 2.0
//   unregistered: input 3.0 (reads too), output 15.0
TEST(CacheCost, PricesReadsAndWritesWithTheEffectivePricing) {
  TempEnv env;
  init_db();
  struct Case {
    const char* model;
    CacheTokenUsage usage;
    double cost;
    const char* formula;  // checked when given
  };
  const Case cases[] = {
      {"claude-sonnet-4-6", {M, M / 10, 10 * M, M, M / 2},
       // (3 + 1.5 + 3 + 3.75 + 3) × 7.25
       103.3125,
       "含缓存成本(¥) = (输入 1.00M×$3.0 + 缓存读 10.00M×$0.3 + 5分钟写 1.00M×$3.75 + 1小时写 500.0K×$6.0 + "
       "输出 100.0K×$15.0) / 1M × 7.25 = ¥103.3125 [Anthropic 官方定价]"},
      {"claude-sonnet-4-6", {4, 187, 12'000, 1'800, 0},
       // 0.013167 USD
       0.0955, nullptr},
      {"gpt-4o", {M, M, 2 * M, 0, M},
       // (2.5 + 10 + 5 + 0 + 5) × 7.25
       163.125, nullptr},
      {"deepseek-v4-flash", {M, M, 10 * M, M, 0},
       // 1 + 2 + 0.2 + 1.25 in CNY
       4.45,
       "含缓存成本(¥) = (输入 1.00M×¥1.0 + 缓存读 10.00M×¥0.02 + 5分钟写 1.00M×¥1.25 + 1小时写 0×¥2.0 + "
       "输出 1.00M×¥2.0) / 1M = ¥4.4500 [DeepSeek 官方文档]"},
      {"my-private-model", {M, M, M, M, M},
       // (3 + 15 + 3 + 3.75 + 6) × 7.25
       222.9375,
       "含缓存成本(¥) ≈ (输入 1.00M×$3.0 + 缓存读 1.00M×$3.0 + 5分钟写 1.00M×$3.75 + 1小时写 1.00M×$6.0 + "
       "输出 1.00M×$15.0) / 1M × 7.25 = ¥222.9375 [未注册模型，参考价]"},
      {"claude-sonnet-4-6", {-5, -1, -M, -M, -M}, 0.0, nullptr},
  };
  for (const Case& c : cases) {
    const CacheCost got = cache_cost_priced(c.usage, resolve_effective_pricing(c.model), 7.25);
    EXPECT_DOUBLE_EQ(got.cost_cny, c.cost) << c.model;
    if (c.formula) {
      EXPECT_EQ(got.formula_display, c.formula) << c.model;
    }
  }

  // An override's prices apply; a hit price of 0 prices reads at the input price.
  save_pricing_override("claude-sonnet-4-6",
                        Json{{"currency", "CNY"}, {"input_cache_hit_per_m", 0.0}, {"output_per_m", 10.0},
                             {"input_cache_miss_per_m", 2.0}, {"source_note", "合同价"}});
  const CacheCost overridden =
      cache_cost_priced({M, M, M, M, M}, resolve_effective_pricing("claude-sonnet-4-6"), 7.25);
  EXPECT_DOUBLE_EQ(overridden.cost_cny, 2.0 + 10.0 + 2.0 + 2.5 + 4.0);
  EXPECT_NE(overridden.formula_display.find("缓存读 1.00M×¥2.0"), std::string::npos) << overridden.formula_display;
  EXPECT_NE(overridden.formula_display.find("[合同价]"), std::string::npos);

  // A model that needs a user price is not priced, as in the log estimate.
  EffectivePricing unpriced;
  unpriced.display_name = "某模型";
  unpriced.needs_user_config = true;
  EXPECT_EQ(cache_cost_priced({M, M, M, M, M}, unpriced, 7.25),
            (CacheCost{0.0, "⚠ 某模型 未配置单价，请在「真实配置」填写官方价格"}));
  EXPECT_NE(cache_cost_legend(7.18).find("汇率 7.18"), std::string::npos);
}

}  // namespace
}  // namespace abacor
