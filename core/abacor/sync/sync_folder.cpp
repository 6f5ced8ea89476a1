/*
 * Shares usage events between devices through a common folder in which each device writes only to
 * the subfolder named by its id. run_sync first writes this device's new and changed events as
 * numbered segments, then imports the other subfolders in number order. The database holds the
 * shared state: sync_state marks how far events were exported, sync_outbox lists later changes to
 * them, and sync_event_devices ties each imported event to its origin, which also keeps it from
 * being exported again. create_sync_journal must have installed the triggers before edits and
 * deletions of exported events can reach other devices.
 */
#include "abacor/sync/sync_folder.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/log.h"
#include "abacor/paths.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/kv_settings.h"
#include "abacor/sync/device.h"
#include "abacor/sync/device_rollup.h"
#include "abacor/sync/segment_file.h"
#include "abacor/util/file_lock.h"
#include "abacor/util/time.h"

namespace abacor::sync {

namespace fs = std::filesystem;

namespace {

// A trigger journalling the event `id` (OLD.id, NEW.event_id) when `table`
// changes: only events already written to a segment are journalled, and
// never an imported one, so a store that never synced pays nothing.
std::string journal_trigger(const std::string& name, const std::string& when, const std::string& table,
                            const std::string& id) {
  // With exported_through 100 and pending_through 150, a change to event 120 is journalled, while
  // one to 151 is not, as that event is still to be read as new. A repeated change raises
  // `changes`, by which write_one_segment notices edits made after its read.
  return "CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + when + " ON " + table + " WHEN " + id +
         " <= (SELECT MAX(exported_through, pending_through) FROM sync_state WHERE id = 1)"
         " AND NOT EXISTS (SELECT 1 FROM sync_event_devices WHERE event_id = " + id +
         ") BEGIN INSERT INTO sync_outbox (event_id) VALUES (" + id +
         ") ON CONFLICT(event_id) DO UPDATE SET changes = changes + 1; END;";
}

std::optional<std::string> col_text(SQLite::Statement& q, int i) {
  if (q.getColumn(i).isNull()) return std::nullopt;
  return q.getColumn(i).getString();
}

std::optional<std::int64_t> col_int(SQLite::Statement& q, int i) {
  if (q.getColumn(i).isNull()) return std::nullopt;
  return q.getColumn(i).getInt64();
}

// record_of and write_one_segment read these columns by position, so a new one belongs after the
// last and the order must hold. Column 11 is NULL when the event has no cache row. The text
// includes the FROM clause and ends in a space, ready for a WHERE.
constexpr const char* EVENT_COLUMNS =
    "e.id, e.source, e.timestamp, e.event_type, e.model, e.input_tokens, e.output_tokens, "
    "e.cache_hit, e.session_id, e.project, COALESCE(e.data_origin, 'real'), "
    "c.event_id, c.cache_read_tokens, c.cache_creation_tokens, c.cache_write_5m_tokens, "
    "c.cache_write_1h_tokens FROM events e LEFT JOIN claude_cache_tokens c ON c.event_id = e.id ";

// Expects a row selected with EVENT_COLUMNS. With `projects` false the project stays unset and is
// written as null.
SegmentRecord record_of(SQLite::Statement& q, bool projects) {
  SegmentRecord r;
  r.id = q.getColumn(0).getInt64();
  auto& e = r.event;
  e.source = col_text(q, 1);
  e.timestamp = col_text(q, 2);
  e.event_type = col_text(q, 3);
  e.model = col_text(q, 4);
  e.input_tokens = q.getColumn(5).getInt64();
  e.output_tokens = q.getColumn(6).getInt64();
  e.cache_hit = q.getColumn(7).getInt();
  // Only counts, models, times, tool and project names leave the machine:
  // no session ids (column 8), no raw_json.
  if (projects) e.project = col_text(q, 9);
  e.data_origin = q.getColumn(10).getString();
  // Tests the joined row's key, not its counts, so a cache row full of zeros is still exported as
  // one.
  if (!q.getColumn(11).isNull()) {
    ClaudeCacheTokens c;
    c.cache_read_tokens = q.getColumn(12).getInt64();
    c.cache_creation_tokens = q.getColumn(13).getInt64();
    c.cache_write_5m_tokens = col_int(q, 14);
    c.cache_write_1h_tokens = col_int(q, 15);
    e.claude_cache = c;
  }
  return r;
}

// The largest event id covered by finished exports, and the number of the last segment recorded.
struct ExportState {
  std::int64_t exported_through = 0;
  std::int64_t last_seq = 0;
};

// Makes sure row 1 exists, because the later UPDATEs of sync_state would otherwise change nothing.
// As it writes, it is called inside the caller's write transaction.
ExportState export_state(Db& db) {
  db.exec("INSERT OR IGNORE INTO sync_state (id) VALUES (1)");
  SQLite::Statement q(db, "SELECT exported_through, last_seq FROM sync_state WHERE id = 1");
  q.executeStep();
  return {q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

// Finds segments that were written but not recorded in sync_state, as after an interruption. A
// folder that cannot be opened counts as empty and gives 0.
std::int64_t largest_seq_in(const fs::path& dir) {
  std::int64_t largest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (const auto seq = segment_seq(entry.path().filename().string())) largest = std::max(largest, *seq);
  }
  return largest;
}

// Writes `bytes` as `dir/name` through a temporary name; false when that
// name is already taken (an existing segment is never written again).
bool write_new_file(const fs::path& dir, const std::string& name, const std::string& bytes) {
  const fs::path target = dir / name;
  if (fs::exists(target)) return false;
  // The leading dot makes import_device pass over the file while it is being written.
  const fs::path tmp = dir / ("." + name + ".tmp");
  {
    // The enclosing block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw std::runtime_error("无法写入 " + path_to_utf8(tmp));
  }
  // Looked up again because the name may have been taken while the bytes were written.
  if (fs::exists(target)) {
    fs::remove(tmp);
    return false;
  }
  fs::rename(tmp, target);
  return true;
}

// One segment of this device's changes, written when there are any.
// Returns false when nothing was left to write.
//
// The records are read, and the events they cover marked pending (changes
// to them journalled from then on), in one write transaction; the file is
// written after it, and recorded in a second one. Should this process end
// between the two, the next segment repeats these records, which import
// alike; a change made meanwhile stays in the outbox for the next.
bool write_one_segment(Db& db, const fs::path& dir, const Device& me, SyncResult& result) {
  const bool projects = share_projects(db);
  Segment seg;
  seg.device_id = me.id;
  seg.device_name = me.name;
  std::vector<std::pair<std::int64_t, std::int64_t>> changed;  // event id, changes seen
  ExportState state;
  std::int64_t through = 0;
  {
    // IMMEDIATE takes the write lock at once, so no event can change between being read here and
    // being covered by pending_through.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    state = export_state(db);
    through = state.exported_through;
    // Journalled changes go first and may fill the segment alone; what does not fit waits for the
    // next call.
    SQLite::Statement q(db, "SELECT event_id, changes FROM sync_outbox ORDER BY event_id LIMIT ?");
    q.bind(1, SEGMENT_RECORDS);
    while (q.executeStep()) changed.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getInt64());
    SQLite::Statement one(db, std::string("SELECT ") + EVENT_COLUMNS + "WHERE e.id = ?");
    for (const auto& [id, changes] : changed) {
      one.reset();
      one.bind(1, id);
      // An outbox id whose event is gone, or has become a demo one, is sent as a deletion, so
      // other devices drop the copy they hold.
      if (one.executeStep() && one.getColumn(10).getString() != "demo") {
        seg.records.push_back(record_of(one, projects));
      } else {
        SegmentRecord del;
        del.id = id;
        del.deleted = true;
        seg.records.push_back(del);
      }
    }
    // New events get the room that is left: after 30 journalled changes, SEGMENT_RECORDS - 30.
    // After an interrupted run an event can be both journalled and past exported_through, and then
    // appears twice; apply_segment copes with that.
    const std::int64_t room = SEGMENT_RECORDS - static_cast<std::int64_t>(seg.records.size());
    if (room > 0) {
      SQLite::Statement n(db, std::string("SELECT ") + EVENT_COLUMNS +
                                  "WHERE e.id > ? AND NOT EXISTS (SELECT 1 FROM sync_event_devices d "
                                  "WHERE d.event_id = e.id) ORDER BY e.id LIMIT ?");
      n.bind(1, state.exported_through);
      n.bind(2, room);
      while (n.executeStep()) {
        // The mark moves before the demo test, so demo events are passed for good. From 100, with
        // 101 real, 102 demo, 103 imported and 104 real, the records are 101 and 104 and the mark
        // becomes 104.
        through = n.getColumn(0).getInt64();
        if (n.getColumn(10).getString() == "demo") continue;
        seg.records.push_back(record_of(n, projects));
      }
    }
    // With no records but a moved mark, only demo events were passed, and the new mark must still
    // be stored.
    if (seg.records.empty() && through == state.exported_through) return false;
    SQLite::Statement pending(db, "UPDATE sync_state SET pending_through = MAX(pending_through, ?) WHERE id = 1");
    pending.bind(1, through);
    pending.exec();
    tx.commit();
  }
  if (!seg.records.empty()) {
    // Starts from the larger of the two numbers: with last_seq 7 and a file 9 in the folder, the
    // first name tried is 10.
    seg.seq = std::max(state.last_seq, largest_seq_in(dir));
    do {
      ++seg.seq;
      // The segment is encoded anew for each number tried, since the number is also in the header
      // and import_device refuses a file where the two differ.
      seg.written_at = utc_now_z();
    } while (!write_new_file(dir, segment_file_name(seg.seq), encode_segment(seg)));
    ++result.segments_written;
    result.records_written += static_cast<std::int64_t>(seg.records.size());
  }
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // MAX keeps both marks from going back. When no file was written, seq is 0 and the time is NULL,
  // so the stored number and time stay as they are.
  SQLite::Statement up(db,
                       "UPDATE sync_state SET exported_through = MAX(exported_through, ?), "
                       "last_seq = MAX(last_seq, ?), last_written_at = COALESCE(?, last_written_at) WHERE id = 1");
  up.bind(1, through);
  up.bind(2, seg.seq);
  if (seg.records.empty()) {
    up.bind(3);
  } else {
    up.bind(3, seg.written_at);
  }
  up.exec();
  // Removes an entry only if its count is the one read above. If 2 was read and an edit has since
  // made it 3, the entry stays and goes into a later segment.
  SQLite::Statement done(db, "DELETE FROM sync_outbox WHERE event_id = ? AND changes = ?");
  for (const auto& [id, changes] : changed) {
    done.reset();
    done.bind(1, id);
    done.bind(2, changes);
    done.exec();
  }
  tx.commit();
  return true;
}

// Keeps one row per path: the first skip inserts it, and later ones replace the reason and raise
// `retried`.
void note_skip(Db& db, const fs::path& file, const std::string& device, const std::string& reason) {
  SQLite::Statement q(db,
                      "INSERT INTO sync_skips (path, device_id, reason) VALUES (?, ?, ?) "
                      "ON CONFLICT(path) DO UPDATE SET reason = excluded.reason, retried = retried + 1, "
                      "updated_at = datetime('now')");
  q.bind(1, path_to_utf8(file));
  q.bind(2, device);
  q.bind(3, reason);
  q.exec();
}

void clear_skip(Db& db, const fs::path& file) {
  SQLite::Statement q(db, "DELETE FROM sync_skips WHERE path = ?");
  q.bind(1, path_to_utf8(file));
  q.exec();
}

// nullopt means the file could not be opened. An empty file gives an empty string, which
// decode_segment reports as incomplete.
std::optional<std::string> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 0 for a device not imported before, so its first expected segment is 1.
std::int64_t device_last_seq(Db& db, const std::string& device) {
  SQLite::Statement q(db, "SELECT last_seq FROM sync_devices WHERE device_id = ?");
  q.bind(1, device);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// Applies one segment in the caller's transaction.
std::int64_t apply_segment(Db& db, const Segment& seg) {
  SQLite::Statement find(db, "SELECT event_id FROM sync_event_devices WHERE device_id = ? AND remote_id = ?");
  SQLite::Statement unmap(db, "DELETE FROM sync_event_devices WHERE event_id = ?");
  SQLite::Statement map(db,
                        "INSERT OR REPLACE INTO sync_event_devices (event_id, device_id, remote_id) "
                        "VALUES (?, ?, ?)");
  // Earlier copies first: a replacement is a deletion and a new event.
  std::vector<std::int64_t> gone;
  std::vector<ingest::UsageEvent> puts;
  std::vector<std::int64_t> put_ids;
  std::map<std::int64_t, std::size_t> last_put;  // remote id -> index in puts
  // Folds the records so that the last one for each id wins. An earlier local copy is removed for
  // a put as well as for a deletion.
  for (const auto& r : seg.records) {
    find.reset();
    find.bind(1, seg.device_id);
    find.bind(2, r.id);
    if (find.executeStep()) gone.push_back(find.getColumn(0).getInt64());
    if (r.deleted) {
      // A 0 in put_ids cancels a put that is deleted later in the same segment. Put 5, delete 5,
      // put 5 leaves put_ids as {0, 5}: the first slot is dropped and the second is stored.
      if (const auto it = last_put.find(r.id); it != last_put.end()) put_ids[it->second] = 0;
      last_put.erase(r.id);
      continue;
    }
    if (const auto it = last_put.find(r.id); it != last_put.end()) {
      puts[it->second] = r.event;
    } else {
      last_put[r.id] = puts.size();
      puts.push_back(r.event);
      put_ids.push_back(r.id);
    }
  }
  // An id that occurs twice in the segment finds the same local copy twice; it must be removed
  // once.
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  DeviceRollupBatch rollup(db, seg.device_id);
  for (const std::int64_t id : gone) {
    // The event goes before its mapping: the delete trigger takes an unmapped event for this
    // device's own and could journal it for export.
    delete_events(db, "id = ?", [id](SQLite::Statement& q) { q.bind(1, id); });
    unmap.reset();
    unmap.bind(1, id);
    unmap.exec();
  }
  // `rows` and `remote` are filled together, so the same index gives an event and its id on the
  // writing device; `ids` is read by that index too.
  std::vector<ingest::UsageEvent> rows;
  std::vector<std::int64_t> remote;
  for (std::size_t i = 0; i < puts.size(); ++i) {
    if (put_ids[i] == 0) continue;
    rows.push_back(std::move(puts[i]));
    remote.push_back(put_ids[i]);
  }
  std::vector<std::int64_t> ids;
  ingest::EventWriter writer(db, true);
  writer.write(rows, &ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Rows whose id came back as 0 are neither counted here nor mapped below.
    if (ids[i] != 0) rollup.add(rows[i], 1);
  }
  rollup.commit();
  // The mapping lets a later segment find this copy by its remote id, and keeps the event out of
  // this device's own exports and journal.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == 0) continue;
    map.reset();
    map.bind(1, ids[i]);
    map.bind(2, seg.device_id);
    map.bind(3, remote[i]);
    map.exec();
  }
  // Counts all records, deletions and replaced puts included, not the rows stored.
  return static_cast<std::int64_t>(seg.records.size());
}

// Imports the segments of one other device's folder, in order, stopping at
// the first that cannot be read yet.
void import_device(Db& db, const fs::path& dir, const std::string& device, SyncResult& result) {
  // Sorted by number, since a directory listing has no fixed order.
  std::map<std::int64_t, fs::path> segments;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;  // being written
    if (const auto seq = segment_seq(name)) {
      segments[*seq] = entry.path();
    } else if (name.ends_with(".gz")) {
      // Noted for the user only: such a file does not stop the import and is not counted in
      // segments_skipped.
      note_skip(db, entry.path(), device, "同步工具生成的副本或未知文件，已忽略");
    }
  }
  std::int64_t last = device_last_seq(db, device);
  // Begins after the last imported number, so older files are not opened again.
  for (auto it = segments.upper_bound(last); it != segments.end(); ++it) {
    const auto& [seq, file] = *it;
    // With last 4 and files 6 and 7, both wait for 5. Order matters because a later segment may
    // replace or delete what an earlier one put.
    if (seq != last + 1) {
      note_skip(db, file, device, "等待分段 " + std::to_string(last + 1) + " 同步到本机，之后导入");
      ++result.segments_skipped;
      return;
    }
    const auto bytes = read_bytes(file);
    DecodedSegment d = bytes ? decode_segment(*bytes) : DecodedSegment{std::nullopt, "无法读取文件"};
    // Guards against a file that was renamed or copied into another device's folder, whose events
    // would be filed under the wrong device or number.
    if (d.segment && (d.segment->device_id != device || d.segment->seq != seq)) {
      d = {std::nullopt, "分段的设备或编号与文件不符，已跳过"};
    }
    // Stops at this file instead of going on: once last_seq passes a segment, it is never looked
    // at again.
    if (!d.segment) {
      note_skip(db, file, device, d.reason);
      ++result.segments_skipped;
      return;
    }
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    // Read again under the write lock, as `last` was fetched before it. Leaving here rolls back
    // and applies nothing twice.
    if (device_last_seq(db, device) != last) return;  // imported meanwhile
    result.records_imported += apply_segment(db, *d.segment);
    // Committed together with the segment's events, so an interruption leaves either both or
    // neither, and the segment is simply imported again.
    SQLite::Statement up(db,
                         "INSERT INTO sync_devices (device_id, name, last_seq, last_segment_at, imported_at) "
                         "VALUES (?, ?, ?, ?, datetime('now')) ON CONFLICT(device_id) DO UPDATE SET "
                         "name = excluded.name, last_seq = excluded.last_seq, "
                         "last_segment_at = excluded.last_segment_at, imported_at = excluded.imported_at");
    up.bind(1, device);
    up.bind(2, d.segment->device_name);
    up.bind(3, seq);
    up.bind(4, d.segment->written_at);
    up.exec();
    clear_skip(db, file);
    tx.commit();
    ++result.segments_imported;
    last = seq;
  }
}

}  // namespace

// nullopt means the key was never stored; an empty stored value comes back as an empty string.
std::optional<std::string> sync_setting(Db& db, const std::string& key) {
  SQLite::Statement q(db, "SELECT value FROM sync_settings WHERE key = ?");
  q.bind(1, key);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

void put_sync_setting(Db& db, const std::string& key, const std::string& value) {
  SQLite::Statement q(db, "INSERT OR REPLACE INTO sync_settings (key, value) VALUES (?, ?)");
  q.bind(1, key);
  q.bind(2, value);
  q.exec();
}

// Inserts into `events` need no trigger, as new events are found by their id past the mark. Cache
// rows do, since one may be added after its event was exported. An existing trigger is kept as it
// is, so changing the SQL under the same name has no effect on a store that already has it.
void create_sync_journal(Db& db) {
  create_device_rollup_triggers(db);
  db.exec(journal_trigger("events_sync_update", "UPDATE", "events", "OLD.id") +
          journal_trigger("events_sync_delete", "DELETE", "events", "OLD.id") +
          journal_trigger("claude_cache_sync_insert", "INSERT", "claude_cache_tokens", "NEW.event_id") +
          journal_trigger("claude_cache_sync_update", "UPDATE", "claude_cache_tokens", "NEW.event_id"));
}

std::optional<fs::path> sync_folder(Db& db) {
  // A non-empty environment variable overrides the stored folder; an empty one is ignored.
  if (const char* env = std::getenv("ABACOR_SYNC_DIR"); env && *env) return path_from_utf8(env);
  const auto stored = sync_setting(db, "folder");
  if (!stored || stored->empty()) return std::nullopt;
  return path_from_utf8(*stored);
}

void set_sync_folder(Db& db, const std::string& folder) {
  // An empty text skips the checks and is stored, which turns syncing off, as sync_folder then
  // returns nullopt.
  if (!folder.empty()) {
    const fs::path p = path_from_utf8(folder);
    std::error_code ec;
    if (!p.is_absolute()) throw std::invalid_argument("同步文件夹须为绝对路径");
    if (!fs::is_directory(p, ec)) throw std::invalid_argument("同步文件夹不存在：" + folder);
    // Resolves links and ".." on both sides, so that one place reached by two spellings is
    // recognized.
    const fs::path canon = fs::weakly_canonical(p, ec);
    const fs::path data = fs::weakly_canonical(data_dir(), ec);
    // Compares whole path components. With data in /a/b, both /a/b/c and /a are refused because
    // one path is used up at the mismatch; /a/bc is accepted, as "bc" differs from "b".
    const auto [a, b] = std::mismatch(data.begin(), data.end(), canon.begin(), canon.end());
    if (a == data.end() || b == canon.end()) {
      throw std::invalid_argument("同步文件夹不能是数据文件夹，也不能在其内外嵌套");
    }
  }
  put_sync_setting(db, "folder", folder);
}

// Sharing is on unless the stored value is exactly "false".
bool share_projects(Db& db) { return sync_setting(db, "share_projects").value_or("true") != "false"; }

Json SyncResult::to_json() const {
  return Json{{"ran", ran},
              {"segments_written", segments_written},
              {"records_written", records_written},
              {"segments_imported", segments_imported},
              {"records_imported", records_imported},
              {"segments_skipped", segments_skipped},
              {"error", error.empty() ? Json(nullptr) : Json(error)}};
}

// `ran` stays false when no folder is set or another sync holds the lock. Failures inside the try
// block end up in `error`, next to the counts reached until then; segments already committed stay.
SyncResult run_sync() {
  SyncResult result;
  Db db = get_db();
  const auto folder = sync_folder(db);
  if (!folder) return result;
  // Does not wait for a running sync. The lock is a local, so it is held until this function
  // returns.
  const auto lock = FileLock::try_lock(data_dir() / "sync.lock");
  if (!lock) return result;
  result.ran = true;
  try {
    std::error_code ec;
    // A missing sync folder is an error and is not created, as it may sit on a drive that is not
    // mounted. Only the device's own subfolder is made.
    if (!fs::is_directory(*folder, ec)) throw std::runtime_error("同步文件夹不存在：" + path_to_utf8(*folder));
    const Device me = this_device(db);
    const fs::path mine = *folder / me.id;
    fs::create_directories(mine);
    // Each call writes at most one segment, so this repeats until nothing is pending.
    while (write_one_segment(db, mine, me, result)) {
    }
    for (const auto& entry : fs::directory_iterator(*folder)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_directory() || name == me.id || !is_device_id(name)) continue;
      import_device(db, entry.path(), name, result);
    }
    // Rebuilt once after all devices, and only if something was imported.
    if (result.records_imported > 0) ingest::regenerate_summary_public(true);
  } catch (const std::exception& e) {
    result.error = e.what();
    log::get("abacor.sync")->warn("sync: {}", result.error);
  }
  return result;
}

Json sync_status(Db& db) {
  const Device me = this_device(db);
  const auto folder = sync_folder(db);
  const char* env = std::getenv("ABACOR_SYNC_DIR");
  Json devices = Json::array();
  {
    SQLite::Statement q(db,
                        "SELECT COUNT(*) FROM events e WHERE COALESCE(e.data_origin, 'real') <> 'demo' AND "
                        "NOT EXISTS (SELECT 1 FROM sync_event_devices d WHERE d.event_id = e.id)");
    q.executeStep();
    SQLite::Statement s(db, "SELECT last_written_at, last_seq FROM sync_state WHERE id = 1");
    // sync_state has no row before the first export; the time is then null and the number 0.
    const bool has = s.executeStep();
    devices.push_back(Json{{"device_id", me.id},
                           {"name", me.name},
                           {"this_device", true},
                           {"events", q.getColumn(0).getInt64()},
                           {"last_segment_at", has && !s.getColumn(0).isNull() ? Json(s.getColumn(0).getString()) : Json(nullptr)},
                           {"last_seq", has ? s.getColumn(1).getInt64() : 0}});
  }
  // Counts for other devices are summed from the rollup, not from the events; a device without
  // rollup rows shows 0.
  SQLite::Statement q(db,
                      "SELECT d.device_id, d.name, d.last_segment_at, d.last_seq, "
                      "(SELECT COALESCE(SUM(r.events), 0) FROM sync_device_rollup r WHERE r.device_id = d.device_id) "
                      "FROM sync_devices d ORDER BY d.name, d.device_id");
  while (q.executeStep()) {
    devices.push_back(Json{{"device_id", q.getColumn(0).getString()},
                           {"name", q.getColumn(1).getString()},
                           {"this_device", false},
                           {"events", q.getColumn(4).getInt64()},
                           {"last_segment_at", q.getColumn(2).isNull() ? Json(nullptr) : Json(q.getColumn(2).getString())},
                           {"last_seq", q.getColumn(3).getInt64()}});
  }
  Json skips = Json::array();
  SQLite::Statement k(db, "SELECT path, device_id, reason, updated_at FROM sync_skips ORDER BY path");
  while (k.executeStep()) {
    skips.push_back(Json{{"path", k.getColumn(0).getString()},
                         {"device_id", k.getColumn(1).getString()},
                         {"reason", k.getColumn(2).getString()},
                         {"updated_at", k.getColumn(3).getString()}});
  }
  // folder_from_env uses the same test as sync_folder, so it is true exactly when the variable
  // decides the folder and a stored one has no effect.
  return Json{{"device", Json{{"id", me.id}, {"name", me.name}}},
              {"folder", folder ? Json(path_to_utf8(*folder)) : Json(nullptr)},
              {"folder_from_env", env != nullptr && *env != '\0'},
              {"share_projects", share_projects(db)},
              {"devices", std::move(devices)},
              {"skips", std::move(skips)}};
}

}  // namespace abacor::sync
