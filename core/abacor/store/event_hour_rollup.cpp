/*
 * Sums events per UTC hour in a table of its own and splits a time span into the day and hour keys
 * that cover it. The same key is built for the catch-up insert, the triggers and their row
 * lookups, so that an event is subtracted from the row it was added to. The recorded largest id
 * divides the work: the triggers handle events up to it, the catch-up adds those above it. The
 * span code needs no database and relies on hour keys sorting as text in time order.
 */
#include "abacor/store/event_hour_rollup.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

constexpr const char* STATE_TABLE = "event_hour_rollup_state";

// The key expressions, over a row of `events` named by the prefix given.
std::string key_sql(const std::string& row) {
  return "IFNULL(strftime('%Y-%m-%d %H', " + row + "timestamp), ''), " + row + "source, IFNULL(" +
         row + "model, ''), " + row + "model IS NULL, IFNULL(" + row + "data_origin, ''), IFNULL(" +
         row + "cache_hit, 0)";
}

// Has to give the same six values as key_sql, or the triggers would subtract from another row than
// the one the event was added to.
std::string key_match(const std::string& row) {
  return "hour = IFNULL(strftime('%Y-%m-%d %H', " + row + "timestamp), '') AND source = " + row +
         "source AND model = IFNULL(" + row + "model, '') AND model_null = (" + row +
         "model IS NULL) AND data_origin = IFNULL(" + row + "data_origin, '') AND cache_hit = " +
         "IFNULL(" + row + "cache_hit, 0)";
}

constexpr const char* CONFLICT =
    " ON CONFLICT (hour, source, model, model_null, data_origin, cache_hit) DO UPDATE SET ";

std::string schema_sql() {
  // An event above max_id is not in the sums yet, so subtracting it would lower a row it never
  // entered. With max_id 100, an update of event 105 changes nothing here, and the catch-up later
  // adds it with its new values.
  const std::string held = std::string("OLD.id <= (SELECT max_id FROM ") + STATE_TABLE +
                           " WHERE id = 1)";
  // The DELETE has to follow the UPDATE because it tests the lowered count: a row with one event
  // drops to 0 and goes. When an updated event keeps its key, the trigger then inserts that row
  // afresh.
  const std::string subtract_old =
      "UPDATE event_hour_rollup SET events = events - 1, "
      "input_tokens = input_tokens - IFNULL(OLD.input_tokens, 0), "
      "output_tokens = output_tokens - IFNULL(OLD.output_tokens, 0) WHERE " + key_match("OLD.") +
      "; DELETE FROM event_hour_rollup WHERE " + key_match("OLD.") + " AND events <= 0;";
  return R"sql(
CREATE TABLE IF NOT EXISTS event_hour_rollup (
    hour TEXT NOT NULL,
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    data_origin TEXT NOT NULL,
    cache_hit INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    PRIMARY KEY (hour, source, model, model_null, data_origin, cache_hit)
) WITHOUT ROWID;
-- One model's hours (its daily trend in the user's days) without a scan of
-- every model's; covering, so that no row is looked up.
CREATE INDEX IF NOT EXISTS event_hour_rollup_by_model
    ON event_hour_rollup (model, model_null, hour, cache_hit, events, input_tokens, output_tokens);
)sql" + rollup_state_table_sql(STATE_TABLE) + R"sql(
CREATE TRIGGER IF NOT EXISTS events_hour_rollup_delete AFTER DELETE ON events
WHEN )sql" + held + R"sql(
BEGIN
    )sql" + subtract_old + R"sql(
    UPDATE event_hour_rollup_state SET total = total - 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS events_hour_rollup_update
AFTER UPDATE OF timestamp, source, model, data_origin, cache_hit, input_tokens, output_tokens
ON events
WHEN )sql" + held + R"sql(
BEGIN
    )sql" + subtract_old + R"sql(
    INSERT INTO event_hour_rollup (hour, source, model, model_null, data_origin, cache_hit,
                                   events, input_tokens, output_tokens)
    VALUES ()sql" + key_sql("NEW.") + R"sql(, 1, IFNULL(NEW.input_tokens, 0),
            IFNULL(NEW.output_tokens, 0))
   )sql" + CONFLICT + R"sql(events = events + 1,
        input_tokens = input_tokens + excluded.input_tokens,
        output_tokens = output_tokens + excluded.output_tokens;
END;
)sql";
}

// Adds the events with an id above `after` (all events for -1).
void add_events_after(Db& db, std::int64_t after) {
  // The upsert adds to rows already there (5 held events and 2 new ones make 7), so a range read
  // twice would count twice.
  SQLite::Statement q(
      db, "INSERT INTO event_hour_rollup (hour, source, model, model_null, data_origin, "
          "cache_hit, events, input_tokens, output_tokens) SELECT " + key_sql("") +
          ", COUNT(*), SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) FROM events "
          "WHERE id > ?1 GROUP BY 1, 2, 3, 4, 5, 6" + CONFLICT +
          "events = events + excluded.events, input_tokens = input_tokens + "
          "excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens");
  q.bind(1, after);
  q.exec();
}

// One absent object, such as a trigger, makes the count 4 and the answer false. An object added to
// schema_sql needs its name listed here and the number raised.
bool has_schema(Db& db) {
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('event_hour_rollup', "
                       "'event_hour_rollup_state', 'events_hour_rollup_delete', "
                       "'events_hour_rollup_update', 'event_hour_rollup_by_model')")
             .getInt() == 5;
}

}  // namespace

void ensure_event_hour_rollup(Db& db, std::int64_t events_total) {
  ensure_rollup_by_id_range(db, events_total, "event_hour_rollup", STATE_TABLE, &has_schema, schema_sql(),
                            &add_events_after);
}

std::string utc_hour_key(std::int64_t utc) {
  const std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour);
  return buf;
}

UtcSpans utc_spans(std::int64_t from_utc, std::int64_t to_utc) {
  constexpr std::int64_t DAY = 86400;
  // C++ division rounds towards zero, which picks the wrong day before 1970: -1 / 86400 is 0,
  // while the floor is -1.
  const auto floor_div = [](std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
  };
  // The start rounds up and the end down, to whole days only. From 1970-01-01 05:00 to 1970-01-03
  // 02:00 (18000 to 180000) they are 1 and 2: 1970-01-02 is read as a day, the rest as hours.
  const std::int64_t first_day = floor_div(from_utc + DAY - 1, DAY);
  const std::int64_t end_day = floor_div(to_utc, DAY);
  const std::string from_hour = utc_hour_key(from_utc);
  const std::string to_hour = utc_hour_key(to_utc);
  UtcSpans spans;
  if (first_day >= end_day) {
    spans.hours.emplace_back(from_hour, to_hour);
    return spans;
  }
  const std::string whole_from = utc_hour_key(first_day * DAY);
  const std::string whole_to = utc_hour_key(end_day * DAY);
  spans.days.emplace(whole_from.substr(0, 10), whole_to.substr(0, 10));
  // An end that falls on a UTC midnight has equal keys here and adds no range.
  if (from_hour < whole_from) spans.hours.emplace_back(from_hour, whole_from);
  if (whole_to < to_hour) spans.hours.emplace_back(whole_to, to_hour);
  return spans;
}

}  // namespace abacor
