/*
 * Computes the log estimate: the CNY cost of a call's input and output tokens, with a formula text
 * explaining it. The public entry points differ in where the tokens, the settings and the resolved
 * pricing come from, but they all end in priced(), which chooses between configured prices, a
 * missing user price and the reference price. JSON rows first pass through read_row, which accepts
 * several key spellings. The batch function loads the settings once and remembers resolved names.
 * The remaining functions build budget and balance figures, format token counts and supply the
 * legend.
 */
#include "abacor/pricing/cost.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <unordered_map>

#include "abacor/pricing/price_registry.h"
#include "abacor/util/numbers.h"

namespace abacor {

namespace {

constexpr double PER_M = 1'000'000.0;

std::string price_text(const char* symbol, double price) { return symbol + float_text(price); }

// A row value that counts as given: not missing, null, zero, false or empty.
const Json* given(const Json& row, const char* key) {
  // Zero counts as absent so that a later key can supply the value: {"input_hit": 0, "hit_in": 5}
  // yields 5 in first_count. The returned pointer refers into `row` and is valid as long as that
  // value is.
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return nullptr;
  if (it->is_number_integer() && it->get<std::int64_t>() == 0) return nullptr;
  if (it->is_number_float() && it->get<double>() == 0.0) return nullptr;
  if (it->is_boolean() && !it->get<bool>()) return nullptr;
  if ((it->is_string() || it->is_array() || it->is_object()) && it->empty()) return nullptr;
  return &*it;
}

// The first given value of `keys` as a whole number, truncating; 0 when
// none is given or the value is not a count.
std::int64_t first_count(const Json& row, std::initializer_list<const char*> keys) {
  // The first given key decides even when its value is unusable: {"ti": "abc", "input": 5} yields
  // 0, not 5.
  for (const char* key : keys) {
    const Json* v = given(row, key);
    if (!v) continue;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_boolean()) return 1;
    if (v->is_number_float()) {
      const double d = v->get<double>();
      // 12.9 becomes 12. NaN and infinities become 0, because converting them to an integer is
      // undefined.
      return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(d)) : 0;
    }
    if (v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole string must be a decimal integer that fits: "12" gives 12, while "12.5", " 12",
      // "+12" and an overflowing number give 0.
      return ec == std::errc() && end == text.data() + text.size() ? n : 0;
    }
    return 0;
  }
  return 0;
}

// `model` is a view into the JSON row's own string, so the row must outlive this struct.
struct RowInput {
  std::int64_t hit = 0;
  std::int64_t miss = 0;
  std::int64_t output = 0;
  std::optional<std::string_view> model;
};

RowInput read_row(const Json& row) {
  RowInput r;
  // A row that is not an object yields zero tokens and no model instead of an error, so a batch
  // still gets a result for it.
  if (!row.is_object()) return r;
  r.hit = first_count(row, {"input_hit", "hit_in"});
  r.miss = first_count(row, {"input_miss", "miss_in"});
  r.output = first_count(row, {"t_out", "output", "output_tokens"});
  // A plain input total is read just when neither split count is present, and is then treated as
  // uncached: {"ti": 1000} becomes miss 1000, billed at the full input price.
  if (r.hit == 0 && r.miss == 0) r.miss = first_count(row, {"ti", "input", "input_tokens"});
  const auto m = row.find("model");
  if (m != row.end() && m->is_string()) r.model = m->get_ref<const std::string&>();
  return r;
}

// The clamped remainder is an integer 0 and prints as such, while computed remainders are floats
// and go through float_text.
std::string remainder_text(const Json& v) {
  return v.is_number_float() ? float_text(v.get<double>()) : v.dump();
}

// Both amounts are rounded before they are subtracted, so the three figures in the formula agree:
// 33.336 spent of 100 shows 33.34, leaves 66.66 and gives 33.3 percent. With 120 spent of 100,
// `clamp` turns the remainder of -20 into 0, but pct_used is still 120. Absent amounts count as 0.
Json remaining(const char* label, const char* amount_key, const char* mode,
               std::optional<double> spent_cny, std::optional<double> total_cny, bool clamp) {
  const double spent = round_half_even(spent_cny.value_or(0.0), 2);
  const double total = round_half_even(total_cny.value_or(0.0), 2);
  // Rounded again because subtracting two rounded doubles can leave a tiny binary remainder.
  const double left = round_half_even(total - spent, 2);
  const Json remaining_cny = (!clamp || left > 0) ? Json(left) : Json(0);
  // A zero or negative total gives 0 percent, which also avoids dividing by zero.
  const Json pct = total > 0 ? Json(round_half_even(spent / total * 100.0, 1)) : Json(0);
  return Json{{amount_key, total},
              {"spent_cny", spent},
              {"remaining_cny", remaining_cny},
              {"pct_used", pct},
              {"formula_display", std::string(label) + " = " + float_text(total) + " − " +
                                      float_text(spent) + " = ¥" + remainder_text(remaining_cny)},
              {"mode", mode}};
}

// The calculation with the name already resolved: `model_id` is
// resolve_model_id(model_name) and `pricing` its effective pricing.
CostBreakdown priced(std::int64_t input_tokens, std::int64_t output_tokens,
                     std::optional<std::string_view> model_name, const CacheSplit& split,
                     const std::optional<EffectivePricing>& pricing,
                     std::optional<std::string_view> model_id, double rate) {
  const std::int64_t inp = std::max<std::int64_t>(0, input_tokens);
  const std::int64_t out = std::max<std::int64_t>(0, output_tokens);
  std::int64_t hit_tokens = 0;
  std::int64_t miss_tokens = 0;
  // Without explicit counts, the cache_hit flag puts the whole input on one side: 1000 tokens with
  // a flag of 1 are 1000 hits and no misses. Once either count is given the flag is ignored and
  // the other count defaults to 0.
  if (!split.input_cache_hit_tokens && !split.input_cache_miss_tokens) {
    (split.cache_hit != 0 ? hit_tokens : miss_tokens) = inp;
  } else {
    hit_tokens = std::max<std::int64_t>(0, split.input_cache_hit_tokens.value_or(0));
    miss_tokens = std::max<std::int64_t>(0, split.input_cache_miss_tokens.value_or(0));
  }

  CostBreakdown b;
  b.input_tokens = inp;
  b.output_tokens = out;
  b.input_cache_hit_tokens = hit_tokens;
  b.input_cache_miss_tokens = miss_tokens;
  b.total_tokens = inp + out;
  if (model_name) b.model = std::string(*model_name);
  if (model_id) b.model_id = std::string(*model_id);
  b.pricing = pricing;
  b.usd_to_cny = rate;

  double cost = 0.0;
  if (pricing && pricing->configured) {
    const bool cny = pricing->currency == "CNY";
    const double miss_price = pricing->input_cache_miss_per_m;
    // A missing or zero hit price means hits cost as much as misses.
    const double hit_price = pricing->input_cache_hit_per_m.value_or(0.0) != 0.0
                                 ? *pricing->input_cache_hit_per_m
                                 : miss_price;
    const double out_price = pricing->output_per_m;
    const char* sym = cny ? "¥" : "$";
    double amount = 0.0;
    std::string terms;
    // With tiers the amount comes from the hit and miss counts; without them it comes from the
    // whole input. For example, 800,000 hits at 0.5, 200,000 misses at 2 and 100,000 output tokens
    // at 8 make 0.4 + 0.4 + 0.8 = 1.6, which at a dollar price and a rate of 7 is ¥11.2.
    if (pricing->has_cache_tiers) {
      amount = hit_tokens / PER_M * hit_price + miss_tokens / PER_M * miss_price +
               out / PER_M * out_price;
      terms = fmt_tokens(hit_tokens) + "×" + price_text(sym, hit_price) + " + " +
              fmt_tokens(miss_tokens) + "×" + price_text(sym, miss_price) + " + " +
              fmt_tokens(out) + "×" + price_text(sym, out_price);
    } else {
      amount = inp / PER_M * miss_price + out / PER_M * out_price;
      terms = fmt_tokens(inp) + "×" + price_text(sym, miss_price) + " + " + fmt_tokens(out) +
              "×" + price_text(sym, out_price);
    }
    cost = cny ? amount : amount * rate;
    b.price_source = pricing->source;
    b.model_display = pricing->display_name;
    b.vendor = pricing->vendor;
    b.needs_user_config = false;
    b.formula_display = "成本(¥) = (" + terms + ") / 1M" +
                        (cny ? std::string() : " × " + float_text(rate)) + " = ¥" +
                        fixed(cost, 4) + " [" + pricing->source_label + "]";
  } else if (pricing && pricing->needs_user_config) {
    // `cost` stays 0 here, so a zero cost may mean an unpriced model; needs_user_config tells the
    // two apart.
    b.price_source = "needs_user_config";
    b.model_display = pricing->display_name;
    b.vendor = pricing->vendor;
    b.needs_user_config = true;
    b.formula_display = "⚠ " + b.model_display + " 未配置单价，请在「真实配置」填写官方价格";
  } else {
    // The reference prices are in dollars, so the rate applies in any case, and the hit and miss
    // split has no effect on the amount.
    const double amount = inp / PER_M * REF_INPUT_USD + out / PER_M * REF_OUTPUT_USD;
    cost = amount * rate;
    // An id can be known without usable pricing, as when cost_breakdown_priced resolves it itself;
    // the record then still supplies a proper name and vendor. Without a record the vendor stays
    // unset.
    const PriceSpec* rec = b.model_id ? find_registry_record(*b.model_id) : nullptr;
    if (rec) {
      b.model_display = rec->display_name;
      b.vendor = std::string(rec->vendor);
    } else {
      b.model_display = model_name && !model_name->empty() ? std::string(*model_name) : "未知模型";
    }
    b.price_source = "unregistered";
    // Also true for a configured-looking estimate at reference prices, so price_source is what
    // separates this case from a model with no price at all.
    b.needs_user_config = true;
    b.formula_display = "成本(¥) ≈ (" + fmt_tokens(inp) + "×$" + float_text(REF_INPUT_USD) +
                        " + " + fmt_tokens(out) + "×$" + float_text(REF_OUTPUT_USD) +
                        ") / 1M × " + float_text(rate) + " = ¥" + fixed(cost, 4) +
                        " [未注册模型，参考价]";
  }
  // Rounding comes last, so the currency conversion above works on the full amount.
  b.cost_cny = round_half_even(cost, 4);
  return b;
}

}  // namespace

Json CostBreakdown::to_json() const {
  // An absent value becomes JSON null rather than a missing key, so readers find the same set of
  // keys in each breakdown.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"cost_cny", cost_cny},
              {"input_tokens", input_tokens},
              {"output_tokens", output_tokens},
              {"input_cache_hit_tokens", input_cache_hit_tokens},
              {"input_cache_miss_tokens", input_cache_miss_tokens},
              {"total_tokens", total_tokens},
              {"model", opt(model)},
              {"model_id", opt(model_id)},
              {"model_display", model_display},
              {"vendor", opt(vendor)},
              {"price_source", price_source},
              {"needs_user_config", needs_user_config},
              {"formula_display", formula_display},
              {"pricing", pricing ? pricing->to_json() : Json()},
              {"usd_to_cny", usd_to_cny}};
}

// For callers that have already resolved the name: `pricing` must belong to `model_name`, as it is
// not checked here. The registry is consulted for an id just when there is no pricing.
CostBreakdown cost_breakdown_priced(std::int64_t input_tokens, std::int64_t output_tokens,
                                    std::optional<std::string_view> model_name,
                                    const CacheSplit& split,
                                    const std::optional<EffectivePricing>& pricing,
                                    double usd_to_cny) {
  return priced(input_tokens, output_tokens, model_name, split, pricing,
                pricing ? std::optional<std::string_view>(pricing->model_id)
                        : resolve_model_id(model_name),
                usd_to_cny);
}

CostBreakdown cost_breakdown(std::int64_t input_tokens, std::int64_t output_tokens,
                             std::optional<std::string_view> model_name, const CacheSplit& split,
                             const PricingSettings& settings) {
  // A name without effective pricing does not resolve, so its id is known
  // to be absent without a second scan of the registry.
  const auto pricing = resolve_effective_pricing(model_name, settings);
  // The id passed on is a view into the local `pricing`, which lives until priced() has copied it
  // into the result.
  return priced(input_tokens, output_tokens, model_name, split, pricing,
                pricing ? std::optional<std::string_view>(pricing->model_id) : std::nullopt,
                settings.usd_to_cny);
}

CostBreakdown cost_breakdown(std::int64_t input_tokens, std::int64_t output_tokens,
                             std::optional<std::string_view> model_name,
                             const CacheSplit& split) {
  // No settings are passed, so the rate is taken from the resolved pricing itself, which keeps
  // price and rate from the same resolution. The separate rate lookup serves names that do not
  // resolve.
  const auto pricing = resolve_effective_pricing(model_name);
  if (!pricing) {
    return priced(input_tokens, output_tokens, model_name, split, pricing, std::nullopt,
                  get_usd_to_cny());
  }
  return priced(input_tokens, output_tokens, model_name, split, pricing, pricing->model_id,
                pricing->usd_to_cny);
}

CostBreakdown cost_breakdown_from_row(const Json& row, const PricingSettings& settings) {
  const RowInput r = read_row(row);
  // Both split counts are set, even when 0, so priced() uses them and ignores the cache_hit flag.
  return cost_breakdown(r.hit + r.miss, r.output, r.model,
                        {.input_cache_hit_tokens = r.hit, .input_cache_miss_tokens = r.miss},
                        settings);
}

CostBreakdown cost_breakdown_from_row(const Json& row) {
  const RowInput r = read_row(row);
  return cost_breakdown(r.hit + r.miss, r.output, r.model,
                        {.input_cache_hit_tokens = r.hit, .input_cache_miss_tokens = r.miss});
}

// Results come in the order of `rows`, one for each element, so callers can pair them by index.
// Loading the settings once also prices the whole batch at one rate.
std::vector<CostBreakdown> cost_breakdowns_from_rows(const Json& rows) {
  std::vector<CostBreakdown> out;
  if (!rows.is_array() || rows.empty()) return out;
  const PricingSettings settings = load_pricing_settings();
  // Views group by model and source, so names repeat: each distinct name is
  // resolved once. A name without effective pricing has no registry id.
  std::unordered_map<std::string, std::optional<EffectivePricing>> by_name;
  // The outer optional says whether the missing name has been looked up yet, the inner one whether
  // it resolved.
  std::optional<std::optional<EffectivePricing>> null_name;
  // Returning a reference into the map works because unordered_map keeps its elements in place
  // when it grows. Failed lookups are stored as well, so an unknown name is not resolved again.
  auto resolve = [&](std::optional<std::string_view> name) -> const std::optional<EffectivePricing>& {
    if (!name) {
      if (!null_name) null_name = resolve_effective_pricing(name, settings);
      return *null_name;
    }
    auto it = by_name.find(std::string(*name));
    if (it == by_name.end()) {
      it = by_name.emplace(std::string(*name), resolve_effective_pricing(name, settings)).first;
    }
    return it->second;
  };
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const RowInput r = read_row(row);
    const auto& pricing = resolve(r.model);
    out.push_back(priced(r.hit + r.miss, r.output, r.model,
                         {.input_cache_hit_tokens = r.hit, .input_cache_miss_tokens = r.miss},
                         pricing,
                         pricing ? std::optional<std::string_view>(pricing->model_id) : std::nullopt,
                         settings.usd_to_cny));
  }
  return out;
}

// Resolves the pricing anew on each call; for many rows cost_breakdowns_from_rows avoids that. A
// nonzero `cache_hit` treats the whole input as cached.
double calculate_cost(std::int64_t input_tokens, std::int64_t output_tokens,
                      std::optional<std::string_view> model_name, std::int64_t cache_hit) {
  return cost_breakdown(input_tokens, output_tokens, model_name, {.cache_hit = cache_hit})
      .cost_cny;
}

// The unit is chosen before rounding: 1,500 gives 1.5K and 1,234,567 gives 1.23M, but 999,999
// gives 1000.0K. Negative numbers fall through to plain digits.
std::string fmt_tokens(std::int64_t n) {
  if (n >= 1'000'000) return fixed(static_cast<double>(n) / 1'000'000.0, 2) + "M";
  if (n >= 1'000) return fixed(static_cast<double>(n) / 1'000.0, 1) + "K";
  return std::to_string(n);
}

Json budget_remaining(std::optional<double> spent_cny, std::optional<double> budget_cny) {
  // Clamped, so an exceeded budget shows 0 left; pct_used above 100 reveals the excess.
  return remaining("规划剩余(¥)", "budget_cny", "budget", spent_cny, budget_cny, true);
}

Json balance_remaining(std::optional<double> spent_cny, std::optional<double> balance_cny) {
  // Not clamped, so spending beyond the balance shows as a negative remainder.
  return remaining("真实剩余(¥)", "balance_cny", "balance", spent_cny, balance_cny, false);
}

double usd_to_cny(double usd) { return round_half_even(usd * get_usd_to_cny(), 4); }

Json get_formula_legend(Db* conn) {
  // Read once, so the two entries that quote the rate agree. A given connection is used for the
  // read, otherwise the lookup without one.
  const std::string rate = float_text(conn ? get_usd_to_cny(*conn) : get_usd_to_cny());
  return Json{
      {"cost_cny_domestic",
       "国内(¥)：成本 = 输入命中×命中单价 + 输入未命中×未命中单价 + 输出×输出单价（均 ¥/M）"},
      {"cost_cny_intl", "国际(¥)：成本 = (输入费用$ + 输出费用$) × 汇率 " + rate},
      {"usd_to_cny", "汇率 USD→CNY = " + rate + "（可同步或手动配置）"},
      {"cache_tiers", "输入分档：cache_hit=1 走命中价，否则走未命中价（DeepSeek/Anthropic 官方规则）"},
      {"log_estimate", "日志估算(¥) = 导入日志 token × 价格注册表（覆盖 Cursor/Claude 等全工具）"},
      {"api_billing", "官方账单(¥) = 厂商 API 同步的 cost_amount（与日志分开统计，不参与加总）"},
      {"remaining_balance", "真实剩余(¥) = 账户充值余额(¥) − API 官方账单(¥)（需已同步 API）"},
      {"remaining_budget", "规划剩余(¥) = 月度预算(¥) − 日志估算(¥)（预算规划用，非官方对账）"},
      {"user_config", "标记「待配置」的模型请在「真实配置」页填写官方单价"}};
}

}  // namespace abacor
