#pragma once
// The overview page: totals of all stored events (collected and
// demonstration data alike), the priced total with its formulas, per-day
// trends and per-tool figures. Token and event figures come from the event
// rollup (event_groups.h); each model group is priced once with the pricing
// settings read once per call. Reads only; store errors are thrown.

#include <optional>

#include "abacor/sync/device_rollup.h"
#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::views {

// {real, demo, all}: events whose origin is 'real', null or empty; 'demo';
// every event.
Json dashboard_data_sources();

// With a period, every figure below covers only its events.
// data_breakdown, totals, estimated_cost_cny (models with a non-empty name,
// 2 decimals), formulas, unconfigured_models, cache_hit_rate, by_source.
// With `device`, only that device's events (views/device_filter.h).
Json dashboard_summary(const Period* period = nullptr, const std::optional<sync::DeviceFilter>& device = {});

// [{date, input, output, events}] summed over sources, from daily_summary.
// With `period`, its events per local day of `zone` (from the time rollup,
// by the UTC hour).
Json dashboard_by_day(const Period* period = nullptr, const TimeZone& zone = {},
                      const std::optional<sync::DeviceFilter>& device = {});

// [{source, total_input, total_output, total_events, cost_cny, cache_hit_rate}]
// per source ascending; every model group of the source is priced, a null or
// empty model at the reference price.
Json dashboard_by_tool(const Period* period = nullptr, const std::optional<sync::DeviceFilter>& device = {});

}  // namespace abacor::views
