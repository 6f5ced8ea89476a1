// Routes under /api/dashboard: totals, trends and per-tool figures of all
// stored usage or of a period (period_query.h), and Claude Code's cache
// reads and writes. Read-only.

#include "abacor/api/period_query.h"
#include "abacor/api/routers.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/views/cache_tokens_view.h"
#include "abacor/views/dashboard_view.h"

namespace abacor::api {

void register_dashboard_routes(http::Router& r) {
  r.get("/data-sources", [](const http::Request&) { return views::dashboard_data_sources(); });
  r.get("/summary", [](const http::Request& req) {
    const auto period = period_of(req);
    return with_period(views::dashboard_summary(period ? &*period : nullptr), period);
  });
  // The two lists answer {period, days} / {period, tools} for a period.
  r.get("/by-day", [](const http::Request& req) {
    const auto period = period_of(req);
    if (!period) return views::dashboard_by_day();
    return with_period(Json{{"days", views::dashboard_by_day(&*period, period->zone)}}, period);
  });
  r.get("/by-tool", [](const http::Request& req) {
    const auto period = period_of(req);
    if (!period) return views::dashboard_by_tool();
    return with_period(Json{{"tools", views::dashboard_by_tool(&*period)}}, period);
  });
  r.get("/cache-tokens", [](const http::Request& req) {
    const auto period = period_of(req);
    return with_period(views::dashboard_cache_tokens(period ? &*period : nullptr), period);
  });
}

}  // namespace abacor::api
