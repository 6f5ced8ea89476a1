// One 200 MB Claude Code log uploaded to POST /api/ingest/claude of a real
// `abacor serve` process, end to end (transfer, temporary file, parse,
// writes, summary rebuild): throughput and the service's peak resident
// memory. The client streams the file from disk.
//
//   bench_ingest_upload [SIZE_MB]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <httplib.h>

#include "abacor/util/json.h"
#include "bench_process.h"
#include "claude_corpus.h"

namespace fs = std::filesystem;
using namespace abacor::bench;

int main(int argc, char** argv) {
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200) * 1'000'000;
  const fs::path work = fs::temp_directory_path() / "abacor-bench-upload";
  const fs::path file = work / "session.jsonl";
  const fs::path data = work / "data";
  fs::create_directories(work);
  // The session is written again on each run from a fixed seed, and stats.calls becomes the count
  // that the service's answer must match.
  const auto stats = abacor::bench::write_claude_session(file, size, 4242);
  // Clears what an interrupted run may have left, before the service starts on this directory.
  fs::remove_all(data);

  const ServeChild child = spawn_serve(ABACOR_BINARY, data);
  httplib::Client client("127.0.0.1", child.port);
  client.set_read_timeout(std::chrono::seconds(600));
  client.set_write_timeout(std::chrono::seconds(600));
  while (!client.Get("/api/health")) usleep(10'000);
  // Both idle figures are read once the health check has answered, so process startup is left out
  // of the CPU difference below.
  const long rss_idle = status_kb(child.pid, "VmRSS:");
  const double cpu_idle = cpu_seconds(child.pid);

  const std::size_t file_size = static_cast<std::size_t>(fs::file_size(file));
  const UploadResult r = upload_file(child.port, "/api/ingest/claude", file);
  const double wall = r.seconds;
  // The peak and CPU time belong to the live child process, so they have to be read before
  // stop_serve. VmHWM is a high-water mark since the process started, not for the upload alone.
  const long peak = status_kb(child.pid, "VmHWM:");
  const double cpu = cpu_seconds(child.pid) - cpu_idle;
  stop_serve(child);
  // Done before the status check so that the failure return leaves no data behind either; the
  // session file stays in the work folder.
  fs::remove_all(data);

  if (r.status != 200) {
    std::printf("upload failed: %s\n", r.body.c_str());
    return 1;
  }
  const auto answer = abacor::Json::parse(r.body);
  std::printf("upload of %.1f MB (%llu model calls): %.2f s, %.0f MB/s end to end; %s\n",
              static_cast<double>(file_size) / 1e6, static_cast<unsigned long long>(stats.calls), wall,
              static_cast<double>(file_size) / 1e6 / wall, r.body.c_str());
  // File sizes here are in units of 1,000,000 bytes, while memory goes from kB to units of 1024
  // kB. A 200 MB upload that costs 2 s of CPU prints as 100 MB per CPU second.
  std::printf("service: %.2f s CPU for the upload (%.0f MB per CPU second); resident memory %.1f MB "
              "idle before, peak %.1f MB\n",
              cpu, static_cast<double>(file_size) / 1e6 / cpu, static_cast<double>(rss_idle) / 1024.0,
              static_cast<double>(peak) / 1024.0);
  // Replies can span several lines, so counting lines instead of distinct calls would show up here
  // and fail the run.
  if (answer["events_imported"].get<std::uint64_t>() != stats.calls) {
    std::printf("MISMATCH: expected %llu events\n", static_cast<unsigned long long>(stats.calls));
    return 1;
  }
  return 0;
}
