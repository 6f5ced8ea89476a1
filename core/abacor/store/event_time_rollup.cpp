/*
 * Keeps counts and token sums of `events` per time key in a SQLite table and answers the day and
 * hour queries from that table alone. Events come in through add_events_after, which groups the
 * rows above a given id, while two triggers correct the groups for deleted or changed rows that
 * were already counted. ensure_event_time_rollup passes the schema and both helpers to the shared
 * catch-up code. The read functions do not catch up themselves, so it has to run before them.
 */
#include "abacor/store/event_time_rollup.h"

#include <optional>

#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

// The key expressions, over a row of `events` named by the prefix given.
std::string key_sql(const std::string& row) {
  // The three expressions follow the order of the primary key columns. SQLite turns a zone offset
  // into UTC, so the text prefix and the day can differ: '2024-05-03T23:30:00-02:00' gives prefix
  // '2024-05-03', day '2024-05-04' and hour 1.
  return "substr(" + row + "timestamp, 1, 10), IFNULL(date(" + row + "timestamp), ''), " +
         "IFNULL(CAST(strftime('%H', " + row + "timestamp) AS INTEGER), -1)";
}

// Has to use the same expressions as key_sql: otherwise a trigger would look for an event under
// another key than the one it was counted under, and would subtract nothing.
std::string key_match(const std::string& row) {
  return "prefix = substr(" + row + "timestamp, 1, 10) AND day = IFNULL(date(" + row +
         "timestamp), '') AND hour = IFNULL(CAST(strftime('%H', " + row +
         "timestamp) AS INTEGER), -1)";
}

std::string schema_sql() {
  // An event above max_id is in no group yet, so the triggers leave it alone and the next catch-up
  // reads it as it then stands.
  const std::string held = "OLD.id <= (SELECT max_id FROM event_time_rollup_state WHERE id = 1)";
  const std::string subtract_old =
      "UPDATE event_time_rollup SET events = events - 1, "
      "input_tokens = input_tokens - IFNULL(OLD.input_tokens, 0), "
      "output_tokens = output_tokens - IFNULL(OLD.output_tokens, 0) WHERE " + key_match("OLD.") +
      "; DELETE FROM event_time_rollup WHERE " + key_match("OLD.") + " AND events <= 0;";
  // The update trigger takes the old values out and adds the new ones, possibly to another group.
  // One event leaves and one enters, so only the delete trigger changes `total`.
  return R"sql(
CREATE TABLE IF NOT EXISTS event_time_rollup (
    prefix TEXT NOT NULL,
    day TEXT NOT NULL,
    hour INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    PRIMARY KEY (prefix, day, hour)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS event_time_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS events_time_rollup_delete AFTER DELETE ON events
WHEN )sql" + held + R"sql(
BEGIN
    )sql" + subtract_old + R"sql(
    UPDATE event_time_rollup_state SET total = total - 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS events_time_rollup_update
AFTER UPDATE OF timestamp, input_tokens, output_tokens ON events
WHEN )sql" + held + R"sql(
BEGIN
    )sql" + subtract_old + R"sql(
    INSERT INTO event_time_rollup (prefix, day, hour, events, input_tokens, output_tokens)
    VALUES ()sql" + key_sql("NEW.") + R"sql(, 1, IFNULL(NEW.input_tokens, 0),
            IFNULL(NEW.output_tokens, 0))
    ON CONFLICT (prefix, day, hour) DO UPDATE SET events = events + 1,
        input_tokens = input_tokens + excluded.input_tokens,
        output_tokens = output_tokens + excluded.output_tokens;
END;
)sql";
}

// Adds the events with an id above `after` (all events for -1).
void add_events_after(Db& db, std::int64_t after) {
  // Sums are added to groups that exist already, so `after` must be the last id counted; a lower
  // one would count events twice.
  SQLite::Statement q(
      db, "INSERT INTO event_time_rollup (prefix, day, hour, events, input_tokens, output_tokens) "
          "SELECT " + key_sql("") + ", COUNT(*), SUM(IFNULL(input_tokens, 0)), "
          "SUM(IFNULL(output_tokens, 0)) FROM events WHERE id > ?1 GROUP BY 1, 2, 3 "
          "ON CONFLICT (prefix, day, hour) DO UPDATE SET events = events + excluded.events, "
          "input_tokens = input_tokens + excluded.input_tokens, "
          "output_tokens = output_tokens + excluded.output_tokens");
  q.bind(1, after);
  q.exec();
}

constexpr const char* STATE_TABLE = "event_time_rollup_state";

bool has_schema(Db& db) {
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('event_time_rollup', "
                       "'event_time_rollup_state', 'events_time_rollup_delete', "
                       "'events_time_rollup_update')")
             .getInt() == 4;
}

}  // namespace

void ensure_event_time_rollup(Db& db, std::int64_t events_total) {
  ensure_rollup_by_id_range(db, events_total, "event_time_rollup", STATE_TABLE, &has_schema, schema_sql(),
                            &add_events_after);
}

std::vector<DayUsage> read_days_since(Db& db, const std::string& since) {
  // The filter works on the text prefix but the grouping on the calendar day, so one day can
  // combine rows of several prefixes and hours.
  SQLite::Statement q(db,
                      "SELECT day, SUM(input_tokens) + SUM(output_tokens), SUM(events) "
                      "FROM event_time_rollup WHERE prefix >= ?1 GROUP BY day "
                      "HAVING SUM(events) > 0 ORDER BY day");
  q.bind(1, since);
  std::vector<DayUsage> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt64(),
                   q.getColumn(2).getInt64()});
  }
  return out;
}

std::vector<HourCount> read_hour_counts(Db& db) {
  // Hour -1 is a group like the others here, whereas the overload with a range leaves it out.
  SQLite::Statement q(db,
                      "SELECT hour, SUM(events) FROM event_time_rollup GROUP BY hour "
                      "HAVING SUM(events) > 0 ORDER BY SUM(events) DESC, hour");
  std::vector<HourCount> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64()});
  }
  return out;
}

std::vector<HourCount> read_hour_counts(Db& db, std::int64_t from_utc, std::int64_t to_utc) {
  // An hour counts by its start, midnight of `day` plus hour * 3600. With from_utc 1800 and to_utc
  // 7200, hour 0 (start 0) is out, hour 1 (3600) is in and hour 2 (7200) is out.
  SQLite::Statement q(db,
                      "SELECT hour, SUM(events) FROM event_time_rollup "
                      "WHERE day >= date(?1, 'unixepoch') AND day <= date(?2, 'unixepoch') "
                      "AND hour >= 0 AND CAST(strftime('%s', day) AS INTEGER) + hour * 3600 >= ?1 "
                      "AND CAST(strftime('%s', day) AS INTEGER) + hour * 3600 < ?2 "
                      "GROUP BY hour HAVING SUM(events) > 0 ORDER BY SUM(events) DESC, hour");
  q.bind(1, from_utc);
  q.bind(2, to_utc);
  std::vector<HourCount> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64()});
  }
  return out;
}

}  // namespace abacor
