#pragma once
// The ledger: what was used, what it cost and what is left. Two money tracks
// stay apart and are never added: the log estimate (events priced with the
// registry) and vendor billing (costs synced from vendor APIs). Budgets are
// compared with the log estimate, account balances only with vendor billing.
// Usage figures come from the event rollup (event_groups.h) and the time
// rollup (event_time_rollup.h); pricing settings are read once per call.
// Store errors are thrown.

#include <optional>

#include "abacor/sync/device_rollup.h"
#include "abacor/util/json.h"
#include "abacor/util/period.h"

namespace abacor::views {

// {legend}: the formula legend.
Json ledger_formulas();

// The bill overview: formula_legend, totals, api_billing, vendors,
// models_top, platforms, registry_vendors_idle.
// With `period`: the usage figures cover its events; each monthly budget
// (vendor, platform, total) is compared with the spend of the whole
// calendar months of `zone` the period touches, counted once per month (the
// formula texts name the months); totals gain the current month's pace:
// month_spent_cny, month_projected_cny (linear to the month's end),
// month_budget_cny (the vendors' budgets summed), budget_runs_out_on (the
// day that pace uses the budget up, null when not this month) and
// month_pace_formula.
// With `device`, usage and bill figures cover those devices only
// (views/device_filter.h); budgets, balances and vendor billing do not.
Json ledger_summary(const Period* period = nullptr, const TimeZone& zone = {},
                    const std::optional<sync::DeviceFilter>& device = {});

// Practical indicators: avg_daily_tokens, avg_daily_cost_cny,
// days_until_budget_exhausted, peak_hours, by_tool, top_models, user_topics,
// formula_legend.
// With `period`: its events only, the daily averages over its days (the
// runway and daily cost at that pace), the peak hours among its hours.
Json ledger_insights(const Period* period = nullptr);

// {vendor_budgets, platform_budgets, formula}: the effective budgets.
// With `period`, also the spend each budget is compared with
// (budget_spent: {vendors, platforms}: ledger_summary's budget figures).
Json ledger_budgets(const Period* period = nullptr, const TimeZone& zone = {});

// Replaces each given budget mapping whole (save_budgets) and answers
// {ok: true, vendor_budgets, platform_budgets} as read afterwards. Throws
// std::invalid_argument, before writing, when a mapping holds a non-number.
Json save_ledger_budgets(const std::optional<Json>& vendor_budgets,
                         const std::optional<Json>& platform_budgets);

}  // namespace abacor::views
