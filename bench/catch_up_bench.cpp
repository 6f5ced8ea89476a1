// The catch-up import of generated Claude Code trees (claude_corpus.h) by a
// real `abacor import` process, side by side with the peer tool ccusage
// (its native build, fetched by scripts/fetch-peer.sh) reading the same
// tree with `ccusage claude daily --json --offline`; warm page cache, three
// runs each, wall time and peak resident memory of the child. Then a second
// catch-up with nothing new, in-process, and the tree uploaded as one file
// to a real service. Goals: our wall time at most half the peer's, totals
// equal to the generator's, peak resident memory at most 128 MB; nothing new
// at most 50 ms; the upload at most the peer's time.
//
//   bench_catch_up [SIZE_MB...]     (default 200 1024)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/agent/catch_up.h"
#include "abacor/agent/scanner.h"
#include "abacor/store/connection.h"
#include "abacor/store/schema.h"
#include "bench_process.h"
#include "claude_corpus.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SEED = 20250701;

using abacor::bench::ChildRun;
using abacor::bench::run_child;

std::string figures(const std::vector<ChildRun>& runs) {
  double lo = 1e9, hi = 0;
  long peak = 0;
  for (const ChildRun& r : runs) {
    lo = std::min(lo, r.seconds);
    hi = std::max(hi, r.seconds);
    peak = std::max(peak, r.peak_mb);
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.2f-%.2f s, peak %ld MB", lo, hi, peak);
  return buf;
}

double best(const std::vector<ChildRun>& runs) {
  double b = 1e9;
  for (const ChildRun& r : runs) b = std::min(b, r.seconds);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {200, 1024};
  const fs::path source = fs::path(ABACOR_SOURCE_DIR);
  const fs::path peer = source / "build/peer/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage";
  if (!fs::is_regular_file(peer) && std::system((source / "scripts/fetch-peer.sh").c_str()) != 0) {
    std::printf("(the peer could not be fetched; its column stays empty)\n");
  }
  bool within = true;
  for (const std::uint64_t mb : sizes) {
    const fs::path dir = fs::temp_directory_path() / ("abacor-bench-tree-" + std::to_string(mb));
    const fs::path home = dir / "home";
    // Sessions of 50 KB to 1.5 MB besides the large ones: about 900 files
    // per GB, as a real ~/.claude/projects holds.
    const auto stats =
        abacor::bench::cached_claude_tree(home / ".claude" / "projects", mb * 1'000'000, SEED, 1'500'000);
    abacor::bench::warm_tree(home);
    std::printf("tree of %.0f MB: %llu files, %llu model calls\n", static_cast<double>(stats.bytes) / 1e6,
                static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.calls));

    std::vector<ChildRun> theirs, ours;
    if (fs::exists(peer)) {
      for (int i = 0; i < 3; ++i) {
        theirs.push_back(run_child({peer.string(), "claude", "daily", "--json", "--offline"}, home, dir / "unused"));
      }
    }
    const fs::path data = dir / "data";
    for (int i = 0; i < 3; ++i) {
      fs::remove_all(data);
      ours.push_back(run_child({ABACOR_BINARY, "import"}, home, data));
      if (ours.back().status != 0) {
        std::fprintf(stderr, "abacor import failed (%d)\n", ours.back().status);
        return 1;
      }
    }
    setenv("ABACOR_DATA_DIR", data.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    long long events = 0, input = 0, output = 0;
    {
      abacor::Db db = abacor::get_db();
      SQLite::Statement q(db, "SELECT COUNT(*), SUM(input_tokens), SUM(output_tokens) FROM events");
      q.executeStep();
      events = q.getColumn(0).getInt64();
      input = q.getColumn(1).getInt64();
      output = q.getColumn(2).getInt64();
    }
    const bool exact = static_cast<std::uint64_t>(events) == stats.calls &&
                       static_cast<std::uint64_t>(input) == stats.input_tokens &&
                       static_cast<std::uint64_t>(output) == stats.output_tokens;
    std::vector<double> idle;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      abacor::agent::run_catch_up();
      idle.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(idle.begin(), idle.end());

    std::printf("  ccusage claude daily --offline   %s\n", theirs.empty() ? "(not run)" : figures(theirs).c_str());
    std::printf("  abacor import (catch-up)        %s; %s totals (%lld events, %lld in, %lld out)\n",
                figures(ours).c_str(), exact ? "exact" : "WRONG", events, input, output);
    if (!theirs.empty()) {
      std::printf("  best of ours / best of theirs: %.2f (goal 0.5)\n", best(ours) / best(theirs));
    }
    std::printf("  second catch-up, nothing new: %.1f ms median (goal 50)\n", idle[2]);

    // The same logs as one file uploaded to a real service, three times on
    // fresh stores; goal: at most the peer's time over the tree.
    const fs::path concat = abacor::bench::concatenated_tree(home / ".claude" / "projects", dir / "concatenated.jsonl");
    std::vector<double> uploads;
    std::string answer;
    for (int i = 0; i < 3; ++i) {
      const fs::path upload_data = dir / "upload-data";
      fs::remove_all(upload_data);
      const abacor::bench::ServeChild child = abacor::bench::spawn_serve(ABACOR_BINARY, upload_data);
      const auto r = abacor::bench::upload_file(child.port, "/api/ingest/claude", concat);
      abacor::bench::stop_serve(child);
      fs::remove_all(upload_data);
      if (r.status != 200) {
        std::fprintf(stderr, "upload failed: %d %s\n", r.status, r.body.c_str());
        return 1;
      }
      uploads.push_back(r.seconds);
      answer = r.body;
    }
    std::sort(uploads.begin(), uploads.end());
    std::printf("  upload of the tree as one file (%.0f MB): %.2f-%.2f s; %s\n",
                static_cast<double>(fs::file_size(concat)) / 1e6, uploads.front(), uploads.back(), answer.c_str());
    if (!theirs.empty()) {
      std::printf("  best upload / best of theirs: %.2f (goal 1)\n", uploads.front() / best(theirs));
    }
    long peak = 0;
    for (const ChildRun& r : ours) peak = std::max(peak, r.peak_mb);
    within = within && exact && peak <= 128 && idle[2] <= 50 &&
             (theirs.empty() || (best(ours) <= 0.5 * best(theirs) && uploads.front() <= best(theirs)));
  }
  return within ? 0 : 2;
}
