#pragma once
// Claude Code at bill level: the prompt-cache reads and writes of the
// Claude Code events that have them recorded (claude_cache_tokens), the log
// estimate of those events exactly as the dashboard prices them, and the
// bill-level estimate that adds the cache tokens (pricing/cache_cost.h).
// Read from the cache rollup; each model priced once with the pricing
// settings read once. Reads only; store errors are thrown.

#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::views {

// {cache_read_tokens, cache_creation_tokens, estimated_cost_cny,
//  estimated_cost_with_cache_cny, by_model, by_day, events,
//  cache_write_5m_tokens, cache_write_1h_tokens, formula_display}.
// by_model: one row per model value (null apart), costliest at bill level
// first: {model, cache_read_tokens, cache_creation_tokens, cost_cny,
// cost_with_cache_cny, formula, events, input_tokens, output_tokens,
// cache_write_5m_tokens, cache_write_1h_tokens}; costs of a model 4
// decimals, totals 2. by_day: per calendar day ascending (undatable events
// count in the totals only): {date, cache_read_tokens,
// cache_creation_tokens, cost_with_cache_cny}.
// With `period`: the cache figures of the UTC days named as its local days
// (the cache rollup has no hours), the bill-level figures of its hours.
Json dashboard_cache_tokens(const Period* period = nullptr);

}  // namespace abacor::views
