/*
 * Builds two JSON reports from stored rollups: how often calls hit the prompt cache, and what
 * calls cost beside what could have been saved. Both open their own connection, read event groups
 * and fold them by model with usage_by_model. The cache report takes its totals from the class
 * figures but its per-model rows from the event groups, so the two parts need not add up to each
 * other.
 */
#include "abacor/views/analysis_view.h"

#include <map>

#include "abacor/optimizer/savings.h"
#include "abacor/pricing/cost.h"
#include "abacor/store/analysis_rollup.h"
#include "abacor/store/event_class_period_rollup.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

Json cache_analysis(const Period* period) {
  Db db = open_view_db();
  ensure_analysis_rollups(db);
  const std::vector<ClassFigures> figures = read_class_figures(db, period);
  std::int64_t total = 0, hits = 0, created = 0;
  for (const ClassFigures& f : figures) {
    // Other sources are left out of the totals but stay in by_model, which filters on the model
    // alone.
    if (f.source != "claude") continue;
    total += f.plain_events;
    hits += f.hit_events;
    created += f.created_events;
  }
  Json by_model = Json::array();
  const std::vector<EventGroup> groups = read_event_groups(db, period);
  std::map<std::string, std::int64_t> read_hits;  // code exactly 1; a cache write is no hit
  for (const EventGroup& g : groups) {
    if (g.model && g.cache_hit == 1) read_hits[*g.model] += g.events;
  }
  for (const ModelUsage& u : usage_by_model(groups)) {
    if (!u.model) continue;
    // operator[] gives 0 for a model with usage but no hit, so the model is listed with no hits
    // instead of being dropped.
    const std::int64_t model_hits = read_hits[*u.model];
    by_model.push_back(Json{{"model", *u.model},
                            {"events", u.events},
                            {"hits", model_hits},
                            {"rate", percent(model_hits, u.events)}});
  }
  // A cache write is neither hit nor miss but stays in the denominator: 10 events with 4 hits and
  // 1 created leave 5 misses, and the rate is 4 of 10.
  return Json{{"total_events", total},
              {"hits", hits},
              {"created", created},
              {"misses", total - hits - created},
              {"hit_rate", percent(hits, total)},
              {"by_model", by_model}};
}

Json roi_report(const Period* period) {
  Db db = open_view_db();
  const std::vector<EventGroup> groups = read_event_groups(db, period);
  const PricingSettings settings = load_pricing_settings(&db);
  const Json savings = optimizer::estimate_savings(db, period);
  std::int64_t input = 0, output = 0;
  double cost = 0.0;
  Json by_model = Json::array();
  for (const ModelUsage& u : usage_by_model(groups)) {
    input += u.ti;
    output += u.t_out;
    const double c = priced_cost(u, settings);
    // Summed before rounding, so the summary cost can differ slightly from the sum of the rows'
    // cost_cny.
    cost += c;
    by_model.push_back(Json{{"model", u.model && !u.model->empty() ? *u.model : "unknown"},
                            {"events", u.events},
                            {"input_tokens", u.ti},
                            {"output_tokens", u.t_out},
                            {"cost_cny", round_half_even(c, 4)}});
  }
  return Json{
      {"summary", Json{{"total_input_tokens", input},
                       {"total_output_tokens", output},
                       {"total_tokens", input + output},
                       {"estimated_cost_cny", money(cost)}}},
      {"by_model", by_model},
      {"potential_savings",
       Json{{"rtk_compression", Json{{"tokens_saved", savings["output_tokens_saved"]},
                                     {"cost_saved_cny", savings["output_savings_cny"]}}},
            {"cache_optimization", Json{{"tokens_saved", savings["cache_tokens_saved"]},
                                        {"cost_saved_cny", savings["cache_savings_cny"]}}},
            {"total_savings_cny", savings["total_savings_cny"]},
            {"savings_pct", savings["savings_pct"]},
            {"basis", savings["basis"]},
            {"unpriced_models", savings["unpriced_models"]}}}};
}

}  // namespace abacor::views
