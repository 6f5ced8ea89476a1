#pragma once
// Cost calculation: a model name and token counts in, a cost in CNY out,
// with a formula text that shows the user how the figure was reached and
// which price it used. Also the form for grouped store rows, token-count
// text, budget and balance remainders, and the formula legend.
//
// Prices come from the effective pricing (effective_pricing.h). The forms
// without a PricingSettings argument read the rate, the model's override and
// its API usage from the store on every call; views that price many grouped
// rows load the settings once (load_pricing_settings) and pass them, which
// gives the same figures without a store round trip per row. Nothing here
// fails on data: unregistered models take the reference price, missing
// counts are 0. Store errors reading API usage are thrown. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/pricing/exchange_rate.h"
#include "abacor/pricing/effective_pricing.h"
#include "abacor/util/json.h"

namespace abacor {

// Reference price of unregistered models, USD per million tokens.
inline constexpr double REF_INPUT_USD = 3.0;
inline constexpr double REF_OUTPUT_USD = 15.0;

// The priced result of one group of events.
struct CostBreakdown {
  double cost_cny = 0.0;  // rounded to 4 decimals
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t input_cache_hit_tokens = 0;
  std::int64_t input_cache_miss_tokens = 0;
  std::int64_t total_tokens = 0;
  std::optional<std::string> model;     // the name passed in
  std::optional<std::string> model_id;  // its registry id
  std::string model_display;
  std::optional<std::string> vendor;
  // "official", "user_override", "api_verified", "needs_user_config" or "unregistered"
  std::string price_source;
  bool needs_user_config = false;
  std::string formula_display;
  std::optional<EffectivePricing> pricing;
  double usd_to_cny = DEFAULT_USD_TO_CNY;

  // The keys above, in this order; `pricing` as its mapping or null.
  Json to_json() const;
  bool operator==(const CostBreakdown&) const = default;
};

// How the input of a breakdown splits into cache hits and misses. When both
// counts are absent, all input is hit input if `cache_hit` is non-zero, else
// miss input; otherwise the two counts are used as given (negatives as 0).
struct CacheSplit {
  std::optional<std::int64_t> input_cache_hit_tokens = std::nullopt;
  std::optional<std::int64_t> input_cache_miss_tokens = std::nullopt;
  std::int64_t cache_hit = 0;
};

// Prices `input_tokens` and `output_tokens` (negatives as 0) of `model_name`:
//   cost_breakdown(251500, 2000, "deepseek-chat",
//                  {.input_cache_hit_tokens = 1500, .input_cache_miss_tokens = 250000})
CostBreakdown cost_breakdown(std::int64_t input_tokens, std::int64_t output_tokens,
                             std::optional<std::string_view> model_name,
                             const CacheSplit& split = {});
CostBreakdown cost_breakdown(std::int64_t input_tokens, std::int64_t output_tokens,
                             std::optional<std::string_view> model_name, const CacheSplit& split,
                             const PricingSettings& settings);

// Prices one grouped row: hit input from `input_hit` or `hit_in`, miss input
// from `input_miss` or `miss_in`, output from `t_out`, `output` or
// `output_tokens` (a missing key, null or 0 tries the next name; values are
// truncated to whole numbers). A row without a cache split is all miss
// input, from `ti`, `input` or `input_tokens`. The model is `model`.
CostBreakdown cost_breakdown_from_row(const Json& row);
CostBreakdown cost_breakdown_from_row(const Json& row, const PricingSettings& settings);

// The calculation itself, reading nothing: `pricing` is the effective
// pricing of `model_name` (nullopt when the name does not resolve) and
// `usd_to_cny` the rate to apply.
CostBreakdown cost_breakdown_priced(std::int64_t input_tokens, std::int64_t output_tokens,
                                    std::optional<std::string_view> model_name,
                                    const CacheSplit& split,
                                    const std::optional<EffectivePricing>& pricing,
                                    double usd_to_cny);

// Prices every row of `rows` (a JSON array) with one read of the settings.
std::vector<CostBreakdown> cost_breakdowns_from_rows(const Json& rows);

// cost_cny of cost_breakdown with the given cache code.
double calculate_cost(std::int64_t input_tokens, std::int64_t output_tokens,
                      std::optional<std::string_view> model_name, std::int64_t cache_hit = 0);

// 1500 -> "1.5K", 999950 -> "1000.0K", 2345678 -> "2.35M", 999 -> "999".
std::string fmt_tokens(std::int64_t n);

// {budget_cny, spent_cny, remaining_cny, pct_used, formula_display, mode: "budget"};
// the remainder is clamped at the whole number 0.
Json budget_remaining(std::optional<double> spent_cny, std::optional<double> budget_cny);
// {balance_cny, spent_cny, remaining_cny, pct_used, formula_display, mode: "balance"};
// the remainder may be negative.
Json balance_remaining(std::optional<double> spent_cny, std::optional<double> balance_cny);

// usd × the current rate, rounded to 4 decimals.
double usd_to_cny(double usd);

// The nine legend texts, with the current rate (read on `conn` when given).
Json get_formula_legend(Db* conn = nullptr);

// The rate reader get_usd_to_cny comes with this header (exchange_rate.h).

}  // namespace abacor
