// The accuracy pyramid over HTTP against the real application object, on
// stores of 100,000 and 1,000,000 events (views_corpus.h): the full result
// and the compact summary, each a complete audit of the five layers whose
// rows are stored. Per endpoint: the first request (which builds or brings
// the accuracy rollups up to date after the store was written), then the
// median of 20. Goal: the full pyramid's median at most 200 ms at 1,000,000.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>

#include "served_store.h"

namespace {

const std::vector<std::string> ENDPOINTS = {"/api/accuracy/pyramid/full", "/api/accuracy/pyramid"};
constexpr double GOAL_MS = 200.0;

using Figures = abacor::bench::Timing;

std::map<std::string, Figures> measure(std::size_t events) {
  std::map<std::string, Figures> out;
  abacor::bench::ServedStore served(events);
  for (const std::string& path : ENDPOINTS) {
    out[path] = abacor::bench::time_get(served.client(), path);
  }
  return out;
}

}  // namespace

int main() {
  const auto small = measure(100'000);
  const auto large = measure(1'000'000);
  std::printf("%-30s 100k first  100k median   1M first   1M median   1M max\n", "GET endpoint");
  bool within = true;
  for (const std::string& name : ENDPOINTS) {
    const Figures& s = small.at(name);
    const Figures& l = large.at(name);
    within = within && l.median_ms <= GOAL_MS;
    std::printf("%-30s %8.1f ms %8.2f ms %8.1f ms %8.2f ms %7.1f ms\n", name.c_str(), s.first_ms,
                s.median_ms, l.first_ms, l.median_ms, l.max_ms);
  }
  std::printf("every median at 1,000,000 events %s %.0f ms\n", within ? "within" : "OVER", GOAL_MS);
  return within ? 0 : 2;
}
