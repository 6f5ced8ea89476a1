#pragma once
// What the waste-diagnostics page reads besides the diagnostics themselves:
// the cache analysis and the return-on-investment report. Each call opens
// and closes its own store connection.

#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::views {

// Claude Code events other than composer context: {total_events, hits (code
// exactly 1), created (code exactly 2), misses, hit_rate}, and by_model over
// every event with a model, whatever its source: [{model, events, hits, rate}].
// With `period`, both cover the events inside it only.
Json cache_analysis(const Period* period = nullptr);

// {summary {total_input_tokens, total_output_tokens, total_tokens,
// estimated_cost_cny}, by_model [{model, events, input_tokens,
// output_tokens, cost_cny}], potential_savings {rtk_compression,
// cache_optimization, total_savings_cny, savings_pct, basis,
// unpriced_models}}: the log estimate next to the savings estimate.
// With `period`, summary and by_model cover its events; potential_savings
// stays the estimate over all stored events (the rule rollup it reads has
// no time key).
Json roi_report(const Period* period = nullptr);

}  // namespace abacor::views
