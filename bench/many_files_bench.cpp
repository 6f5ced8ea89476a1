// The catch-up import of a home holding very many tiny Claude Code logs
// (1,000,000 by default, one call each, 1,000 to a project folder) by a
// real `abacor import` process: wall time, the child's peak resident
// memory (getrusage) and the largest size the store's WAL reached while it
// ran (sampled every 50 ms). Goals: peak resident memory at most 256 MB,
// the WAL at most 256 MB, every call stored once.
//
//   bench_many_files [FILES] [TREE_DIR]
//
// The tree is written once into TREE_DIR (a temporary folder by default)
// and kept there for the next run; each run imports into a new store.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "bench_process.h"

namespace fs = std::filesystem;

namespace {

constexpr long GOAL_PEAK_MB = 256;
constexpr long GOAL_WAL_MB = 256;

void write_tree(const fs::path& home, long files) {
  std::string written = "written-";
  written += std::to_string(files);
  const fs::path marker = home / written;
  if (fs::exists(marker)) return;
  fs::remove_all(home);
  const auto t0 = std::chrono::steady_clock::now();
  for (long f = 0; f < files; ++f) {
    std::string folder = "p";
    folder += std::to_string(f / 1000);
    const fs::path dir = home / ".claude" / "projects" / folder;
    if (f % 1000 == 0) fs::create_directories(dir);
    const std::string id = std::to_string(f);
    std::ofstream(dir / (std::string("s").append(id).append(".jsonl")))
        << R"({"type":"assistant","timestamp":"2026-12-01T10:00:00Z","sessionId":"s)" << id
        << R"(","requestId":"r)" << id << R"(","message":{"id":"m)" << id
        << R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":100,"output_tokens":10}}})" "\n";
  }
  std::ofstream(marker) << "";
  std::printf("tree: %ld files written in %.1f s\n", files,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
  const fs::path home = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "abacor-bench-many-files";
  write_tree(home, files);
  std::string store = "abacor-bench-many-files-store-";
  store += std::to_string(getpid());
  const fs::path data = fs::temp_directory_path() / store;
  fs::remove_all(data);
  fs::create_directories(data);
  const fs::path wal = data / "abacor.db-wal";

  std::atomic<bool> done{false};
  std::uintmax_t wal_peak = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      std::error_code ec;
      const auto size = fs::file_size(wal, ec);
      if (!ec && size > wal_peak) wal_peak = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const abacor::bench::ChildRun run = abacor::bench::run_child({ABACOR_BINARY, "import"}, home, data);
  done = true;
  sampler.join();

  SQLite::Database db((data / "abacor.db").string(), SQLite::OPEN_READONLY);
  const long long events = db.execAndGet("SELECT COUNT(*) FROM events").getInt64();
  const long peak_mb = run.peak_mb;
  const long wal_mb = static_cast<long>(wal_peak / (1024 * 1024));
  std::printf("import of %ld files: exit %d, %.1f s, %lld events, peak RSS %ld MB (goal <= %ld), WAL peak %ld MB (goal <= %ld)\n",
              files, run.status, run.seconds, events, peak_mb, GOAL_PEAK_MB, wal_mb,
              GOAL_WAL_MB);
  fs::remove_all(data);
  const bool ok = run.status == 0 && events == files && peak_mb <= GOAL_PEAK_MB &&
                  wal_mb <= GOAL_WAL_MB;
  std::printf("%s\n", ok ? "goals met" : "GOALS MISSED");
  return ok ? 0 : 1;
}
