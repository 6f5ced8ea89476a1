#pragma once
// The ledger: what was used, what it cost and what is left. Two money tracks
// stay apart and are never added: the log estimate (events priced with the
// registry) and vendor billing (costs synced from vendor APIs). Budgets are
// compared with the log estimate, account balances only with vendor billing.
// Usage figures come from the event rollup (event_groups.h) and the time
// rollup (event_time_rollup.h); pricing settings are read once per call.
// Store errors are thrown.

#include <optional>

#include "abacor/util/json.h"

namespace abacor::views {

// {legend}: the formula legend.
Json ledger_formulas();

// The bill overview: formula_legend, totals, api_billing, vendors,
// models_top, platforms, registry_vendors_idle.
Json ledger_summary();

// Practical indicators: avg_daily_tokens, avg_daily_cost_cny,
// days_until_budget_exhausted, peak_hours, by_tool, top_models, user_topics,
// formula_legend.
Json ledger_insights();

// {vendor_budgets, platform_budgets, formula}: the effective budgets.
Json ledger_budgets();

// Replaces each given budget mapping whole (save_budgets) and answers
// {ok: true, vendor_budgets, platform_budgets} as read afterwards. Throws
// std::invalid_argument, before writing, when a mapping holds a non-number.
Json save_ledger_budgets(const std::optional<Json>& vendor_budgets,
                         const std::optional<Json>& platform_budgets);

}  // namespace abacor::views
