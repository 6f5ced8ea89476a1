#pragma once
// Several machines, one picture: each store writes its own events to its
// sub-folder of a sync folder the user's file sync already serves (named by
// its device id), as immutable segment files (segment_file.h), and imports
// the segments of the other sub-folders into its own store.
//
//  - Writing: the events with an id past sync_state.exported_through, and
//    the events of sync_outbox (local events already written that changed
//    or went, kept by triggers on `events` and claude_cache_tokens), up to
//    SEGMENT_RECORDS a file, written under a temporary name then renamed;
//    an existing file is never written again. Imported and demo events are
//    not written.
//  - Importing: per other device, its segments after the last imported, in
//    order, each in one transaction; a put replaces the event it imported
//    before under that (device, id), a deletion removes it. A segment that
//    cannot be read yet (truncated, missing before a later one, of a newer
//    format) stops that device's import with a reason in sync_skips and is
//    tried again at the next sync; a copy the sync tool made ("… (1).seg.gz")
//    is passed over with a reason. Nothing is imported twice.
//  - Nothing is written outside the data folder unless a sync folder is set
//    (ABACOR_SYNC_DIR, else the sync_settings key "folder"). No SQLite file
//    is ever kept in the sync folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "abacor/store/connection.h"
#include "abacor/util/json.h"

namespace abacor::sync {

inline constexpr std::int64_t SEGMENT_RECORDS = 20000;

// Creates the triggers that keep sync_outbox (part of init_db).
void create_sync_journal(Db& db);

// The sync folder in use: ABACOR_SYNC_DIR when set and not empty, else the
// stored setting; nullopt when neither is set.
std::optional<std::filesystem::path> sync_folder(Db& db);

// Stores the sync folder (empty clears it). The folder must be an absolute
// path to an existing folder outside the data folder
// (std::invalid_argument with the reason otherwise). No commit.
void set_sync_folder(Db& db, const std::string& folder);

// A text of sync_settings (the sync folder's and the export's settings), or
// nullopt; and storing one (no commit).
std::optional<std::string> sync_setting(Db& db, const std::string& key);
void put_sync_setting(Db& db, const std::string& key, const std::string& value);

// Whether project names are written to segments (setting "share_projects",
// on unless "false").
bool share_projects(Db& db);

struct SyncResult {
  bool ran = false;          // a folder is set and no other sync held the lock
  std::int64_t segments_written = 0;
  std::int64_t records_written = 0;
  std::int64_t segments_imported = 0;
  std::int64_t records_imported = 0;
  std::int64_t segments_skipped = 0;  // not importable yet (see sync_skips)
  std::string error;                  // the folder could not be used

  Json to_json() const;
};

// Writes this device's new segments, then imports the others' not yet
// imported. Does nothing without a sync folder. One sync at a time per
// data folder (a lock file there); a second caller returns ran = false.
// Errors reaching the folder are returned in `error`, never thrown.
SyncResult run_sync();

// For 数据源 and 真实配置: {device: {id, name}, folder, folder_from_env,
// share_projects, devices: [{device_id, name, this_device, events,
// last_segment_at, last_seq}], skips: [{path, device_id, reason,
// updated_at}]}. `this_device` counts local events (demo ones left out).
Json sync_status(Db& db);

}  // namespace abacor::sync
