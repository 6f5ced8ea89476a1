// One agent cycle (scan, analyses, alert check, run record) on a copy of the
// views stores of 100,000 and 1,000,000 events (views_corpus.h), with a
// home of 200 Claude Code logs already read: the first cycle after the
// store was written (it brings the analysis rollups up to date), then the
// median and largest of 10 cycles with nothing new to read. Then cycles
// that each find 15 new Claude Code logs of 10 MB (claude_corpus.h) on the
// 1,000,000-event store. Goal: a cycle with nothing new at most 1 s at
// 1,000,000 events.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "abacor/agent/cycle.h"
#include "abacor/agent/scanner.h"
#include "abacor/store/connection.h"
#include "abacor/store/schema.h"
#include "claude_corpus.h"
#include "views_corpus.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double GOAL_MS = 1000.0;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  double first_ms = 0, median_ms = 0, max_ms = 0;
};

double timed_cycle() {
  const auto t0 = Clock::now();
  const abacor::Json r = abacor::agent::run_agent_cycle("scheduled");
  const double ms = ms_since(t0);
  if (r["status"] != "ok") {
    std::fprintf(stderr, "cycle failed\n");
    std::exit(1);
  }
  return ms;
}

// The store copied, so that the runs, firings and events the cycles add
// never reach the shared corpus.
fs::path fresh_copy(std::size_t events, const fs::path& root) {
  const fs::path data = root / ("data-" + std::to_string(events));
  fs::copy(abacor::bench::views_store(events), data, fs::copy_options::recursive);
  return data;
}

Figures idle_cycles(std::size_t events, const fs::path& root) {
  setenv("ABACOR_DATA_DIR", fresh_copy(events, root).c_str(), 1);
  abacor::init_db();
  abacor::StoreKeeper keeper;  // as in the running service
  while (abacor::agent::scan_and_ingest().pending_files > 0) {
  }
  Figures f;
  f.first_ms = timed_cycle();
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) times.push_back(timed_cycle());
  std::sort(times.begin(), times.end());
  f.median_ms = (times[4] + times[5]) / 2;
  f.max_ms = times.back();
  return f;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("abacor-bench-agent-" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  const fs::path projects = home / ".claude" / "projects";
  fs::create_directories(projects);
  setenv("HOME", home.c_str(), 1);
  unsetenv("ABACOR_DISABLE_AUTOSCAN");
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "CONTINUE_GLOBAL_DIR"}) unsetenv(name);
  for (int i = 0; i < 200; ++i) {
    abacor::bench::write_claude_session(
        projects / ("project-" + std::to_string(i % 20)) / ("old-" + std::to_string(i) + ".jsonl"),
        20 * 1024, 5000 + static_cast<std::uint64_t>(i));
  }

  const Figures small = idle_cycles(100'000, root);
  const Figures large = idle_cycles(1'000'000, root);  // leaves the 1M copy as the store
  std::printf("agent cycle, nothing new   first        median       max\n");
  std::printf("  100,000 events        %8.0f ms  %8.0f ms  %8.0f ms\n", small.first_ms,
              small.median_ms, small.max_ms);
  std::printf("  1,000,000 events      %8.0f ms  %8.0f ms  %8.0f ms\n", large.first_ms,
              large.median_ms, large.max_ms);

  abacor::StoreKeeper keeper;
  std::vector<double> busy;
  std::int64_t stored = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 15; ++i) {
      abacor::bench::write_claude_session(
          projects / "fresh" / ("round-" + std::to_string(round) + "-" + std::to_string(i) + ".jsonl"),
          10 * 1024 * 1024, 90000 + static_cast<std::uint64_t>(round * 100 + i));
    }
    const auto t0 = Clock::now();
    const abacor::Json r = abacor::agent::run_agent_cycle("scheduled");
    busy.push_back(ms_since(t0));
    stored += r["events_ingested"].get<std::int64_t>();
  }
  std::sort(busy.begin(), busy.end());
  std::printf("agent cycle reading 15 new 10 MB Claude Code logs at 1,000,000 events: %.0f ms median "
              "(%.0f..%.0f), %lld events stored in 3 cycles\n",
              busy[1], busy.front(), busy.back(), static_cast<long long>(stored));
  const bool within = large.median_ms <= GOAL_MS;
  std::printf("cycle with nothing new at 1,000,000 events %s %.0f ms\n", within ? "within" : "OVER",
              GOAL_MS);
  std::error_code ec;
  fs::remove_all(root, ec);
  return within ? 0 : 2;
}
