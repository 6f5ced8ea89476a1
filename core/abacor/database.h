#pragma once
// The store: one SQLite file "abacor.db" in the data directory. This module
// owns its schema, the create-and-migrate step, the two summary tables
// derived from `events`, and maintenance (stale runs, archiving, statistics).
//
// Every operation opens its own short-lived connection with get_db() unless
// it is handed one; connections never cross threads. Summary operations that
// take a connection run on it and leave the commit to the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/util/json.h"

namespace abacor {

using Db = SQLite::Database;

// Opens the store at db_path(), creating the data directory when missing.
// The connection is in write-ahead-log mode with a 30000 ms busy timeout and
// foreign keys enforced. Throws SQLite::Exception when the file cannot be opened.
Db get_db();

// Creates every table and index that is missing and migrates older shapes.
// Idempotent and cheap on a current store. Throws on store errors.
void init_db();

// Runs the migration on `db` (exposed for tests of legacy shapes).
void migrate(Db& db);

// A hook that runs inside init_db's migration with the open connection, for
// back-filling stored connections from the catalogue without the store
// depending on it. Registering replaces the previous hook; thread-safe.
using ConnectionBackfill = std::function<void(Db&)>;
void register_connection_backfill(ConnectionBackfill hook);

// Runs `work` on `conn` when given (the caller commits), else on a connection
// of its own inside a transaction that it commits and closes.
void run_on_connection(Db* conn, const std::function<void(Db&)>& work);

// Agent runs left 'running' by an earlier process become 'error'/'interrupted'.
void clear_stale_agent_runs();

// Today's (UTC) rows of daily_summary, recomputed from today's events.
void regenerate_summary(Db* conn = nullptr);
// daily_summary rebuilt from all events.
void regenerate_summary_full(Db* conn = nullptr);
// monthly_summary rebuilt from all events, with active_models.
void regenerate_monthly_summary(Db* conn = nullptr);

struct ArchiveResult {
  std::int64_t deleted = 0;
  std::int64_t retained = 0;
  std::string cutoff_date;
  int retention_days = 90;
  bool operator==(const ArchiveResult&) const = default;
};
// Deletes events whose calendar date lies before now minus retention_days
// (after rebuilding the monthly summary, which is kept).
ArchiveResult archive_old_events(int retention_days = 90);

// total_events, oldest_event, newest_event, db_size_mb, daily_summary_rows,
// monthly_summary_rows.
Json get_db_stats();

// Settings helpers shared by the key/value tables (agent_config, app_settings,
// budget_config). `table` must be one of those three names.
std::optional<std::string> get_kv(Db& db, const char* table, const std::string& key);
void set_kv(Db& db, const char* table, const std::string& key, const std::string& value);

// True when `table` has a column `column` (PRAGMA table_info).
bool has_column(Db& db, const std::string& table, const std::string& column);

}  // namespace abacor
