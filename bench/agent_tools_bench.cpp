// The catch-up import (`abacor import`, a real process) of a home holding one
// coding agent's session files (agent_tools_corpus.h), per tool, beside a
// Claude Code tree of the same size through the same import: warm page
// cache, three runs each, the best wall time as MB/s, the events stored
// checked against the generator's calls.
//
//   bench_agent_tools [SIZE_MB]     (default 100)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_tools_corpus.h"
#include "bench_process.h"
#include "claude_corpus.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SEED = 20270102;

// The tool's home, written once and reused while its manifest matches.
abacor::bench::AgentToolCorpus cached_home(const std::string& tool, const fs::path& dir,
                                           std::uint64_t bytes) {
  const fs::path manifest = dir / "corpus.txt";
  {
    std::ifstream in(manifest);
    unsigned long long size = 0, seed = 0, files = 0, written = 0, calls = 0;
    if (in >> size >> seed >> files >> written >> calls && size == bytes && seed == SEED) {
      return {files, written, calls};
    }
  }
  fs::remove_all(dir);
  abacor::bench::AgentToolCorpus stats;
  if (tool == "claude") {
    const auto c = abacor::bench::write_claude_tree(dir / "home" / ".claude" / "projects", bytes,
                                                    SEED, 1'500'000);
    stats = {c.files, c.bytes, c.calls};
  } else {
    stats = abacor::bench::write_agent_tool_home(tool, dir / "home", bytes, SEED);
  }
  std::ofstream(manifest) << bytes << ' ' << SEED << ' ' << stats.files << ' ' << stats.bytes << ' '
                          << stats.calls;
  return stats;
}

long long stored_events(const fs::path& data) {
  SQLite::Database db((data / "abacor.db").string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(*) FROM events").getInt64();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const fs::path root = fs::temp_directory_path() / "abacor-bench-agent-tools";
  std::vector<std::string> tools{"claude"};
  for (std::string_view t : abacor::bench::AGENT_TOOLS) tools.emplace_back(t);
  bool exact = true;
  std::printf("%-16s %8s %7s %9s %8s %9s %8s\n", "tool", "MB", "files", "calls", "best s", "MB/s",
              "peak MB");
  for (const std::string& tool : tools) {
    const fs::path dir = root / (tool + "-" + std::to_string(mb));
    const auto stats = cached_home(tool, dir, mb * 1'000'000);
    abacor::bench::warm_tree(dir / "home");
    double best = 1e9;
    long peak = 0;
    long long events = 0;
    for (int i = 0; i < 3; ++i) {
      const fs::path data = dir / "data";
      fs::remove_all(data);
      const auto run = abacor::bench::run_child({ABACOR_BINARY, "import"}, dir / "home", data);
      if (run.status != 0) {
        std::fprintf(stderr, "abacor import failed for %s (%d)\n", tool.c_str(), run.status);
        return 1;
      }
      best = std::min(best, run.seconds);
      peak = std::max(peak, run.peak_mb);
      events = stored_events(data);
    }
    const double size_mb = static_cast<double>(stats.bytes) / 1e6;
    std::printf("%-16s %8.1f %7llu %9llu %8.2f %9.1f %8ld%s\n", tool.c_str(), size_mb,
                static_cast<unsigned long long>(stats.files),
                static_cast<unsigned long long>(stats.calls), best, size_mb / best, peak,
                events == static_cast<long long>(stats.calls) ? "" : "  (events differ!)");
    exact = exact && events == static_cast<long long>(stats.calls);
  }
  return exact ? 0 : 1;
}
