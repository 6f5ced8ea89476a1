/*
 * Turns the read of one file into rows of the store: events first, less the lines and calls whose
 * keys are already stored, then repairs, notes on skipped lines and the file's position. commit()
 * runs store() and finish() in one go; a read that arrives in pieces goes through store() piece by
 * piece and through finish() once at the end. The prepared statements are members kept between
 * calls, hence the reset before they are bound again. Transactions are opened and committed by the
 * caller, not here.
 */
#include "abacor/agent/file_committer.h"

#include <unordered_map>

#include "abacor/ingest/skipped_files.h"
#include "abacor/log.h"
#include "abacor/paths.h"

namespace abacor::agent {

FileCommitter::FileCommitter(Db& db)
    : db_(db),
      events_(db, true),
      calls_(db),
      watch_(db,
             "INSERT INTO agent_watch (path, source, last_mtime, last_size, last_line, last_scan_at) "
             "VALUES (?, ?, ?, ?, ?, datetime('now')) ON CONFLICT(path) DO UPDATE SET "
             "source = excluded.source, last_mtime = excluded.last_mtime, "
             "last_size = excluded.last_size, last_line = excluded.last_line, "
             "last_scan_at = excluded.last_scan_at"),
      set_offset_(db, "INSERT OR REPLACE INTO agent_watch_offsets (path, line, byte_offset) VALUES (?, ?, ?)"),
      clear_offset_(db, "DELETE FROM agent_watch_offsets WHERE path = ?"),
      set_head_(db, "INSERT OR REPLACE INTO agent_watch_heads (path, head_bytes, head_hash) VALUES (?, ?, ?)"),
      clear_head_(db, "DELETE FROM agent_watch_heads WHERE path = ?"),
      line_copies_(db, "SELECT copies FROM cursor_log_lines WHERE line_hash = ?"),
      set_line_copies_(db, "INSERT OR REPLACE INTO cursor_log_lines (line_hash, copies) VALUES (?, ?)"),
      new_call_key_(db, "INSERT OR IGNORE INTO reader_call_keys (call_key) VALUES (?)") {
  // Paths that already have notes, so that finish() knows without a query per file whether old
  // notes may need clearing.
  SQLite::Statement q(db, "SELECT DISTINCT path FROM ingest_skips");
  while (q.executeStep()) noted_.insert(q.getColumn(0).getString());
}

std::int64_t FileCommitter::commit(const ingest::WatchTarget& t, ingest::FileRead& read, const FileState& state,
                                   bool from_start) {
  const std::int64_t stored = store(read);
  finish(t, read, state, from_start);
  return stored;
}

// Filters read.events in place, moving out the new ones, so afterwards `read` no longer holds all
// that the reader gave.
std::int64_t FileCommitter::store(ingest::FileRead& read) {
  std::int64_t stored = 0;
  if (!read.claude.empty()) stored += calls_.store(events_, read.claude).inserted;
  if (!read.line_keys.empty()) keep_new_lines(read);
  if (!read.call_keys.empty()) keep_new_calls(read);
  if (!read.events.empty()) stored += events_.write(read.events);
  return stored;
}

// Compares copies, not mere presence, because the same line can rightly occur more than once. In a
// read from the start with 2 copies stored, the first two occurrences are passed over and the
// third is kept, raising the count to 3. In a read that continues further down, an occurrence is a
// further copy: 2 stored becomes 3 and its event is kept.
void FileCommitter::keep_new_lines(ingest::FileRead& read) {
  std::vector<ingest::UsageEvent> fresh;
  std::unordered_map<std::uint64_t, std::int64_t> seen;  // copies of each key in this read
  for (std::size_t i = 0; i < read.events.size(); ++i) {
    // SQLite integers are signed 64-bit; the cast keeps the bits, so equal keys stay equal even
    // when they turn negative.
    const auto key = static_cast<std::int64_t>(read.line_keys[i]);
    line_copies_.reset();
    line_copies_.bind(1, key);
    const std::int64_t stored = line_copies_.executeStep() ? line_copies_.getColumn(0).getInt64() : 0;
    line_copies_.reset();  // left on its row, it would hold a read snapshot open past the commit
    const std::int64_t copy = ++seen[read.line_keys[i]];
    if (read.keys_from_start && copy <= stored) continue;
    set_line_copies_.reset();
    set_line_copies_.bind(1, key);
    set_line_copies_.bind(2, read.keys_from_start ? copy : stored + 1);
    set_line_copies_.exec();
    fresh.push_back(std::move(read.events[i]));
  }
  read.events = std::move(fresh);
  // Keys match events by index, which no longer holds once events were dropped.
  read.line_keys.clear();
}

// One row per key decides: with 9 already stored, the keys 7, 9, 7 keep only the event of the
// first 7. The key is inserted in the caller's transaction, so a rollback forgets it together with
// its event.
void FileCommitter::keep_new_calls(ingest::FileRead& read) {
  std::vector<ingest::UsageEvent> fresh;
  for (std::size_t i = 0; i < read.events.size(); ++i) {
    new_call_key_.reset();
    new_call_key_.bind(1, static_cast<std::int64_t>(read.call_keys[i]));
    // A key already there (stored by an earlier file or scan, or earlier in
    // this read) changes no row.
    if (new_call_key_.exec() == 0) continue;
    fresh.push_back(std::move(read.events[i]));
  }
  read.events = std::move(fresh);
  read.call_keys.clear();
}

void FileCommitter::finish(const ingest::WatchTarget& t, ingest::FileRead& read, const FileState& state,
                           bool from_start) {
  const std::string path = path_to_utf8(t.path);
  // A file that is not line-based is read whole every time: its notes are
  // replaced, never added to.
  from_start = from_start || !t.reader().line_based;
  if (!read.repairs.empty()) ingest::apply_repairs(db_, read.repairs);
  // A file with earlier notes is updated even when this report is empty, since the successful read
  // makes its old notes out of date. A file without notes and with nothing to report costs no
  // write.
  if (noted_.contains(path)) {
    ingest::clear_unreadable_file(db_, path);
    ingest::record_skipped_lines(db_, path, t.kind, read.report, from_start);
  } else if (!read.report.empty()) {
    ingest::record_skipped_lines(db_, path, t.kind, read.report, from_start);
    noted_.insert(path);
  }
  record_position(t, read, state, path);
}

// Leaves agent_watch untouched, so the file still counts as changed in the next scan. The time and
// size stored with the failure let changed_targets() put it behind the other files until it
// changes.
void FileCommitter::fail(const ingest::WatchTarget& t, const FileState& state, const std::exception& e) {
  if (!file_state(t.path)) return;  // gone: nothing to show or to try again
  const std::string path = path_to_utf8(t.path);
  const std::string reason = ingest::unreadable_reason(e);
  log::get("abacor.agent")->warn("cannot read {}: {}", path, e.what());
  ingest::record_unreadable_file(db_, path, t.kind, reason, ingest::FailedState{state.mtime, state.size});
  noted_.insert(path);
}

void FileCommitter::record_position(const ingest::WatchTarget& t, const ingest::FileRead& read,
                                    const FileState& state, const std::string& path) {
  watch_.reset();
  watch_.bind(1, path);
  watch_.bind(2, t.source);
  // A read that stopped at its event cap stays a candidate: a modification
  // time of 0 never equals the file's.
  watch_.bind(3, read.capped ? 0.0 : state.mtime);
  watch_.bind(4, state.size);
  watch_.bind(5, read.position);
  watch_.exec();
  // The line number is stored beside the offset so that resume_offset() can tell whether the two
  // still belong together. Without a usable offset the old row must go: if its line happened to
  // equal the new position, reading would resume at a stale byte.
  if (t.reader().line_based && read.end_offset > 0) {
    set_offset_.reset();
    set_offset_.bind(1, path);
    set_offset_.bind(2, read.position);
    set_offset_.bind(3, static_cast<std::int64_t>(read.end_offset));
    set_offset_.exec();
  } else {
    clear_offset_.reset();
    clear_offset_.bind(1, path);
    clear_offset_.exec();
  }
  // read_candidate() fills the head for line-based files only.
  if (!t.reader().line_based) return;
  // No head bytes, as with an empty file, means no row: changed_targets() then skips the
  // comparison, whereas an old hash left here would not match and would throw the position away.
  if (state.head.bytes > 0) {
    set_head_.reset();
    set_head_.bind(1, path);
    set_head_.bind(2, state.head.bytes);
    set_head_.bind(3, static_cast<std::int64_t>(state.head.hash));
    set_head_.exec();
  } else {
    clear_head_.reset();
    clear_head_.bind(1, path);
    clear_head_.exec();
  }
}

}  // namespace abacor::agent
