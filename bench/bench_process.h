#pragma once
// Process helpers for benchmarks (POSIX): a real `abacor serve` child and
// the memory figures of /proc/<pid>/status.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace abacor::bench {

struct ServeChild {
  pid_t pid = 0;
  int port = 0;
};

// Starts `binary serve --port 0` with ABACOR_DATA_DIR = `data_dir` and the
// automatic scan off; returns once it printed the port it listens on.
ServeChild spawn_serve(const char* binary, const std::filesystem::path& data_dir);
// SIGTERM, then waits for the child.
void stop_serve(const ServeChild& child);

// A "kB" figure of /proc/<pid>/status ("VmRSS:", "VmHWM:"); 0 is this
// process. -1 when absent.
long status_kb(pid_t pid, const char* key);
// User plus system CPU seconds a process has used so far (0: this one).
double cpu_seconds(pid_t pid);
// Resets this process's peak resident size (VmHWM) to its current size.
void reset_peak_rss();

struct ChildRun {
  double seconds = 0;
  long peak_mb = 0;  // the child's peak resident memory (getrusage)
  double cpu_seconds = 0;  // its user plus system time
  int status = 0;    // its exit code, -1 when it did not exit
};

// Runs `argv` with HOME = `home` and ABACOR_DATA_DIR = `data`, its output
// discarded, and waits for it.
ChildRun run_child(const std::vector<std::string>& argv, const std::filesystem::path& home,
                   const std::filesystem::path& data);

struct UploadResult {
  double seconds = 0;  // wall time from the request's start to its answer
  int status = 0;      // 0 when no answer came
  std::string body;
};

// Uploads `file` as the multipart field "file" to `route` of the service on
// `port`, streaming it from disk, as the web page does.
UploadResult upload_file(int port, const std::string& route, const std::filesystem::path& file);

}  // namespace abacor::bench
