// The waste diagnostics, alerts, vendor and model routes over HTTP against
// the real application object, and the two functions the agent cycle runs
// (collect_waste_diagnoses, check_all_alerts) called directly, on stores of
// 100,000 and 1,000,000 events (views_corpus.h). Per endpoint: the first
// request (which brings the rollups up to date after the store was written),
// then the median of 20. Goal: every median at most 100 ms at 1,000,000.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "abacor/analysis/alerts.h"
#include "abacor/analysis/diagnostics.h"
#include "served_store.h"

namespace {

const std::vector<std::string> ENDPOINTS = {
    "/api/analysis/waste",          "/api/analysis/dead-models",  "/api/analysis/lifecycle",
    "/api/analysis/cache",          "/api/report/roi",            "/api/alerts/rules",
    "/api/alerts/history",          "/api/alerts/summary",        "/api/vendors/summary",
    "/api/vendors/models",          "/api/vendors/regional-comparison",
    "/api/models",                  "/api/models?sort=cost&limit=200",
    "/api/models?search=claude",    "/api/models/claude-sonnet-4-6",
    "/api/models/claude-sonnet-4-6/trend?days=90", "/api/models/claude-sonnet-4-6/lifecycle",
};
const std::vector<std::string> FUNCTIONS = {"collect_waste_diagnoses()", "check_all_alerts()"};
constexpr double GOAL_MS = 100.0;

using Figures = abacor::bench::Timing;

std::map<std::string, Figures> measure(std::size_t events) {
  std::map<std::string, Figures> out;
  abacor::bench::ServedStore served(events);
  for (const std::string& path : ENDPOINTS) {
    out[path] = abacor::bench::time_get(served.client(), path);
  }
  abacor::Db db = abacor::get_db();
  out[FUNCTIONS[0]] = abacor::bench::time_calls([&] { abacor::analysis::collect_waste_diagnoses(db); });
  out[FUNCTIONS[1]] = abacor::bench::time_calls([&] { abacor::analysis::check_all_alerts(db); });
  return out;
}

}  // namespace

int main() {
  const auto small = measure(100'000);
  const auto large = measure(1'000'000);
  std::printf("%-46s 100k median   1M first   1M median   1M max\n", "GET endpoint / function");
  bool within = true;
  std::vector<std::string> all = ENDPOINTS;
  all.insert(all.end(), FUNCTIONS.begin(), FUNCTIONS.end());
  for (const std::string& name : all) {
    const Figures& s = small.at(name);
    const Figures& l = large.at(name);
    within = within && l.median_ms <= GOAL_MS;
    std::printf("%-46s %8.2f ms %8.1f ms %8.2f ms %7.1f ms\n", name.c_str(), s.median_ms,
                l.first_ms, l.median_ms, l.max_ms);
  }
  std::printf("every median at 1,000,000 events %s %.0f ms\n", within ? "within" : "OVER", GOAL_MS);
  return within ? 0 : 2;
}
