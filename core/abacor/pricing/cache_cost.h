#pragma once
// The bill-level estimate of Claude Code calls. The log estimate (cost.h)
// prices a call's input and output tokens only; the vendor also bills its
// prompt-cache reads and writes, which for Claude Code are most of the
// tokens. This prices all of them with the model's effective pricing:
//
//   input × the input price (cache miss) + cache reads × the cache-hit price
//   (the input price without tiers) + 5-minute writes × 1.25 × the input
//   price + 1-hour writes × 2 × the input price + output × the output price
//
// in CNY (USD prices × the rate), with a formula text in the style of the
// cost calculation's. Unregistered models take the reference price (reads
// at the reference input price); a model that needs a user price costs 0
// with the cost calculation's warning text. Reads nothing; thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "abacor/pricing/effective_pricing.h"

namespace abacor {

inline constexpr double CACHE_WRITE_5M_FACTOR = 1.25;
inline constexpr double CACHE_WRITE_1H_FACTOR = 2.0;

// Token counts of a group of calls (negatives count as 0).
struct CacheTokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_write_5m_tokens = 0;
  std::int64_t cache_write_1h_tokens = 0;
};

struct CacheCost {
  double cost_cny = 0.0;  // rounded to 4 decimals
  std::string formula_display;

  bool operator==(const CacheCost&) const = default;
};

// Prices `usage` of a model whose effective pricing is `pricing` (nullopt
// when its name does not resolve) at `usd_to_cny`.
CacheCost cache_cost_priced(const CacheTokenUsage& usage, const std::optional<EffectivePricing>& pricing,
                            double usd_to_cny);

// cost_cny of cache_cost_priced, without the formula text.
double cache_cost_cny(const CacheTokenUsage& usage, const std::optional<EffectivePricing>& pricing,
                      double usd_to_cny);

// The legend text of the estimate, with the rate.
std::string cache_cost_legend(double usd_to_cny);

}  // namespace abacor
