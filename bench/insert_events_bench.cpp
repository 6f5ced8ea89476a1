// insert_events throughput: 1,000,000 events with a 200-byte raw_json
// (events/s) and 200,000 events with a 2,000-character raw_json (MB/s), each
// into a fresh store in a temporary data directory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "abacor/store/schema.h"
#include "abacor/ingest/event_store.h"

namespace {

namespace fs = std::filesystem;
using abacor::ingest::UsageEvent;

std::vector<UsageEvent> make_events(std::size_t n, std::size_t raw_len) {
  std::vector<UsageEvent> events;
  events.reserve(n);
  // The opening is 42 bytes. Each multiple of 7 then adds a three-byte character and other sizes a
  // single x, with 3 closing bytes at the end. A raw_len of 200 stops at 196 and gives 199 bytes;
  // 2000 stops at 1998 and gives 2001. The length is in bytes, not characters.
  std::string raw = R"({"type":"assistant","message":{"content":")";
  while (raw.size() + 4 < raw_len) raw += (raw.size() % 7 == 0) ? "中" : "x";
  raw += "\"}}";
  for (std::size_t i = 0; i < n; ++i) {
    UsageEvent e;
    e.source = "claude";
    // Logs are written in time order: one event every 20 seconds from 2026-01-01.
    const std::size_t t = i * 20;
    char ts[48];
    // Months count 28 days, so each date is valid without calendar rules. Event 999,999 has t =
    // 19,999,980 and becomes 2026-09-08T11:33:00.999Z. Times would start over after 336 days, at
    // event 1,451,520, which is above both sizes used here.
    std::snprintf(ts, sizeof ts, "2026-%02zu-%02zuT%02zu:%02zu:%02zu.%03zuZ", 1 + t / (28 * 86400) % 12,
                  1 + t / 86400 % 28, t / 3600 % 24, t / 60 % 60, t % 60, i % 1000);
    e.timestamp = ts;
    e.event_type = "assistant";
    e.model = "claude-sonnet-4-6";
    e.input_tokens = static_cast<std::int64_t>(i % 5000);
    e.output_tokens = static_cast<std::int64_t>(i % 900);
    e.cache_hit = static_cast<int>(i % 3);
    e.raw_json = raw;
    e.session_id = "session-" + std::to_string(i / 200);
    e.project = "/home/dev/project";
    events.push_back(std::move(e));
  }
  return events;
}

// RUSAGE_SELF adds up all threads of the process, so work handed to another thread would still
// count.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall;
  double cpu;
};

// Wall time and the process's CPU time (user + system), which stays
// meaningful when other work shares the machine's two cores.
Timing run(const std::vector<UsageEvent>& events, const fs::path& dir) {
  fs::remove_all(dir);
  // Set before init_db so that the store is created in the emptied directory; both steps stay
  // outside the timed span.
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  abacor::init_db();
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto written = abacor::ingest::insert_events(events);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = cpu_seconds();
  // A rate over partly written events would mean nothing, so a short count ends the program.
  if (written != static_cast<std::int64_t>(events.size())) std::abort();
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "abacor-bench-insert";
  {
    const std::size_t n = 1'000'000;
    // Built before run starts its clocks. The enclosing block frees these million events before
    // the second set is made, so the two never share memory.
    const auto events = make_events(n, 200);
    const Timing t = run(events, dir);
    std::printf("insert_events %zu x 200 B raw_json: wall %.2f s (%.0f events/s), cpu %.2f s (%.0f events/s)\n",
                n, t.wall, static_cast<double>(n) / t.wall, t.cpu, static_cast<double>(n) / t.cpu);
  }
  {
    const std::size_t n = 200'000;
    const auto events = make_events(n, 2000);
    double bytes = 0;
    // Sums the real lengths, 2001 bytes per event, so that MB/s does not rest on the nominal 2000.
    // The dereference relies on make_events always setting raw_json.
    for (const auto& e : events) bytes += static_cast<double>(e.raw_json->size());
    const Timing t = run(events, dir);
    std::printf("insert_events %zu x 2,000-char raw_json: wall %.2f s (%.1f MB/s of raw_json), cpu %.2f s (%.1f MB/s)\n",
                n, t.wall, bytes / t.wall / 1e6, t.cpu, bytes / t.cpu / 1e6);
  }
  fs::remove_all(dir);
  return 0;
}
