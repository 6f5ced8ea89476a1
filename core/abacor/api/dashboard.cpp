// Routes under /api/dashboard: totals, trends and per-tool figures of all
// stored usage, and Claude Code's cache reads and writes. Read-only.

#include "abacor/api/routers.h"
#include "abacor/views/cache_tokens_view.h"
#include "abacor/views/dashboard_view.h"

namespace abacor::api {

void register_dashboard_routes(http::Router& r) {
  r.get("/data-sources", [](const http::Request&) { return views::dashboard_data_sources(); });
  r.get("/summary", [](const http::Request&) { return views::dashboard_summary(); });
  r.get("/by-day", [](const http::Request&) { return views::dashboard_by_day(); });
  r.get("/by-tool", [](const http::Request&) { return views::dashboard_by_tool(); });
  r.get("/cache-tokens", [](const http::Request&) { return views::dashboard_cache_tokens(); });
}

}  // namespace abacor::api
