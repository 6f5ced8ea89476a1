#pragma once
// The incremental log scanner: reads what changed in the usage files this
// machine offers (see ingest/watch_targets.h) and stores the new events.
//
// Each file's position lives in `agent_watch` (for line-based files the
// number of the last line consumed); a file whose modification time and size
// equal the stored ones and whose position is above 0 is not opened again.
// At most MAX_FILES_PER_SCAN changed files are read per scan, the global
// Cursor database first, then files never seen, changed, never productive,
// the rest; the newest first within each class. A file's events and its
// position are committed together, so a scan that stops half-way (an error,
// a killed process) never stores a line twice or skips one.
//
// One scan at a time in the process: scans and resyncs take the scan lock
// (the second waits), so a scheduled scan and a resync never read the same
// new lines twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "abacor/paths.h"
#include "abacor/util/json.h"

namespace abacor::agent {

inline constexpr std::size_t MAX_FILES_PER_SCAN = 15;
inline constexpr double WATCH_CACHE_TTL = 60.0;

struct ScannedFile {
  std::string path;
  std::string source;
  std::int64_t ingested = 0;

  bool operator==(const ScannedFile&) const = default;
};

struct ScanResult {
  std::int64_t ingested = 0;
  std::vector<ScannedFile> files;  // files that stored events
  std::int64_t skipped_unchanged = 0;
  std::int64_t pending_files = 0;  // changed files left for later scans

  // `ingested`, `files`, `skipped_unchanged`, `pending_files`.
  Json to_json() const;
};

// Reads up to MAX_FILES_PER_SCAN changed files and stores their new events.
// An error of a reader or the store ends the scan and is thrown; what was
// committed before it stays.
ScanResult scan_and_ingest();

// The catch-up import: every changed file at once instead of 15 a scan,
// through the same readers, positions and Claude call keys, holding the
// scan lock (scans and resyncs wait). Files are parsed in parallel, largest
// first, by one thread per core left over by the writer, and stored by one
// writer on one connection; each file's events and position are committed
// together, so a catch-up killed at any moment resumes at the next start
// without losing or doubling anything. WAL checkpoints wait until the end.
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

  // The members above, in this order.
  Json to_json() const;
};

// Runs a catch-up on this thread and returns its last progress; `on_progress`
// is called after each stored file. A stop request ends it between files
// (state "idle"). Errors are recorded (state "error") and thrown.
CatchUpProgress run_catch_up(std::stop_token stop = {},
                             const std::function<void(const CatchUpProgress&)>& on_progress = {});
// Starts a catch-up on a background thread: "started" or "already_running".
std::string start_catch_up();
// The progress of the running or last catch-up of this process.
CatchUpProgress catch_up_progress();
// The number of files a scan would find changed.
std::int64_t pending_backlog();
// Stops a background catch-up between files and waits for it.
void stop_catch_up();

// `total` (targets, the missing Cursor usage log included), `online`
// (existing targets), `sample` (the first 8 existing targets), cached for
// WATCH_CACHE_TTL seconds; every scan and resync empties the cache.
Json watch_summary();
// Empties the watch-summary cache.
void clear_watch_summary_cache();

// Re-reads every Continue session and development-data file (messages
// already stored are skipped): `ingested`, `files`, `events_found`.
Json resync_continue_real();

// Deletes Claude Code events without tokens and the positions of Claude
// Code logs, rebuilds the daily summary and scans: the logs are read again
// from their first line (15 files a scan), and every call already stored is
// recognised (see claude_calls.h). `deleted_zero_token_events` and the scan
// result's keys.
Json resync_claude_real();

// Re-imports every Cursor state database (records already stored are left
// out) and rebuilds the daily summary: `events_imported`, `files`.
Json resync_cursor();

// Whether `path` (as stored in agent_watch) lies below .claude/projects in
// the path form of `platform`: either separator and any letter case on
// Windows, any letter case on macOS, "/" and exact case elsewhere.
bool under_claude_projects(std::string_view path, Platform platform);

}  // namespace abacor::agent
