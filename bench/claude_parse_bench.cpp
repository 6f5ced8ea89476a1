// parse_claude_jsonl over every file of a generated Claude Code log tree of
// 1 GiB (warm page cache, one thread): throughput and peak resident memory
// of the parse. The tree is generated once under the system's temporary
// folder (or the folder given as the first argument) and reused.
//
//   bench_claude_parse [DIR] [SIZE_MB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abacor/ingest/claude_parser.h"
#include "bench_process.h"
#include "claude_corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace abacor::bench;

constexpr std::uint64_t SEED = 20250701;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "abacor-bench-claude";
  const std::uint64_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) * 1'000'000 : (1ULL << 30);
  const CorpusStats stats = cached_claude_tree(root / "projects", size, SEED);

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root / "projects")) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::printf("corpus: %zu files, %.1f MB, %llu lines; %.0f%% of bytes in lines without usage\n",
              files.size(), static_cast<double>(stats.bytes) / 1e6,
              static_cast<unsigned long long>(stats.lines),
              100.0 * static_cast<double>(stats.bytes - stats.usage_bytes) / static_cast<double>(stats.bytes));
  std::printf("token-bearing lines: %llu for %llu model calls (%.2f lines per call)\n",
              static_cast<unsigned long long>(stats.usage_lines), static_cast<unsigned long long>(stats.calls),
              static_cast<double>(stats.usage_lines) / static_cast<double>(stats.calls));

  // Warm the page cache so that the figures measure parsing, not the disk.
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    static char buf[1 << 20];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    }
  }

  const long rss_before = status_kb(0, "VmRSS:");
  double best = 0, best_cpu = 0;
  long peak = 0;
  for (int round = 1; round <= 3; ++round) {
    reset_peak_rss();
    std::uint64_t events = 0, input = 0, output = 0;
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : files) {
      abacor::ingest::parse_claude_jsonl(f, [&](abacor::ingest::UsageEvent&& e) {
        ++events;
        input += static_cast<std::uint64_t>(e.input_tokens);
        output += static_cast<std::uint64_t>(e.output_tokens);
      });
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = thread_cpu_seconds() - cpu0;
    const long hwm = status_kb(0, "VmHWM:");
    peak = std::max(peak, hwm);
    const double mbps = static_cast<double>(stats.bytes) / 1e6 / wall;
    best = std::max(best, mbps);
    best_cpu = std::max(best_cpu, static_cast<double>(stats.bytes) / 1e6 / cpu);
    std::printf("round %d: %.2f s wall, %.2f s CPU: %.0f MB/s wall, %.0f MB/s per CPU second; %llu events, "
                "input %llu, output %llu; peak resident %.1f MB (%.1f MB before parsing)\n",
                round, wall, cpu, mbps, static_cast<double>(stats.bytes) / 1e6 / cpu, static_cast<unsigned long long>(events),
                static_cast<unsigned long long>(input), static_cast<unsigned long long>(output),
                static_cast<double>(hwm) / 1024.0, static_cast<double>(rss_before) / 1024.0);
    if (events != stats.calls || input != stats.input_tokens || output != stats.output_tokens) {
      std::printf("MISMATCH: expected %llu events, input %llu, output %llu\n",
                  static_cast<unsigned long long>(stats.calls),
                  static_cast<unsigned long long>(stats.input_tokens),
                  static_cast<unsigned long long>(stats.output_tokens));
      return 1;
    }
  }
  // On a shared machine the wall-clock figure includes time the thread
  // waited for a core; the per-CPU-second figure is what one core does.
  std::printf("parse_claude_jsonl: best %.0f MB/s wall, %.0f MB/s per CPU second, one thread; "
              "peak resident %.1f MB\n",
              best, best_cpu, static_cast<double>(peak) / 1024.0);
  return 0;
}
