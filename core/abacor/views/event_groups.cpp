#include "abacor/views/event_groups.h"

#include <map>
#include <utility>

#include "abacor/event_rollup.h"
#include "abacor/pricing.h"

namespace abacor::views {

namespace {

// The store orders a null model before every text; std::optional orders
// nullopt first and strings byte by byte, as the store's binary collation does.
using ModelKey = std::optional<std::string>;

// Sums the groups per key; `label` names a new usage row after its first group.
template <typename Key, typename KeyOf, typename Label>
std::vector<ModelUsage> group_by(const std::vector<EventGroup>& groups, KeyOf key_of, Label label) {
  std::map<Key, ModelUsage> by_key;
  for (const EventGroup& g : groups) {
    auto [it, fresh] = by_key.try_emplace(key_of(g));
    if (fresh) label(it->second, g);
    it->second.add(g);
  }
  std::vector<ModelUsage> out;
  out.reserve(by_key.size());
  for (auto& [key, usage] : by_key) out.push_back(std::move(usage));
  return out;
}

}  // namespace

std::vector<EventGroup> read_event_groups(Db& db, const std::optional<std::string>& recent_since) {
  ensure_event_rollup(db);
  // Undatable events (day '') sort before every date, so they are never recent.
  SQLite::Statement q(db,
                      std::string("SELECT source, model, model_null, data_origin, cache_hit, ") +
                          (recent_since ? "day >= ?1" : "0") +
                          ", SUM(events), SUM(input_tokens), SUM(output_tokens) "
                          "FROM event_rollup GROUP BY 1, 2, 3, 4, 5, 6 HAVING SUM(events) > 0");
  if (recent_since) q.bind(1, *recent_since);
  std::vector<EventGroup> out;
  while (q.executeStep()) {
    EventGroup g;
    g.source = q.getColumn(0).getString();
    if (q.getColumn(2).getInt() == 0) g.model = q.getColumn(1).getString();
    g.data_origin = q.getColumn(3).getString();
    g.cache_hit = q.getColumn(4).getInt64();
    g.recent = q.getColumn(5).getInt() != 0;
    g.events = q.getColumn(6).getInt64();
    g.input_tokens = q.getColumn(7).getInt64();
    g.output_tokens = q.getColumn(8).getInt64();
    out.push_back(std::move(g));
  }
  return out;
}

void ModelUsage::add(const EventGroup& g) {
  ti += g.input_tokens;
  t_out += g.output_tokens;
  if (g.cache_hit > 0) {
    input_hit += g.input_tokens;
    cache_hit_events += g.events;
  } else if (g.cache_hit == 0) {
    input_miss += g.input_tokens;
  }
  events += g.events;
}

Json ModelUsage::row() const {
  return Json{{"model", model ? Json(*model) : Json()},
              {"ti", ti},
              {"t_out", t_out},
              {"input_hit", input_hit},
              {"input_miss", input_miss}};
}

std::vector<ModelUsage> usage_by_model(const std::vector<EventGroup>& groups) {
  return group_by<ModelKey>(
      groups, [](const EventGroup& g) { return g.model; },
      [](ModelUsage& u, const EventGroup& g) { u.model = g.model; });
}

std::vector<ModelUsage> usage_by_model_and_source(const std::vector<EventGroup>& groups) {
  return group_by<std::pair<ModelKey, std::string>>(
      groups, [](const EventGroup& g) { return std::pair(g.model, g.source); },
      [](ModelUsage& u, const EventGroup& g) {
        u.model = g.model;
        u.source = g.source;
      });
}

std::vector<ModelUsage> usage_by_source(const std::vector<EventGroup>& groups) {
  return group_by<std::string>(
      groups, [](const EventGroup& g) { return g.source; },
      [](ModelUsage& u, const EventGroup& g) { u.source = g.source; });
}

double priced_cost(const ModelUsage& usage, const PricingSettings& settings) {
  return cost_breakdown_from_row(usage.row(), settings).cost_cny;
}

std::vector<SourceCost> priced_sources(const std::vector<EventGroup>& groups,
                                       const PricingSettings& settings) {
  std::map<std::string, double> cost;
  for (const ModelUsage& m : usage_by_model_and_source(groups)) {
    cost[m.source] += priced_cost(m, settings);
  }
  std::vector<SourceCost> out;
  for (ModelUsage& s : usage_by_source(groups)) {
    const double c = cost[s.source];
    out.push_back({std::move(s), c});
  }
  return out;
}

}  // namespace abacor::views
