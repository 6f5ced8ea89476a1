/*
 * Sums the prompt-cache tokens of events, with the events' own input and output, per UTC hour and
 * model, so that readers need not scan the events. New rows arrive through ClaudeCacheBatch, which
 * gathers them in memory until commit, or singly through set_claude_cache_tokens; both add the
 * shares to the rollup themselves. After that, triggers move or remove a share when its event or
 * cache row changes. A state row records the largest event id and the row count, and
 * ensure_claude_cache_rollup rebuilds everything when these disagree with claude_cache_tokens. The
 * read functions query the rollup as it stands, so that call belongs before them.
 */
#include "abacor/store/claude_cache_rollup.h"

#include <algorithm>
#include <stdexcept>

#include <sqlite3.h>

#include "abacor/store/rollup_state.h"
#include "abacor/store/tables.h"

namespace abacor {

namespace {

constexpr const char* STATE_TABLE = "claude_cache_rollup_state";
// Also the conflict target of the upserts, so it has to match the table's primary key column for
// column.
constexpr const char* KEY = "hour, model, model_null";
constexpr const char* COLUMNS =
    "hour, model, model_null, events, input_tokens, output_tokens, input_hit, input_miss, "
    "cache_read_tokens, cache_creation_tokens, write_5m_tokens, write_1h_tokens";
// Adding is the one operation on an existing row; a subtraction reaches it as negative values in
// excluded.
constexpr const char* ADD_SUMS =
    "events = events + excluded.events, input_tokens = input_tokens + excluded.input_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens, "
    "input_hit = input_hit + excluded.input_hit, input_miss = input_miss + excluded.input_miss, "
    "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
    "cache_creation_tokens = cache_creation_tokens + excluded.cache_creation_tokens, "
    "write_5m_tokens = write_5m_tokens + excluded.write_5m_tokens, "
    "write_1h_tokens = write_1h_tokens + excluded.write_1h_tokens";

// The key of an event row (`e` prefixes its columns: "e.", "OLD.").
std::string key_sql(const std::string& e) {
  // strftime gives null for text it cannot date, which becomes ''. An offset is converted to UTC:
  // '2025-03-04T01:30:00+02:00' falls under '2025-03-03 23'. A null model becomes '' with flag 1,
  // which keeps it apart from a model that really is ''; a null inside a unique key would never
  // conflict, so its shares could not be merged.
  return "IFNULL(strftime('%Y-%m-%d %H', " + e + "timestamp), ''), IFNULL(" + e + "model, ''), " + e +
         "model IS NULL";
}

// The sums one event contributes, in COLUMNS order after the key: the event
// row `e` with its cache row `c`.
std::vector<std::string> share_sql(const std::string& e, const std::string& c) {
  // A null input counts as 0, as one null in an addition would turn the whole sum null. Input goes
  // to input_hit when cache_hit is above 0 and to input_miss when it is 0 or null. Cache writes
  // without a 5-minute figure count wholly as 5-minute writes: 1000 created tokens with both split
  // columns null give 1000 and 0.
  const std::string input = "IFNULL(" + e + "input_tokens, 0)";
  return {"1",
          input,
          "IFNULL(" + e + "output_tokens, 0)",
          "CASE WHEN " + e + "cache_hit > 0 THEN " + input + " ELSE 0 END",
          "CASE WHEN IFNULL(" + e + "cache_hit, 0) = 0 THEN " + input + " ELSE 0 END",
          c + "cache_read_tokens",
          c + "cache_creation_tokens",
          "IFNULL(" + c + "cache_write_5m_tokens, " + c + "cache_creation_tokens)",
          "IFNULL(" + c + "cache_write_1h_tokens, 0)"};
}

enum class Share { add, subtract, sum };

// Adds (or subtracts) the shares of the rows `from_where` selects, where `e`
// and `c` name the event and its cache row; `sum` groups many rows.
std::string upsert_sql(const std::string& e, const std::string& c, const std::string& from_where,
                       Share how) {
  // A row for a new key is inserted and one for a known key is added to. With 3 events and 900
  // input tokens held, subtracting an event of 200 offers -1 and -200 and leaves 2 and 700.
  // Without grouping, `from_where` must contain a WHERE clause, or SQLite may read the ON of ON
  // CONFLICT as a join condition.
  std::string sql = std::string("INSERT INTO claude_cache_rollup (") + COLUMNS + ") SELECT " + key_sql(e);
  for (const std::string& v : share_sql(e, c)) {
    sql += ", ";
    sql += how == Share::subtract ? "-(" + v + ")" : how == Share::sum ? "SUM(" + v + ")" : v;
  }
  sql += " " + from_where;
  if (how == Share::sum) sql += " GROUP BY 1, 2, 3";
  return sql + " ON CONFLICT (" + KEY + ") DO UPDATE SET " + ADD_SUMS;
}

// Runs after a subtraction with the same key, so that an hour and model without events leave no
// row of zeros. It tests the event count because token sums may be 0 while events remain.
std::string drop_empty_sql(const std::string& e) {
  return "DELETE FROM claude_cache_rollup WHERE (" + std::string(KEY) + ") = (" + key_sql(e) +
         ") AND events <= 0";
}

// In the delete trigger the share is subtracted before the cache row is deleted, since the
// subtraction reads its tokens from that row. The largest id is then looked up afresh, because the
// deleted row may have held it. An update subtracts under the old key and adds under the new one,
// so a changed timestamp or model moves the share between rows. No trigger covers inserts into
// claude_cache_tokens: whoever inserts adds the share and updates the state.
std::string schema_sql() {
  const std::string old_cache = "FROM claude_cache_tokens c WHERE c.event_id = OLD.id";
  return std::string(R"sql(
CREATE TABLE IF NOT EXISTS claude_cache_rollup (
    hour TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    input_hit INTEGER NOT NULL,
    input_miss INTEGER NOT NULL,
    cache_read_tokens INTEGER NOT NULL,
    cache_creation_tokens INTEGER NOT NULL,
    write_5m_tokens INTEGER NOT NULL,
    write_1h_tokens INTEGER NOT NULL,
    PRIMARY KEY (hour, model, model_null)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS claude_cache_rollup_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    max_id INTEGER NOT NULL,
    total INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS events_claude_cache_delete AFTER DELETE ON events
WHEN EXISTS (SELECT 1 FROM claude_cache_tokens WHERE event_id = OLD.id)
BEGIN
    )sql") + upsert_sql("OLD.", "c.", old_cache, Share::subtract) + ";\n    " +
         drop_empty_sql("OLD.") + R"sql(;
    DELETE FROM claude_cache_tokens WHERE event_id = OLD.id;
    UPDATE claude_cache_rollup_state SET total = total - 1,
        max_id = (SELECT IFNULL(MAX(event_id), 0) FROM claude_cache_tokens) WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS events_claude_cache_update
AFTER UPDATE OF timestamp, model, cache_hit, input_tokens, output_tokens ON events
WHEN EXISTS (SELECT 1 FROM claude_cache_tokens WHERE event_id = OLD.id)
BEGIN
    )sql" + upsert_sql("OLD.", "c.", old_cache, Share::subtract) + ";\n    " +
         drop_empty_sql("OLD.") + ";\n    " +
         upsert_sql("NEW.", "c.", "FROM claude_cache_tokens c WHERE c.event_id = NEW.id", Share::add) +
         R"sql(;
END;
CREATE TRIGGER IF NOT EXISTS claude_cache_tokens_update AFTER UPDATE ON claude_cache_tokens
BEGIN
    )sql" + upsert_sql("e.", "OLD.", "FROM events e WHERE e.id = OLD.event_id", Share::subtract) +
         ";\n    " +
         upsert_sql("e.", "NEW.", "FROM events e WHERE e.id = NEW.event_id", Share::add) + R"sql(;
END;
-- A new store starts with an empty, current rollup.
INSERT OR IGNORE INTO claude_cache_rollup_state (id, max_id, total)
SELECT 1, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM claude_cache_tokens);
)sql";
}

// All six names must be present, so a partly created schema counts as missing. The column test
// also turns away a rollup table that exists but is not keyed by hour.
bool has_schema(Db& db) {
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('claude_cache_tokens', "
                       "'claude_cache_rollup', 'claude_cache_rollup_state', "
                       "'events_claude_cache_delete', 'events_claude_cache_update', "
                       "'claude_cache_tokens_update')")
                 .getInt() == 6 &&
         has_column(db, "claude_cache_rollup", "hour");
}

// A rollup kept per UTC day by an earlier version goes, with the triggers
// that key it, so that it is rebuilt per hour; the cache tokens stay.
void drop_day_shape(Db& db) {
  // This has to come before the CREATE ... IF NOT EXISTS statements, which would otherwise keep
  // the old table and triggers. With the state table dropped too, a store that has cache rows gets
  // no state row from the schema, and that leads to the rebuild.
  if (!db.tableExists("claude_cache_rollup") || has_column(db, "claude_cache_rollup", "hour")) return;
  db.exec("DROP TRIGGER IF EXISTS events_claude_cache_delete; "
          "DROP TRIGGER IF EXISTS events_claude_cache_update; "
          "DROP TRIGGER IF EXISTS claude_cache_tokens_update; "
          "DROP TABLE claude_cache_rollup; DROP TABLE IF EXISTS claude_cache_rollup_state");
}

// MAX(event_id) and COUNT(*) of claude_cache_tokens.
RollupState cache_state(Db& db) {
  // Both figures are needed: deleting a row in the middle changes just the count, while deleting
  // the last row and adding a later one changes just the largest id.
  RollupState s;
  s.max_id = db.execAndGet("SELECT IFNULL(MAX(event_id), 0) FROM claude_cache_tokens").getInt64();
  s.total = db.execAndGet("SELECT COUNT(*) FROM claude_cache_tokens").getInt64();
  return s;
}

// Needs a transaction around it, since the rollup is empty between the delete and the insert.
void rebuild(Db& db) {
  // Rows whose event is gone (deleted around the trigger) go with it.
  db.exec("DELETE FROM claude_cache_tokens WHERE event_id NOT IN (SELECT id FROM events)");
  // The old sums must go first, because the upsert below adds to rows it finds.
  db.exec("DELETE FROM claude_cache_rollup");
  db.exec(upsert_sql("e.", "c.", "FROM claude_cache_tokens c JOIN events e ON e.id = c.event_id WHERE 1",
                     Share::sum));
  // Recorded after the orphaned cache rows are gone, so the count equals the number of rows the
  // join has summed.
  record_state(db, STATE_TABLE, cache_state(db));
}

// The column order here is the one bind_tokens follows.
constexpr const char* INSERT_HEAD =
    "INSERT OR REPLACE INTO claude_cache_tokens (event_id, cache_read_tokens, cache_creation_tokens, "
    "cache_write_5m_tokens, cache_write_1h_tokens) VALUES ";
constexpr int ROW_COLUMNS = 5;
// As the event writer: one statement's fixed work for 50 rows at once.
constexpr std::size_t ROWS_PER_STATEMENT = 50;

// Uses unnumbered parameters, which count on from row to row: the second row's event id is
// parameter 6.
std::string insert_sql(std::size_t rows) {
  std::string sql = INSERT_HEAD;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += "(?, ?, ?, ?, ?)";
  }
  return sql;
}

// Null is bound explicitly because a reused statement keeps its bindings after reset, and a value
// from an earlier row would remain. Null must also stay distinct from 0, as share_sql reads a null
// 5-minute count as "no split known".
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::int64_t>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    q.bind(index);
  }
}

void bind_tokens(SQLite::Statement& q, int first, std::int64_t event_id, const ClaudeCacheTokens& t) {
  q.bind(first, event_id);
  q.bind(first + 1, t.cache_read_tokens);
  q.bind(first + 2, t.cache_creation_tokens);
  bind_optional(q, first + 3, t.cache_write_5m_tokens);
  bind_optional(q, first + 4, t.cache_write_1h_tokens);
}

// Signed overflow is undefined in C++, so the builtin detects it and the sum ends in an exception
// instead of a wrong total.
void add_checked(std::int64_t& sum, std::int64_t value) {
  if (__builtin_add_overflow(sum, value, &sum)) throw std::overflow_error("integer overflow");
}

}  // namespace

// Holds copies of the key texts, so they outlive the views passed to add and can be bound without
// copying in commit.
struct ClaudeCacheBatch::Group {
  std::string hour;
  std::string model;
  bool model_null = false;
  std::int64_t sums[9] = {};  // in COLUMNS order after the key
};

// Cheap when the schema is complete. It does not fill the rollup from existing cache rows;
// ensure_claude_cache_rollup does that.
void create_claude_cache_rollup(Db& db) {
  if (has_schema(db)) return;
  drop_day_shape(db);
  // The token table comes first, since the last statement of the schema queries it to decide
  // whether an empty rollup is already current.
  db.exec(table_def("claude_cache_tokens").create_sql("claude_cache_tokens", true));
  db.exec(schema_sql());
}

// The upsert and state statements are prepared here, so create_claude_cache_rollup must have run
// on the store before a batch is built.
ClaudeCacheBatch::ClaudeCacheBatch(Db& db)
    : db_(db),
      hours_(db),
      upsert_(db, std::string("INSERT INTO claude_cache_rollup (") + COLUMNS +
                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (" + KEY +
                      ") DO UPDATE SET " + ADD_SUMS),
      state_(db,
             "UPDATE claude_cache_rollup_state SET max_id = MAX(max_id, ?), total = total + ? "
             "WHERE id = 1") {}

// Defined here, where Group is complete; the vector of groups could not be destroyed from a mere
// forward declaration.
ClaudeCacheBatch::~ClaudeCacheBatch() = default;

// Touches no rollup table: the values are summed into the group of their hour and model, and the
// row is kept for commit. A null `model` pointer stands for a null model.
void ClaudeCacheBatch::add(std::int64_t event_id, std::string_view timestamp, const std::string* model,
                           std::int64_t cache_hit, std::int64_t input_tokens, std::int64_t output_tokens,
                           const ClaudeCacheTokens& tokens) {
  const std::string_view hour = hours_.hour_of(timestamp);
  const std::string_view model_text = model ? std::string_view(*model) : std::string_view();
  const bool model_null = model == nullptr;
  auto same = [&](const Group& g) { return g.model_null == model_null && g.hour == hour && g.model == model_text; };
  // A chunk of one log holds few groups, and consecutive rows mostly share one.
  if (last_group_ >= groups_.size() || !same(groups_[last_group_])) {
    const auto it = std::find_if(groups_.begin(), groups_.end(), same);
    if (it == groups_.end()) {
      groups_.push_back(Group{std::string(hour), std::string(model_text), model_null, {}});
      last_group_ = groups_.size() - 1;
    } else {
      last_group_ = static_cast<std::size_t>(it - groups_.begin());
    }
  }
  Group& g = groups_[last_group_];
  // Must yield the same nine values as share_sql, in the same order; otherwise a rebuild or a
  // trigger would work with other sums than the batch wrote.
  const std::int64_t values[9] = {1,
                                  input_tokens,
                                  output_tokens,
                                  cache_hit > 0 ? input_tokens : 0,
                                  cache_hit == 0 ? input_tokens : 0,
                                  tokens.cache_read_tokens,
                                  tokens.cache_creation_tokens,
                                  tokens.priced_5m(),
                                  tokens.priced_1h()};
  for (int i = 0; i < 9; ++i) add_checked(g.sums[i], values[i]);
  rows_.push_back(Row{event_id, tokens});
}

void ClaudeCacheBatch::insert_rows() {
  std::size_t i = 0;
  // The 50-row statement is prepared at the first batch large enough to use it, then kept for
  // later commits. 120 rows run it twice and leave 20 for the single-row statement.
  if (rows_.size() >= ROWS_PER_STATEMENT && !insert_many_) insert_many_.emplace(db_, insert_sql(ROWS_PER_STATEMENT));
  for (; i + ROWS_PER_STATEMENT <= rows_.size(); i += ROWS_PER_STATEMENT) {
    insert_many_->reset();
    for (std::size_t k = 0; k < ROWS_PER_STATEMENT; ++k) {
      // Row k starts at parameter k * 5 + 1, so the last of the 50 rows fills 246 to 250.
      bind_tokens(*insert_many_, static_cast<int>(k) * ROW_COLUMNS + 1, rows_[i + k].event_id, rows_[i + k].tokens);
    }
    insert_many_->exec();
  }
  if (i < rows_.size() && !insert_one_) insert_one_.emplace(db_, insert_sql(1));
  for (; i < rows_.size(); ++i) {
    insert_one_->reset();
    bind_tokens(*insert_one_, 1, rows_[i].event_id, rows_[i].tokens);
    insert_one_->exec();
  }
}

// Opens no transaction, so the caller's has to cover it for cache rows, sums and state to change
// together. The event ids must be new to claude_cache_tokens: a replaced row would have its share
// added a second time and push the recorded total above the real count, which the next
// ensure_claude_cache_rollup answers with a rebuild.
void ClaudeCacheBatch::commit() {
  if (rows_.empty()) return;
  insert_rows();
  for (const Group& g : groups_) {
    upsert_.reset();
    // Bound without a copy, which holds because groups_ stays unchanged until the statement has
    // run.
    upsert_.bindNoCopy(1, g.hour);
    upsert_.bindNoCopy(2, g.model);
    upsert_.bind(3, g.model_null ? 1 : 0);
    // Parameters 1 to 3 are the key, so the nine sums take 4 to 12.
    for (int i = 0; i < 9; ++i) upsert_.bind(4 + i, g.sums[i]);
    upsert_.exec();
  }
  std::int64_t max_id = 0;
  // Rows may have been added in any id order, so the largest is searched for; the statement keeps
  // the recorded id if that is larger.
  for (const Row& r : rows_) max_id = std::max(max_id, r.event_id);
  state_.reset();
  state_.bind(1, max_id);
  state_.bind(2, static_cast<std::int64_t>(rows_.size()));
  state_.exec();
  // Emptied after the writes, so the same batch can take further rows without adding these again.
  rows_.clear();
  groups_.clear();
  last_group_ = 0;
}

// Sets the tokens of one event whether or not it has a cache row yet. An unknown event id is
// ignored, as its share would have no hour or model to go under.
void set_claude_cache_tokens(Db& db, std::int64_t event_id, const ClaudeCacheTokens& tokens) {
  SQLite::Statement event(db, "SELECT 1 FROM events WHERE id = ?");
  event.bind(1, event_id);
  if (!event.executeStep()) return;
  // An existing row is changed in place; its trigger moves the share.
  SQLite::Statement update(db,
                           "UPDATE claude_cache_tokens SET cache_read_tokens = ?2, cache_creation_tokens = ?3, "
                           "cache_write_5m_tokens = ?4, cache_write_1h_tokens = ?5 WHERE event_id = ?1");
  // The numbered parameters in the UPDATE let bind_tokens serve both statements with one order.
  bind_tokens(update, 1, event_id, tokens);
  // A changed row means the update trigger has done the rest: going from 1000 unsplit to 600 and
  // 400 subtracts 1000 and 0, then adds 600 and 400. The count and largest id stay as they were.
  if (update.exec() > 0) return;
  SQLite::Statement insert(db, insert_sql(1));
  bind_tokens(insert, 1, event_id, tokens);
  insert.exec();
  // Runs after the insert because it joins the new cache row to its event.
  SQLite::Statement add(db, upsert_sql("e.", "c.",
                                       "FROM events e JOIN claude_cache_tokens c ON c.event_id = e.id "
                                       "WHERE e.id = ?1",
                                       Share::add));
  add.bind(1, event_id);
  add.exec();
  SQLite::Statement state(db,
                          "UPDATE claude_cache_rollup_state SET max_id = MAX(max_id, ?), total = total + 1 "
                          "WHERE id = 1");
  state.bind(1, event_id);
  state.exec();
}

bool has_claude_cache_tokens(Db& db, std::int64_t event_id) {
  SQLite::Statement q(db, "SELECT 1 FROM claude_cache_tokens WHERE event_id = ?");
  q.bind(1, event_id);
  return q.executeStep();
}

// The first check takes no write lock, so a current rollup costs just a few queries.
void ensure_claude_cache_rollup(Db& db) {
  if (has_schema(db)) {
    const auto recorded = recorded_state(db, STATE_TABLE);
    if (recorded && *recorded == cache_state(db)) return;
  }
  std::optional<SQLite::Transaction> tx;
  // SQLite does not nest transactions, so one is begun only in autocommit mode; otherwise the work
  // joins the caller's. IMMEDIATE takes the write lock at once, so the state read below cannot be
  // changed by another connection before the rebuild.
  if (sqlite3_get_autocommit(db.getHandle())) tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
  create_claude_cache_rollup(db);
  // Another connection may have rebuilt it while this one waited for the lock.
  const auto recorded = recorded_state(db, STATE_TABLE);
  // A missing state row also leads here, as after the schema was created on a store that already
  // had cache rows.
  if (!recorded || !(*recorded == cache_state(db))) rebuild(db);
  if (tx) tx->commit();
}

namespace {

// Rows of `q`: the key text (a day or an hour), model, model_null, then the sums.
std::vector<ClaudeCacheRollupRow> cache_rows(SQLite::Statement& q, bool hourly) {
  std::vector<ClaudeCacheRollupRow> rows;
  while (q.executeStep()) {
    ClaudeCacheRollupRow r;
    const std::string key = q.getColumn(0).getString();
    // '2025-03-04 17' gives the day '2025-03-04', and the '' of undatable events stays ''.
    r.day = key.substr(0, 10);
    if (hourly) r.hour = key;
    // The flag decides, not the text: a null model leaves the field unset, while a model of '' is
    // returned as ''.
    if (q.getColumn(2).getInt() == 0) r.model = q.getColumn(1).getString();
    std::int64_t* sums[] = {&r.events,           &r.input_tokens,      &r.output_tokens,
                            &r.input_hit,        &r.input_miss,        &r.cache_read_tokens,
                            &r.cache_creation_tokens, &r.write_5m_tokens, &r.write_1h_tokens};
    for (int i = 0; i < 9; ++i) *sums[i] = q.getColumn(3 + i).getInt64();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Same order as the sums in COLUMNS, since cache_rows reads both query shapes by position.
constexpr const char* SUMS =
    "SUM(events), SUM(input_tokens), SUM(output_tokens), SUM(input_hit), SUM(input_miss), "
    "SUM(cache_read_tokens), SUM(cache_creation_tokens), SUM(write_5m_tokens), SUM(write_1h_tokens)";

}  // namespace

// Adds the hours of each UTC day together. Undatable events form a group with day '' that sorts
// first, and within a day the null model precedes the named ones.
std::vector<ClaudeCacheRollupRow> read_claude_cache_rollup(Db& db) {
  SQLite::Statement q(db, std::string("SELECT substr(hour, 1, 10) AS day, model, model_null, ") + SUMS +
                              " FROM claude_cache_rollup GROUP BY day, model, model_null "
                              "ORDER BY day, model_null DESC, model");
  return cache_rows(q, false);
}

// Compares hours as text, which follows time because the format has a fixed width. The end is
// excluded: from '2025-03-04 22' to '2025-03-05 02' covers four hours. Undatable rows, with hour
// '', fall outside any range whose start is not empty.
std::vector<ClaudeCacheRollupRow> read_claude_cache_rollup_hours(Db& db, const std::string& from_hour,
                                                                 const std::string& to_hour) {
  SQLite::Statement q(db, std::string("SELECT ") + COLUMNS +
                              " FROM claude_cache_rollup WHERE hour >= ?1 AND hour < ?2 "
                              "ORDER BY hour, model_null DESC, model");
  q.bind(1, from_hour);
  q.bind(2, to_hour);
  return cache_rows(q, true);
}

}  // namespace abacor
