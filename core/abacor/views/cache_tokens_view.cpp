/*
 * Prices the stored cache rows of Claude Code's events and gathers them into one reply. The cache
 * rollup is brought up to date first and then read, per UTC day or, with a period, by the hour and
 * folded into local days. The same rows are walked twice, once into sums per model and once into
 * sums per day. Two estimates run side by side: the log estimate from the logged token counts, and
 * the bill-level one taken from the bill figures. Where the bill has no figure for a model or a
 * day, the cost worked out here from the cache rows takes its place.
 */
#include "abacor/views/cache_tokens_view.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abacor/pricing/cache_cost.h"
#include "abacor/pricing/price_catalogue.h"
#include "abacor/store/claude_cache_rollup.h"
#include "abacor/store/event_hour_rollup.h"
#include "abacor/util/numbers.h"
#include "abacor/views/bill_view.h"
#include "abacor/views/event_groups.h"
#include "abacor/views/view_numbers.h"

namespace abacor::views {

namespace {

// The source name of Claude Code's events.
constexpr std::string_view CLAUDE_SOURCE = "claude";

// Adds the counters only: day, hour and model stay as the caller set them, so a sum keeps the key
// it was started with. A new counter in the row type must be added here as well, or it stays 0 in
// the sums.
void add_sums(ClaudeCacheRollupRow& to, const ClaudeCacheRollupRow& r) {
  to.events += r.events;
  to.input_tokens += r.input_tokens;
  to.output_tokens += r.output_tokens;
  to.input_hit += r.input_hit;
  to.input_miss += r.input_miss;
  to.cache_read_tokens += r.cache_read_tokens;
  to.cache_creation_tokens += r.cache_creation_tokens;
  to.write_5m_tokens += r.write_5m_tokens;
  to.write_1h_tokens += r.write_1h_tokens;
}

CacheTokenUsage usage_of(const ClaudeCacheRollupRow& r) {
  return CacheTokenUsage{r.input_tokens, r.output_tokens, r.cache_read_tokens, r.write_5m_tokens,
                         r.write_1h_tokens};
}

// The same events as the dashboard prices a model group of them.
ModelUsage log_usage_of(const ClaudeCacheRollupRow& r) {
  ModelUsage u;
  u.model = r.model;
  u.ti = r.input_tokens;
  u.t_out = r.output_tokens;
  u.input_hit = r.input_hit;
  u.input_miss = r.input_miss;
  u.events = r.events;
  return u;
}

// One model's working figures: `cost` is the log estimate, `with_cache` the bill-level cost
// together with the formula shown for it.
struct ModelFigures {
  ClaudeCacheRollupRow sums;
  double cost = 0.0;
  CacheCost with_cache;
};

}  // namespace

Json dashboard_cache_tokens(const Period* period) {
  Db db = open_view_db();
  ensure_claude_cache_rollup(db);
  // All time: UTC days, as stored. A period: its UTC hours, each counted in
  // the user's day that holds it.
  std::vector<ClaudeCacheRollupRow> rows;
  if (period) {
    // Summed per (local day, model) as the all-time rows are per UTC day,
    // in the same order: day, then model with the null model first.
    std::map<std::pair<std::string, std::pair<bool, std::string>>, ClaudeCacheRollupRow> by_local_day;
    std::string hour, day;
    for (const ClaudeCacheRollupRow& r :
         read_claude_cache_rollup_hours(db, utc_hour_key(period->from_utc), utc_hour_key(period->to_utc))) {
      // The day is worked out only when the hour changes, so neighbouring rows of one hour share
      // the conversion. At UTC+8 the hour from 16:00 UTC on 1 March counts in 2 March. An hour
      // that gives no time gets an empty day, which keeps its rows in the totals but out of
      // by_day.
      if (r.hour != hour) {
        hour = r.hour;
        const auto t = unix_seconds_of(hour);
        day = t ? period->zone.local_date(*t) : "";
      }
      ClaudeCacheRollupRow& sum = by_local_day[{day, {r.model.has_value(), r.model.value_or("")}}];
      sum.day = day;
      sum.model = r.model;
      add_sums(sum, r);
    }
    for (auto& [key, r] : by_local_day) rows.push_back(std::move(r));
  } else {
    rows = read_claude_cache_rollup(db);
  }
  const PricingSettings settings = load_pricing_settings(&db);
  // The estimate with cache is the bill-level one of Claude Code's calls:
  // each priced at its own hour, tier and cache rates.
  const BillFigures bill = compute_bill_figures(db, std::string(CLAUDE_SOURCE), period);
  std::map<std::string, double> bill_by_day;
  if (period) {
    // Keys are (day, source) pairs, reduced here to the day. This must follow
    // compute_bill_figures, since the priced rollup read here is the one that call brought up to
    // date.
    for (const auto& [key, cny] :
         bill_cost_by_local_day(bill, *period, period->zone, false, std::string(CLAUDE_SOURCE))) {
      bill_by_day[key.first] += cny;
    }
  } else {
    bill_by_day = bill.cost_by_day;
  }

  // Per model value (null first, then by name), each resolved once.
  std::map<std::optional<std::string>, ModelFigures> models;
  std::map<std::optional<std::string>, std::optional<EffectivePricing>> pricing;
  for (const ClaudeCacheRollupRow& r : rows) {
    auto& m = models[r.model];
    m.sums.model = r.model;
    add_sums(m.sums, r);
    // After this loop each model of `rows` has an entry, so the `pricing[...]` look-ups further
    // down find a resolved price and never insert an empty one.
    if (!pricing.count(r.model)) pricing.emplace(r.model, resolve_effective_pricing(r.model, settings));
  }
  ClaudeCacheRollupRow total;
  double cost = 0.0, with_cache = 0.0;
  std::vector<ModelFigures*> order;
  for (auto& [model, m] : models) {
    m.cost = priced_cost(log_usage_of(m.sums), settings);
    if (const BillModel* b = bill.find(model)) {
      m.with_cache = CacheCost{round_half_even(b->cost_cny, 4), b->formula};
    } else {
      m.with_cache = cache_cost_priced(usage_of(m.sums), pricing[model], settings.usd_to_cny);
    }
    add_sums(total, m.sums);
    cost += m.cost;
    with_cache += m.with_cache.cost_cny;
    order.push_back(&m);
  }
  // Models of equal cost keep the map's order, the null model first and then by name, so the reply
  // does not reshuffle between calls.
  std::stable_sort(order.begin(), order.end(), [](const ModelFigures* a, const ModelFigures* b) {
    return a->with_cache.cost_cny > b->with_cache.cost_cny;
  });
  Json by_model = Json::array();
  for (const ModelFigures* m : order) {
    const ClaudeCacheRollupRow& s = m->sums;
    by_model.push_back(Json{{"model", s.model ? Json(*s.model) : Json()},
                            {"cache_read_tokens", s.cache_read_tokens},
                            {"cache_creation_tokens", s.cache_creation_tokens},
                            {"cost_cny", m->cost},
                            {"cost_with_cache_cny", m->with_cache.cost_cny},
                            {"formula", m->with_cache.formula_display},
                            {"events", s.events},
                            {"input_tokens", s.input_tokens},
                            {"output_tokens", s.output_tokens},
                            {"cache_write_5m_tokens", s.write_5m_tokens},
                            {"cache_write_1h_tokens", s.write_1h_tokens}});
  }

  // Rows come ordered by day: one entry per datable day.
  Json by_day = Json::array();
  ClaudeCacheRollupRow day;
  double day_cost = 0.0;
  auto flush = [&] {
    if (day.day.empty()) return;
    const auto billed = bill_by_day.find(day.day);
    by_day.push_back(Json{{"date", day.day},
                          {"cache_read_tokens", day.cache_read_tokens},
                          {"cache_creation_tokens", day.cache_creation_tokens},
                          {"cost_with_cache_cny", money(billed != bill_by_day.end() ? billed->second : day_cost)}});
  };
  for (const ClaudeCacheRollupRow& r : rows) {
    // The sum starts with an empty day, so leading undated rows collect in it without a change of
    // day. At the first dated row flush() writes nothing for them and the reset drops their sums.
    if (r.day != day.day) {
      flush();
      day = ClaudeCacheRollupRow{};
      day.day = r.day;
      day_cost = 0.0;
    }
    add_sums(day, r);
    day_cost += cache_cost_cny(usage_of(r), pricing[r.model], settings.usd_to_cny);
  }
  // The last day has no following row to trigger its flush.
  flush();

  // The bill's total is rounded once from its unrounded sum, so it can differ slightly from the
  // by_model costs added up. The sum of the model costs is used only when the bill has no models.
  return Json{{"cache_read_tokens", total.cache_read_tokens},
              {"cache_creation_tokens", total.cache_creation_tokens},
              {"estimated_cost_cny", money(cost)},
              {"estimated_cost_with_cache_cny", money(bill.models.empty() ? with_cache : bill.total_cny)},
              {"by_model", std::move(by_model)},
              {"by_day", std::move(by_day)},
              {"events", total.events},
              {"cache_write_5m_tokens", total.write_5m_tokens},
              {"cache_write_1h_tokens", total.write_1h_tokens},
              {"formula_display", bill.legend}};
}

}  // namespace abacor::views
