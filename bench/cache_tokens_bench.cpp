// GET /api/dashboard/cache-tokens over HTTP against the real application on
// a loopback port, on a store of 1,000,000 Claude Code events that all
// carry cache reads and writes (the most the endpoint can have to read):
// a year of days, six model names (a snapshot name, an unregistered one and
// a null model among them), writes with and without the 5m/1h split. The
// store is written through insert_events once and reused; the time of that
// write is printed when it happens. Per figure: the first request, then the
// median of 20. Goal: the median at most 100 ms.
//
//   bench_cache_tokens [EVENTS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "abacor/api/app.h"
#include "abacor/ingest/event_store.h"
#include "served_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* CORPUS_VERSION = "cache-tokens-corpus-1";
constexpr double GOAL_MS = 100.0;

fs::path cache_store(std::size_t n) {
  const fs::path dir = fs::temp_directory_path() / ("abacor-cache-tokens-" + std::to_string(n));
  const fs::path marker = dir / "corpus-complete";
  {
    std::ifstream in(marker);
    std::string version;
    if (in >> version && version == CORPUS_VERSION) return dir;
  }
  std::fprintf(stderr, "building a store of %zu Claude Code events in %s (once)\n", n, dir.c_str());
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  abacor::api::prepare_store();
  const char* models[] = {"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5",
                          "claude-sonnet-4-20250514", "<synthetic>", nullptr};
  std::mt19937_64 rng(20261215);
  const auto start_day = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  std::vector<abacor::ingest::UsageEvent> batch;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    abacor::ingest::UsageEvent e;
    e.source = "claude";
    const std::chrono::year_month_day day{start_day + std::chrono::days(static_cast<long>(i * 365 / n))};
    char ts[40];
    std::snprintf(ts, sizeof ts, "%04d-%02u-%02uT%02u:00:00.000Z", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                  static_cast<unsigned>(10 + rng() % 10));
    e.timestamp = ts;
    e.event_type = "assistant";
    if (const char* m = models[rng() % 6]) e.model = m;
    e.input_tokens = static_cast<std::int64_t>(1 + rng() % 50);
    e.output_tokens = static_cast<std::int64_t>(1 + rng() % 3000);
    abacor::ClaudeCacheTokens t{static_cast<std::int64_t>(rng() % 200'000), static_cast<std::int64_t>(rng() % 20'000)};
    if (rng() % 2 == 0) {
      t.cache_write_1h_tokens = t.cache_creation_tokens / 4;
      t.cache_write_5m_tokens = t.cache_creation_tokens - *t.cache_write_1h_tokens;
    }
    e.cache_hit = t.cache_read_tokens > 0 ? 1 : t.cache_creation_tokens > 0 ? 2 : 0;
    e.claude_cache = t;
    e.raw_json = "{}";
    e.session_id = "session-" + std::to_string(i / 200);
    batch.push_back(std::move(e));
    if (batch.size() == 20'000 || i + 1 == n) {
      abacor::ingest::insert_events(batch);
      batch.clear();
    }
  }
  std::fprintf(stderr, "  written in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  std::ofstream(marker) << CORPUS_VERSION << "\n";
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const fs::path dir = cache_store(events);
  abacor::bench::ServedStore served(dir);
  bool within = true;
  for (const char* path : {"/api/dashboard/cache-tokens", "/api/dashboard/summary"}) {
    std::size_t bytes = 0;
    const auto t = abacor::bench::time_calls([&] {
      auto r = served.client().Get(path);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "%s failed: %s\n", path, r ? r->body.c_str() : "no answer");
        std::exit(1);
      }
      bytes = r->body.size();
    });
    std::printf("%-30s %zu events: first %.1f ms, median %.2f ms, max %.1f ms, %zu B\n", path, events,
                t.first_ms, t.median_ms, t.max_ms, bytes);
    if (std::string(path) == "/api/dashboard/cache-tokens") within = t.median_ms <= GOAL_MS;
  }
  std::printf("cache-tokens median %s %.0f ms\n", within ? "within" : "OVER", GOAL_MS);
  return within ? 0 : 2;
}
