// The routes that sum events, for a period of the user's days at UTC+8,
// over HTTP against the real application on the views store of 1,000,000
// events (views_corpus.h: a year ending now, 8 sources, about 40 model
// names); the optimisation estimate is a POST. Per route and period: the
// first request, then the median of 20. The first request of all also
// builds the hour rollup, the first optimisation request the output rule
// time rollup. Goal: every median at most 100 ms.
//
//   bench_periods [EVENTS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "abacor/util/time.h"
#include "served_store.h"

namespace {

constexpr double GOAL_MS = 100.0;

const char* const ROUTES[] = {
    "/api/dashboard/summary",      "/api/dashboard/by-tool",
    "/api/dashboard/by-day",       "/api/dashboard/cache-tokens",
    "/api/ledger/summary",         "/api/ledger/insights",
    "/api/ledger/budgets",         "/api/vendors/summary",
    "/api/models?limit=100",       "/api/models/claude-sonnet-4-6",
    "/api/models/claude-sonnet-4-6/trend", "/api/report/roi",
    "/api/optimize/comparison",    "POST /api/optimize/analyze", "/api/analysis/waste", "/api/analysis/cache",
    "/api/pricing/daily"};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  abacor::bench::ServedStore served(events);
  auto& client = served.client();
  auto put = client.Put("/api/settings/time-zone", R"({"time_zone": "+08:00"})", "application/json");
  if (!put || put->status != 200) return 1;
  const auto now = abacor::now_utc();
  const std::string range = "since=" + abacor::utc_date_text(now - std::chrono::hours(24 * 300)) +
                            "&until=" + abacor::utc_date_text(now - std::chrono::hours(24 * 3));
  const std::string periods[] = {"period=today", "period=7d",         "period=month",
                                 "period=30d",   "period=last_month", range};
  bool within = true;
  double worst = 0.0;
  std::string worst_at;
  for (const char* route : ROUTES) {
    for (const std::string& period : periods) {
      const std::string_view name = route;
      const bool post = name.starts_with("POST ");
      const std::string target(post ? name.substr(5) : name);
      const std::string path =
          target + (target.find('?') == std::string::npos ? "?" : "&") + period;
      const auto t = post ? abacor::bench::time_post(client, path) : abacor::bench::time_get(client, path);
      std::printf("%-75s first %7.1f ms, median %6.2f ms, max %6.1f ms\n", path.c_str(), t.first_ms,
                  t.median_ms, t.max_ms);
      if (t.median_ms > worst) {
        worst = t.median_ms;
        worst_at = path;
      }
      within = within && t.median_ms <= GOAL_MS;
    }
  }
  std::printf("%zu events: largest median %.2f ms (%s); goal %.0f ms: %s\n", events, worst,
              worst_at.c_str(), GOAL_MS, within ? "met" : "MISSED");
  return within ? 0 : 1;
}
