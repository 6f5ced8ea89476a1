/*
 * Keeps per-key sums of the events table in step with it, and stores beside them the largest id
 * and row count they stand for. Adding a range, subtracting before a delete and rebuilding all run
 * the same generated upsert, differing only in condition and sign, while a trigger covers updates
 * inside SQLite. Readers call ensure_event_rollup first, which compares the stored pair with the
 * table and rebuilds on a difference. Sums and pair must change in one transaction, or a matching
 * pair would prove nothing about the sums.
 */
#include "abacor/event_rollup.h"

#include <optional>

#include <sqlite3.h>

namespace abacor {

namespace {

// Updating the summed columns changes neither the largest id nor the row count, so the state
// comparison can't notice it and the trigger has to move the sums itself. It adds -1 event under
// the old key, then +1 under the new one, and drops the old key's row if its count is now 0. If
// only input_tokens changes from 10 to 15, both upserts hit the same row: -10 and +15 leave it 5
// higher, with the count unchanged.
constexpr const char* ROLLUP_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS event_rollup (
    day TEXT NOT NULL,
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    data_origin TEXT NOT NULL,
    cache_hit INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    PRIMARY KEY (day, source, model, model_null, data_origin, cache_hit)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS event_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS events_rollup_update
AFTER UPDATE OF timestamp, source, model, data_origin, cache_hit, input_tokens, output_tokens
ON events
BEGIN
    INSERT INTO event_rollup (day, source, model, model_null, data_origin, cache_hit, events,
                              input_tokens, output_tokens)
    VALUES (IFNULL(date(OLD.timestamp), ''), OLD.source, IFNULL(OLD.model, ''),
            OLD.model IS NULL, IFNULL(OLD.data_origin, ''), IFNULL(OLD.cache_hit, 0), -1,
            -IFNULL(OLD.input_tokens, 0), -IFNULL(OLD.output_tokens, 0))
    ON CONFLICT (day, source, model, model_null, data_origin, cache_hit) DO UPDATE SET
        events = events + excluded.events, input_tokens = input_tokens + excluded.input_tokens,
        output_tokens = output_tokens + excluded.output_tokens;
    INSERT INTO event_rollup (day, source, model, model_null, data_origin, cache_hit, events,
                              input_tokens, output_tokens)
    VALUES (IFNULL(date(NEW.timestamp), ''), NEW.source, IFNULL(NEW.model, ''),
            NEW.model IS NULL, IFNULL(NEW.data_origin, ''), IFNULL(NEW.cache_hit, 0), 1,
            IFNULL(NEW.input_tokens, 0), IFNULL(NEW.output_tokens, 0))
    ON CONFLICT (day, source, model, model_null, data_origin, cache_hit) DO UPDATE SET
        events = events + excluded.events, input_tokens = input_tokens + excluded.input_tokens,
        output_tokens = output_tokens + excluded.output_tokens;
    DELETE FROM event_rollup
    WHERE day = IFNULL(date(OLD.timestamp), '') AND source = OLD.source
      AND model = IFNULL(OLD.model, '') AND model_null = (OLD.model IS NULL)
      AND data_origin = IFNULL(OLD.data_origin, '') AND cache_hit = IFNULL(OLD.cache_hit, 0)
      AND events = 0;
END;
-- A new store starts with an empty, current rollup; an older store without
-- a recorded state gets its rollup built on first use.
INSERT OR IGNORE INTO event_rollup_state (id, max_id, total)
SELECT 1, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM events);
)sql";

// The rollup's key and sums over a selection of events, as a SELECT whose
// WHERE clause the caller appends (an upsert after SELECT needs a WHERE).
constexpr const char* GROUPED_SELECT =
    "SELECT IFNULL(date(timestamp), ''), source, IFNULL(model, ''), model IS NULL, "
    "IFNULL(data_origin, ''), IFNULL(cache_hit, 0), {sign}COUNT(*), "
    "{sign}SUM(IFNULL(input_tokens, 0)), {sign}SUM(IFNULL(output_tokens, 0)) FROM events WHERE ";

constexpr const char* UPSERT_HEAD =
    "INSERT INTO event_rollup (day, source, model, model_null, data_origin, cache_hit, events, "
    "input_tokens, output_tokens) ";

// The positions 1 to 6 are the key columns of GROUPED_SELECT, so each key arrives once per
// statement. A condition that matches no events yields no groups, and the upsert then changes
// nothing.
constexpr const char* UPSERT_TAIL =
    " GROUP BY 1, 2, 3, 4, 5, 6 ON CONFLICT (day, source, model, model_null, data_origin, "
    "cache_hit) DO UPDATE SET events = events + excluded.events, input_tokens = input_tokens + "
    "excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens";

std::string grouped_upsert(const std::string& where_sql, bool subtract) {
  std::string select = GROUPED_SELECT;
  const std::string sign = subtract ? "-" : "";
  // Each pass searches from the start again; this ends because neither replacement contains the
  // placeholder.
  for (auto pos = select.find("{sign}"); pos != std::string::npos; pos = select.find("{sign}")) {
    select.replace(pos, 6, sign);
  }
  return std::string(UPSERT_HEAD) + select + "(" + where_sql + ")" + UPSERT_TAIL;
}

struct TableState {
  std::int64_t max_id = 0;
  std::int64_t total = 0;
};

TableState events_state(Db& db) {
  TableState s;
  s.max_id = db.execAndGet("SELECT IFNULL(MAX(id), 0) FROM events").getInt64();
  s.total = db.execAndGet("SELECT COUNT(*) FROM events").getInt64();
  return s;
}

// Nullopt means no state was ever recorded, which ensure_event_rollup treats as stale, unlike a
// recorded 0 and 0 for an empty table.
std::optional<TableState> recorded_state(Db& db) {
  SQLite::Statement q(db, "SELECT max_id, total FROM event_rollup_state WHERE id = 1");
  if (!q.executeStep()) return std::nullopt;
  return TableState{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

void record_state(Db& db, const TableState& s) {
  SQLite::Statement q(db,
                      "INSERT INTO event_rollup_state (id, max_id, total) VALUES (1, ?, ?) "
                      "ON CONFLICT (id) DO UPDATE SET max_id = excluded.max_id, "
                      "total = excluded.total");
  q.bind(1, s.max_id);
  q.bind(2, s.total);
  q.exec();
}

}  // namespace

void create_event_rollup(Db& db) { db.exec(ROLLUP_SCHEMA); }

// Every event in the id range is added, so the range must hold only rows not yet counted, or they
// would count twice. With a state of (10, 10), adding ids 11 to 15 with count 5 gives (15, 15).
// Without a state row the UPDATE matches nothing, so the rollup stays marked as unbuilt.
void rollup_add_range(Db& db, std::int64_t first_id, std::int64_t last_id, std::int64_t count) {
  SQLite::Statement add(db, grouped_upsert("id BETWEEN ?1 AND ?2", false));
  add.bind(1, first_id);
  add.bind(2, last_id);
  add.exec();
  SQLite::Statement q(db,
                      "UPDATE event_rollup_state SET max_id = MAX(max_id, ?), total = total + ? "
                      "WHERE id = 1");
  q.bind(1, last_id);
  q.bind(2, count);
  q.exec();
}

void rebuild_event_rollup(Db& db) {
  // The upsert adds to rows it finds, so the old sums must go first or they would be counted
  // again.
  db.exec("DELETE FROM event_rollup");
  db.exec(grouped_upsert("1", false));
  record_state(db, events_state(db));
}

void ensure_event_rollup(Db& db) {
  const auto recorded = recorded_state(db);
  const TableState actual = events_state(db);
  if (recorded && recorded->max_id == actual.max_id && recorded->total == actual.total) return;
  // SQLite refuses a BEGIN inside an open transaction, so the one below may start only in
  // autocommit mode.
  if (!sqlite3_get_autocommit(db.getHandle())) {
    // Inside the caller's transaction: rebuild there.
    rebuild_event_rollup(db);
    return;
  }
  // IMMEDIATE takes the write lock at once, so no other connection can write between the second
  // comparison and the commit.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Another connection may have rebuilt it while this one waited for the lock.
  const auto again = recorded_state(db);
  const TableState now = events_state(db);
  if (!again || again->max_id != now.max_id || again->total != now.total) {
    rebuild_event_rollup(db);
  }
  tx.commit();
}

std::int64_t delete_events(Db& db, const std::string& where_sql,
                           const std::function<void(SQLite::Statement&)>& bind) {
  const auto before = recorded_state(db);
  const TableState state_before = events_state(db);
  // This has to be settled before anything is deleted, since the delete itself changes the table's
  // count. Removing id 2 of 1 to 3 leaves the largest id at 3 but lowers the total to 2.
  const bool was_current =
      before && before->max_id == state_before.max_id && before->total == state_before.total;
  SQLite::Statement subtract(db, grouped_upsert(where_sql, true));
  if (bind) bind(subtract);
  // The subtraction selects from events, so it must run while the doomed rows still exist.
  subtract.exec();
  db.exec("DELETE FROM event_rollup WHERE events = 0");
  SQLite::Statement del(db, "DELETE FROM events WHERE " + where_sql);
  // The callback runs once per statement, so it must bind the same values both times.
  if (bind) bind(del);
  const std::int64_t deleted = del.exec();
  // A rollup that was already stale must not be recorded as current, because subtracting doesn't
  // repair its earlier difference.
  if (was_current) record_state(db, events_state(db));
  return deleted;
}

}  // namespace abacor
