// Every GET endpoint of the dashboard, ledger and settings routers over HTTP
// against the real application object on a loopback port, on stores of
// 100,000 and 1,000,000 events (views_corpus.h). Per endpoint: the first
// request (which brings the rollups up to date after the store was written),
// then the median of 20 requests. Goal: every median at most 100 ms at
// 1,000,000 events.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "served_store.h"

namespace {

constexpr const char* ENDPOINTS[] = {
    "/api/dashboard/data-sources", "/api/dashboard/summary",   "/api/dashboard/by-day",
    "/api/dashboard/by-tool",      "/api/ledger/formulas",     "/api/ledger/summary",
    "/api/ledger/insights",        "/api/ledger/budgets",      "/api/settings/overview",
    "/api/settings/pricing",       "/api/settings/accounts",   "/api/settings/waste-ratios",
    "/api/settings/db-stats",      "/api/settings/monthly-summary",
};
constexpr double GOAL_MS = 100.0;

struct Figures {
  double first_ms = 0;
  double median_ms = 0;
  double max_ms = 0;
  std::size_t bytes = 0;
};

std::map<std::string, Figures> measure(std::size_t events) {
  abacor::bench::ServedStore served(events);
  std::map<std::string, Figures> out;
  for (const char* path : ENDPOINTS) {
    std::size_t bytes = 0;
    const auto t = abacor::bench::time_calls([&] {
      auto r = served.client().Get(path);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "%s failed: %s\n", path, r ? r->body.c_str() : "no answer");
        std::exit(1);
      }
      bytes = r->body.size();
    });
    out[path] = Figures{t.first_ms, t.median_ms, t.max_ms, bytes};
  }
  return out;
}

}  // namespace

int main() {
  const auto small = measure(100'000);
  const auto large = measure(1'000'000);
  std::printf("GET endpoint                     100k median   1M first   1M median   1M max   "
              "growth  answer\n");
  bool within = true;
  for (const char* path : ENDPOINTS) {
    const Figures& s = small.at(path);
    const Figures& l = large.at(path);
    within = within && l.median_ms <= GOAL_MS;
    std::printf("%-32s %8.2f ms %8.1f ms %8.2f ms %7.1f ms  x%5.2f  %zu B\n", path, s.median_ms,
                l.first_ms, l.median_ms, l.max_ms, l.median_ms / s.median_ms, l.bytes);
  }
  std::printf("every median at 1,000,000 events %s %.0f ms\n", within ? "within" : "OVER",
              GOAL_MS);
  return within ? 0 : 2;
}
