/*
 * Prices a group of calls including cache reads and writes, and builds the formula text that
 * explains the figure. Counts are first clamped to zero or more, then basis_of picks the unit
 * prices and currency, and cost_of turns both into unrounded CNY. The two public pricing functions
 * share these steps, so the number alone and the number with its text agree. Rounding comes last.
 */
#include "abacor/pricing/cache_cost.h"

#include <algorithm>

#include "abacor/pricing/cost.h"
#include "abacor/util/numbers.h"

namespace abacor {

namespace {

// A double, so that dividing the integer token counts by it keeps the fraction.
constexpr double PER_M = 1'000'000.0;

struct UnitPrices {
  double input = 0;  // without cache
  double read = 0;
  double output = 0;
};

// Shows the same five products that amount_of sums, in the same order of kinds; a change to one
// needs the same change in the other.
std::string terms_text(const CacheTokenUsage& u, const UnitPrices& p, const char* sym) {
  auto term = [&](const char* label, std::int64_t tokens, double price) {
    return std::string(label) + fmt_tokens(tokens) + "×" + sym + float_text(price);
  };
  return term("输入 ", u.input_tokens, p.input) + " + " + term("缓存读 ", u.cache_read_tokens, p.read) + " + " +
         term("5分钟写 ", u.cache_write_5m_tokens, p.input * CACHE_WRITE_5M_FACTOR) + " + " +
         term("1小时写 ", u.cache_write_1h_tokens, p.input * CACHE_WRITE_1H_FACTOR) + " + " +
         term("输出 ", u.output_tokens, p.output);
}

// In the price's own currency, before any exchange rate. At an input price of 3, one million
// 5-minute write tokens add 3.75 and one million 1-hour ones add 6.
double amount_of(const CacheTokenUsage& u, const UnitPrices& p) {
  return u.input_tokens / PER_M * p.input + u.cache_read_tokens / PER_M * p.read +
         u.cache_write_5m_tokens / PER_M * (p.input * CACHE_WRITE_5M_FACTOR) +
         u.cache_write_1h_tokens / PER_M * (p.input * CACHE_WRITE_1H_FACTOR) + u.output_tokens / PER_M * p.output;
}

// What a model's calls are priced by: its configured prices, nothing (it
// needs a user price), or the reference price.
struct Basis {
  // The defaults are the reference case in USD, which basis_of returns when there is no usable
  // pricing.
  enum Kind { priced, needs_config, reference } kind = reference;
  UnitPrices prices{REF_INPUT_USD, REF_INPUT_USD, REF_OUTPUT_USD};
  bool cny = false;
};

Basis basis_of(const std::optional<EffectivePricing>& pricing) {
  Basis b;
  if (pricing && pricing->configured) {
    b.kind = Basis::priced;
    b.cny = pricing->currency == "CNY";
    b.prices.input = pricing->input_cache_miss_per_m;
    // A cache-hit price that is missing or 0 counts as not given, so reads then cost the input
    // price instead of nothing.
    b.prices.read = pricing->has_cache_tiers && pricing->input_cache_hit_per_m.value_or(0.0) != 0.0
                        ? *pricing->input_cache_hit_per_m
                        : b.prices.input;
    b.prices.output = pricing->output_per_m;
  } else if (pricing && pricing->needs_user_config) {
    b.kind = Basis::needs_config;
  }
  return b;
}

CacheTokenUsage clamped(CacheTokenUsage u) {
  for (std::int64_t* n : {&u.input_tokens, &u.output_tokens, &u.cache_read_tokens, &u.cache_write_5m_tokens,
                          &u.cache_write_1h_tokens}) {
    *n = std::max<std::int64_t>(0, *n);
  }
  return u;
}

// Unrounded CNY.
double cost_of(const CacheTokenUsage& u, const Basis& b, double rate) {
  // Zero here means that the price is unknown; the warning text in cache_cost_priced tells this
  // apart from free use.
  if (b.kind == Basis::needs_config) return 0.0;
  const double amount = amount_of(u, b.prices);
  return b.cny ? amount : amount * rate;
}

}  // namespace

CacheCost cache_cost_priced(const CacheTokenUsage& given, const std::optional<EffectivePricing>& pricing,
                            double rate) {
  const CacheTokenUsage u = clamped(given);
  const Basis b = basis_of(pricing);
  const double cost = cost_of(u, b, rate);
  CacheCost c;
  // The formula formats the same unrounded cost by itself, so the rounded field is not rounded a
  // second time.
  c.cost_cny = round_half_even(cost, 4);
  if (b.kind == Basis::needs_config) {
    // pricing holds a value here, because basis_of sets needs_config only after checking it.
    c.formula_display = "⚠ " + pricing->display_name + " 未配置单价，请在「真实配置」填写官方价格";
  } else if (b.kind == Basis::priced) {
    c.formula_display = "含缓存成本(¥) = (" + terms_text(u, b.prices, b.cny ? "¥" : "$") + ") / 1M" +
                        (b.cny ? std::string() : " × " + float_text(rate)) + " = ¥" + fixed(cost, 4) + " [" +
                        pricing->source_label + "]";
  } else {
    c.formula_display = "含缓存成本(¥) ≈ (" + terms_text(u, b.prices, "$") + ") / 1M × " + float_text(rate) +
                        " = ¥" + fixed(cost, 4) + " [未注册模型，参考价]";
  }
  return c;
}

double cache_cost_cny(const CacheTokenUsage& usage, const std::optional<EffectivePricing>& pricing, double rate) {
  return round_half_even(cost_of(clamped(usage), basis_of(pricing), rate), 4);
}

std::string cache_cost_legend(double rate) {
  // The factors 1.25 and 2 are written out in this text, so it must change together with the
  // CACHE_WRITE constants.
  return "含缓存读写(¥) = 输入×输入单价 + 缓存读×命中单价（无分档按输入单价） + 5分钟缓存写×1.25×输入单价 + "
         "1小时缓存写×2×输入单价 + 输出×输出单价；未拆分的缓存写按 5 分钟计，美元价 × 汇率 " +
         float_text(rate) + "（仅 Claude Code 日志记录缓存读写；日志估算只计输入、输出 Token）";
}

}  // namespace abacor
