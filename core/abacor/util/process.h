#pragma once
// Running a helper program as a child process: an argument list, never a
// shell command line, its standard input written and its output captured,
// with a time-out. POSIX (posix_spawn, poll) and Windows (CreateProcessW,
// a job object, one thread per pipe).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace abacor {

struct ProcessResult {
  bool started = false;    // false when the program could not be started
  bool timed_out = false;  // killed at the time-out
  int exit_code = -1;      // the program's exit code; -1 when it did not exit by itself
  std::string out;         // standard output as written (bytes)
  std::string err;         // standard error as written (bytes)
  std::string error;       // why it could not be started, was killed or failed

  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs the program at `argv[0]` (a path; no search) with the arguments
// `argv[1..]`, writes `input` to its standard input and closes it, and reads
// its standard output and error until it ends. All three pipes are served at
// once, so a child that writes much before it reads cannot deadlock. Past
// `timeout` the child is killed together with the processes it started (its
// process group on POSIX, its job on Windows). The child is always reaped
// and every handle closed before this returns; a child that exits without
// reading its input is not an error. Thread-safe. Never throws for a failure
// of the child; std::bad_alloc aside.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout);

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first file named `name` in the absolute folders of PATH that this
// process may execute (on Windows also `name` with each extension of
// PATHEXT), or nullopt. Empty and relative entries are passed over: they
// would name the service's working folder.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The processors this process may run on: those of its CPU affinity mask
// (taskset, a container's CPU set, a job object), which
// std::thread::hardware_concurrency() ignores; at least 1.
unsigned usable_cores();

// Lowers the calling thread's scheduling priority a little (nice +`steps`
// on POSIX, below normal on Windows), so that a thread it feeds wins the
// processor when both are ready. Best effort: nothing when refused.
void lower_this_thread_priority(int steps);

// Names the calling thread for debuggers and profilers (at most 15 bytes
// are kept on Linux). Best effort.
void name_this_thread(const char* name);

}  // namespace abacor
