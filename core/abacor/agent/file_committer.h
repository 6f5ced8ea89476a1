#pragma once
// Stores what the readers gave, file by file, on one connection with its
// statements prepared once. Internal to the scanner and the catch-up.

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_set>

#include "abacor/agent/claude_calls.h"
#include "abacor/agent/watch_state.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/readers.h"
#include "abacor/store/connection.h"
#include "abacor/store/store_errors.h"

namespace abacor::agent {

// Every call runs inside the caller's write transaction, so that a file's
// events, repairs, notes and position become visible together (with other
// files' when the caller groups several). Borrows `db`; not thread-safe.
class FileCommitter {
 public:
  explicit FileCommitter(Db& db);

  // Stores a file's events, applies its repairs, records the lines it
  // passed over and its position; the number of events stored. `from_start`:
  // the read began at the file's first line.
  std::int64_t commit(const ingest::WatchTarget& t, ingest::FileRead& read, const FileState& state,
                      bool from_start);

  // Stores the events of a read or of a piece of one (see ingest::PieceSink);
  // the number stored.
  std::int64_t store(ingest::FileRead& read);
  // The rest of commit() once the last piece was stored.
  void finish(const ingest::WatchTarget& t, ingest::FileRead& read, const FileState& state, bool from_start);

  // Records that `t` could not be read at `state` (see skipped_files.h); a
  // file that is gone meanwhile is not recorded.
  void fail(const ingest::WatchTarget& t, const FileState& state, const std::exception& e);

  // A large import: see ClaudeCallStore::begin_bulk.
  void begin_bulk(std::size_t new_calls) { calls_.begin_bulk(new_calls); }
  void end_bulk() { calls_.end_bulk(); }

 private:
  // Leaves the events of lines not stored yet (see FileRead::line_keys),
  // recording their copies.
  void keep_new_lines(ingest::FileRead& read);
  // Leaves the events whose call keys were not stored yet (see
  // FileRead::call_keys), recording their keys.
  void keep_new_calls(ingest::FileRead& read);
  void record_position(const ingest::WatchTarget& t, const ingest::FileRead& read, const FileState& state,
                       const std::string& path);

  Db& db_;
  ingest::EventWriter events_;
  ClaudeCallStore calls_;
  SQLite::Statement watch_, set_offset_, clear_offset_, set_head_, clear_head_, line_copies_, set_line_copies_,
      new_call_key_;
  std::unordered_set<std::string> noted_;  // paths with notes in ingest_skips
};

}  // namespace abacor::agent
