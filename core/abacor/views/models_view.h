#pragma once
// What the vendor and model pages read: spend per vendor and region, the
// vendor catalogue with effective prices, the domestic / international
// comparison, the model list and one model's detail, trend and lifecycle.
// Each call opens and closes its own store connection; all money is CNY.
// Model names are the names as stored in events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "abacor/util/json.h"

namespace abacor::views {

// {formula_legend, vendors, region_summary}.
Json vendors_summary();
// {vendors: {key: {name, region, country, website, models}}}.
Json vendor_catalogue();
// {international, domestic, insight}.
Json regional_comparison();

inline constexpr std::string_view MODEL_SORTS[] = {"tokens", "events", "cost", "name",
                                                   "last_seen"};

// {models, count}. `sort` must be one of MODEL_SORTS.
Json model_list(const std::optional<std::string>& search, const std::optional<std::string>& vendor,
                const std::string& sort, std::int64_t limit);
// The model's detail, or nullopt when it has no events.
std::optional<Json> model_detail(const std::string& model);
// {model, days, trend}: the `days` latest days that have events, oldest first.
Json model_trend(const std::string& model, std::int64_t days);
// The model's lifecycle figures, or nullopt when it has no events.
std::optional<Json> model_lifecycle(const std::string& model);

}  // namespace abacor::views
