#pragma once
// What the optimisation page reads and runs: the rule catalogue, the rules'
// estimate over the store, the measuring run with the RTK tool and the
// comparison of the output before and after, extrapolated from the latest
// measurements. Each call opens and closes its own store connections.

#include <optional>

#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::views {

// {total_rules, rules: [{id, name, description, action, savings_pct: "80%"}]}.
Json optimize_rules();

// The estimate as {status: "ok", total_before, total_after, savings_pct,
// savings_cny, savings_tokens, by_rule, by_tool}, over all events or over
// those inside `period`. Writes nothing but the upkeep of the rollups it
// reads: the agent's stored estimates and the measurements stay as they are.
Json run_analysis(const std::optional<Period>& period = std::nullopt);

// The measuring run (10 events) followed by the analysis: status "skipped"
// when no event was measured (with the run's hint or "无足够大输出事件，未执行
// 压缩"), else "applied" with the sample's figures and real_applied. Shared
// with the agent's rtk_apply action.
Json apply_optimization_internal();

// Before/after output in total and per source, scaled by the measured ratio;
// with `period`, the output of the events inside it, scaled by the ratio of
// all measurements (a measurement is a sample of how much the tool
// compresses, not usage of the period).
Json get_comparison(const std::optional<Period>& period = std::nullopt);

}  // namespace abacor::views
