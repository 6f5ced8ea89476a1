#pragma once
// The savings estimate: what could be saved on the usage in the store,
// priced at each model's real unit prices and never more than that usage
// cost. Two parts: tool-output compression (the rules' batch estimate over
// the input that tool output becomes, rules.h)
// and cache optimisation (models with cache price tiers only, at the gap
// between their cache-miss and cache-hit input prices).

#include <cstdint>
#include <optional>
#include <string_view>

#include "abacor/pricing/effective_pricing.h"
#include "abacor/store/connection.h"
#include "abacor/util/period.h"
#include "abacor/util/json.h"

namespace abacor::optimizer {

inline constexpr double OUTPUT_COMPRESSION_RATIO = 0.75;
inline constexpr double CACHE_OPTIMIZATION_RATIO = 0.8;

inline constexpr std::string_view SAVINGS_BASIS =
    "输出压缩：工具输出作为输入回到模型，按日志实际命中的压缩规则逐条统计命中调用的输入 Token，再按"
    "各模型真实输入单价（分缓存档的按未命中价）折算；缓存优化：按未命中价与命中价之差折算；总额不超过"
    "当前估算成本";

struct ModelSavings {
  double output_savings_cny = 0.0;  // 4 decimals
  double cache_savings_cny = 0.0;   // 4 decimals
  std::int64_t output_tokens_saved = 0;
  std::int64_t cache_tokens_saved = 0;
  bool priced = false;  // false when the model has no configured price
  bool operator==(const ModelSavings&) const = default;
};

// `amount` × `rate` when `currency` is "USD", else `amount`.
double to_cny(double amount, std::string_view currency, double rate);

// One model's savings. `input_hit_tokens` does not enter the calculation.
ModelSavings model_savings(std::optional<std::string_view> model, std::int64_t input_hit_tokens,
                           std::int64_t input_miss_tokens, std::int64_t output_tokens,
                           const PricingSettings& settings);
ModelSavings model_savings(std::optional<std::string_view> model, std::int64_t input_hit_tokens,
                           std::int64_t input_miss_tokens, std::int64_t output_tokens);

// The store-wide estimate: total_cost_cny, output_savings_cny,
// cache_savings_cny, output_tokens_saved (input tokens the compression
// rules save; also as input_tokens_saved), cache_tokens_saved,
// total_savings_cny, savings_pct, unpriced_models, by_model, basis. Runs on
// `conn`; reads only, apart from bringing the output rule rollups up to date.
// With `period`, over the events timed inside it only (by the UTC hour).
Json estimate_savings(Db& conn, const Period* period = nullptr);

}  // namespace abacor::optimizer
