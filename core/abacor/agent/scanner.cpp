/*
 * Runs the incremental scan and reports on the files it watches. scan_locked() lists the targets,
 * has changed_targets() pick and order those worth reading, then reads and commits them one by
 * one, so that an error later on does not undo earlier files. scan_and_ingest() takes the scan
 * lock for it, while scan_holding_lock() relies on the caller's. A scan ends by emptying the cache
 * that watch_summary() fills.
 */
#include "abacor/agent/scanner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "abacor/agent/file_committer.h"
#include "abacor/agent/scan_lock.h"
#include "abacor/agent/watch_state.h"
#include "abacor/ingest/watch_targets.h"
#include "abacor/store/connection.h"
#include "abacor/util/text.h"

namespace abacor::agent {

using ingest::WatchTarget;

namespace {

// `built` means something only while `summary` is set; both are guarded by `mutex`.
struct WatchCache {
  std::mutex mutex;
  std::optional<Json> summary;
  std::chrono::steady_clock::time_point built;
};

WatchCache& watch_cache() {
  static WatchCache cache;
  return cache;
}

// The scan's one connection. Closing the last connection to a store
// checkpoints its WAL and syncs the file (10 to 30 ms here): a connection per
// file made that the cost of every file read, so the scan keeps one.
Db scan_connection() {
  Db db = get_db();
  db.exec("PRAGMA temp_store=MEMORY");
  return db;
}

ScanResult scan_locked() {
  ScanResult result;
  const std::vector<WatchTarget> targets = ingest::discover_watch_targets();
  Db db = scan_connection();
  // Candidates point into `targets`, which must therefore outlive them unchanged.
  const std::vector<Candidate> candidates = changed_targets(db, targets, result.skipped_unchanged);
  FileCommitter committer(db);
  // With 40 changed files, 15 are read now and 25 are reported as pending.
  const std::size_t batch = std::min(candidates.size(), MAX_FILES_PER_SCAN);
  result.pending_files = static_cast<std::int64_t>(candidates.size() - batch);
  for (std::size_t i = 0; i < batch; ++i) {
    const Candidate& c = candidates[i];
    const WatchTarget& t = *c.target;
    // A copy, because read_candidate() replaces it with the file's state just before reading. A
    // line appended during the read then leaves a size unlike the stored one, and the next scan
    // looks again.
    FileState state = c.state;
    ingest::FileRead read;
    try {
      // Read before the write transaction opens, so a slow file does not keep other writers
      // waiting. Only errors from here mark the file; those of the store leave the function.
      read = read_candidate(c, state);
    } catch (const std::exception& e) {
      WriteTransaction tx(db);
      committer.fail(t, state, e);
      tx.commit();
      ++result.unreadable_files;
      continue;
    }
    WriteTransaction tx(db);
    // Judged by the fresh state, not the listed one: a file stored at 900 bytes that has since
    // shrunk to 300 was read from its first line.
    const std::int64_t stored = committer.commit(t, read, state, reads_from_start(c, state));
    tx.commit();
    if (stored > 0) {
      result.ingested += stored;
      result.files.push_back(ScannedFile{path_to_utf8(t.path), t.source, stored});
    }
  }
  clear_watch_cache();
  return result;
}

}  // namespace

void clear_watch_cache() {
  WatchCache& cache = watch_cache();
  std::lock_guard lock(cache.mutex);
  cache.summary.reset();
}

Json ScanResult::to_json() const {
  Json list = Json::array();
  for (const ScannedFile& f : files) list.push_back(Json{{"path", f.path}, {"source", f.source}, {"ingested", f.ingested}});
  return Json{{"ingested", ingested},
              {"files", std::move(list)},
              {"skipped_unchanged", skipped_unchanged},
              {"pending_files", pending_files},
              {"unreadable_files", unreadable_files}};
}

ScanResult scan_and_ingest() {
  const ScanLock lock = ScanLock::hold(SCAN_WAIT_LIMIT);
  return scan_locked();
}

std::int64_t pending_backlog() {
  // The process's mutex alone is enough here, as nothing is imported.
  std::lock_guard lock(scan_mutex());
  Db db = get_db();
  // A few thousand targets at a time: the list of a million logs took
  // 200 MB at every start.
  constexpr std::size_t ROUND = 20000;
  std::vector<WatchTarget> round;
  std::int64_t pending = 0, unchanged = 0;
  const auto count = [&] {
    // Only the number is kept: the candidates point into `round`, which is cleared next.
    pending += static_cast<std::int64_t>(changed_targets(db, round, unchanged).size());
    round.clear();
  };
  ingest::each_watch_target([&](WatchTarget&& t) {
    round.push_back(std::move(t));
    if (round.size() == ROUND) count();
  });
  // Counts the last, partly filled round: 45,000 targets make two rounds of 20,000 and this one of
  // 5,000.
  count();
  return pending;
}

Json watch_summary() {
  WatchCache& cache = watch_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.summary && std::chrono::steady_clock::now() - cache.built < std::chrono::duration<double>(WATCH_CACHE_TTL)) {
      return *cache.summary;
    }
  }
  // Runs with the mutex released, so that listing the files does not block clear_watch_cache().
  // Two callers may both build a summary; the later one stays.
  const auto targets = ingest::discover_watch_targets();
  std::int64_t online = 0;
  Json sample = Json::array();
  for (const WatchTarget& t : targets) {
    if (!t.exists) continue;
    ++online;
    if (sample.size() < 8) sample.push_back(t.to_json());
  }
  Json summary{{"total", static_cast<std::int64_t>(targets.size())}, {"online", online}, {"sample", std::move(sample)}};
  std::lock_guard lock(cache.mutex);
  cache.summary = summary;
  cache.built = std::chrono::steady_clock::now();
  return summary;
}

void clear_watch_summary_cache() { clear_watch_cache(); }

// On Windows "C:\Users\Me\.Claude\Projects\a.jsonl" becomes "c:/users/me/.claude/projects/a.jsonl"
// and matches; on freedesktop platforms the text is searched as it stands.
bool under_claude_projects(std::string_view path, Platform platform) {
  std::string text(path);
  if (platform == Platform::windows) std::replace(text.begin(), text.end(), '\\', '/');
  if (platform != Platform::freedesktop) text = to_lower(text);
  return text.find("/.claude/projects") != std::string::npos;
}

// Used by the resyncs, which hold the scan lock already.
ScanResult scan_holding_lock() { return scan_locked(); }

}  // namespace abacor::agent
