/*
 * Builds, upgrades and maintains the SQLite store behind the application. Start-up runs the schema
 * script, then the migration, then sets up the event rollup, and the remaining operations query
 * tables that this sequence has created, so it has to come first. The daily and monthly summaries
 * are filled from the rollup rather than by scanning events, and archiving rebuilds the monthly
 * one before it deletes old events. Operations open a connection of their own or join the
 * caller's, in which case the caller's transaction decides whether the work lasts. The one piece
 * of state shared in memory is the backfill hook, guarded by a mutex; everything else lives in the
 * database file.
 */
#include "abacor/database.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "abacor/event_rollup.h"
#include "abacor/paths.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"

namespace abacor {

namespace fs = std::filesystem;

namespace {

// Tables in creation order. `events`.`data_origin` is not here: the migration
// adds it, so it is always the last column, in new and old stores alike.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    event_type TEXT NOT NULL,
    model TEXT,
    input_tokens INTEGER DEFAULT 0,
    output_tokens INTEGER DEFAULT 0,
    cache_hit INTEGER DEFAULT 0,
    raw_json TEXT,
    session_id TEXT,
    project TEXT
);
CREATE TABLE IF NOT EXISTS daily_summary (
    date TEXT NOT NULL,
    source TEXT NOT NULL,
    total_input INTEGER DEFAULT 0,
    total_output INTEGER DEFAULT 0,
    total_cache_hit INTEGER DEFAULT 0,
    total_events INTEGER DEFAULT 0,
    estimated_cost_usd REAL DEFAULT 0.0,
    PRIMARY KEY (date, source)
);
CREATE TABLE IF NOT EXISTS rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    pattern TEXT NOT NULL,
    action TEXT NOT NULL DEFAULT 'compress',
    savings_pct REAL DEFAULT 0.5,
    enabled INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS optimizations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER REFERENCES events(id) ON DELETE SET NULL,
    rule_id TEXT,
    before_tokens INTEGER,
    after_tokens INTEGER,
    savings_pct REAL,
    applied_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_events_source ON events(source);
CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);
CREATE INDEX IF NOT EXISTS idx_events_session ON events(session_id);
CREATE INDEX IF NOT EXISTS idx_daily_summary_date ON daily_summary(date);
CREATE TABLE IF NOT EXISTS agent_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_watch (
    path TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    last_mtime REAL DEFAULT 0,
    last_size INTEGER DEFAULT 0,
    last_line INTEGER DEFAULT 0,
    last_scan_at TEXT
);
CREATE TABLE IF NOT EXISTS agent_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    trigger TEXT DEFAULT 'manual',
    events_ingested INTEGER DEFAULT 0,
    findings_json TEXT,
    actions_json TEXT,
    summary TEXT,
    error TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_runs_started ON agent_runs(started_at);
CREATE TABLE IF NOT EXISTS budget_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pricing_overrides (
    model_id TEXT PRIMARY KEY,
    currency TEXT NOT NULL DEFAULT 'CNY',
    input_per_m REAL,
    output_per_m REAL,
    input_cache_hit_per_m REAL,
    input_cache_miss_per_m REAL,
    source_note TEXT,
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS account_balances (
    key TEXT PRIMARY KEY,
    balance_cny REAL NOT NULL DEFAULT 0,
    label TEXT,
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS accuracy_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    audit_date TEXT NOT NULL,
    layer TEXT NOT NULL,
    metric TEXT NOT NULL,
    value REAL,
    detail_json TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_accuracy_audit_date ON accuracy_audit(audit_date);
CREATE INDEX IF NOT EXISTS idx_accuracy_audit_layer ON accuracy_audit(layer);
CREATE TABLE IF NOT EXISTS model_connections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    openai_base_url TEXT,
    anthropic_base_url TEXT,
    model_id TEXT NOT NULL,
    api_key_encrypted TEXT,
    is_active INTEGER DEFAULT 1,
    last_tested_at TEXT,
    last_synced_at TEXT,
    api_balance_cny REAL,
    api_balance_currency TEXT,
    api_balance_granted REAL,
    api_balance_topped_up REAL,
    api_balance_available INTEGER,
    api_balance_fetched_at TEXT,
    vendor_key TEXT,
    region TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS api_usage_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL REFERENCES model_connections(id) ON DELETE CASCADE,
    record_date TEXT NOT NULL,
    model_id TEXT NOT NULL,
    input_tokens INTEGER DEFAULT 0,
    output_tokens INTEGER DEFAULT 0,
    cache_hit_tokens INTEGER DEFAULT 0,
    cost_amount REAL DEFAULT 0,
    cost_currency TEXT DEFAULT 'CNY',
    raw_response_json TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE (connection_id, record_date, model_id)
);
CREATE INDEX IF NOT EXISTS idx_api_usage_date ON api_usage_records(record_date);
CREATE INDEX IF NOT EXISTS idx_api_usage_model ON api_usage_records(model_id);
CREATE TABLE IF NOT EXISTS alert_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    metric TEXT NOT NULL,
    condition TEXT NOT NULL,
    threshold REAL,
    enabled INTEGER DEFAULT 1,
    notify_channel TEXT DEFAULT 'log',
    last_fired_at TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS alert_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL REFERENCES alert_rules(id) ON DELETE CASCADE,
    fired_at TEXT NOT NULL,
    metric_value REAL,
    threshold_value REAL,
    message TEXT,
    acknowledged INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_alert_history_fired ON alert_history(fired_at);
CREATE TABLE IF NOT EXISTS monthly_summary (
    year_month TEXT NOT NULL,
    source TEXT NOT NULL,
    total_input INTEGER DEFAULT 0,
    total_output INTEGER DEFAULT 0,
    total_cache_hit INTEGER DEFAULT 0,
    total_events INTEGER DEFAULT 0,
    estimated_cost_cny REAL DEFAULT 0.0,
    active_models INTEGER DEFAULT 0,
    PRIMARY KEY (year_month, source)
);
CREATE INDEX IF NOT EXISTS idx_monthly_summary_ym ON monthly_summary(year_month);
)sql";

// Definitions used when a legacy table is rebuilt in its current shape.
struct TableShape {
  // The final table name; the rebuild helpers derive their temporary names from it by adding
  // "_legacy" or "_new".
  const char* name;
  const char* create_sql;  // with %s standing for the table's name
  // Run after the old table has been dropped, because dropping a table also drops its indexes and
  // frees their names.
  std::vector<const char*> indexes;
};

// These shapes repeat definitions from SCHEMA by hand. A new store gets its tables from SCHEMA and
// a rebuilt one from here, so a column, constraint or index changed in one place must be changed
// in the other too.
const TableShape DAILY_SUMMARY{
    "daily_summary",
    "CREATE TABLE {} (date TEXT NOT NULL, source TEXT NOT NULL, total_input INTEGER DEFAULT 0, "
    "total_output INTEGER DEFAULT 0, total_cache_hit INTEGER DEFAULT 0, total_events INTEGER "
    "DEFAULT 0, estimated_cost_usd REAL DEFAULT 0.0, PRIMARY KEY (date, source))",
    {"CREATE INDEX IF NOT EXISTS idx_daily_summary_date ON daily_summary(date)"}};

const TableShape MONTHLY_SUMMARY{
    "monthly_summary",
    "CREATE TABLE {} (year_month TEXT NOT NULL, source TEXT NOT NULL, total_input INTEGER "
    "DEFAULT 0, total_output INTEGER DEFAULT 0, total_cache_hit INTEGER DEFAULT 0, total_events "
    "INTEGER DEFAULT 0, estimated_cost_cny REAL DEFAULT 0.0, active_models INTEGER DEFAULT 0, "
    "PRIMARY KEY (year_month, source))",
    {"CREATE INDEX IF NOT EXISTS idx_monthly_summary_ym ON monthly_summary(year_month)"}};

const TableShape API_USAGE_RECORDS{
    "api_usage_records",
    "CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT, connection_id INTEGER NOT NULL "
    "REFERENCES model_connections(id) ON DELETE CASCADE, record_date TEXT NOT NULL, model_id "
    "TEXT NOT NULL, input_tokens INTEGER DEFAULT 0, output_tokens INTEGER DEFAULT 0, "
    "cache_hit_tokens INTEGER DEFAULT 0, cost_amount REAL DEFAULT 0, cost_currency TEXT DEFAULT "
    "'CNY', raw_response_json TEXT, created_at TEXT DEFAULT (datetime('now')), UNIQUE "
    "(connection_id, record_date, model_id))",
    {"CREATE INDEX IF NOT EXISTS idx_api_usage_date ON api_usage_records(record_date)",
     "CREATE INDEX IF NOT EXISTS idx_api_usage_model ON api_usage_records(model_id)"}};

const TableShape ALERT_HISTORY{
    "alert_history",
    "CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT, rule_id INTEGER NOT NULL REFERENCES "
    "alert_rules(id) ON DELETE CASCADE, fired_at TEXT NOT NULL, metric_value REAL, "
    "threshold_value REAL, message TEXT, acknowledged INTEGER DEFAULT 0)",
    {"CREATE INDEX IF NOT EXISTS idx_alert_history_fired ON alert_history(fired_at)"}};

const TableShape OPTIMIZATIONS{
    "optimizations",
    "CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER REFERENCES "
    "events(id) ON DELETE SET NULL, rule_id TEXT, before_tokens INTEGER, after_tokens INTEGER, "
    "savings_pct REAL, applied_at TEXT DEFAULT (datetime('now')))",
    {}};

// Guards g_backfill, which may be registered on one thread while another is migrating.
std::mutex g_backfill_mutex;
// Empty until a hook is registered; the migration then skips the backfill step.
ConnectionBackfill g_backfill;

// Fills the first "{}" of the definition with `name`, so one shape can create both the final table
// and a temporary one such as "alert_history_new". A definition without "{}" makes replace() throw
// std::out_of_range.
std::string create_sql(const TableShape& shape, const std::string& name) {
  std::string sql = shape.create_sql;
  sql.replace(sql.find("{}"), 2, name);
  return sql;
}

// Looks the exact name up in sqlite_master; a view of that name does not count.
bool table_exists(Db& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  q.bind(1, table);
  return q.executeStep();
}

std::vector<std::string> columns_of(Db& db, const std::string& table) {
  std::vector<std::string> cols;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  while (q.executeStep()) cols.push_back(q.getColumn(0).getString());
  return cols;
}

// Tells whether a foreign key starts at `column`, whatever table it points to. "from" is an SQL
// keyword and therefore has to be quoted.
bool has_foreign_key(Db& db, const std::string& table, const std::string& column) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_foreign_key_list(?) WHERE \"from\" = ?");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

// Lets a column whose name is an SQL keyword appear in a statement; the name itself must contain
// no double quote.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Older stores kept one summary row per (key, data_origin). The table is
// rebuilt in its current shape with the rows of each key summed.
void drop_legacy_origin_column(Db& db, const TableShape& shape, const std::vector<std::string>& key,
                               const std::vector<std::string>& summed) {
  const std::string table = shape.name;
  const std::string legacy = table + "_legacy";
  // The legacy column is the sign that a rebuild is due, so a second run, or a missing table, ends
  // here.
  if (!has_column(db, table, "data_origin")) return;
  // A table already bearing the temporary name would make the rename fail.
  db.exec("DROP TABLE IF EXISTS " + legacy);
  db.exec("ALTER TABLE " + table + " RENAME TO " + legacy);
  db.exec(create_sql(shape, table));
  const auto legacy_cols = columns_of(db, legacy);
  // Older tables may lack some of the summed columns, so the copy names only those that are really
  // there.
  const std::set<std::string> have(legacy_cols.begin(), legacy_cols.end());
  std::string cols, select, group;
  // The key columns go first and unsummed. They must exist in the legacy table, and `key` must not
  // be empty, because the loop below puts a comma before every summed column.
  for (const auto& k : key) {
    cols += (cols.empty() ? "" : ", ") + k;
    select += (select.empty() ? "" : ", ") + k;
    group += (group.empty() ? "" : ", ") + k;
  }
  for (const auto& s : summed) {
    // A column the legacy table lacks is left out of the INSERT and takes its default of 0 in the
    // new table.
    if (!have.count(s)) continue;
    cols += ", " + s;
    select += ", SUM(" + s + ")";
  }
  // For one date and source, two origin rows with a total_input of 100 and 50 become a single row
  // with 150. Without the grouping they would collide on the new primary key.
  db.exec("INSERT INTO " + table + " (" + cols + ") SELECT " + select + " FROM " + legacy +
          " GROUP BY " + group);
  db.exec("DROP TABLE " + legacy);
  // The indexes followed the table through its rename and kept their names. Creating them before
  // the drop would do nothing, because IF NOT EXISTS would find those names taken.
  for (const char* idx : shape.indexes) db.exec(idx);
}

// Rebuilds `shape` with its foreign key, keeping the rows that `keep_where` selects.
void rebuild_with_foreign_key(Db& db, const TableShape& shape, const std::string& column,
                              const std::string& keep_where) {
  const std::string table = shape.name;
  // Makes the rebuild repeatable: a table that already has the key is left alone, and a missing
  // one is not created here.
  if (!table_exists(db, table) || has_foreign_key(db, table, column)) return;
  const std::string fresh = table + "_new";
  db.exec("DROP TABLE IF EXISTS " + fresh);
  // The new table is built beside the old one, so the old rows stay readable until they have been
  // copied.
  db.exec(create_sql(shape, fresh));
  const auto old_cols = columns_of(db, table);
  const auto new_cols = columns_of(db, fresh);
  // Only columns present in both tables are copied. Extra old columns are dropped with their data,
  // and new columns the old table lacks take their defaults.
  const std::set<std::string> wanted(new_cols.begin(), new_cols.end());
  std::string cols;
  for (const auto& c : old_cols) {
    if (wanted.count(c)) cols += (cols.empty() ? "" : ", ") + quoted(c);
  }
  // Both column lists are the same text, so values are matched by name even if the two tables
  // order their columns differently. Primary key ids are copied as they are.
  db.exec("INSERT INTO " + fresh + " (" + cols + ") SELECT " + cols + " FROM " + table +
          " WHERE " + keep_where);
  // The old table must go first, to free both its name for the rename and its index names for the
  // statements below.
  db.exec("DROP TABLE " + table);
  db.exec("ALTER TABLE " + fresh + " RENAME TO " + table);
  for (const char* idx : shape.indexes) db.exec(idx);
}

}  // namespace

// With a given connection no transaction is opened, since SQLite does not nest BEGIN and the
// caller may already be inside one. On its own connection, an exception from `work` skips the
// commit and the Transaction destructor rolls everything back.
void run_on_connection(Db* conn, const std::function<void(Db&)>& work) {
  if (conn) {
    work(*conn);
    return;
  }
  Db db = get_db();
  SQLite::Transaction tx(db);
  work(db);
  tx.commit();
}

Db get_db() {
  const fs::path path = db_path();
  std::error_code ec;
  // The error code is not examined here; if the directory could not be created, opening the
  // database below throws.
  fs::create_directories(path.parent_path(), ec);
  // A connection belongs to the one thread that opened it, so SQLite's
  // per-connection mutex (taken on every call) is left out.
  Db db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOMUTEX, 30000);
  // WAL with synchronous=NORMAL: a commit is atomic and survives a crash of
  // the process; only a power loss may drop the last commits, never corrupt.
  // 16 KB pages: every page costs a write call per commit and a read call
  // per scan, and this store is written in bulk and read by whole-table
  // scans; measured about twice as fast as 4 KB pages for bulk inserts,
  // while larger pages made commits that touch scattered index pages costly.
  // The pragma only takes effect on a new, empty file.
  db.exec("PRAGMA page_size=16384");
  db.exec("PRAGMA journal_mode=WAL");
  // Unlike the journal mode, which is stored in the file, this setting belongs to the connection
  // and must be made on each one.
  db.exec("PRAGMA synchronous=NORMAL");
  // 64 MB of page cache keeps the index pages of a bulk insert in memory;
  // it is only allocated as pages are touched.
  db.exec("PRAGMA cache_size=-65536");
  db.exec("PRAGMA foreign_keys=ON");
  return db;
}

// A missing table gives false just as a missing column does, so a caller that goes on to ALTER the
// table must know that it exists.
bool has_column(Db& db, const std::string& table, const std::string& column) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

// Only migrations that fetch the hook after this call see it; registering does not run it.
void register_connection_backfill(ConnectionBackfill hook) {
  std::lock_guard lock(g_backfill_mutex);
  g_backfill = std::move(hook);
}

// Brings older tables up to the current shape in two transactions, each step guarded by a check so
// that a current store passes through unchanged. The events and model_connections tables must
// already exist, because a missing one looks like a missing column and the ALTER then throws.
void migrate(Db& db) {
  {
    // An exception before the commit undoes this whole stage, the hook's writes included.
    SQLite::Transaction tx(db);
    drop_legacy_origin_column(db, DAILY_SUMMARY, {"date", "source"},
                              {"total_input", "total_output", "total_cache_hit", "total_events",
                               "estimated_cost_usd"});
    drop_legacy_origin_column(db, MONTHLY_SUMMARY, {"year_month", "source"},
                              {"total_input", "total_output", "total_cache_hit", "total_events",
                               "estimated_cost_cny", "active_models"});
    // True for a newly created store as well, since SCHEMA leaves this column out.
    if (!has_column(db, "events", "data_origin")) {
      db.exec("ALTER TABLE events ADD COLUMN data_origin TEXT");
      // Runs only when the column has just been added. Sharing a transaction with the ALTER
      // matters: a column added without the fill would pass the check next time and never be
      // filled.
      db.exec("UPDATE events SET data_origin = 'real' WHERE data_origin IS NULL");
    }
    static const std::pair<const char*, const char*> CONNECTION_COLUMNS[] = {
        {"api_balance_cny", "REAL"},          {"api_balance_currency", "TEXT"},
        {"api_balance_granted", "REAL"},      {"api_balance_topped_up", "REAL"},
        {"api_balance_available", "INTEGER"}, {"api_balance_fetched_at", "TEXT"},
        {"vendor_key", "TEXT"},               {"region", "TEXT"},
    };
    for (const auto& [name, type] : CONNECTION_COLUMNS) {
      // Columns are added without a default, so existing connections hold NULL there until
      // something, such as the hook below, fills them.
      if (!has_column(db, "model_connections", name)) {
        db.exec(std::string("ALTER TABLE model_connections ADD COLUMN ") + name + " " + type);
      }
    }
    ConnectionBackfill hook;
    {
      std::lock_guard lock(g_backfill_mutex);
      // The hook is copied under the lock and called after its release, so slow database work does
      // not block registration and a hook that registers another cannot deadlock.
      hook = g_backfill;
    }
    // Runs once the connection columns exist. The hook must work through the `db` it receives and
    // must not begin a transaction, as one is already open.
    if (hook) hook(db);
    tx.commit();
  }
  // The first stage is already committed, so a failure here leaves its changes in place, and the
  // next run skips them and tries the rebuilds again.
  SQLite::Transaction tx(db);
  // Rows whose parent is gone are not copied; with foreign keys enforced, inserting one would fail
  // and undo the whole stage.
  rebuild_with_foreign_key(db, API_USAGE_RECORDS, "connection_id",
                           "connection_id IN (SELECT id FROM model_connections)");
  rebuild_with_foreign_key(db, ALERT_HISTORY, "rule_id", "rule_id IN (SELECT id FROM alert_rules)");
  // NULL is a valid event_id here, and NULL IN (...) is not true in SQL, so those rows need their
  // own condition to be kept.
  rebuild_with_foreign_key(db, OPTIMIZATIONS, "event_id",
                           "event_id IS NULL OR event_id IN (SELECT id FROM events)");
  tx.commit();
}

void init_db() {
  Db db = get_db();
  // Each statement commits by itself, which is harmless because all use IF NOT EXISTS and can be
  // repeated. An existing table keeps its old shape, which the migration then updates.
  db.exec(std::string(SCHEMA));
  migrate(db);
  // Comes last, when events has gained its data_origin column.
  create_event_rollup(db);
}

// Matches on status alone, with no check of age or owner, so it must be called before this process
// starts a run of its own; otherwise that live run would be marked as interrupted too.
void clear_stale_agent_runs() {
  Db db = get_db();
  SQLite::Statement q(db,
                      "UPDATE agent_runs SET status = 'error', error = 'interrupted', "
                      "finished_at = ? WHERE status = 'running'");
  q.bind(1, utc_now_store());
  q.exec();
}

// The summaries are sums over events; they are read from the event rollup,
// which holds the same sums per day, source, model, origin and cache code.
void regenerate_summary(Db* conn) {
  run_on_connection(conn, [](Db& db) {
    // The rollup has to be in place before it is read, also when the caller supplied the
    // connection.
    ensure_event_rollup(db);
    // total_cache_hit counts events, not cache codes: rollup rows with code 0 and 5 events, code 1
    // and 3 events, and code 2 and 2 events give 5 hits out of 10 events. On conflict,
    // estimated_cost_usd is not among the updated columns, so an existing row keeps its value.
    SQLite::Statement q(db,
                        "INSERT INTO daily_summary (date, source, total_input, total_output, "
                        "total_cache_hit, total_events) "
                        "SELECT ?1, source, SUM(input_tokens), SUM(output_tokens), "
                        "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END), SUM(events) "
                        "FROM event_rollup WHERE day = ?1 GROUP BY source HAVING SUM(events) > 0 "
                        "ON CONFLICT(date, source) DO UPDATE SET "
                        "total_input = excluded.total_input, total_output = excluded.total_output, "
                        "total_cache_hit = excluded.total_cache_hit, "
                        "total_events = excluded.total_events");
    q.bind(1, utc_today());
    q.exec();
  });
}

void regenerate_summary_full(Db* conn) {
  run_on_connection(conn, [](Db& db) {
    ensure_event_rollup(db);
    // Emptying the table first removes rows for days and sources that no longer have events. The
    // rebuilt rows start with estimated_cost_usd at its default of 0.0, as the insert does not
    // supply it.
    db.exec("DELETE FROM daily_summary");
    db.exec(
        "INSERT INTO daily_summary (date, source, total_input, total_output, total_cache_hit, "
        "total_events) "
        "SELECT day, source, SUM(input_tokens), SUM(output_tokens), "
        "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END), SUM(events) "
        "FROM event_rollup WHERE day <> '' GROUP BY day, source HAVING SUM(events) > 0");
  });
}

void regenerate_monthly_summary(Db* conn) {
  run_on_connection(conn, [](Db& db) {
    ensure_event_rollup(db);
    db.exec("DELETE FROM monthly_summary");
    // The first seven characters of a YYYY-MM-DD day form the YYYY-MM key. For active_models, a
    // null or empty model becomes NULL, which COUNT ignores, so rows for a, a, b and an empty name
    // count as 2.
    db.exec(
        "INSERT INTO monthly_summary (year_month, source, total_input, total_output, "
        "total_cache_hit, total_events, active_models) "
        "SELECT substr(day, 1, 7), source, SUM(input_tokens), SUM(output_tokens), "
        "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END), SUM(events), "
        "COUNT(DISTINCT CASE WHEN model_null = 0 AND model <> '' THEN model END) "
        "FROM event_rollup WHERE day <> '' GROUP BY substr(day, 1, 7), source "
        "HAVING SUM(events) > 0");
  });
}

// Summary, counts and deletion share one transaction, so either all of it takes effect or none.
ArchiveResult archive_old_events(int retention_days) {
  Db db = get_db();
  SQLite::Transaction tx(db);
  // Done before the deletion, so the totals it writes include the events about to go. It gets this
  // connection in order to join the open transaction, and it also ensures the rollup that the
  // count below reads.
  regenerate_monthly_summary(&db);
  ArchiveResult result;
  result.retention_days = retention_days;
  // The cutoff is a whole UTC date and is itself kept: with 2 days of retention on the 10th it is
  // the 8th, so events of the 8th stay and those of the 7th go. With 0 days, only today's and
  // later events remain.
  result.cutoff_date = utc_date_text(now_utc() - std::chrono::hours(24) * retention_days);
  // SUM yields NULL when nothing matches, hence IFNULL. Events that the rollup files under an
  // empty day are in neither figure.
  SQLite::Statement count(db,
                          "SELECT IFNULL(SUM(CASE WHEN day < ?1 THEN events END), 0), "
                          "IFNULL(SUM(CASE WHEN day >= ?1 THEN events END), 0) "
                          "FROM event_rollup WHERE day <> ''");
  count.bind(1, result.cutoff_date);
  count.executeStep();
  result.deleted = count.getColumn(0).getInt64();
  result.retained = count.getColumn(1).getInt64();
  // Ends the read on event_rollup before events are deleted and the transaction commits.
  count.reset();
  if (result.deleted > 0) {
    const std::string cutoff = result.cutoff_date;
    // The condition uses the event's calendar date, to match the count by day above. A timestamp
    // SQLite cannot parse gives NULL, which is not less than the cutoff, so such an event stays.
    delete_events(db, "date(timestamp) < ?1",
                  [&cutoff](SQLite::Statement& q) { q.bind(1, cutoff); });
  }
  tx.commit();
  return result;
}

Json get_db_stats() {
  Db db = get_db();
  // Each page is read once here: a small cache reuses its buffers instead of
  // allocating (and faulting in) a fresh one per page of a large store.
  db.exec("PRAGMA cache_size=256");
  Json out;
  out["total_events"] = db.execAndGet("SELECT COUNT(*) FROM events").getInt64();
  // Alone in its statement, MIN or MAX is one descent of the timestamp index;
  // together with COUNT(*) they made a pass over every entry.
  auto text_or_null = [&db](const char* sql) {
    // An aggregate without GROUP BY returns one row even for an empty table, so the column can be
    // read without checking the step; its NULL then becomes a JSON null.
    SQLite::Statement q(db, sql);
    q.executeStep();
    return q.getColumn(0).isNull() ? Json() : Json(q.getColumn(0).getString());
  };
  out["oldest_event"] = text_or_null("SELECT MIN(timestamp) FROM events");
  out["newest_event"] = text_or_null("SELECT MAX(timestamp) FROM events");
  std::error_code ec;
  // Measures the main database file alone; pages still in the write-ahead log are not counted. A
  // file of 1572864 bytes gives 1.5, and a failed lookup gives 0.0.
  const auto size = fs::file_size(db_path(), ec);
  out["db_size_mb"] = ec ? 0.0 : round_half_even(static_cast<double>(size) / 1048576.0, 2);
  out["daily_summary_rows"] = db.execAndGet("SELECT COUNT(*) FROM daily_summary").getInt64();
  out["monthly_summary_rows"] = db.execAndGet("SELECT COUNT(*) FROM monthly_summary").getInt64();
  return out;
}

// A table name cannot be a bound parameter, so it is pasted into the SQL and must be one of the
// fixed names; the key is bound. A stored empty string comes back as a value, distinct from
// nullopt for a missing key.
std::optional<std::string> get_kv(Db& db, const char* table, const std::string& key) {
  SQLite::Statement q(db, std::string("SELECT value FROM ") + table + " WHERE key = ?");
  q.bind(1, key);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

// Inserts or overwrites in one statement. ON CONFLICT(key) relies on `key` being the primary key
// of the table. The write joins whatever transaction is open on `db`, and otherwise commits at
// once.
void set_kv(Db& db, const char* table, const std::string& key, const std::string& value) {
  SQLite::Statement q(db, std::string("INSERT INTO ") + table +
                              " (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
                              "value = excluded.value");
  q.bind(1, key);
  q.bind(2, value);
  q.exec();
}

}  // namespace abacor
