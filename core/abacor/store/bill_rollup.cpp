#include "abacor/store/bill_rollup.h"

#include <algorithm>

#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

constexpr const char* STATE_TABLE = "bill_rollup_state";
constexpr const char* KEY_COLUMNS = "hour, source, model, model_null, bracket_in, bracket_all";
constexpr const char* SUM_COLUMNS =
    "events, input_tokens, output_tokens, cache_read_tokens, write_5m_tokens, write_1h_tokens";

std::string bracket_sql(const std::string& tokens) {
  std::string sql = "(";
  for (std::size_t i = 0; i < TIER_THRESHOLD_COUNT; ++i) {
    if (i) sql += " + ";
    sql += "((" + tokens + ") > " + std::to_string(TIER_THRESHOLDS[i]) + ")";
  }
  return sql + ")";
}

// The key and sum expressions over an event `e` (columns ts, src, mdl, inp,
// outp) and its cache row `c` (columns r, cw, w5, w1, null when absent);
// sums multiplied by `sign` ("1" or "-1"), or wrapped in SUM when `sign` is
// "SUM".
std::string select_list(const std::string& sign) {
  const std::string input = "MAX(IFNULL(e.inp, 0), 0)";
  const std::string all = input + " + IFNULL(c.r, 0) + IFNULL(c.cw, 0)";
  auto sum = [&](const std::string& v) { return sign == "SUM" ? "SUM(" + v + ")" : sign + " * " + v; };
  return "IFNULL(strftime('%Y-%m-%d %H', e.ts), ''), IFNULL(e.src, ''), IFNULL(e.mdl, ''), e.mdl IS NULL, " +
         bracket_sql(input) + ", " + bracket_sql(all) + ", " + sum("1") + ", " + sum("IFNULL(e.inp, 0)") +
         ", " + sum("IFNULL(e.outp, 0)") + ", " + sum("IFNULL(c.r, 0)") + ", " + sum("IFNULL(c.w5, 0)") + ", " +
         sum("IFNULL(c.w1, 0)");
}

std::string upsert_tail() {
  return std::string(" ON CONFLICT (") + KEY_COLUMNS +
         ") DO UPDATE SET events = events + excluded.events, "
         "input_tokens = input_tokens + excluded.input_tokens, "
         "output_tokens = output_tokens + excluded.output_tokens, "
         "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
         "write_5m_tokens = write_5m_tokens + excluded.write_5m_tokens, "
         "write_1h_tokens = write_1h_tokens + excluded.write_1h_tokens;";
}

// One event's share, added (`sign` "1") or taken away ("-1"). `event` and
// `cache` are FROM items naming the columns above.
std::string share_sql(const std::string& sign, const std::string& event, const std::string& cache) {
  return std::string("INSERT INTO bill_rollup (") + KEY_COLUMNS + ", " + SUM_COLUMNS + ") SELECT " +
         select_list(sign) + " FROM " + event + " e LEFT JOIN " + cache + " c ON 1 WHERE 1" + upsert_tail();
}

std::string event_of(const char* row) {
  const std::string r = row;
  return "(SELECT " + r + "timestamp AS ts, " + r + "source AS src, " + r + "model AS mdl, " + r +
         "input_tokens AS inp, " + r + "output_tokens AS outp)";
}

std::string stored_event(const char* id) {
  return std::string("(SELECT timestamp AS ts, source AS src, model AS mdl, input_tokens AS inp, "
                     "output_tokens AS outp FROM events WHERE id = ") +
         id + ")";
}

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

const std::string NO_CACHE = "(SELECT NULL AS r, NULL AS cw, NULL AS w5, NULL AS w1)";

std::string held(const char* id) {
  return std::string(id) + " <= (SELECT max_id FROM bill_rollup_state WHERE id = 1)";
}

std::string schema_sql() {
  const std::string event_columns = "timestamp, source, model, input_tokens, output_tokens";
  const std::string cache_held = held("OLD.event_id") + " AND EXISTS (SELECT 1 FROM events WHERE id = OLD.event_id)";
  const std::string new_cache_held =
      held("NEW.event_id") + " AND EXISTS (SELECT 1 FROM events WHERE id = NEW.event_id)";
  return R"sql(
CREATE TABLE IF NOT EXISTS bill_rollup (
    hour TEXT NOT NULL,
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    bracket_in INTEGER NOT NULL,
    bracket_all INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    cache_read_tokens INTEGER NOT NULL,
    write_5m_tokens INTEGER NOT NULL,
    write_1h_tokens INTEGER NOT NULL,
    PRIMARY KEY (hour, source, model, model_null, bracket_in, bracket_all)
) WITHOUT ROWID;
)sql" + rollup_state_table_sql(STATE_TABLE) +
         "CREATE TRIGGER IF NOT EXISTS events_bill_delete BEFORE DELETE ON events WHEN " + held("OLD.id") +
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

constexpr const char* SCHEMA_NAMES[] = {"bill_rollup",
                                        "bill_rollup_state",
                                        "events_bill_delete",
                                        "events_bill_update_old",
                                        "events_bill_update_new",
                                        "claude_cache_bill_insert",
                                        "claude_cache_bill_update_old",
                                        "claude_cache_bill_update_new",
                                        "claude_cache_bill_delete"};

bool has_schema(Db& db) {
  std::string list;
  for (const char* n : SCHEMA_NAMES) list += std::string(list.empty() ? "'" : ", '") + n + "'";
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + list + ")").getInt() ==
         static_cast<int>(std::size(SCHEMA_NAMES));
}

// The grouped sums of the events with an id above `after`, as SELECT text.
std::string grouped_sql(const std::string& where) {
  return "SELECT " + select_list("SUM") +
         " FROM (SELECT id, timestamp AS ts, source AS src, model AS mdl, input_tokens AS inp, "
         "output_tokens AS outp FROM events " + where + ") e LEFT JOIN (SELECT event_id, " + CACHE_COLUMNS +
         " FROM claude_cache_tokens) c ON c.event_id = e.id GROUP BY 1, 2, 3, 4, 5, 6";
}

void add_events_after(Db& db, std::int64_t after) {
  SQLite::Statement q(db, std::string("INSERT INTO bill_rollup (") + KEY_COLUMNS + ", " + SUM_COLUMNS + ") " +
                              grouped_sql("WHERE id > ?1") + upsert_tail());
  q.bind(1, after);
  q.exec();
}

BillRollupRow row_of(SQLite::Statement& q) {
  BillRollupRow r;
  r.hour = q.getColumn(0).getString();
  r.source = q.getColumn(1).getString();
  if (q.getColumn(3).getInt() == 0) r.model = q.getColumn(2).getString();
  r.bracket_in = q.getColumn(4).getInt();
  r.bracket_all = q.getColumn(5).getInt();
  r.events = q.getColumn(6).getInt64();
  r.input_tokens = q.getColumn(7).getInt64();
  r.output_tokens = q.getColumn(8).getInt64();
  r.cache_read_tokens = q.getColumn(9).getInt64();
  r.write_5m_tokens = q.getColumn(10).getInt64();
  r.write_1h_tokens = q.getColumn(11).getInt64();
  return r;
}

}  // namespace

namespace {

// Ids are never reused (events has AUTOINCREMENT), so the rollup is current
// while it holds as many events as the table and none has a larger id than
// it recorded; deleting the newest events keeps it current.
bool current(const std::optional<RollupState>& recorded, const RollupState& actual) {
  return recorded && recorded->total == actual.total && actual.max_id <= recorded->max_id;
}

}  // namespace

void ensure_bill_rollup(Db& db) {
  if (has_schema(db) && current(recorded_state(db, STATE_TABLE), events_state(db))) return;
  WriteTransaction tx(db);
  if (!has_schema(db)) db.exec(schema_sql());
  // Another connection may have caught up while this one waited for the lock.
  const auto recorded = recorded_state(db, STATE_TABLE);
  const RollupState actual = events_state(db);
  if (!current(recorded, actual)) {
    std::int64_t fresh = -1;
    if (recorded) {
      SQLite::Statement q(db, "SELECT COUNT(*) FROM events WHERE id > ?1");
      q.bind(1, recorded->max_id);
      q.executeStep();
      fresh = q.getColumn(0).getInt64();
    }
    if (recorded && recorded->total + fresh == actual.total) {
      add_events_after(db, recorded->max_id);
      record_state(db, STATE_TABLE, RollupState{std::max(recorded->max_id, actual.max_id), actual.total});
    } else {
      db.exec("DELETE FROM bill_rollup");
      add_events_after(db, -1);
      record_state(db, STATE_TABLE, actual);
    }
    db.exec("DELETE FROM bill_rollup WHERE events = 0");
  }
  tx.commit();
}

std::vector<BillRollupRow> read_bill_rollup(Db& db) {
  SQLite::Statement q(db, std::string("SELECT ") + KEY_COLUMNS + ", " + SUM_COLUMNS +
                              " FROM bill_rollup WHERE events <> 0 ORDER BY hour, source, model_null DESC, model, "
                              "bracket_in, bracket_all");
  std::vector<BillRollupRow> out;
  while (q.executeStep()) out.push_back(row_of(q));
  return out;
}

std::vector<BillRollupRow> sum_bill_rows_from_events(Db& db) {
  SQLite::Statement q(db, "SELECT * FROM (" + grouped_sql("") +
                              ") ORDER BY 1, 2, 4 DESC, 3, 5, 6");
  std::vector<BillRollupRow> out;
  while (q.executeStep()) out.push_back(row_of(q));
  return out;
}

}  // namespace abacor
