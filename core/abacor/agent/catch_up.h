#pragma once
// The catch-up import: every changed file at once instead of 15 a scan.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "abacor/agent/scan_lock.h"
#include "abacor/util/json.h"

namespace abacor::agent {

// Through the same readers, positions and Claude call keys, holding the
// scan lock (scans and resyncs wait, in this process and in others on the
// same data folder). Files are parsed in parallel, largest
// first, by one thread per core the process may run on (its CPU affinity),
// each file in one pass, and stored by one writer on one connection (into a
// store without events with a rollback journal instead of the WAL:
// store/direct_writes.h); each file's events and position are committed
// together, so a catch-up killed at any moment resumes at the next start
// without losing or doubling anything. A file that cannot be read is noted
// (ingest/skipped_files.h) and the others are read; only a failure of the
// store ends it, with its text in Chinese where it is a known one.
struct CatchUpProgress {
  std::string state = "idle";  // "idle", "running", "done", "error"
  std::int64_t files_total = 0;
  std::int64_t files_done = 0;
  std::int64_t bytes_total = 0;  // bytes left to read when it started
  std::int64_t bytes_done = 0;
  std::int64_t events_imported = 0;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  std::int64_t files_unreadable = 0;  // files noted as unreadable

  // The members above, in this order.
  Json to_json() const;
};

// Runs a catch-up on this thread and returns its last progress; `on_progress`
// is called after each stored file. It first takes the scan lock
// (scan_lock.h), waiting for another process's import up to
// IMPORT_WAIT_LIMIT with `on_wait` called about once a second. A stop
// request ends it between files or while it waits (state "idle"). Errors,
// ImportBusy among them, are recorded (state "error") and thrown.
CatchUpProgress run_catch_up(std::stop_token stop = {},
                             const std::function<void(const CatchUpProgress&)>& on_progress = {},
                             const ImportWait& on_wait = {});
// Starts a catch-up on a background thread: "started" or "already_running".
std::string start_catch_up();
// The progress of the running or last catch-up of this process.
CatchUpProgress catch_up_progress();
// Stops a background catch-up between files and waits for it.
void stop_catch_up();

}  // namespace abacor::agent
