/*
 * Turns rows of the output rule rollup into one JSON savings report. The same rows and one load of
 * the pricing settings feed each model's cost, its cache saving from model_savings and the rules'
 * batch estimate, so the parts rest on the same prices. Cost and cache savings are summed model by
 * model, the output part comes whole from estimate_batch_savings, and their sum is capped at the
 * cost before the percentage is taken.
 */
#include "abacor/optimizer/savings.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "abacor/optimizer/rules.h"
#include "abacor/pricing/cost.h"
#include "abacor/store/output_rule_rollup.h"
#include "abacor/store/output_rule_time_rollup.h"
#include "abacor/util/numbers.h"

namespace abacor::optimizer {

double to_cny(double amount, std::string_view currency, double rate) {
  return currency == "USD" ? amount * rate : amount;
}

ModelSavings model_savings(std::optional<std::string_view> model, std::int64_t,
                           std::int64_t input_miss_tokens, std::int64_t output_tokens,
                           const PricingSettings& settings) {
  const auto pricing = resolve_effective_pricing(model, settings);
  // The zeroed result keeps priced false, which estimate_savings counts in unpriced_models while
  // adding nothing to the sums.
  if (!pricing || !pricing->configured) return {};
  const double rate = settings.usd_to_cny;
  ModelSavings s;
  s.priced = true;
  // The cast drops the fraction: 1001 output tokens give 750.75, so 750 are saved.
  s.output_tokens_saved =
      static_cast<std::int64_t>(static_cast<double>(output_tokens) * OUTPUT_COMPRESSION_RATIO);
  const double output_value =
      static_cast<double>(s.output_tokens_saved) / 1'000'000.0 * pricing->output_per_m;
  double cache_value = 0.0;
  if (pricing->has_cache_tiers) {
    // A missing hit price counts as 0, making the gap the whole miss price; a hit price above the
    // miss price gives 0, not a negative saving.
    const double gap =
        std::max(pricing->input_cache_miss_per_m - pricing->input_cache_hit_per_m.value_or(0.0),
                 0.0);
    s.cache_tokens_saved = static_cast<std::int64_t>(static_cast<double>(input_miss_tokens) *
                                                     CACHE_OPTIMIZATION_RATIO);
    // With a miss price of 2.0 and a hit price of 0.5, 1,000,000 missed tokens save 800,000 × 1.5
    // per million = 1.2 in the model's currency.
    cache_value = static_cast<double>(s.cache_tokens_saved) / 1'000'000.0 * gap;
  }
  // Conversion comes before rounding, so the exchange rate does not magnify a rounding error.
  s.output_savings_cny = round_half_even(to_cny(output_value, pricing->currency, rate), 4);
  s.cache_savings_cny = round_half_even(to_cny(cache_value, pricing->currency, rate), 4);
  return s;
}

ModelSavings model_savings(std::optional<std::string_view> model, std::int64_t input_hit_tokens,
                           std::int64_t input_miss_tokens, std::int64_t output_tokens) {
  // Loads the settings on each call; a loop over models should load them once and use the other
  // overload.
  return model_savings(model, input_hit_tokens, input_miss_tokens, output_tokens,
                       load_pricing_settings());
}

namespace {

struct ModelUsage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t input_hit = 0;
  std::int64_t input_miss = 0;
  std::int64_t events = 0;
};

}  // namespace

Json estimate_savings(Db& conn, const Period* period) {
  std::vector<OutputRuleRow> rows;
  if (period) {
    rows = read_output_rule_rows_between(conn, period->from_utc, period->to_utc);
  } else {
    // Must precede the read, or events not yet summed into the rollup would be absent from the
    // estimate.
    ensure_output_rule_rollup(conn);
    rows = read_output_rule_rollup(conn);
  }
  // Usage per model over the events that are not composer context, the null
  // model a group of its own, in the store's GROUP BY order.
  std::map<std::optional<std::string>, ModelUsage> groups;
  for (const auto& r : rows) {
    if (r.composer) continue;
    ModelUsage& u = groups[r.model];
    u.input += r.input_tokens;
    u.output += r.output_tokens;
    // A negative class adds to input alone, so hits and misses need not sum to the input.
    if (r.cache_class > 0) u.input_hit += r.input_tokens;
    if (r.cache_class == 0) u.input_miss += r.input_tokens;
    u.events += r.events;
  }
  const PricingSettings settings = load_pricing_settings(&conn);
  double total_cost = 0.0;
  double cache_savings = 0.0;
  std::int64_t cache_tokens = 0;
  std::int64_t unpriced = 0;
  struct ModelRow {
    std::string model;
    double cost_cny;
    double cache_savings_cny;
  };
  std::vector<ModelRow> by_model;
  for (const auto& [model, u] : groups) {
    const Json row{{"model", model ? Json(*model) : Json()}, {"input", u.input},
                   {"output", u.output},                      {"input_hit", u.input_hit},
                   {"input_miss", u.input_miss},              {"events", u.events}};
    const double cost = cost_breakdown_from_row(row, settings).cost_cny;
    total_cost += cost;
    const auto name = model ? std::optional<std::string_view>(*model) : std::nullopt;
    // Output is passed as 0 because only the cache part is taken from here.
    const ModelSavings s = model_savings(name, 0, u.input_miss, 0, settings);
    if (!s.priced) ++unpriced;
    cache_savings += s.cache_savings_cny;
    cache_tokens += s.cache_tokens_saved;
    // Tested at 4 decimals but shown at 2, so a saving of 0.004 is listed as 0.00. Models left out
    // still count in total_cost.
    if (s.cache_savings_cny != 0.0) {
      by_model.push_back({model && !model->empty() ? *model : "unknown",
                          round_half_even(cost, 2), round_half_even(s.cache_savings_cny, 2)});
    }
  }
  // Stable, so equal savings keep the map's order: the null model first, then by name.
  std::stable_sort(by_model.begin(), by_model.end(), [](const ModelRow& a, const ModelRow& b) {
    return a.cache_savings_cny > b.cache_savings_cny;
  });

  // The output part over the same rows and prices (all events, composer
  // context included).
  const BatchOptimizationResult batch = estimate_batch_savings(rows, settings);
  const double output_savings = batch.savings_cny;
  // The parts stay uncapped: savings of 6 and 5 on a cost of 9 report a total of 9, or 100
  // percent.
  const double total_savings = std::min(output_savings + cache_savings, total_cost);
  Json models = Json::array();
  for (const auto& m : by_model) {
    models.push_back(
        Json{{"model", m.model}, {"cost_cny", m.cost_cny}, {"cache_savings_cny", m.cache_savings_cny}});
  }
  // Rounding to 2 decimals waits until here, so the cap and percentage use the finer sums; a zero
  // cost yields 0 percent instead of a division by zero.
  return Json{
      {"total_cost_cny", round_half_even(total_cost, 2)},
      {"output_savings_cny", round_half_even(output_savings, 2)},
      {"cache_savings_cny", round_half_even(cache_savings, 2)},
      {"output_tokens_saved", batch.total_before - batch.total_after},
      {"input_tokens_saved", batch.total_before - batch.total_after},
      {"cache_tokens_saved", cache_tokens},
      {"total_savings_cny", round_half_even(total_savings, 2)},
      {"savings_pct", total_cost > 0.0 ? round_half_even(total_savings / total_cost * 100.0, 1) : 0.0},
      {"unpriced_models", unpriced},
      {"by_model", models},
      {"basis", std::string(SAVINGS_BASIS)},
  };
}

}  // namespace abacor::optimizer
