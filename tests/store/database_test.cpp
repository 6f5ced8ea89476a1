/*
 * Checks the store's schema and the upkeep built on it, with a temporary database for each test.
 * One test creates a new store and repeats the setup, another writes tables in older shapes by
 * hand and lets prepare_store convert them. The rest add events with plain SQL through add_event,
 * then run the daily, monthly or archive functions and read the resulting tables. Where the result
 * depends on today's date the test sets the clock first and clears it at the end, because the
 * override is shared state outside the test's database.
 */
#include "abacor/api/app.h"
#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/store/maintenance.h"
#include "abacor/store/connection.h"

#include <gtest/gtest.h>

#include "abacor/util/time.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::scalar;
using abacor::testing::TempEnv;

std::vector<std::string> column_names(Db& db, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  return names;
}

// The fixed sort order makes two dumps comparable as text. SQLite keeps no SQL for the indexes it
// creates itself for UNIQUE and PRIMARY KEY, hence the NULL check.
std::string schema_dump(Db& db) {
  std::string out;
  SQLite::Statement q(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (q.executeStep()) {
    out += q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " +
           (q.getColumn(2).isNull() ? "" : q.getColumn(2).getString()) + "\n";
  }
  return out;
}


// Writes straight to the table, so odd timestamps arrive exactly as given and the summary
// functions have to notice rows that did not come through ingest. An empty model is stored as an
// empty text, not as NULL.
void add_event(Db& db, const std::string& source, const std::string& ts, int in, int out,
               int cache, const std::string& model = "m") {
  SQLite::Statement q(db,
                      "INSERT INTO events (source, timestamp, event_type, model, input_tokens, "
                      "output_tokens, cache_hit, data_origin) VALUES (?, ?, 'message', ?, ?, ?, ?, "
                      "'real')");
  q.bind(1, source);
  q.bind(2, ts);
  q.bind(3, model);
  q.bind(4, in);
  q.bind(5, out);
  q.bind(6, cache);
  q.exec();
}

TEST(Store, NewStoreHasEveryTableAndIndexAndIsIdempotent) {
  TempEnv env;
  init_db();
  Db db = get_db();
  const std::vector<std::string> tables = {
      "events",        "daily_summary",     "rules",          "optimizations",
      "agent_config",  "agent_watch",       "agent_runs",     "budget_config",
      "app_settings",  "pricing_overrides", "account_balances", "accuracy_audit",
      "model_connections", "api_usage_records", "alert_rules", "alert_history",
      "monthly_summary"};
  for (const auto& t : tables) {
    // The name is in the message because a bare count mismatch inside the loop would not tell
    // which table is absent.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + t + "'"), 1)
        << t;
  }
  for (const char* idx : {"idx_events_source", "idx_events_timestamp", "idx_events_session",
                          "idx_daily_summary_date", "idx_agent_runs_started",
                          "idx_accuracy_audit_date", "idx_accuracy_audit_layer",
                          "idx_api_usage_date", "idx_api_usage_model", "idx_alert_history_fired",
                          "idx_monthly_summary_ym"}) {
    EXPECT_EQ(scalar(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") +
                            idx + "'"),
              1)
        << idx;
  }
  const auto cols = column_names(db, "events");
  // ASSERT rather than EXPECT: back() on an empty list would be undefined if the table were
  // absent.
  ASSERT_EQ(cols.size(), 12u);
  EXPECT_EQ(cols.back(), "data_origin");
  // WAL mode is recorded in the database file, whereas foreign_keys and busy_timeout belong to a
  // connection, so get_db has to set those two each time it opens one. The timeout is in
  // milliseconds, here 30 seconds.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_EQ(db.execAndGet("PRAGMA busy_timeout").getInt(), 30000);
  // A second init_db on a finished store must leave each table, index and trigger definition as it
  // was, down to the text.
  const std::string before = schema_dump(db);
  init_db();
  EXPECT_EQ(schema_dump(db), before);
}

TEST(Store, MigratesLegacyShapes) {
  TempEnv env;
  {
    // The block closes this connection before the migration starts. get_db alone creates none of
    // these tables, otherwise the CREATE statements would fail.
    Db db = get_db();
    // The rows are picked for what the conversion must decide: pairs that differ just in
    // data_origin have to be merged, and children whose parent is absent (connection 2, rule 9,
    // event 77) cannot stay once foreign keys exist. A NULL event_id refers to nothing and is
    // therefore valid.
    db.exec(R"sql(
      CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL,
        timestamp TEXT NOT NULL, event_type TEXT NOT NULL, model TEXT,
        input_tokens INTEGER DEFAULT 0, output_tokens INTEGER DEFAULT 0,
        cache_hit INTEGER DEFAULT 0, raw_json TEXT, session_id TEXT, project TEXT);
      INSERT INTO events (source, timestamp, event_type) VALUES ('claude', '2026-01-01T00:00:00', 'message');
      CREATE TABLE daily_summary (date TEXT NOT NULL, source TEXT NOT NULL, data_origin TEXT NOT NULL,
        total_input INTEGER DEFAULT 0, total_output INTEGER DEFAULT 0, total_cache_hit INTEGER DEFAULT 0,
        total_events INTEGER DEFAULT 0, estimated_cost_usd REAL DEFAULT 0.0,
        PRIMARY KEY (date, source, data_origin));
      CREATE INDEX idx_daily_summary_date ON daily_summary(date);
      INSERT INTO daily_summary VALUES ('2026-01-01', 'claude', 'real', 10, 20, 1, 2, 0.5);
      INSERT INTO daily_summary VALUES ('2026-01-01', 'claude', 'demo', 5, 6, 0, 1, 0.25);
      INSERT INTO daily_summary VALUES ('2026-01-02', 'cursor', 'real', 1, 1, 1, 1, 0);
      CREATE TABLE monthly_summary (year_month TEXT NOT NULL, source TEXT NOT NULL, data_origin TEXT,
        total_input INTEGER DEFAULT 0, total_events INTEGER DEFAULT 0,
        PRIMARY KEY (year_month, source, data_origin));
      INSERT INTO monthly_summary VALUES ('2026-01', 'claude', 'real', 7, 1);
      INSERT INTO monthly_summary VALUES ('2026-01', 'claude', 'demo', 3, 2);
      CREATE TABLE model_connections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
        openai_base_url TEXT, anthropic_base_url TEXT, model_id TEXT NOT NULL, api_key_encrypted TEXT,
        is_active INTEGER DEFAULT 1, last_tested_at TEXT, last_synced_at TEXT,
        created_at TEXT DEFAULT (datetime('now')), updated_at TEXT);
      INSERT INTO model_connections (id, name, model_id) VALUES (1, 'kept', 'deepseek-chat');
      CREATE TABLE api_usage_records (id INTEGER PRIMARY KEY AUTOINCREMENT, connection_id INTEGER NOT NULL,
        record_date TEXT NOT NULL, model_id TEXT NOT NULL, input_tokens INTEGER DEFAULT 0,
        output_tokens INTEGER DEFAULT 0, cache_hit_tokens INTEGER DEFAULT 0, cost_amount REAL DEFAULT 0,
        cost_currency TEXT DEFAULT 'CNY', raw_response_json TEXT, created_at TEXT DEFAULT (datetime('now')),
        UNIQUE (connection_id, record_date, model_id));
      INSERT INTO api_usage_records (connection_id, record_date, model_id) VALUES (1, '2026-01-01', 'a');
      INSERT INTO api_usage_records (connection_id, record_date, model_id) VALUES (2, '2026-01-01', 'orphan');
      CREATE TABLE alert_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, metric TEXT NOT NULL,
        condition TEXT NOT NULL, threshold REAL, enabled INTEGER DEFAULT 1, notify_channel TEXT DEFAULT 'log',
        last_fired_at TEXT, created_at TEXT DEFAULT (datetime('now')), updated_at TEXT);
      CREATE TABLE alert_history (id INTEGER PRIMARY KEY AUTOINCREMENT, rule_id INTEGER NOT NULL,
        fired_at TEXT NOT NULL, metric_value REAL, threshold_value REAL, message TEXT, acknowledged INTEGER DEFAULT 0);
      INSERT INTO alert_history (rule_id, fired_at) VALUES (9, '2026-01-01');
      CREATE TABLE optimizations (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id INTEGER, rule_id TEXT,
        before_tokens INTEGER, after_tokens INTEGER, savings_pct REAL, applied_at TEXT);
      INSERT INTO optimizations (event_id, rule_id) VALUES (1, 'kept');
      INSERT INTO optimizations (event_id, rule_id) VALUES (NULL, 'kept-null');
      INSERT INTO optimizations (event_id, rule_id) VALUES (77, 'orphan');
      CREATE TABLE claude_calls (call_key TEXT PRIMARY KEY, message_id TEXT NOT NULL DEFAULT '',
        event_id INTEGER NOT NULL, sidechain INTEGER NOT NULL DEFAULT 0,
        output_tokens INTEGER NOT NULL DEFAULT 0, token_sum INTEGER NOT NULL DEFAULT 0);
      INSERT INTO claude_calls VALUES ('k1', 'm1', 1, 0, 5, 9), ('k2', '', 2, 1, 3, 4);
    )sql");
  }
  api::prepare_store();

  Db db = get_db();
  EXPECT_EQ(column_names(db, "events").back(), "data_origin");
  // The legacy row was written before the column existed, so 'real' can only come from the
  // migration.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM events WHERE data_origin = 'real'"), 1);

  EXPECT_FALSE(has_column(db, "daily_summary", "data_origin"));
  SQLite::Statement d(db, "SELECT date, source, total_input, total_output, total_cache_hit, total_events, "
                          "estimated_cost_usd FROM daily_summary ORDER BY date");
  ASSERT_TRUE(d.executeStep());
  EXPECT_EQ(d.getColumn(0).getString(), "2026-01-01");
  // The real and demo rows of the same date and source are added together: 10 + 5 input, 20 + 6
  // output, 1 + 0 cache hits, 2 + 1 events and 0.5 + 0.25 cost.
  EXPECT_EQ(d.getColumn(2).getInt(), 15);
  EXPECT_EQ(d.getColumn(3).getInt(), 26);
  EXPECT_EQ(d.getColumn(4).getInt(), 1);
  EXPECT_EQ(d.getColumn(5).getInt(), 3);
  EXPECT_DOUBLE_EQ(d.getColumn(6).getDouble(), 0.75);
  // The second row is the cursor one of 2026-01-02, which had no partner to merge with; three
  // legacy rows thus become two.
  ASSERT_TRUE(d.executeStep());
  EXPECT_FALSE(d.executeStep());
  // SQLite removes an index together with its table, so this would read 0 if the converted
  // daily_summary came without it.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_daily_summary_date'"), 1);

  SQLite::Statement m(db, "SELECT total_input, total_events, total_output, active_models FROM monthly_summary");
  ASSERT_TRUE(m.executeStep());
  // The same merge for months: 7 + 3 input and 1 + 2 events.
  EXPECT_EQ(m.getColumn(0).getInt(), 10);
  EXPECT_EQ(m.getColumn(1).getInt(), 3);
  EXPECT_EQ(m.getColumn(2).getInt(), 0);  // absent in the legacy table: default
  EXPECT_EQ(m.getColumn(3).getInt(), 0);

  const auto conn_cols = column_names(db, "model_connections");
  // The legacy table has 11 columns, at positions 0 to 10. Position 11 is therefore the first
  // added column and 18 the last, and the old ones keep their places.
  ASSERT_EQ(conn_cols.size(), 19u);
  EXPECT_EQ(conn_cols[11], "api_balance_cny");
  EXPECT_EQ(conn_cols[18], "region");
  // The legacy row has no base URL, so the key has to be derived from its model id.
  EXPECT_EQ(db.execAndGet("SELECT vendor_key FROM model_connections").getString(), "deepseek");

  // The record of connection 2 is gone, as no such connection exists; the one of connection 1
  // stays.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM api_usage_records"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('api_usage_records')"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_api_usage_date', 'idx_api_usage_model')"), 2);
  // alert_rules was empty, so the single history row pointed at no rule and is dropped.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM alert_history"), 0);
  // Kept are the row for event 1 and the one with a NULL event; the row for event 77 is dropped.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM optimizations"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('optimizations')"), 1);

  // claude_calls keeps its rows; its key is unique through an index that a
  // large import can drop.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_index_list('claude_calls') WHERE origin = 'pk'"), 0);
  // "unique" is quoted because it is an SQL keyword.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_index_list('claude_calls') WHERE name = 'idx_claude_calls_key' "
                       "AND \"unique\" = 1"),
            1);
  // Both rows survive with their values: 1 * 10 + 0 for k1 and 2 * 10 + 1 for k2 make 31. A lost
  // row or a reset sidechain would change the sum.
  EXPECT_EQ(scalar(db, "SELECT SUM(event_id * 10 + sidechain) FROM claude_calls WHERE call_key IN ('k1', 'k2')"),
            31);
  // Without the primary key only the unique index can refuse the repeated 'k1'.
  EXPECT_THROW(db.exec("INSERT INTO claude_calls (call_key, event_id) VALUES ('k1', 3)"), SQLite::Exception);

  // Cascades and SET NULL hold after the rebuilds.
  db.exec("DELETE FROM model_connections");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM api_usage_records"), 0);
  db.exec("DELETE FROM events");
  // The row for event 1 loses its reference but not its existence; with the one that was NULL from
  // the start that makes two.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM optimizations WHERE event_id IS NULL"), 2);
  // The migrated store has no rule left, so a rule and a history row are added to give the cascade
  // something to delete.
  db.exec("INSERT INTO alert_rules (id, name, metric, condition) VALUES (1, 'r', 'm', 'gt')");
  db.exec("INSERT INTO alert_history (rule_id, fired_at) VALUES (1, 'x')");
  db.exec("DELETE FROM alert_rules");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM alert_history"), 0);
}

TEST(Summaries, TodayRefreshFollowsTheUtcDate) {
  TempEnv env;
  init_db();
  // Noon UTC makes 2026-03-01 the current day. The events around it tell the UTC date apart from
  // the date written in the text.
  set_clock_for_testing(*parse_utc_text("2026-03-01T12:00:00Z"));
  Db db = get_db();
  add_event(db, "claude", "2026-02-28T23:59:59+00:00", 100, 10, 0);
  add_event(db, "claude", "2026-03-01T00:00:01+00:00", 200, 20, 2);
  add_event(db, "claude", "2026-03-01T07:00:00+08:00", 400, 40, 0);  // 2026-02-28 UTC
  // A timestamp without a zone is taken as UTC and so belongs to today.
  add_event(db, "cursor", "2026-03-01T09:00:00", 1, 1, 1);
  add_event(db, "cursor", "not a time", 5, 5, 0);
  // Two rows exist before the refresh: one for a source without events today, and one for claude
  // with a stale total and a cost, to show what the refresh replaces and what it leaves.
  db.exec("INSERT INTO daily_summary (date, source, total_input) VALUES ('2026-03-01', 'codeium', 9)");
  db.exec("INSERT INTO daily_summary (date, source, total_input, estimated_cost_usd) VALUES ('2026-03-01', 'claude', 1, 3.5)");
  regenerate_summary();
  SQLite::Statement q(db, "SELECT source, total_input, total_output, total_cache_hit, total_events, "
                          "estimated_cost_usd FROM daily_summary WHERE date = '2026-03-01' ORDER BY source");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "claude");
  // Just the 200 of the one event on the UTC day. Comparing the date text would also take in the
  // +08:00 event and give 600.
  EXPECT_EQ(q.getColumn(1).getInt(), 200);
  // Hits are counted per event, not summed: the event's cache_hit is 2 and still adds 1.
  EXPECT_EQ(q.getColumn(3).getInt(), 1);
  EXPECT_EQ(q.getColumn(4).getInt(), 1);
  EXPECT_DOUBLE_EQ(q.getColumn(5).getDouble(), 3.5);  // only the four totals are overwritten
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "codeium");
  EXPECT_EQ(q.getColumn(1).getInt(), 9);  // no event today: untouched
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "cursor");
  // cursor had no row for today, so the refresh inserts one; the event with the unreadable time
  // does not add its 5.
  EXPECT_EQ(q.getColumn(1).getInt(), 1);
  EXPECT_FALSE(q.executeStep());
  // The refresh writes today's rows and nothing for earlier days, even though events of 2026-02-28
  // exist.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM daily_summary WHERE date = '2026-02-28'"), 0);

  regenerate_summary_full();
  // The full rebuild dates the +08:00 event to 2026-02-28 as well: 100 + 400.
  EXPECT_EQ(scalar(db, "SELECT total_input FROM daily_summary WHERE date = '2026-02-28' AND source = 'claude'"), 500);
  // Left are claude on both days and cursor on 2026-03-01. The codeium row has no events behind it
  // and disappears, and an unreadable time gets no row.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM daily_summary"), 3);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM daily_summary WHERE source = 'codeium'"), 0);
  set_clock_for_testing(std::nullopt);
}

TEST(Summaries, MonthlyRebuildCountsActiveModels) {
  TempEnv env;
  init_db();
  Db db = get_db();
  // 20:00 at -05:00 is 01:00 UTC on 2026-02-01, which moves the event over the month boundary.
  add_event(db, "claude", "2026-01-31T20:00:00-05:00", 1, 1, 1, "a");  // 2026-02 UTC
  add_event(db, "claude", "2026-02-10T00:00:00Z", 2, 2, 0, "b");
  add_event(db, "claude", "2026-02-11T00:00:00Z", 3, 3, 0, "b");
  add_event(db, "claude", "2026-02-12T00:00:00Z", 4, 4, 2, "");
  add_event(db, "claude", "2026-01-12T00:00:00Z", 5, 5, 0, "a");
  regenerate_monthly_summary();
  SQLite::Statement q(db, "SELECT year_month, total_input, total_cache_hit, total_events, active_models "
                          "FROM monthly_summary ORDER BY year_month");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "2026-01");
  EXPECT_EQ(q.getColumn(4).getInt(), 1);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "2026-02");
  // February holds four events with 1 + 2 + 3 + 4 input tokens. The cache codes 1 and 2 count as
  // one hit each, so the hits are 2 and not 3.
  EXPECT_EQ(q.getColumn(1).getInt(), 10);
  EXPECT_EQ(q.getColumn(2).getInt(), 2);
  EXPECT_EQ(q.getColumn(3).getInt(), 4);
  // "a" and "b" count once each, however many events they have, and the empty model is left out.
  EXPECT_EQ(q.getColumn(4).getInt(), 2);
}

TEST(Maintenance, ArchiveAndStats) {
  TempEnv env;
  init_db();
  Json stats = get_db_stats();
  EXPECT_EQ(stats["total_events"], 0);
  // Without events there is no smallest or largest timestamp, which must come out as JSON null and
  // not as an empty text.
  EXPECT_TRUE(stats["oldest_event"].is_null());
  EXPECT_TRUE(stats["newest_event"].is_null());
  // The schema alone already takes up pages in the file, so the size is above zero without events.
  EXPECT_GT(stats["db_size_mb"].get<double>(), 0.0);

  set_clock_for_testing(*parse_utc_text("2026-06-30T12:00:00Z"));
  Db db = get_db();
  add_event(db, "claude", "2026-06-01T00:00:00Z", 1, 1, 0);
  add_event(db, "claude", "2026-04-01T00:00:00Z", 1, 1, 0);  // cutoff day itself: kept
  add_event(db, "claude", "2026-04-02T03:00:00+08:00", 1, 1, 0);  // 2026-04-01 UTC: kept
  add_event(db, "claude", "garbage", 1, 1, 0);
  ArchiveResult none = archive_old_events(90);
  // 90 days before 2026-06-30 is 2026-04-01. The second number counts the kept events with a
  // readable date, so the "garbage" one is not among the 3.
  EXPECT_EQ(none, (ArchiveResult{0, 3, "2026-04-01", 90}));
  // The monthly totals are written even when there is nothing to delete.
  EXPECT_GT(scalar(db, "SELECT COUNT(*) FROM monthly_summary"), 0);

  add_event(db, "claude", "2026-03-31T23:59:59Z", 1, 1, 0);
  // last_insert_rowid belongs to the connection and gives its latest insert, so this has to follow
  // add_event directly on the same db.
  db.exec("INSERT INTO optimizations (event_id, rule_id) VALUES (last_insert_rowid(), 'r')");
  ArchiveResult some = archive_old_events(90);
  EXPECT_EQ(some, (ArchiveResult{1, 3, "2026-04-01", 90}));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM optimizations WHERE event_id IS NULL"), 1);
  // The three dated events plus the "garbage" one, which has no date to compare with the cutoff
  // and is never archived.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM events"), 4);

  stats = get_db_stats();
  EXPECT_EQ(stats["total_events"], 4);
  EXPECT_EQ(stats["oldest_event"], "2026-04-01T00:00:00Z");
  // Oldest and newest are compared as text, and "g" sorts after the digits that start a date.
  EXPECT_EQ(stats["newest_event"], "garbage");
  set_clock_for_testing(std::nullopt);
}

}  // namespace
}  // namespace abacor
