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
#include "abacor/util/period.h"

namespace abacor::views {

// {formula_legend, vendors, region_summary}.
// With `period`, the spend of its events only.
Json vendors_summary(const Period* period = nullptr);
// {vendors: {key: {name, region, country, website, models}}}.
Json vendor_catalogue();
// {international, domestic, insight}.
Json regional_comparison();

inline constexpr std::string_view MODEL_SORTS[] = {"tokens", "events", "cost", "name",
                                                   "last_seen"};

// {models, count}. `sort` must be one of MODEL_SORTS.
// With `period`: the models used in it, their events, tokens and cost
// there (first and last seen stay all-time).
Json model_list(const std::optional<std::string>& search, const std::optional<std::string>& vendor,
                const std::string& sort, std::int64_t limit, const Period* period = nullptr);
// The model's detail, or nullopt when it has no events.
// With `period`: its events, tokens, cost, cache rate, sources and per local
// day of `zone` trend; sessions, first and last seen stay all-time. Zeros
// for a known model unused in the period.
std::optional<Json> model_detail(const std::string& model, const Period* period = nullptr,
                                 const TimeZone& zone = {});
// {model, days, trend}: the `days` latest days that have events, oldest first.
// With `period`: every local day of `zone` in it that has events (`days` as given).
Json model_trend(const std::string& model, std::int64_t days, const Period* period = nullptr,
                 const TimeZone& zone = {});
// The model's lifecycle figures, or nullopt when it has no events.
std::optional<Json> model_lifecycle(const std::string& model);

}  // namespace abacor::views
