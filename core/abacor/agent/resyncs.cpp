/*
 * Re-reads one tool's logs on demand, holding the scan lock from start to end so that no scan
 * works on the same files meanwhile. Continue and Cursor files go straight from their readers to
 * the store, past the stored positions; for Claude Code the positions are deleted and an ordinary
 * scan does the reading. The daily summary is rebuilt even when nothing new was stored, and the
 * watch summary's cache is emptied.
 */
#include "abacor/agent/resyncs.h"

#include <mutex>
#include <string>
#include <vector>

#include "abacor/agent/scan_lock.h"
#include "abacor/agent/scanner.h"
#include "abacor/agent/watch_state.h"
#include "abacor/ingest/continue_reader.h"
#include "abacor/ingest/cursor_state_reader.h"
#include "abacor/ingest/event_store.h"
#include "abacor/ingest/skipped_files.h"
#include "abacor/store/connection.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/summaries.h"

namespace abacor::agent {

namespace fs = std::filesystem;

Json resync_continue_real() {
  const ScanLock lock = ScanLock::hold();
  const auto events = ingest::ingest_continue_all();
  const std::int64_t ingested = events.empty() ? 0 : ingest::insert_events(events);
  regenerate_summary_full();
  clear_watch_cache();
  const auto files = ingest::continue_session_files().size() + ingest::continue_dev_jsonl_files().size();
  return Json{{"ingested", ingested},
              {"files", static_cast<std::int64_t>(files)},
              {"events_found", static_cast<std::int64_t>(events.size())}};
}

Json resync_claude_real() {
  const ScanLock lock = ScanLock::hold();
  std::int64_t deleted = 0;
  {
    Db db = get_db();
    WriteTransaction tx(db);
    // NULL counts as 0: an event with NULL input and 0 output goes, one with NULL input and 12
    // output stays.
    deleted = delete_events(db,
                            "source = 'claude' AND COALESCE(input_tokens, 0) = 0 AND "
                            "COALESCE(output_tokens, 0) = 0");
    db.exec("DELETE FROM agent_watch WHERE instr(path, 'history.jsonl') > 0");
    // Collected first and deleted after the query is finished: changing a table while a SELECT
    // steps through it leaves open which rows are still seen.
    std::vector<std::string> claude_paths;
    {
      SQLite::Statement q(db, "SELECT path FROM agent_watch");
      while (q.executeStep()) {
        std::string p = q.getColumn(0).getString();
        if (under_claude_projects(p, this_platform())) claude_paths.push_back(std::move(p));
      }
    }
    SQLite::Statement del(db, "DELETE FROM agent_watch WHERE path = ?");
    for (const std::string& p : claude_paths) {
      del.reset();
      del.bind(1, p);
      del.exec();
    }
    db.exec("DELETE FROM agent_watch_offsets WHERE path NOT IN (SELECT path FROM agent_watch)");
    db.exec("DELETE FROM agent_watch_heads WHERE path NOT IN (SELECT path FROM agent_watch)");
    tx.commit();
  }
  regenerate_summary_full();
  Json out{{"deleted_zero_token_events", deleted}};
  // scan_and_ingest() would lock the scan mutex a second time on this thread, which a
  // std::timed_mutex does not allow.
  const Json scan = scan_holding_lock().to_json();
  for (const auto& [key, value] : scan.items()) out[key] = value;
  return out;
}

Json resync_cursor() {
  const ScanLock lock = ScanLock::hold();
  std::int64_t total = 0;
  Json files = Json::array();
  for (const fs::path& path : ingest::cursor_vscdb_paths()) {
    // Events and repairs in one write transaction, after the read.
    ingest::CursorIngest read = ingest::read_cursor_vscdb_file(path);
    Db db = get_db();
    WriteTransaction tx(db);
    ingest::apply_repairs(db, read.repairs);
    // The database is read whole, hence `true`: this report replaces the earlier notes.
    ingest::record_skipped_lines(db, path_to_utf8(path), ingest::ReaderKind::cursor_vscdb, read.report, true);
    std::int64_t written = 0;
    if (!read.events.empty()) {
      ingest::EventWriter writer(db, true);
      written = writer.write(read.events);
    }
    tx.commit();
    // A database without events is left out of `files`, but its repairs and notes are committed by
    // now.
    if (read.events.empty()) continue;
    total += written;
    files.push_back(Json{{"path", path_to_utf8(path)}, {"ingested", written}});
  }
  regenerate_summary_full();
  clear_watch_cache();
  return Json{{"events_imported", total}, {"files", std::move(files)}};
}

}  // namespace abacor::agent
