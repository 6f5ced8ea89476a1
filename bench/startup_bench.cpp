// From exec of `abacor serve` to the first 200 of /api/health on a store of
// 1,000,000 events (median of 20 starts), and the resident memory of the
// idle service after a few requests.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/store/connection.h"
#include "abacor/ingest/event_store.h"
#include "bench_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills the store unless it already holds n events or more, so later runs skip the inserts. A
// store with fewer is emptied and written again from the first event.
void build_store(const fs::path& dir, std::size_t n) {
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  abacor::init_db();
  {
    abacor::Db db = abacor::get_db();
    if (db.execAndGet("SELECT COUNT(*) FROM events").getInt64() >= static_cast<std::int64_t>(n)) return;
    db.exec("DELETE FROM events");
  }
  std::vector<abacor::ingest::UsageEvent> batch;
  const std::string raw(200, 'x');
  for (std::size_t i = 0; i < n; ++i) {
    abacor::ingest::UsageEvent e;
    e.source = i % 3 ? "claude" : "cursor";
    char ts[40];
    const std::size_t t = i * 30;
    // Events lie 30 seconds apart in a calendar of 28-day months, so each date is valid. Event
    // 100,000 falls at 3,000,000 s, written 2026-02-07T17:20:00Z; from event 967,680 on, the
    // months wrap round to January.
    std::snprintf(ts, sizeof ts, "2026-%02zu-%02zuT%02zu:%02zu:%02zuZ", 1 + t / (28 * 86400) % 12,
                  1 + t / 86400 % 28, t / 3600 % 24, t / 60 % 60, t % 60);
    e.timestamp = ts;
    e.event_type = "message";
    e.model = "model-" + std::to_string(i % 40);
    e.input_tokens = static_cast<std::int64_t>(i % 4000);
    e.raw_json = raw;
    batch.push_back(std::move(e));
    if (batch.size() == 100'000) {
      abacor::ingest::insert_events(batch);
      batch.clear();
    }
  }
  // Inserts what is left below a full batch. With n = 1,000,000 that is nothing, as n is a
  // multiple of 100,000.
  abacor::ingest::insert_events(batch);
  abacor::regenerate_summary_full();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "abacor-bench-startup";
  const std::size_t n = 1'000'000;
  build_store(dir, n);
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    // The clock starts before the process is spawned, so loading the program counts too.
    const auto t0 = Clock::now();
    const abacor::bench::ServeChild child = abacor::bench::spawn_serve(ABACOR_BINARY, dir);
    httplib::Client client("127.0.0.1", child.port);
    while (true) {
      // Until the service accepts connections, Get gives an empty result, which must be tested
      // before its status is read. The loop retries without a pause, as a sleep would add to the
      // measured time.
      auto r = client.Get("/api/health");
      if (r && r->status == 200) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Memory is read on the last start alone, after its time is recorded, with ten more requests
    // and half a second to settle.
    if (i == 19) {
      for (int k = 0; k < 10; ++k) client.Get("/api/health");
      usleep(500'000);
      std::printf("idle service resident memory: %.1f MB\n", static_cast<double>(abacor::bench::status_kb(child.pid, "VmRSS:")) / 1024.0);
    }
    abacor::bench::stop_serve(child);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("exec to first 200 of /api/health, store of %zu events: median %.1f ms (min %.1f, max %.1f)\n",
              n, ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
