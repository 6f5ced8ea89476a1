#pragma once
// Stored usage summed per (source, model, origin, cache code) over all days,
// read from the event rollup: the one pass over the store that the
// dashboard, ledger and settings views build their figures from, so that
// none of them scans `events`. The figures equal the same GROUP BY over
// `events`; grouping further (per model, per model and source) and pricing
// happen here in memory over at most a few thousand groups.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/pricing/effective_pricing.h"
#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::views {

// A store connection for one view request: get_scan_db().
Db open_view_db();

struct EventGroup {
  std::string source;
  std::optional<std::string> model;  // nullopt for a null model ('' stays '')
  std::string data_origin;           // '' for null or empty
  std::int64_t cache_hit = 0;        // null as 0
  bool recent = false;               // see read_event_groups
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// Makes the rollup current, then reads it summed over days. With
// `recent_since` ("YYYY-MM-DD") each group is split further into the events
// whose calendar day is that day or later (`recent`) and the others; sums
// over a key still cover all events. Store errors are thrown.
std::vector<EventGroup> read_event_groups(Db& db,
                                          const std::optional<std::string>& recent_since = {});

// The same groups over the events inside `period` only (all events when it
// is null): the whole UTC days of the period from the event rollup, its
// partial first and last UTC days hour by hour from the hour rollup
// (store/event_hour_rollup.h), so the user's days are exact in any zone
// whose offset is whole hours; in a zone with a half-hour offset each end
// moves to the start of the UTC hour holding it. Undatable events are in no
// period. `recent` is false in every group. Store errors are thrown.
std::vector<EventGroup> read_event_groups(Db& db, const Period* period);

// The groups of `period` as read_event_groups gives them, without bringing
// the rollups up to date first: for a view that reads several periods on
// one connection after one ensure_period_rollups (each currency check
// counts the events). Store errors are thrown.
std::vector<EventGroup> read_current_event_groups(Db& db, const Period& period);

// Brings the event rollup and the hour rollup up to date; answers the event
// count. Store errors are thrown.
std::int64_t ensure_period_rollups(Db& db);

// One group of events as the cost calculation prices it: token sums with
// the cache split (hit input: cache code above 0; miss input: code 0 or
// null; a negative code falls in neither).
struct ModelUsage {
  std::optional<std::string> model;
  std::string source;  // empty when summed over sources
  std::int64_t ti = 0;
  std::int64_t t_out = 0;
  std::int64_t input_hit = 0;
  std::int64_t input_miss = 0;
  std::int64_t events = 0;
  std::int64_t cache_hit_events = 0;  // events with a cache code above 0

  void add(const EventGroup& g);
  // {model, ti, t_out, input_hit, input_miss}: the row cost_breakdown_from_row reads.
  Json row() const;
};

// Per model value (null, '' and each name apart), ordered null first, then
// by name as the store orders text.
std::vector<ModelUsage> usage_by_model(const std::vector<EventGroup>& groups);
// Per (model, source), in the same model order, then by source.
std::vector<ModelUsage> usage_by_model_and_source(const std::vector<EventGroup>& groups);
// Per source in ascending order, each summed over its models.
std::vector<ModelUsage> usage_by_source(const std::vector<EventGroup>& groups);

// The cost of a usage row priced with `settings`, in CNY rounded to 4
// decimals as the cost calculation gives it.
double priced_cost(const ModelUsage& usage, const PricingSettings& settings);

// Per source ascending: its usage summed over models, and the sum of the
// costs of its model groups (null and empty models included), each priced
// on its own so that every model gets its own price.
struct SourceCost {
  ModelUsage usage;
  double cost_cny = 0.0;
};
std::vector<SourceCost> priced_sources(const std::vector<EventGroup>& groups,
                                       const PricingSettings& settings);

}  // namespace abacor::views
