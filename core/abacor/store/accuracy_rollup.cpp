/*
 * Keeps three summary tables of the events table up to date and reads totals back from them, so
 * that readers need not scan the events. Each add function folds the events above a given id into
 * its table by upsert, adding to the counts and sums already there. ensure_accuracy_rollups
 * creates the tables and brings the lagging ones up to the present state of the events. The read
 * functions query only the summary tables and refresh nothing, so a caller that needs current
 * totals must run ensure_accuracy_rollups first.
 */
#include "abacor/store/accuracy_rollup.h"

#include <sqlite3.h>

#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

// These names also stand as literals in has_schema, so a renamed table must be changed there too,
// or its count never reaches nine.
constexpr const char* CLASS_STATE = "token_class_rollup_state";
constexpr const char* DAY_STATE = "valid_day_rollup_state";
constexpr const char* SESSION_STATE = "session_token_rollup_state";

// The condition of a valid event, as the audit defines it.
constexpr const char* VALID = "(input_tokens > 0 OR output_tokens > 0)";
// A NULL count adds as zero here; without IFNULL one NULL side would make the whole sum NULL.
constexpr const char* TOKENS = "(IFNULL(input_tokens, 0) + IFNULL(output_tokens, 0))";

// Key columns are NOT NULL, so a NULL model or session id is stored as '' with its _null flag set
// to 1, which keeps it apart from a real empty text. The column list given to each trigger names
// the event columns that the matching add function reads, besides id; a column newly read there
// belongs in the list as well.
std::string schema_sql() {
  return R"sql(
CREATE TABLE IF NOT EXISTS token_class_rollup (
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    cache_class INTEGER NOT NULL,
    token_class INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    PRIMARY KEY (source, model, model_null, event_type, cache_class, token_class)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS valid_day_rollup (
    day TEXT NOT NULL PRIMARY KEY,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS session_token_rollup (
    session_id TEXT NOT NULL,
    session_null INTEGER NOT NULL,
    source TEXT NOT NULL,
    events INTEGER NOT NULL,
    tokens INTEGER NOT NULL,
    max_tokens INTEGER NOT NULL,
    max_id INTEGER NOT NULL,
    max_model TEXT NOT NULL,
    max_model_null INTEGER NOT NULL,
    PRIMARY KEY (session_id, session_null, source)
) WITHOUT ROWID;
)sql" + rollup_state_table_sql(CLASS_STATE) +
         rollup_state_table_sql(DAY_STATE) + rollup_state_table_sql(SESSION_STATE) +
         stale_rollup_trigger_sql(
             "events_token_class_rollup_update", CLASS_STATE,
             "source, model, event_type, cache_hit, input_tokens, output_tokens") +
         stale_rollup_trigger_sql("events_valid_day_rollup_update", DAY_STATE,
                                  "timestamp, input_tokens, output_tokens") +
         stale_rollup_trigger_sql("events_session_token_rollup_update", SESSION_STATE,
                                  "session_id, source, model, input_tokens, output_tokens");
}

// Counts three rollup tables, three state tables and three triggers. If even one is absent the
// result is false and schema_sql runs again, where IF NOT EXISTS leaves the existing rollup tables
// alone.
bool has_schema(Db& db) {
  return db.execAndGet(
               "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('token_class_rollup', "
               "'token_class_rollup_state', 'valid_day_rollup', 'valid_day_rollup_state', "
               "'session_token_rollup', 'session_token_rollup_state', "
               "'events_token_class_rollup_update', 'events_valid_day_rollup_update', "
               "'events_session_token_rollup_update')")
             .getInt() == 9;
}

// Token class 1 is a valid event, 0 has both counts exactly zero, and -1 is the rest. With input
// NULL and output 0 neither condition is true, since comparing NULL gives NULL, so the event lands
// in -1. A NULL cache_hit falls to cache class 0 in the same way.
void add_class_events_after(Db& db, std::int64_t after) {
  SQLite::Statement q(
      db, std::string("INSERT INTO token_class_rollup (source, model, model_null, event_type, "
                      "cache_class, token_class, events, input_tokens, output_tokens) "
                      "SELECT source, IFNULL(model, ''), model IS NULL, event_type, "
                      "CASE WHEN cache_hit > 0 THEN 1 WHEN cache_hit < 0 THEN -1 ELSE 0 END, "
                      "CASE WHEN ") +
              VALID +
              " THEN 1 WHEN input_tokens = 0 AND output_tokens = 0 THEN 0 ELSE -1 END, "
              "COUNT(*), SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) "
              "FROM events WHERE id > ?1 GROUP BY 1, 2, 3, 4, 5, 6 "
              "ON CONFLICT DO UPDATE SET events = events + excluded.events, "
              "input_tokens = input_tokens + excluded.input_tokens, "
              "output_tokens = output_tokens + excluded.output_tokens");
  // The bound is exclusive: the event with this id counts as already added, and including it would
  // count it twice.
  q.bind(1, after);
  q.exec();
}

// Events whose timestamp is NULL or not readable by date() gather under the day ''. A timestamp
// with a zone offset is counted on its UTC day: 2024-05-01T23:30:00-02:00 goes to 2024-05-02.
void add_day_events_after(Db& db, std::int64_t after) {
  SQLite::Statement q(
      db, std::string("INSERT INTO valid_day_rollup (day, events, input_tokens, output_tokens) "
                      "SELECT IFNULL(date(timestamp), ''), COUNT(*), SUM(IFNULL(input_tokens, 0)), "
                      "SUM(IFNULL(output_tokens, 0)) FROM events WHERE id > ?1 AND ") +
              VALID +
              " GROUP BY 1 ON CONFLICT DO UPDATE SET events = events + excluded.events, "
              "input_tokens = input_tokens + excluded.input_tokens, "
              "output_tokens = output_tokens + excluded.output_tokens");
  q.bind(1, after);
  q.exec();
}

// The largest event of a group is the first by id among equals; events
// caught up later have larger ids, so a tie keeps the stored one.
void add_session_events_after(Db& db, std::int64_t after) {
  // Row number 1 marks the largest event of each session and source. For ids 4, 7, 9 with 10, 30,
  // 30 tokens that is id 7. If a later batch brings id 12 with 30 tokens, 30 > 30 fails and id 7
  // stays; with 31 tokens, id, model and flag all change together. The SET expressions all see the
  // old row, so updating max_tokens does not disturb the other comparisons.
  SQLite::Statement q(
      db, std::string(
              "INSERT INTO session_token_rollup (session_id, session_null, source, events, tokens, "
              "max_tokens, max_id, max_model, max_model_null) "
              "SELECT IFNULL(session_id, ''), session_id IS NULL, source, COUNT(*), SUM(tok), "
              "MAX(CASE WHEN rn = 1 THEN tok END), MAX(CASE WHEN rn = 1 THEN id END), "
              "MAX(CASE WHEN rn = 1 THEN IFNULL(model, '') END), "
              "MAX(CASE WHEN rn = 1 THEN model IS NULL END) "
              "FROM (SELECT id, session_id, source, model, ") +
              TOKENS + " AS tok, ROW_NUMBER() OVER (PARTITION BY session_id, source ORDER BY " +
              TOKENS + " DESC, id) AS rn FROM events WHERE id > ?1 AND " + VALID +
              ") GROUP BY 1, 2, 3 "
              "ON CONFLICT DO UPDATE SET events = events + excluded.events, "
              "tokens = tokens + excluded.tokens, "
              "max_id = CASE WHEN excluded.max_tokens > max_tokens THEN excluded.max_id ELSE "
              "max_id END, "
              "max_model = CASE WHEN excluded.max_tokens > max_tokens THEN excluded.max_model "
              "ELSE max_model END, "
              "max_model_null = CASE WHEN excluded.max_tokens > max_tokens "
              "THEN excluded.max_model_null ELSE max_model_null END, "
              "max_tokens = MAX(max_tokens, excluded.max_tokens)");
  q.bind(1, after);
  q.exec();
}

// Ties a rollup table to its state table and to the function that adds newer events to it.
struct Rollup {
  const char* table;
  const char* state;
  void (*add_events_after)(Db&, std::int64_t);
};

constexpr Rollup ROLLUPS[] = {
    {"token_class_rollup", CLASS_STATE, &add_class_events_after},
    {"valid_day_rollup", DAY_STATE, &add_day_events_after},
    {"session_token_rollup", SESSION_STATE, &add_session_events_after},
};

// All rollups are compared with the same events state, which the caller reads once.
bool all_current(Db& db, const RollupState& actual) {
  for (const Rollup& r : ROLLUPS) {
    if (!rollup_current(db, r.state, actual)) return false;
  }
  return true;
}

// The flag alone decides: an empty text with flag 0 stays an empty string and does not become
// nullopt.
std::optional<std::string> nullable(const SQLite::Column& text, const SQLite::Column& is_null) {
  if (is_null.getInt() != 0) return std::nullopt;
  return text.getString();
}

}  // namespace

// When everything is present and current this returns without opening a write transaction, so
// repeated calls stay cheap.
void ensure_accuracy_rollups(Db& db) {
  if (has_schema(db) && all_current(db, events_state(db))) return;
  // Autocommit is off while the caller has a transaction open. SQLite cannot nest BEGIN, so the
  // work then joins that transaction and the commit is left to the caller.
  const bool own = sqlite3_get_autocommit(db.getHandle()) != 0;
  std::optional<WriteTransaction> tx;
  if (own) tx.emplace(db);
  if (!has_schema(db)) db.exec(schema_sql());
  // Another connection may have caught up while this one waited for the lock.
  const RollupState actual = events_state(db);
  // Rollups that are already current are skipped, so one lagging table does not cause work on the
  // others.
  for (const Rollup& r : ROLLUPS) {
    if (!rollup_current(db, r.state, actual)) {
      catch_up_rollup(db, r.table, r.state, recorded_state(db, r.state), actual,
                      r.add_events_after);
    }
  }
  if (tx) tx->commit();
}

// The rows come in no promised order; a caller that needs one must sort them.
std::vector<TokenClassRow> read_token_class_rollup(Db& db) {
  SQLite::Statement q(db,
                      "SELECT source, model, model_null, event_type, cache_class, token_class, "
                      "events, input_tokens, output_tokens FROM token_class_rollup "
                      "WHERE events > 0");
  std::vector<TokenClassRow> rows;
  while (q.executeStep()) {
    TokenClassRow r;
    r.source = q.getColumn(0).getString();
    r.model = nullable(q.getColumn(1), q.getColumn(2));
    r.event_type = q.getColumn(3).getString();
    r.cache_class = q.getColumn(4).getInt();
    r.token_class = q.getColumn(5).getInt();
    r.events = q.getColumn(6).getInt64();
    r.input_tokens = q.getColumn(7).getInt64();
    r.output_tokens = q.getColumn(8).getInt64();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Days are ISO dates, so text order is date order, and the '' day of unreadable timestamps comes
// first.
std::vector<ValidDay> read_valid_days(Db& db) {
  SQLite::Statement q(db,
                      "SELECT day, events, input_tokens, output_tokens FROM valid_day_rollup "
                      "WHERE events > 0 ORDER BY day");
  std::vector<ValidDay> days;
  while (q.executeStep()) {
    days.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt64(),
                    q.getColumn(2).getInt64(), q.getColumn(3).getInt64()});
  }
  return days;
}

// Merges the per-source rows of a session into one entry. With 2 events and 100 tokens from one
// source and 3 events and 50 tokens from another, the entry holds 5 events and 150 tokens.
std::vector<SessionTotals> read_session_totals(Db& db) {
  // The key order keeps the rows of one session together.
  SQLite::Statement q(db,
                      "SELECT session_id, session_null, events, tokens, max_tokens, max_id, "
                      "max_model, max_model_null FROM session_token_rollup WHERE events > 0 "
                      "ORDER BY session_id, session_null, source");
  std::vector<SessionTotals> out;
  std::string last_id;
  int last_null = -1;
  while (q.executeStep()) {
    const std::string id = q.getColumn(0).getString();
    const int is_null = q.getColumn(1).getInt();
    const std::int64_t max_tokens = q.getColumn(4).getInt64();
    const std::int64_t max_id = q.getColumn(5).getInt64();
    // The flag must be compared too, because a NULL session and one with an empty id both read as
    // ''.
    if (out.empty() || id != last_id || is_null != last_null) {
      SessionTotals s;
      if (is_null == 0) s.session_id = id;
      s.max_event_tokens = -1;
      out.push_back(std::move(s));
      last_id = id;
      last_null = is_null;
    }
    // Taken afresh for each row, since push_back may move the elements and leave an older
    // reference dangling.
    SessionTotals& s = out.back();
    s.events += q.getColumn(2).getInt64();
    s.tokens += q.getColumn(3).getInt64();
    // On equal token counts the smaller id wins, the same rule as within one source: 60 tokens at
    // id 8 and 60 at id 5 give id 5 and its model.
    if (max_tokens > s.max_event_tokens ||
        (max_tokens == s.max_event_tokens && max_id < s.max_event_id)) {
      s.max_event_tokens = max_tokens;
      s.max_event_id = max_id;
      s.max_event_model = nullable(q.getColumn(6), q.getColumn(7));
    }
  }
  return out;
}

// The primary key allows one row per session and source, so COUNT(*) counts distinct sessions. A
// session seen in two sources counts once under each, so the counts may add up to more than the
// number of sessions. Events without a session id are left out, and a source with no other events
// has no entry.
std::map<std::string, std::int64_t> read_source_session_counts(Db& db) {
  SQLite::Statement q(db,
                      "SELECT source, COUNT(*) FROM session_token_rollup "
                      "WHERE session_null = 0 AND events > 0 GROUP BY source");
  std::map<std::string, std::int64_t> out;
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  return out;
}

}  // namespace abacor
