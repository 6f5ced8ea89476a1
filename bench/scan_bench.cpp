// The scanner, discovery and coverage when little or nothing changed, in a
// temporary home:
//  - a warm scan of 1,000 unchanged Claude Code logs (each read once before);
//  - a 500 MB session log (pass another size in MB as the first argument)
//    that grew by 1 MB: time and bytes read (rchar of /proc/self/io, the
//    store's own reads included);
//  - discovery and coverage (its cache emptied first, so each call builds it
//    anew) with a 1 GB Cursor state database (second argument, MB) and the
//    1,000 logs, after a first call has filled the bubble-count cache.
// The store is kept open throughout, as the running service keeps it.
// Each figure is the median of 15 runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "abacor/agent/discovery.h"
#include "abacor/agent/scanner.h"
#include "abacor/ingest/coverage.h"
#include "abacor/store/connection.h"
#include "abacor/store/schema.h"
#include "cursor_corpus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(ms_since(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

long long rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

std::string call_line(std::size_t i) {
  return R"({"type":"assistant","timestamp":"2026-12-01T10:00:00Z","sessionId":"s","requestId":"r)" +
         std::to_string(i) + R"(","message":{"id":"m)" + std::to_string(i) +
         R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":1200,"output_tokens":300}}})" "\n";
}

// Shaped like real logs (about 60 calls per MB): a user line with a 16 KB
// tool result, then a call.
void append_session(std::ofstream& out, std::size_t first, std::size_t bytes) {
  const std::string filler(16000, 'x');
  std::size_t written = 0;
  for (std::size_t i = first; written < bytes; ++i) {
    const std::string user = R"({"type":"user","message":{"content":")" + filler + "\"}}\n";
    const std::string call = call_line(i);
    out << user << call;
    written += user.size() + call.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t log_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const std::size_t cursor_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const fs::path root = fs::temp_directory_path() / ("abacor-bench-scan-" + std::to_string(::getpid()));
  const fs::path home = root / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("ABACOR_DATA_DIR", (root / "data").c_str(), 1);
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "CONTINUE_GLOBAL_DIR"}) unsetenv(name);
  abacor::init_db();
  // As in the running service, one connection stays open throughout.
  abacor::StoreKeeper keeper;

  const fs::path projects = home / ".claude" / "projects";
  for (int i = 0; i < 1000; ++i) {
    const fs::path p = projects / ("project-" + std::to_string(i % 40)) / ("session-" + std::to_string(i) + ".jsonl");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << call_line(1000000 + static_cast<std::size_t>(i));
  }
  while (abacor::agent::scan_and_ingest().pending_files > 0) {
  }
  const double warm = median_ms(15, [] { abacor::agent::scan_and_ingest(); });
  std::printf("warm scan, 1,000 unchanged logs: %.1f ms (goal 50)\n", warm);

  const fs::path big = projects / "big" / "session.jsonl";
  fs::create_directories(big.parent_path());
  {
    std::ofstream out(big, std::ios::binary);
    append_session(out, 0, log_mb * 1024 * 1024);
  }
  auto start = Clock::now();
  auto r = abacor::agent::scan_and_ingest();
  std::printf("first read of the %zu MB log: %.0f ms, %lld events\n", log_mb, ms_since(start),
              static_cast<long long>(r.ingested));
  std::vector<double> grown;
  long long most_read = 0;
  for (int round = 0; round < 5; ++round) {
    {
      std::ofstream out(big, std::ios::binary | std::ios::app);
      append_session(out, 10000000 + static_cast<std::size_t>(round) * 100000, 1024 * 1024);
    }
    const long long before = rchar();
    start = Clock::now();
    r = abacor::agent::scan_and_ingest();
    grown.push_back(ms_since(start));
    most_read = std::max(most_read, rchar() - before);
  }
  std::sort(grown.begin(), grown.end());
  std::printf("scan after the log grew by 1 MB: %.1f ms median (goal 50), at most %.2f MB read (goal 2), %lld events\n",
              grown[grown.size() / 2], static_cast<double>(most_read) / 1024 / 1024,
              static_cast<long long>(r.ingested));

  const fs::path vscdb = home / ".config" / "Cursor" / "User" / "globalStorage" / "state.vscdb";
  fs::create_directories(vscdb.parent_path());
  abacor::bench::make_cursor_db(vscdb, cursor_mb);
  abacor::agent::probe_log_locations();  // fills the bubble-count cache
  const double discovery = median_ms(15, [] { abacor::agent::probe_log_locations(); });
  std::printf("discovery, %zu MB Cursor database and 1,001 logs: %.1f ms (goal 100)\n", cursor_mb, discovery);
  const double coverage = median_ms(15, [] {
    abacor::ingest::clear_coverage_cache();
    abacor::ingest::get_ingest_coverage();
  });
  std::printf("coverage, built anew: %.1f ms (goal 100)\n", coverage);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
