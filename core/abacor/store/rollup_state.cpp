/*
 * Decides whether a rollup still matches `events` and brings it up to date when it does not. The
 * largest id and the count recorded with the sums are compared with those of the table; equal
 * pairs end the work without a write transaction. Otherwise the state is read again under the
 * write lock, and either the newer events are added or the whole rollup is summed anew. Sums and
 * state must change in the same transaction, because triggers use the recorded id to tell which
 * events are held.
 */
#include "abacor/store/rollup_state.h"

#include <string>

namespace abacor {

RollupState events_state(Db& db) {
  RollupState s;
  // Alone in its statement MAX(id) is one step to the end of the table.
  s.max_id = db.execAndGet("SELECT IFNULL(MAX(id), 0) FROM events").getInt64();
  s.total = db.execAndGet("SELECT COUNT(*) FROM events").getInt64();
  return s;
}

std::optional<RollupState> recorded_state(Db& db, const char* state_table) {
  SQLite::Statement q(db, std::string("SELECT max_id, total FROM ") + state_table +
                              " WHERE id = 1");
  if (!q.executeStep()) return std::nullopt;
  return RollupState{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

bool rollup_current(Db& db, const char* state_table, const RollupState& actual) {
  const auto recorded = recorded_state(db, state_table);
  return recorded && *recorded == actual;
}

std::string rollup_state_table_sql(const char* state_table) {
  return std::string("CREATE TABLE IF NOT EXISTS ") + state_table +
         " (id INTEGER PRIMARY KEY CHECK (id = 1), max_id INTEGER NOT NULL, "
         "total INTEGER NOT NULL);\n";
}

// The WHEN clause spares events above the recorded id, which the next catch-up reads in their new
// form anyway.
std::string stale_rollup_trigger_sql(const std::string& name, const char* state_table,
                                     const std::string& columns) {
  return "CREATE TRIGGER IF NOT EXISTS " + name + " AFTER UPDATE OF " + columns +
         " ON events WHEN OLD.id <= (SELECT max_id FROM " + state_table +
         " WHERE id = 1) BEGIN UPDATE " + state_table + " SET total = -1 WHERE id = 1; END;\n";
}

void record_state(Db& db, const char* state_table, const RollupState& state) {
  SQLite::Statement q(db, std::string("INSERT INTO ") + state_table +
                              " (id, max_id, total) VALUES (1, ?1, ?2) "
                              "ON CONFLICT (id) DO UPDATE SET max_id = ?1, total = ?2");
  q.bind(1, state.max_id);
  q.bind(2, state.total);
  q.exec();
}

void catch_up_rollup(Db& db, const char* rollup_table, const char* state_table,
                     const std::optional<RollupState>& recorded, const RollupState& actual,
                     const std::function<void(Db&, std::int64_t)>& add_events_after) {
  // With 100 as recorded id and 90 as total, 5 newer events and an actual count of 95 add up, so
  // only those 5 are summed; a count of 94 leads to a rebuild. So does a largest id that has
  // fallen below the recorded one, as after deleting the newest event.
  if (recorded && actual.max_id >= recorded->max_id) {
    SQLite::Statement fresh(db, "SELECT COUNT(*) FROM events WHERE id > ?1");
    fresh.bind(1, recorded->max_id);
    fresh.executeStep();
    if (recorded->total + fresh.getColumn(0).getInt64() == actual.total) {
      add_events_after(db, recorded->max_id);
      record_state(db, state_table, actual);
      return;
    }
  }
  // Emptied first, because the adding function may add onto rows that are already there.
  db.exec(std::string("DELETE FROM ") + rollup_table);
  add_events_after(db, -1);
  record_state(db, state_table, actual);
}

void ensure_rollup_by_id_range(Db& db, std::int64_t events_total, const char* rollup_table,
                               const char* state_table, const std::function<bool(Db&)>& has_schema,
                               const std::string& schema_sql,
                               const std::function<void(Db&, std::int64_t)>& add_events_after) {
  // The triggers keep the recorded count equal to the table's through
  // deletes and updates, and new events raise the largest id; an equal
  // count and id therefore mean nothing was missed.
  if (has_schema(db)) {
    // Read only once the schema is known to exist, since the query fails without the state table.
    const auto recorded = recorded_state(db, state_table);
    if (recorded && recorded->total == events_total &&
        recorded->max_id == db.execAndGet("SELECT IFNULL(MAX(id), 0) FROM events").getInt64()) {
      return;
    }
  }
  WriteTransaction tx(db);
  if (!has_schema(db)) db.exec(schema_sql);
  // Another connection may have caught up while this one waited for the lock.
  const auto recorded = recorded_state(db, state_table);
  // Counted again under the lock: events_total was taken before it, and events may have been
  // written since.
  const RollupState actual = events_state(db);
  if (!recorded || !(*recorded == actual)) {
    catch_up_rollup(db, rollup_table, state_table, recorded, actual, add_events_after);
  }
  tx.commit();
}

}  // namespace abacor
