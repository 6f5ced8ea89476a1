#pragma once
// The settings page ("真实配置"): which models found in the data are priced
// and from which source, the price list with overrides, account balances of
// API connections, and the store's own figures. The simple settings (rate,
// waste ratios, balances, budgets) are written by the pricing and money
// modules directly. Store errors are thrown.

#include <string>

#include "abacor/util/json.h"

namespace abacor::views {

// exchange, formula_legend, pricing_stats, models_in_use, missing_pricing,
// account_balances, api_accounts, vendor_budgets, platform_budgets, waste_ratios.
Json settings_overview();

// {models: one entry per registry id in registry order, formula_legend}.
Json settings_pricing();

// Stores `data` (the six override fields) as the override of `model_id`:
// an exact registry id as it is, else the id the name resolves to. Answers
// {ok: true, model_id, effective}, or {ok: false, error: "未知模型: <name>"}
// storing nothing when the name resolves to no id.
Json save_model_override(const std::string& model_id, const Json& data);

// {balances, vendors (VENDORS keys), platforms (PLATFORMS keys)}.
Json settings_accounts();

// archive_old_events(retention_days) as {ok, deleted, retained, cutoff_date,
// retention_days, note}.
Json archive_events(int retention_days);

// {monthly: every monthly_summary row, year_month descending, source ascending}.
Json monthly_summary_rows();

}  // namespace abacor::views
