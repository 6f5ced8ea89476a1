/*
 * Answers model and waste questions from small summary tables instead of scanning events.
 * ensure_analysis_rollups compares the largest id and row count recorded for three of these tables
 * with those of events, and hands any table that is behind to catch_up_rollup with the matching
 * add function. The read and count functions only select and refresh nothing, so the tables must
 * be brought up to date first. Day figures come from event_rollup, which nothing here maintains.
 */
#include "abacor/store/analysis_rollup.h"

#include <algorithm>

#include <sqlite3.h>

#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

// These names appear again as literals in schema_sql and has_schema, so a rename has to touch all
// three places.
constexpr const char* CLASS_STATE = "event_class_rollup_state";
constexpr const char* SESSION_STATE = "model_session_rollup_state";
constexpr const char* SPAN_STATE = "model_span_rollup_state";

// IF NOT EXISTS lets this run over a partly created schema, and CHECK (id = 1) holds each state
// table to one row. The column list given to each trigger must cover every mutable column its add
// function reads. The class list names event_type, for example, because composer is derived from
// it; a column left out could change without marking the rollup stale.
std::string schema_sql() {
  return R"sql(
CREATE TABLE IF NOT EXISTS event_class_rollup (
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    composer INTEGER NOT NULL,
    cache_hit INTEGER NOT NULL,
    cache_null INTEGER NOT NULL,
    large_input INTEGER NOT NULL,
    large_output INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    PRIMARY KEY (source, model, model_null, composer, cache_hit, cache_null, large_input,
                 large_output)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS event_class_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS model_session_rollup (
    model TEXT NOT NULL,
    session_id TEXT NOT NULL,
    session_null INTEGER NOT NULL,
    events INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    PRIMARY KEY (model, session_id, session_null)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS model_session_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS model_span_rollup (
    model TEXT NOT NULL PRIMARY KEY,
    events INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS model_span_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL
);
)sql" + stale_rollup_trigger_sql("events_class_rollup_update", CLASS_STATE,
                                  "source, model, event_type, cache_hit, input_tokens, "
                                  "output_tokens") +
         stale_rollup_trigger_sql("events_session_rollup_update", SESSION_STATE,
                                  "model, session_id, timestamp") +
         stale_rollup_trigger_sql("events_span_rollup_update", SPAN_STATE, "model, timestamp");
}

// Nine names are six tables and three triggers. If one is missing the count falls below 9 and the
// schema is run again, so a new table or trigger must be added to both the list and the number.
bool has_schema(Db& db) {
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('event_class_rollup', "
                       "'event_class_rollup_state', 'model_session_rollup', "
                       "'model_session_rollup_state', 'events_class_rollup_update', "
                       "'events_session_rollup_update', 'model_span_rollup', "
                       "'model_span_rollup_state', 'events_span_rollup_update')")
             .getInt() == 9;
}

// Groups the events with an id above `after` and adds each group to its stored row. Nulls become a
// value plus a flag because SQLite treats nulls in a unique key as distinct, so they would never
// meet in ON CONFLICT. Running it twice over the same ids would count them twice.
void add_class_events_after(Db& db, std::int64_t after) {
  SQLite::Statement q(
      db,
      "INSERT INTO event_class_rollup (source, model, model_null, composer, cache_hit, cache_null, "
      "large_input, large_output, events, input_tokens, output_tokens) "
      "SELECT source, IFNULL(model, ''), model IS NULL, IFNULL(event_type = 'composer_context', 0), "
      "IFNULL(cache_hit, 0), cache_hit IS NULL, IFNULL(input_tokens, 0) > ?2, "
      "IFNULL(output_tokens, 0) > ?3, COUNT(*), SUM(IFNULL(input_tokens, 0)), "
      "SUM(IFNULL(output_tokens, 0)) FROM events WHERE id > ?1 GROUP BY 1, 2, 3, 4, 5, 6, 7, 8 "
      "ON CONFLICT DO UPDATE SET events = events + excluded.events, "
      "input_tokens = input_tokens + excluded.input_tokens, "
      "output_tokens = output_tokens + excluded.output_tokens");
  q.bind(1, after);
  // The comparison is strict: an input of 5000 tokens is not large, 5001 is.
  q.bind(2, WASTE_INPUT_TOKENS);
  q.bind(3, WASTE_OUTPUT_TOKENS);
  q.exec();
}

// The two-argument min and max in the conflict clause compare the stored text with that of the new
// group. A stored first_seen of 2024-01-05 and a new 2024-01-03 give 2024-01-03. This can only
// widen the span, so removed events need a rebuild.
void add_session_events_after(Db& db, std::int64_t after) {
  SQLite::Statement q(
      db,
      "INSERT INTO model_session_rollup (model, session_id, session_null, events, first_seen, "
      "last_seen) SELECT model, IFNULL(session_id, ''), session_id IS NULL, COUNT(*), "
      "MIN(timestamp), MAX(timestamp) FROM events WHERE id > ?1 AND model IS NOT NULL "
      "GROUP BY 1, 2, 3 "
      "ON CONFLICT DO UPDATE SET events = events + excluded.events, "
      "first_seen = min(first_seen, excluded.first_seen), "
      "last_seen = max(last_seen, excluded.last_seen)");
  q.bind(1, after);
  q.exec();
}

// Merges as the session rollup does, but without the session in the key. Only a null model is left
// out; an empty name gets a row of its own.
void add_span_events_after(Db& db, std::int64_t after) {
  SQLite::Statement q(
      db,
      "INSERT INTO model_span_rollup (model, events, first_seen, last_seen) "
      "SELECT model, COUNT(*), MIN(timestamp), MAX(timestamp) FROM events "
      "WHERE id > ?1 AND model IS NOT NULL GROUP BY 1 "
      "ON CONFLICT DO UPDATE SET events = events + excluded.events, "
      "first_seen = min(first_seen, excluded.first_seen), "
      "last_seen = max(last_seen, excluded.last_seen)");
  q.bind(1, after);
  q.exec();
}

}  // namespace

// When everything is current, this returns after reads alone and never asks for the write lock.
void ensure_analysis_rollups(Db& db) {
  if (has_schema(db)) {
    const RollupState actual = events_state(db);
    if (rollup_current(db, CLASS_STATE, actual) && rollup_current(db, SESSION_STATE, actual) &&
        rollup_current(db, SPAN_STATE, actual)) {
      return;
    }
  }
  // Autocommit is off while a transaction is open, and SQLite cannot nest one in another. Inside a
  // caller's transaction the writes therefore commit or roll back with the caller's.
  const bool own = sqlite3_get_autocommit(db.getHandle()) != 0;
  std::optional<WriteTransaction> tx;
  if (own) tx.emplace(db);
  if (!has_schema(db)) db.exec(schema_sql());
  // Another connection may have caught up while this one waited for the lock.
  const RollupState actual = events_state(db);
  // Each rollup is judged by its own state row. An UPDATE of session_id fires only the session
  // trigger, so the class and span rollups need no rebuild for it.
  if (!rollup_current(db, CLASS_STATE, actual)) {
    catch_up_rollup(db, "event_class_rollup", CLASS_STATE, recorded_state(db, CLASS_STATE), actual,
                    &add_class_events_after);
  }
  if (!rollup_current(db, SESSION_STATE, actual)) {
    catch_up_rollup(db, "model_session_rollup", SESSION_STATE, recorded_state(db, SESSION_STATE),
                    actual, &add_session_events_after);
  }
  if (!rollup_current(db, SPAN_STATE, actual)) {
    catch_up_rollup(db, "model_span_rollup", SPAN_STATE, recorded_state(db, SPAN_STATE), actual,
                    &add_span_events_after);
  }
  if (tx) tx->commit();
}

// Turns the flags back into nulls: an empty model with model_null 1 becomes nullopt, with 0 it
// stays an empty name. Rows come in no promised order.
std::vector<EventClassRow> read_event_class_rollup(Db& db) {
  SQLite::Statement q(db,
                      "SELECT source, model, model_null, composer, cache_hit, cache_null, "
                      "large_input, large_output, events, input_tokens, output_tokens "
                      "FROM event_class_rollup WHERE events > 0");
  std::vector<EventClassRow> rows;
  while (q.executeStep()) {
    EventClassRow r;
    r.source = q.getColumn(0).getString();
    if (q.getColumn(2).getInt() == 0) r.model = q.getColumn(1).getString();
    r.composer = q.getColumn(3).getInt() != 0;
    // A stored 0 is ambiguous on its own: it is a real code only when cache_null is 0.
    if (q.getColumn(5).getInt() == 0) r.cache_hit = q.getColumn(4).getInt64();
    r.large_input = q.getColumn(6).getInt() != 0;
    r.large_output = q.getColumn(7).getInt() != 0;
    r.events = q.getColumn(8).getInt64();
    r.input_tokens = q.getColumn(9).getInt64();
    r.output_tokens = q.getColumn(10).getInt64();
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<ModelSpan> read_model_spans(Db& db, const std::optional<std::string>& model) {
  // One model is read through the key; an OR in the condition would scan.
  SQLite::Statement q(db, std::string("SELECT model, first_seen, last_seen, events "
                                      "FROM model_span_rollup WHERE events > 0 ") +
                              (model ? "AND model = ?1 " : "") + "ORDER BY model");
  // The parameter exists in the SQL only when a model was given, so the bind must follow the same
  // condition.
  if (model) q.bind(1, *model);
  std::vector<ModelSpan> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                   q.getColumn(2).getString(), q.getColumn(3).getInt64()});
  }
  return out;
}

// The primary key holds each session once per model, so counting rows counts distinct sessions
// without DISTINCT. An unknown model gives 0, since COUNT returns a row even when nothing matches.
std::int64_t count_model_sessions(Db& db, const std::string& model) {
  SQLite::Statement q(db,
                      "SELECT COUNT(*) FROM model_session_rollup "
                      "WHERE model = ?1 AND session_null = 0 AND events > 0");
  q.bind(1, model);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// An empty text makes the pattern %%, which matches every name.
std::vector<std::string> model_names_like(Db& db, const std::string& text) {
  SQLite::Statement q(db,
                      "SELECT model FROM model_span_rollup "
                      "WHERE model LIKE '%' || ?1 || '%' ORDER BY model");
  q.bind(1, text);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// NULLIF hides the '' day from MIN and MAX, which skip nulls. Days '', 2024-05-02 and 2024-05-04
// give 2024-05-02 as the first; without it '' would win. A model with only undatable events gets
// nullopt twice.
std::vector<ModelDays> read_model_days(Db& db) {
  SQLite::Statement q(db,
                      "SELECT model, MIN(NULLIF(day, '')), MAX(NULLIF(day, '')) FROM event_rollup "
                      "WHERE model_null = 0 AND events > 0 GROUP BY model ORDER BY model");
  std::vector<ModelDays> out;
  auto opt = [](const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
  };
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), opt(q.getColumn(1)), opt(q.getColumn(2))});
  }
  return out;
}

// event_rollup can hold several rows for one model and day, hence DISTINCT.
std::int64_t count_model_active_days(Db& db, const std::string& model) {
  SQLite::Statement q(db,
                      "SELECT COUNT(DISTINCT day) FROM event_rollup "
                      "WHERE model_null = 0 AND model = ?1 AND day != '' AND events > 0");
  q.bind(1, model);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

namespace {

// An unfinished statement to which the callers add their conditions. day_figures reads its columns
// by position, so both must change together. A null cache_hit fails the comparison and counts as
// 0.
const char* const DAY_FIGURES =
    "SELECT day, SUM(events), SUM(input_tokens), SUM(output_tokens), "
    "SUM(CASE WHEN cache_hit > 0 THEN events ELSE 0 END) FROM event_rollup ";

// The statement must already stand on a row.
DayFigures day_figures(SQLite::Statement& q) {
  return {q.getColumn(0).getString(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
          q.getColumn(3).getInt64(), q.getColumn(4).getInt64()};
}

}  // namespace

// Sorting descending lets LIMIT keep the latest days. With days 01, 02, 03 and a limit of 2 the
// query yields 03, 02, and the reversal below returns 02, 03.
std::vector<DayFigures> read_model_trend(Db& db, const std::string& model, std::int64_t limit) {
  SQLite::Statement q(db, std::string(DAY_FIGURES) +
                              "WHERE model_null = 0 AND model = ?1 AND day != '' GROUP BY day "
                              "HAVING SUM(events) > 0 ORDER BY day DESC LIMIT ?2");
  q.bind(1, model);
  q.bind(2, limit);
  std::vector<DayFigures> out;
  while (q.executeStep()) out.push_back(day_figures(q));
  std::reverse(out.begin(), out.end());
  return out;
}

// Without GROUP BY the sums always yield exactly one row. When no event matches, its day is null,
// and that is how an empty day is recognised.
DayFigures read_day_totals(Db& db, const std::string& day) {
  SQLite::Statement q(db, std::string(DAY_FIGURES) + "WHERE day = ?1");
  q.bind(1, day);
  q.executeStep();
  DayFigures f = q.getColumn(0).isNull() ? DayFigures{} : day_figures(q);
  // Set in both cases, so a day without events returns under its own name with zeros.
  f.day = day;
  return f;
}

}  // namespace abacor
