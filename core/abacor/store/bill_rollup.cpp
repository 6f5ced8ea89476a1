/*
 * Keeps token sums of all events per model, source, hour and prompt-size bracket, so that bills
 * can be priced without scanning the events. Triggers move the share of an event already held when
 * it or its cache row changes, and ensure_bill_rollup adds newer events or rebuilds everything
 * when the counts do not add up. Except for a rebuild, each change is also appended to a journal,
 * from which a reader holding a mark (generation, last sequence number, trimmed part) can fetch
 * the differences. The readers of the rollup expect ensure_bill_rollup to have run; the sum_
 * functions and for_each_event_bill_row compute the same figures from the events themselves.
 */
#include "abacor/store/bill_rollup.h"

#include <algorithm>

#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

// The order of these key columns, followed by SUM_COLUMNS, is repeated by select_list, by the
// GROUP BY positions of grouped_sql and by row_of. A column added or moved here has to change in
// all of them, and in the primary key that ON CONFLICT names.
constexpr const char* KEY_COLUMNS = "model, model_null, source, hour, bracket";
constexpr const char* SUM_COLUMNS =
    "events, input_tokens, output_tokens, cache_read_tokens, write_5m_tokens, write_1h_tokens";
// Journal rows kept after a trim. Trimming starts once more than twice this many sequence numbers
// have passed since the last one, so it does not run at every catch-up.
constexpr std::int64_t JOURNAL_KEEP = 100'000;

// The bracket is the number of thresholds the prompt exceeds: SQLite comparisons yield 1 or 0, and
// these are added. With thresholds of 100 and 200, a prompt of 150 gives 1 + 0 = 1, and one of
// exactly 100 gives 0, since the comparison is strict.
std::string bracket_sql(const std::string& tokens) {
  std::string sql = "(";
  for (std::size_t i = 0; i < TIER_THRESHOLD_COUNT; ++i) {
    if (i) sql += " + ";
    sql += "((" + tokens + ") > " + std::to_string(TIER_THRESHOLDS[i]) + ")";
  }
  return sql + ")";
}

std::string sources_with_cache_sql() {
  std::string list;
  for (std::string_view s : INPUT_WITH_CACHE_SOURCES) list += std::string(list.empty() ? "'" : ", '") + std::string(s) + "'";
  return list.empty() ? "''" : list;
}

// The key and sum expressions over an event `e` (columns ts, src, mdl, inp,
// outp) and its cache row `c` (columns r, cw, w5, w1, null when absent);
// sums multiplied by `sign` ("1" or "-1"), or wrapped in SUM when `sign` is
// "SUM".
std::string select_list(const std::string& sign) {
  // Null and negative counts are taken as 0. With two arguments MAX is SQLite's scalar function,
  // so it may stand inside SUM.
  const std::string input = "MAX(IFNULL(e.inp, 0), 0)";
  // The bracket depends on the whole prompt. Sources that already count cache tokens in their
  // input use the input alone; for the others cache reads and writes are added. An input of 100
  // with 300 read and 50 written is a prompt of 100 for the former and 450 for the latter.
  const std::string prompt = "CASE WHEN e.src IN (" + sources_with_cache_sql() + ") THEN " + input + " ELSE " +
                             input + " + IFNULL(c.r, 0) + IFNULL(c.cw, 0) END";
  auto sum = [&](const std::string& v) { return sign == "SUM" ? "SUM(" + v + ")" : sign + " * " + v; };
  // The model_null flag keeps a null model apart from an empty name, as key columns are NOT NULL.
  // A timestamp that strftime cannot read gives the hour ''.
  return "IFNULL(e.mdl, ''), e.mdl IS NULL, IFNULL(e.src, ''), IFNULL(strftime('%Y-%m-%d %H', e.ts), ''), " +
         bracket_sql(prompt) + ", " + sum("1") + ", " + sum(input) + ", " + sum("MAX(IFNULL(e.outp, 0), 0)") +
         ", " + sum("IFNULL(c.r, 0)") + ", " + sum("IFNULL(c.w5, 0)") + ", " + sum("IFNULL(c.w1, 0)");
}

// Adds the new sums to the row already under the key. Shares taken away arrive as negative sums,
// so a row can come down to 0 events; it stays in the table until ensure_bill_rollup next writes.
std::string upsert_tail() {
  return std::string(" ON CONFLICT (") + KEY_COLUMNS +
         ") DO UPDATE SET events = events + excluded.events, "
         "input_tokens = input_tokens + excluded.input_tokens, "
         "output_tokens = output_tokens + excluded.output_tokens, "
         "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
         "write_5m_tokens = write_5m_tokens + excluded.write_5m_tokens, "
         "write_1h_tokens = write_1h_tokens + excluded.write_1h_tokens;";
}

// One event's share, added (`sign` "1") or taken away ("-1"), in the rollup
// and in the journal. `event` and `cache` are FROM items naming the columns above.
std::string share_sql(const std::string& sign, const std::string& event, const std::string& cache) {
  // WHERE 1 is needed for parsing: without a WHERE, SQLite takes the ON of the following ON
  // CONFLICT for a join condition. The LEFT JOIN keeps the event when it has no cache row; the
  // cache columns are then null and count as 0.
  const std::string select =
      " SELECT " + select_list(sign) + " FROM " + event + " e LEFT JOIN " + cache + " c ON 1 WHERE 1";
  return std::string("INSERT INTO bill_rollup (") + KEY_COLUMNS + ", " + SUM_COLUMNS + ")" + select +
         upsert_tail() + " INSERT INTO bill_rollup_journal (" + KEY_COLUMNS + ", " + SUM_COLUMNS + ")" + select +
         ";";
}

// A one-row FROM item built from a trigger's row; `row` is the prefix "OLD." or "NEW.".
std::string event_of(const char* row) {
  const std::string r = row;
  return "(SELECT " + r + "timestamp AS ts, " + r + "source AS src, " + r + "model AS mdl, " + r +
         "input_tokens AS inp, " + r + "output_tokens AS outp)";
}

// The event as it stands in the table, for the triggers on claude_cache_tokens, whose own row
// holds no event columns.
std::string stored_event(const char* id) {
  return std::string("(SELECT timestamp AS ts, source AS src, model AS mdl, input_tokens AS inp, "
                     "output_tokens AS outp FROM events WHERE id = ") +
         id + ")";
}

// Without a stored 5m figure, the whole creation count goes to w5: 500 tokens created with both
// split columns null give w5 = 500 and w1 = 0. cache_of must apply the same defaults, or a share
// taken away would not cancel the one added earlier.
constexpr const char* CACHE_COLUMNS =
    "cache_read_tokens AS r, cache_creation_tokens AS cw, "
    "IFNULL(cache_write_5m_tokens, cache_creation_tokens) AS w5, IFNULL(cache_write_1h_tokens, 0) AS w1";

std::string stored_cache(const char* id) {
  return std::string("(SELECT ") + CACHE_COLUMNS + " FROM claude_cache_tokens WHERE event_id = " + id + ")";
}

std::string cache_of(const char* row) {
  const std::string r = row;
  return "(SELECT " + r + "cache_read_tokens AS r, " + r + "cache_creation_tokens AS cw, IFNULL(" + r +
         "cache_write_5m_tokens, " + r + "cache_creation_tokens) AS w5, IFNULL(" + r +
         "cache_write_1h_tokens, 0) AS w1)";
}

// The share of an event without a cache row: the same nulls the LEFT JOIN yields when nothing
// matches.
const std::string NO_CACHE = "(SELECT NULL AS r, NULL AS cw, NULL AS w5, NULL AS w1)";

// True for events the rollup already contains. Events above max_id are left alone by the triggers,
// because the next catch-up reads them with their current values. Before the first state row is
// saved the subquery is null, so the condition is not true and the triggers do nothing.
std::string held(const char* id) {
  return std::string(id) + " <= (SELECT max_id FROM bill_rollup_state WHERE id = 1)";
}

std::string schema_sql() {
  const std::string event_columns = "timestamp, source, model, input_tokens, output_tokens";
  // The event must still exist. If it was deleted first, events_bill_delete has already taken away
  // its share with the cache tokens, and deleting the cache row afterwards must not subtract
  // again.
  const std::string cache_held = held("OLD.event_id") + " AND EXISTS (SELECT 1 FROM events WHERE id = OLD.event_id)";
  const std::string new_cache_held =
      held("NEW.event_id") + " AND EXISTS (SELECT 1 FROM events WHERE id = NEW.event_id)";
  // The rollup and its journal hold rows of one shape.
  const std::string row_columns = R"sql(
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    source TEXT NOT NULL,
    hour TEXT NOT NULL,
    bracket INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    cache_read_tokens INTEGER NOT NULL,
    write_5m_tokens INTEGER NOT NULL,
    write_1h_tokens INTEGER NOT NULL)sql";
  // A change is a subtraction of the old share and an addition of the new one, not a difference in
  // tokens, because a new cache row or input count can also move the event to another bracket or
  // key. The events triggers that subtract run BEFORE the change, while the old event and its
  // cache row can still be read. The delete trigger also lowers `total`, which keeps the rollup
  // current without a rebuild. The journal's AUTOINCREMENT keeps sequence numbers from being
  // reused after rows are deleted.
  return "CREATE TABLE IF NOT EXISTS bill_rollup (" + row_columns +
         ",\n    PRIMARY KEY (model, model_null, source, hour, bracket)\n) WITHOUT ROWID;\n"
         "CREATE TABLE IF NOT EXISTS bill_rollup_journal (\n    seq INTEGER PRIMARY KEY AUTOINCREMENT," +
         row_columns + R"sql(
);
CREATE INDEX IF NOT EXISTS idx_bill_rollup_hour ON bill_rollup(hour);
CREATE TABLE IF NOT EXISTS bill_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    trimmed_through INTEGER NOT NULL
);
)sql" "CREATE TRIGGER IF NOT EXISTS events_bill_delete BEFORE DELETE ON events WHEN " + held("OLD.id") +
         " BEGIN " + share_sql("-1", event_of("OLD."), stored_cache("OLD.id")) +
         " UPDATE bill_rollup_state SET total = total - 1 WHERE id = 1; END;\n"
         "CREATE TRIGGER IF NOT EXISTS events_bill_update_old BEFORE UPDATE OF " + event_columns +
         " ON events WHEN " + held("OLD.id") + " BEGIN " +
         share_sql("-1", event_of("OLD."), stored_cache("OLD.id")) + " END;\n" +
         "CREATE TRIGGER IF NOT EXISTS events_bill_update_new AFTER UPDATE OF " + event_columns +
         " ON events WHEN " + held("OLD.id") + " BEGIN " +
         share_sql("1", event_of("NEW."), stored_cache("NEW.id")) + " END;\n" +
         "CREATE TRIGGER IF NOT EXISTS claude_cache_bill_insert AFTER INSERT ON claude_cache_tokens WHEN " +
         new_cache_held + " BEGIN " + share_sql("-1", stored_event("NEW.event_id"), NO_CACHE) + " " +
         share_sql("1", stored_event("NEW.event_id"), cache_of("NEW.")) + " END;\n" +
         "CREATE TRIGGER IF NOT EXISTS claude_cache_bill_update_old BEFORE UPDATE ON claude_cache_tokens WHEN " +
         cache_held + " BEGIN " + share_sql("-1", stored_event("OLD.event_id"), cache_of("OLD.")) + " END;\n" +
         "CREATE TRIGGER IF NOT EXISTS claude_cache_bill_update_new AFTER UPDATE ON claude_cache_tokens WHEN " +
         new_cache_held + " BEGIN " + share_sql("1", stored_event("NEW.event_id"), cache_of("NEW.")) + " END;\n" +
         "CREATE TRIGGER IF NOT EXISTS claude_cache_bill_delete BEFORE DELETE ON claude_cache_tokens WHEN " +
         cache_held + " BEGIN " + share_sql("-1", stored_event("OLD.event_id"), cache_of("OLD.")) + " " +
         share_sql("1", stored_event("OLD.event_id"), NO_CACHE) + " END;\n";
}

// Everything schema_sql creates, by name. has_schema compares the count, so a name listed here but
// not created would make ensure_bill_rollup take the write transaction at every call. Tables must
// begin with "bill_rollup", and triggers must not: drop_earlier_shape tells them apart by that
// prefix.
constexpr const char* SCHEMA_NAMES[] = {"bill_rollup",
                                        "bill_rollup_journal",
                                        "idx_bill_rollup_hour",
                                        "bill_rollup_state",
                                        "events_bill_delete",
                                        "events_bill_update_old",
                                        "events_bill_update_new",
                                        "claude_cache_bill_insert",
                                        "claude_cache_bill_update_old",
                                        "claude_cache_bill_update_new",
                                        "claude_cache_bill_delete"};

// A rollup of an earlier shape is dropped and built again.
void drop_earlier_shape(Db& db) {
  auto exists = [&](const char* table) {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, table);
    return q.executeStep();
  };
  // CREATE TABLE IF NOT EXISTS would leave a table lacking these columns as it is, so it has to go
  // first. Tables that do not exist do not count as earlier.
  const bool earlier = (exists("bill_rollup") && !has_column(db, "bill_rollup", "bracket")) ||
                       (exists("bill_rollup_state") && !has_column(db, "bill_rollup_state", "trimmed_through"));
  if (!earlier) return;
  for (const char* name : SCHEMA_NAMES) {
    const std::string n = name;
    if (n.find("idx_") == 0) continue;  // goes with its table
    db.exec((n.find("bill_rollup") == 0 ? "DROP TABLE IF EXISTS " : "DROP TRIGGER IF EXISTS ") + n);
  }
}

// True when every table, index and trigger is present; a single missing trigger makes it false,
// since changes would then pass unrecorded.
bool has_schema(Db& db) {
  std::string list;
  for (const char* n : SCHEMA_NAMES) list += std::string(list.empty() ? "'" : ", '") + n + "'";
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + list + ")").getInt() ==
         static_cast<int>(std::size(SCHEMA_NAMES));
}

// The grouped sums of the events matching `where`, as SELECT text; with
// `per_session`, the session id (IFNULL '') leads each row and the key.
std::string grouped_sql(const std::string& where, bool per_session = false) {
  // Grouping is by position: 1 to 5 are the key columns of select_list, and the leading session id
  // shifts them to 2 to 6. Null and empty session ids fall into one group.
  return std::string("SELECT ") + (per_session ? "e.sess, " : "") + select_list("SUM") +
         " FROM (SELECT id, " + (per_session ? "IFNULL(session_id, '') AS sess, " : "") +
         "timestamp AS ts, source AS src, model AS mdl, input_tokens AS inp, "
         "output_tokens AS outp FROM events " + where + ") e LEFT JOIN (SELECT event_id, " + CACHE_COLUMNS +
         " FROM claude_cache_tokens) c ON c.event_id = e.id GROUP BY 1, 2, 3, 4, 5" + (per_session ? ", 6" : "");
}

// SQLite's sqlite_sequence remembers the largest number handed out even after the rows are
// deleted, so emptying or trimming the journal does not move a reader's mark back. 0 before the
// first journal row.
std::int64_t last_journal_seq(Db& db) {
  return db.execAndGet("SELECT IFNULL((SELECT seq FROM sqlite_sequence WHERE name = 'bill_rollup_journal'), 0)")
      .getInt64();
}

// `rollup` holds the largest id and the number of events summed. `generation` changes with each
// rebuild, and `trimmed_through` is the last sequence number no longer in the journal: a reader
// positioned before it cannot catch up from the journal.
struct State {
  RollupState rollup;
  std::int64_t generation = 0;
  std::int64_t trimmed_through = 0;
};

// nullopt until the first build has saved its row. The state table itself must exist.
std::optional<State> read_state(Db& db) {
  SQLite::Statement q(db, "SELECT max_id, total, generation, trimmed_through FROM bill_rollup_state WHERE id = 1");
  if (!q.executeStep()) return std::nullopt;
  return State{{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()}, q.getColumn(2).getInt64(),
               q.getColumn(3).getInt64()};
}

// Ids are never reused (events has AUTOINCREMENT), so the rollup is current
// while it holds as many events as the table and none has a larger id than
// it recorded; deleting the newest events keeps it current.
bool current(const std::optional<State>& recorded, const RollupState& actual) {
  // With 10 events held up to id 10, deleting id 10 makes both totals 9 and leaves the rollup
  // current; adding id 11 then gives 10 against 9. The id check catches a new event that makes up
  // in number for a deletion no trigger counted.
  return recorded && recorded->rollup.total == actual.total && actual.max_id <= recorded->rollup.max_id;
}

// Adds the events after `after` to the journal and from there to the rollup.
void add_events_after(Db& db, std::int64_t after) {
  // Must run inside the write transaction: every journal row above `from` is then one inserted
  // here. If the last number was 40 and the new events form three groups, rows 41 to 43 are copied
  // to the rollup. Going through the journal gives both tables the same sums.
  const std::int64_t from = last_journal_seq(db);
  SQLite::Statement journal(db, std::string("INSERT INTO bill_rollup_journal (") + KEY_COLUMNS + ", " +
                                    SUM_COLUMNS + ") " + grouped_sql("WHERE id > ?1"));
  journal.bind(1, after);
  journal.exec();
  SQLite::Statement rollup(db, std::string("INSERT INTO bill_rollup (") + KEY_COLUMNS + ", " + SUM_COLUMNS +
                                   ") SELECT " + KEY_COLUMNS + ", " + SUM_COLUMNS +
                                   " FROM bill_rollup_journal WHERE seq > ?1 ORDER BY seq" + upsert_tail());
  rollup.bind(1, from);
  rollup.exec();
}

// The row whose key begins at column `at`.
BillRollupRow row_of(SQLite::Statement& q, int at = 0) {
  BillRollupRow r;
  // The model stays nullopt when the flag is set; the '' stored beside it is only a filler for the
  // key.
  if (q.getColumn(at + 1).getInt() == 0) r.model = q.getColumn(at).getString();
  r.source = q.getColumn(at + 2).getString();
  r.hour = q.getColumn(at + 3).getString();
  r.bracket = q.getColumn(at + 4).getInt();
  r.events = q.getColumn(at + 5).getInt64();
  r.input_tokens = q.getColumn(at + 6).getInt64();
  r.output_tokens = q.getColumn(at + 7).getInt64();
  r.cache_read_tokens = q.getColumn(at + 8).getInt64();
  r.write_5m_tokens = q.getColumn(at + 9).getInt64();
  r.write_1h_tokens = q.getColumn(at + 10).getInt64();
  return r;
}

std::vector<BillRollupRow> rows_of(SQLite::Statement& q) {
  std::vector<BillRollupRow> out;
  while (q.executeStep()) out.push_back(row_of(q));
  return out;
}

}  // namespace

// Exact, case-sensitive match against the same list that select_list puts into its SQL, so pricing
// code and brackets agree on which sources count cache tokens in their input.
bool source_input_includes_cache(std::string_view source) {
  return std::find(INPUT_WITH_CACHE_SOURCES.begin(), INPUT_WITH_CACHE_SOURCES.end(), source) !=
         INPUT_WITH_CACHE_SOURCES.end();
}

bool has_bill_rollup(Db& db) { return has_schema(db); }

void ensure_bill_rollup(Db& db) {
  // The usual case ends here without a write transaction.
  if (has_schema(db) && current(read_state(db), events_state(db))) return;
  WriteTransaction tx(db);
  if (!has_schema(db)) {
    drop_earlier_shape(db);
    db.exec(schema_sql());
  }
  // Another connection may have caught up while this one waited for the lock.
  const auto recorded = read_state(db);
  const RollupState actual = events_state(db);
  if (!current(recorded, actual)) {
    std::int64_t fresh = -1;
    // Counts the events added since the last catch-up.
    if (recorded) {
      SQLite::Statement q(db, "SELECT COUNT(*) FROM events WHERE id > ?1");
      q.bind(1, recorded->rollup.max_id);
      q.executeStep();
      fresh = q.getColumn(0).getInt64();
    }
    State next;
    // Additions alone explain the difference when the held total plus the new events equals the
    // actual total. With 100 held, one of them deleted through the trigger and 5 added, 99 + 5 =
    // 104 matches and only the 5 are read. Had the deletion gone uncounted, 100 + 5 would differ
    // from 104 and everything would be rebuilt.
    if (recorded && recorded->rollup.total + fresh == actual.total) {
      add_events_after(db, recorded->rollup.max_id);
      next = State{{std::max(recorded->rollup.max_id, actual.max_id), actual.total}, recorded->generation,
                   recorded->trimmed_through};
    } else {
      // Rebuilt whole under a new generation: readers price it afresh.
      db.exec("DELETE FROM bill_rollup; DELETE FROM bill_rollup_journal");
      // These sums go to the rollup alone. The journal stays empty, so the new generation is what
      // tells readers to start over.
      SQLite::Statement all(db, std::string("INSERT INTO bill_rollup (") + KEY_COLUMNS + ", " + SUM_COLUMNS +
                                    ") " + grouped_sql(""));
      all.exec();
      // The first generation is random, so a mark kept from a rollup since dropped is very
      // unlikely to match. The shift keeps abs away from the smallest 64-bit integer, on which it
      // would fail with an overflow, and leaves room for later increments.
      const std::int64_t generation =
          recorded ? recorded->generation + 1 : db.execAndGet("SELECT abs(random() >> 2)").getInt64();
      // Marks all sequence numbers so far as trimmed, since the journal has just been emptied.
      next = State{actual, generation, last_journal_seq(db)};
    }
    // Removes keys whose events have all been taken away. The triggers leave such rows behind,
    // which is why the readers filter on events <> 0.
    db.exec("DELETE FROM bill_rollup WHERE events = 0");
    const std::int64_t last = last_journal_seq(db);
    // With nothing trimmed yet and the last number at 200,001, trimmed_through becomes 100,001 and
    // the newest 100,000 rows remain.
    if (last - next.trimmed_through > 2 * JOURNAL_KEEP) {
      SQLite::Statement trim(db, "DELETE FROM bill_rollup_journal WHERE seq <= ?1");
      next.trimmed_through = last - JOURNAL_KEEP;
      trim.bind(1, next.trimmed_through);
      trim.exec();
    }
    // Saved in the same transaction as the sums. If max_id lagged behind them, the next catch-up
    // would add the same events twice.
    SQLite::Statement save(db,
                           "INSERT INTO bill_rollup_state (id, max_id, total, generation, trimmed_through) "
                           "VALUES (1, ?1, ?2, ?3, ?4) ON CONFLICT (id) DO UPDATE SET max_id = ?1, total = ?2, "
                           "generation = ?3, trimmed_through = ?4");
    save.bind(1, next.rollup.max_id);
    save.bind(2, next.rollup.total);
    save.bind(3, next.generation);
    save.bind(4, next.trimmed_through);
    save.exec();
  }
  tx.commit();
}

// A default mark when nothing has been built yet.
BillRollupMark read_bill_mark(Db& db) {
  const auto state = read_state(db);
  if (!state) return {};
  return BillRollupMark{state->generation, last_journal_seq(db), state->trimmed_through};
}

std::vector<BillRollupRow> read_bill_rollup(Db& db) {
  // Rows of the null model come first, then models by name. sum_bill_rows_from_events sorts the
  // same way, so the two lists can be compared row by row.
  SQLite::Statement q(db, std::string("SELECT ") + KEY_COLUMNS + ", " + SUM_COLUMNS +
                              " FROM bill_rollup WHERE events <> 0 ORDER BY model_null DESC, model, source, hour, "
                              "bracket");
  return rows_of(q);
}

std::vector<BillRollupRow> read_bill_rollup_model(Db& db, const std::optional<std::string>& model) {
  SQLite::Statement q(db, std::string("SELECT ") + KEY_COLUMNS + ", " + SUM_COLUMNS +
                              " FROM bill_rollup WHERE model = ?1 AND model_null = ?2 AND events <> 0 "
                              "ORDER BY source, hour, bracket");
  // The null model is stored as '' with the flag 1, so both columns are needed to tell it from an
  // empty name.
  q.bind(1, model.value_or(""));
  q.bind(2, model ? 0 : 1);
  return rows_of(q);
}

std::vector<BillRollupRow> read_bill_rollup_hours(Db& db, const std::string& from_hour, const std::string& to_hour) {
  // The start is included and the end is not: from hour 09 to hour 12 of a day gives 09, 10 and
  // 11. Comparing as text works because the hour text has a fixed width. Undatable events, under
  // '', fall below any non-empty start. The rows come in no set order.
  SQLite::Statement q(db, std::string("SELECT ") + KEY_COLUMNS + ", " + SUM_COLUMNS +
                              " FROM bill_rollup WHERE hour >= ?1 AND hour < ?2 AND events <> 0");
  q.bind(1, from_hour);
  q.bind(2, to_hour);
  return rows_of(q);
}

std::vector<BillRollupRow> read_bill_journal(Db& db, std::int64_t after_seq) {
  // Rows can carry negative sums and are meant to be added to figures the reader already has. They
  // do not include their sequence number; the new position comes from read_bill_mark.
  SQLite::Statement q(db, std::string("SELECT ") + KEY_COLUMNS + ", " + SUM_COLUMNS +
                              " FROM bill_rollup_journal WHERE seq > ?1 ORDER BY seq");
  q.bind(1, after_seq);
  return rows_of(q);
}

std::vector<BillRollupRow> sum_bill_rows_from_events(Db& db) {
  SQLite::Statement q(db, "SELECT * FROM (" + grouped_sql("") + ") ORDER BY 2 DESC, 1, 3, 4, 5");
  return rows_of(q);
}

std::vector<BillRollupRow> sum_bill_rows_of_session(Db& db, const std::string& session_id) {
  // A null session matches no id, so events without a session are not reached here.
  SQLite::Statement q(db, grouped_sql("WHERE session_id = ?1"));
  q.bind(1, session_id);
  return rows_of(q);
}

std::vector<SessionBillRow> sum_bill_rows_by_session(Db& db, const std::string& from_hour, const std::string& to_hour) {
  // Both bounds empty means all events. Otherwise undatable events drop out, because strftime
  // gives null and the comparison is then not true.
  const bool all = from_hour.empty() && to_hour.empty();
  SQLite::Statement q(db, grouped_sql(all ? "" : "WHERE strftime('%Y-%m-%d %H', timestamp) >= ?1 AND "
                                                 "strftime('%Y-%m-%d %H', timestamp) < ?2",
                                      true));
  if (!all) {
    q.bind(1, from_hour);
    q.bind(2, to_hour);
  }
  std::vector<SessionBillRow> out;
  while (q.executeStep()) out.push_back(SessionBillRow{q.getColumn(0).getString(), row_of(q, 1)});
  return out;
}

std::vector<BillRollupRow> sum_bill_rows_not_held(Db& db) {
  const auto state = read_state(db);
  // Events the rollup has not caught up with, computed without writing; all of them when no state
  // is saved, as max_id is then taken as 0. A caller can add them to the rollup's rows.
  SQLite::Statement q(db, grouped_sql("WHERE id > ?1"));
  q.bind(1, state ? state->rollup.max_id : 0);
  return rows_of(q);
}

void for_each_event_bill_row(Db& db, const std::string& from_hour, const std::string& to_hour,
                             const std::function<void(const EventBillRow&)>& each) {
  const bool all = from_hour.empty() && to_hour.empty();
  // With the sign "1" and no grouping, select_list yields one event's own figures, with events =
  // 1. They follow seven descriptive columns, hence the offset 7 for row_of.
  SQLite::Statement q(
      db, "SELECT e.id, e.ts_text, e.etype, e.sess, e.proj, e.origin, e.hit, " + select_list("1") +
              " FROM (SELECT id, timestamp AS ts, IFNULL(timestamp, '') AS ts_text, source AS src, model AS mdl, "
              "input_tokens AS inp, output_tokens AS outp, IFNULL(event_type, '') AS etype, "
              "IFNULL(session_id, '') AS sess, IFNULL(project, '') AS proj, IFNULL(data_origin, '') AS origin, "
              "IFNULL(cache_hit, 0) AS hit FROM events" +
              (all ? std::string() :
                     " WHERE strftime('%Y-%m-%d %H', timestamp) >= ?1 AND strftime('%Y-%m-%d %H', timestamp) < ?2") +
              ") e LEFT JOIN (SELECT event_id, " + CACHE_COLUMNS +
              " FROM claude_cache_tokens) c ON c.event_id = e.id ORDER BY e.id");
  if (!all) {
    q.bind(1, from_hour);
    q.bind(2, to_hour);
  }
  // One object is reused for all events: `each` must copy what it wants to keep beyond its call.
  EventBillRow r;
  while (q.executeStep()) {
    r.id = q.getColumn(0).getInt64();
    r.timestamp = q.getColumn(1).getString();
    r.event_type = q.getColumn(2).getString();
    r.session_id = q.getColumn(3).getString();
    r.project = q.getColumn(4).getString();
    r.data_origin = q.getColumn(5).getString();
    r.cache_hit = q.getColumn(6).getInt64();
    r.row = row_of(q, 7);
    each(r);
  }
}

}  // namespace abacor
