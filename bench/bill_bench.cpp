// Every GET that carries bill-level figures, over HTTP against the real
// application, on the views store of 1,000,000 events (views_corpus.h: a
// year, 8 sources, about 40 model names) with cache reads and writes on the
// Claude Code events. Per route: the first request (which brings the bill
// rollup up to date after the store was written), then the median of 20.
// Then the first request after a change of the exchange rate and after a
// user price is set, which must already show the new figure. Goal: every
// median at most 100 ms.
//
//   bench_bill [EVENTS]

#include <cstdio>
#include <cstdlib>
#include <string>

#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/util/json.h"
#include "served_store.h"

namespace {

constexpr double GOAL_MS = 100.0;

const char* const ROUTES[] = {"/api/dashboard/summary", "/api/dashboard/by-tool", "/api/ledger/summary",
                              "/api/vendors/summary",   "/api/models?limit=100",  "/api/pricing/models",
                              "/api/dashboard/cache-tokens", "/api/pricing/daily",
                              "/api/pricing/daily?period=30d&by=vendor"};

double bill_total(httplib::Client& client) {
  auto r = client.Get("/api/dashboard/summary");
  if (!r || r->status != 200) std::exit(1);
  return abacor::Json::parse(r->body)["bill_cost_cny"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  abacor::bench::ServedStore served(events);
  auto& client = served.client();
  bool within = true;
  for (const char* path : ROUTES) {
    const auto t = abacor::bench::time_get(client, path);
    std::printf("%-30s %zu events: first %.1f ms, median %.2f ms, max %.1f ms\n", path, events, t.first_ms,
                t.median_ms, t.max_ms);
    within = within && t.median_ms <= GOAL_MS;
  }

  const double before = bill_total(client);
  auto put = [&](const char* path, const std::string& body) {
    auto r = client.Put(path, body, "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "PUT %s failed: %s\n", path, r ? r->body.c_str() : "no answer");
      std::exit(1);
    }
  };
  put("/api/settings/exchange-rate", R"({"rate": 6.5})");
  const auto after_rate = abacor::bench::time_calls([&] { bill_total(client); }, 2);
  const double at_new_rate = bill_total(client);
  put("/api/settings/exchange-rate", R"({"rate": 7.25})");
  std::printf("after a rate change: first %.1f ms; bill total %.2f -> %.2f\n", after_rate.first_ms, before,
              at_new_rate);
  if (at_new_rate == before) {
    std::fprintf(stderr, "the rate change did not reach the bill-level figure\n");
    within = false;
  }
  // A user price for the costliest model, then new events as a scan stores them.
  auto models = client.Get("/api/pricing/models");
  const std::string top = abacor::Json::parse(models->body)["models"][0]["model"].get<std::string>();
  put("/api/pricing/user-prices",
      abacor::Json{{"model", top}, {"currency", "CNY"}, {"input_per_m", 1.0}, {"output_per_m", 2.0}}.dump());
  const auto after_price = abacor::bench::time_calls([&] { bill_total(client); }, 2);
  std::printf("after a user price for %s: first %.1f ms; bill total now %.2f\n", top.c_str(), after_price.first_ms,
              bill_total(client));
  client.Delete(("/api/pricing/user-prices?model=" + top).c_str());
  std::vector<abacor::ingest::UsageEvent> scan;
  for (int i = 0; i < 2000; ++i) {
    abacor::ingest::UsageEvent e;
    e.source = "claude";
    e.timestamp = "2026-12-31T10:00:00Z";
    e.event_type = "assistant";
    e.model = "claude-sonnet-4-5";
    e.input_tokens = 100 + i;
    e.output_tokens = 50;
    e.claude_cache = abacor::ClaudeCacheTokens{150'000, 2'000};
    scan.push_back(std::move(e));
  }
  abacor::ingest::insert_events(scan);
  const auto after_scan = abacor::bench::time_calls([&] { bill_total(client); }, 2);
  std::printf("after 2,000 new events: first %.1f ms\n", after_scan.first_ms);
  std::printf("bill-level medians %s %.0f ms\n", within ? "within" : "OVER", GOAL_MS);
  return within ? 0 : 2;
}
