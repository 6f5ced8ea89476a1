#pragma once
// The incremental log scanner: reads what changed in the usage files this
// machine offers (see ingest/watch_targets.h) and stores the new events.
//
// Each file's position lives in `agent_watch` (for line-based files the
// number of the last line consumed); a file whose modification time and size
// equal the stored ones and whose position is above 0 is not opened again.
// At most MAX_FILES_PER_SCAN changed files are read per scan, in the order
// of agent/watch_state.h. A file's events and its position are committed
// together, so a scan that stops half-way (an error, a killed process) never
// stores a line twice or skips one. A file that cannot be read is noted
// with its reason (ingest/skipped_files.h) and the scan goes on with the
// others; lines a reader could not read are skipped and noted the same way.
//
// One scan at a time in the process: scans and resyncs take the scan lock
// (the second waits), so a scheduled scan and a resync never read the same
// new lines twice.

#include <cstdint>
#include <string>
#include <string_view>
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
  std::int64_t unreadable_files = 0;  // files that could not be read (tried again next scan)

  // `ingested`, `files`, `skipped_unchanged`, `pending_files`, `unreadable_files`.
  Json to_json() const;
};

// Reads up to MAX_FILES_PER_SCAN changed files and stores their new events.
// An error of the store ends the scan and is thrown; what was committed
// before it stays. A reader's error only marks its file.
ScanResult scan_and_ingest();

// `total` (targets, the missing Cursor usage log included), `online`
// (existing targets), `sample` (the first 8 existing targets), cached for
// WATCH_CACHE_TTL seconds; every scan and resync empties the cache.
Json watch_summary();
// Empties the watch-summary cache.
void clear_watch_summary_cache();

// The number of files a scan would find changed.
std::int64_t pending_backlog();

// Whether `path` (as stored in agent_watch) lies below .claude/projects in
// the path form of `platform`: either separator and any letter case on
// Windows, any letter case on macOS, "/" and exact case elsewhere.
bool under_claude_projects(std::string_view path, Platform platform);

}  // namespace abacor::agent
