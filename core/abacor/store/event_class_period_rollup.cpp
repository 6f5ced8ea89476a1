/*
 * Keeps sums of events per UTC day and per UTC hour, source and model, so that the class figures
 * of a period come from a few bucket rows instead of a scan of the events. New events are added by
 * id range when a reader asks for the tables to be current, while triggers correct the sums for
 * events already counted that are deleted or changed. A read with a period first makes both tables
 * current, then adds day and hour spans into one map; a read without a period folds the class
 * rollup instead. The conditions therefore exist twice, as SQL shares and as C++ tests, and must
 * agree.
 */
#include "abacor/store/event_class_period_rollup.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

// One of the two tables: its name, state table, trigger prefix and the
// strftime format of its time bucket.
struct Table {
  const char* name;
  const char* state;
  const char* trigger;
  const char* bucket_format;
};
constexpr Table DAY{"event_class_day_rollup", "event_class_day_rollup_state",
                    "events_class_day_rollup", "%Y-%m-%d"};
constexpr Table HOUR{"event_class_hour_rollup", "event_class_hour_rollup_state",
                     "events_class_hour_rollup", "%Y-%m-%d %H"};

// Same order as key_exprs and as the key columns in schema_sql; the inserts name no columns and
// depend on it.
constexpr const char* KEY_COLUMNS[] = {"bucket", "source", "model", "model_null"};
// Paired by position with share_exprs. `events` counts every event of the group and decides when a
// trigger removes an emptied row.
constexpr const char* SUM_COLUMNS[] = {"events",         "plain_events", "hit_events",
                                       "created_events", "miss_events",  "miss_input_tokens",
                                       "output_events",  "output_tokens"};

// The key expressions in column order, over a row of `events` named by the prefix.
std::vector<std::string> key_exprs(const Table& t, const std::string& row) {
  // strftime converts an offset to UTC: 2024-05-01T23:30:00-02:00 falls in day 2024-05-02 and hour
  // "2024-05-02 01". Text it cannot date gives NULL, stored as ''. No key expression for the
  // bucket or model yields NULL, so upserts and key matches find the row again.
  return {std::string("IFNULL(strftime('") + t.bucket_format + "', " + row + "timestamp), '')",
          row + "source", "IFNULL(" + row + "model, '')", row + "model IS NULL"};
}

// One event's share of each sum in SUM_COLUMNS, with the class rollup's
// conditions (exact cache codes, null apart; thresholds on nulls as 0).
std::vector<std::string> share_exprs(const std::string& row) {
  // A null event type compares to NULL, becomes 0 and so counts as plain.
  const std::string plain = "(IFNULL(" + row + "event_type = 'composer_context', 0) = 0)";
  // The threshold is strict: a plain event with code 0 and exactly WASTE_INPUT_TOKENS of input
  // adds 1 to plain_events and nothing to the miss sums; one token more adds 1 miss and its whole
  // input.
  const std::string miss = "(" + plain + " AND IFNULL(" + row + "cache_hit = 0, 0) AND IFNULL(" +
                           row + "input_tokens, 0) > " + std::to_string(WASTE_INPUT_TOKENS) + ")";
  // Independent of the plain test, so composer_context events count towards the output sums too.
  const std::string large = "(IFNULL(" + row + "output_tokens, 0) > " +
                            std::to_string(WASTE_OUTPUT_TOKENS) + ")";
  return {"1",
          plain,
          "(" + plain + " AND IFNULL(" + row + "cache_hit = 1, 0))",
          "(" + plain + " AND IFNULL(" + row + "cache_hit = 2, 0))",
          miss,
          "CASE WHEN " + miss + " THEN IFNULL(" + row + "input_tokens, 0) ELSE 0 END",
          large,
          "CASE WHEN " + large + " THEN IFNULL(" + row + "output_tokens, 0) ELSE 0 END"};
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::string key_match(const Table& t, const std::string& row) {
  const std::vector<std::string> exprs = key_exprs(t, row);
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // The parentheses matter: without them `model_null = OLD.model IS NULL` would parse as
    // `(model_null = OLD.model) IS NULL`.
    parts.push_back(std::string(KEY_COLUMNS[i]) + " = (" + exprs[i] + ")");
  }
  return joined(parts, " AND ");
}

// "col = col + excluded.col, ..." for every sum.
std::string add_excluded() {
  std::vector<std::string> parts;
  for (const char* c : SUM_COLUMNS) parts.push_back(std::string(c) + " = " + c + " + excluded." + c);
  return joined(parts, ", ");
}

std::string schema_sql(const Table& t) {
  const std::string name = t.name;
  // Events above max_id are not in the sums yet, so the triggers leave them alone. With max_id
  // 100, deleting event 101 subtracts nothing, and changing it lets the later range pass count its
  // new values.
  const std::string held = std::string("OLD.id <= (SELECT max_id FROM ") + t.state + " WHERE id = 1)";
  const std::vector<std::string> old_shares = share_exprs("OLD.");
  std::vector<std::string> subtract;
  std::vector<std::string> sums;
  for (std::size_t i = 0; i < std::size(SUM_COLUMNS); ++i) {
    subtract.push_back(std::string(SUM_COLUMNS[i]) + " = " + SUM_COLUMNS[i] + " - " + old_shares[i]);
    sums.push_back(std::string(SUM_COLUMNS[i]) + " INTEGER NOT NULL");
  }
  // The shares are computed from the OLD row, so they equal what was added for it. A group going
  // from 1 event to 0 is then deleted, as a fresh build would not contain it.
  const std::string subtract_old = "UPDATE " + name + " SET " + joined(subtract, ", ") + " WHERE " +
                                   key_match(t, "OLD.") + "; DELETE FROM " + name + " WHERE " +
                                   key_match(t, "OLD.") + " AND events <= 0;";
  // An update takes the old share out before adding the new one, which also moves an event between
  // buckets or models. Only a delete lowers `total`, since an update leaves the number of events
  // unchanged. The primary key begins with the bucket, so a time range is one contiguous stretch
  // of the table.
  return "CREATE TABLE IF NOT EXISTS " + name +
         " (bucket TEXT NOT NULL, source TEXT NOT NULL, model TEXT NOT NULL, "
         "model_null INTEGER NOT NULL, " + joined(sums, ", ") +
         ", PRIMARY KEY (bucket, source, model, model_null)) WITHOUT ROWID;\n" +
         rollup_state_table_sql(t.state) + "CREATE TRIGGER IF NOT EXISTS " + t.trigger +
         "_delete AFTER DELETE ON events WHEN " + held + " BEGIN " + subtract_old + " UPDATE " +
         t.state + " SET total = total - 1 WHERE id = 1; END;\n"
         "CREATE TRIGGER IF NOT EXISTS " + t.trigger +
         "_update AFTER UPDATE OF timestamp, source, model, event_type, cache_hit, input_tokens, "
         "output_tokens ON events WHEN " + held + " BEGIN " + subtract_old + " INSERT INTO " +
         name + " VALUES (" + joined(key_exprs(t, "NEW."), ", ") + ", " +
         joined(share_exprs("NEW."), ", ") + ") ON CONFLICT DO UPDATE SET " + add_excluded() +
         "; END;\n";
}

// Groups the events with an id above `after` and adds them to rows that may already exist for the
// same bucket. Running it twice with the same `after` counts those events twice, so the recorded
// max_id has to advance with it.
void add_events_after(Db& db, const Table& t, std::int64_t after) {
  std::vector<std::string> sums;
  for (const std::string& e : share_exprs("")) sums.push_back("SUM(" + e + ")");
  SQLite::Statement q(db, std::string("INSERT INTO ") + t.name + " SELECT " +
                              joined(key_exprs(t, ""), ", ") + ", " + joined(sums, ", ") +
                              " FROM events WHERE id > ?1 GROUP BY 1, 2, 3, 4 "
                              "ON CONFLICT DO UPDATE SET " + add_excluded());
  q.bind(1, after);
  q.exec();
}

// Goes by names alone: a missing trigger gives 3 and so false, but an older definition under the
// same name still counts as present.
bool has_schema(Db& db, const Table& t) {
  SQLite::Statement q(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (?1, ?2, ?3, ?4)");
  q.bind(1, t.name);
  q.bind(2, t.state);
  q.bind(3, std::string(t.trigger) + "_delete");
  q.bind(4, std::string(t.trigger) + "_update");
  q.executeStep();
  return q.getColumn(0).getInt() == 4;
}

void ensure_table(Db& db, std::int64_t events_total, const Table& t) {
  ensure_rollup_by_id_range(
      db, events_total, t.name, t.state, [&t](Db& d) { return has_schema(d, t); }, schema_sql(t),
      [&t](Db& d, std::int64_t after) { add_events_after(d, t, after); });
}

using FiguresKey = std::pair<std::string, std::optional<std::string>>;

// Adds the half-open range [from, to) to `sums`. Buckets have a fixed width, so text order is time
// order: "2024-03-01" to "2024-03-03" takes the 1st and 2nd. Undatable events stay out even if
// `from` is empty.
void add_rows(Db& db, const Table& t, const std::string& from, const std::string& to,
              std::map<FiguresKey, ClassFigures>& sums) {
  SQLite::Statement q(db, std::string("SELECT source, model, model_null, SUM(plain_events), "
                                      "SUM(hit_events), SUM(created_events), SUM(miss_events), "
                                      "SUM(miss_input_tokens), SUM(output_events), "
                                      "SUM(output_tokens) FROM ") +
                              t.name +
                              " WHERE bucket >= ?1 AND bucket < ?2 AND bucket != '' "
                              "GROUP BY 1, 2, 3");
  q.bind(1, from);
  q.bind(2, to);
  while (q.executeStep()) {
    std::optional<std::string> model;
    // The flag, not the text, tells a null model from an empty one.
    if (q.getColumn(2).getInt() == 0) model = q.getColumn(1).getString();
    ClassFigures& f = sums[{q.getColumn(0).getString(), model}];
    f.source = q.getColumn(0).getString();
    f.model = model;
    f.plain_events += q.getColumn(3).getInt64();
    f.hit_events += q.getColumn(4).getInt64();
    f.created_events += q.getColumn(5).getInt64();
    f.miss_events += q.getColumn(6).getInt64();
    f.miss_input_tokens += q.getColumn(7).getInt64();
    f.output_events += q.getColumn(8).getInt64();
    f.output_tokens += q.getColumn(9).getInt64();
  }
}

// Moves the figures out, leaving the map used up. The result is ordered by source, then model with
// null first.
std::vector<ClassFigures> values_of(std::map<FiguresKey, ClassFigures>& sums) {
  std::vector<ClassFigures> out;
  for (auto& [key, f] : sums) out.push_back(std::move(f));
  return out;
}

}  // namespace

void ensure_event_class_period_rollups(Db& db) {
  ensure_event_rollup(db);
  // Read after ensure_event_rollup so that both tables are checked against the same current total;
  // no recorded state counts as 0.
  const std::int64_t events_total =
      recorded_state(db, "event_rollup_state").value_or(RollupState{}).total;
  ensure_table(db, events_total, DAY);
  ensure_table(db, events_total, HOUR);
}

// The flags of a row hold for all its events, so its counts and tokens are added whole. A
// non-composer row of 5 events with code 0, large input and 60000 input tokens adds 5 plain
// events, 5 misses and 60000 miss tokens.
std::vector<ClassFigures> class_figures(const std::vector<EventClassRow>& rows) {
  std::map<FiguresKey, ClassFigures> sums;
  for (const EventClassRow& r : rows) {
    // Made before the tests, so a source and model with only composer events still gets an entry,
    // as it does from the period tables.
    ClassFigures& f = sums[{r.source, r.model}];
    f.source = r.source;
    f.model = r.model;
    if (!r.composer) {
      f.plain_events += r.events;
      if (r.cache_hit == 1) f.hit_events += r.events;
      if (r.cache_hit == 2) f.created_events += r.events;
      if (r.cache_hit == 0 && r.large_input) {
        f.miss_events += r.events;
        f.miss_input_tokens += r.input_tokens;
      }
    }
    if (r.large_output) {
      f.output_events += r.events;
      f.output_tokens += r.output_tokens;
    }
  }
  return values_of(sums);
}

std::vector<ClassFigures> read_class_figures(Db& db, const Period* period) {
  if (!period) return class_figures(read_event_class_rollup(db));
  ensure_event_class_period_rollups(db);
  std::map<FiguresKey, ClassFigures> sums;
  const UtcSpans spans = utc_spans(period->from_utc, period->to_utc);
  // One day row replaces up to 24 hour rows of a source and model. The day and hour spans must not
  // overlap, because both are added to the same sums.
  if (spans.days) add_rows(db, DAY, spans.days->first, spans.days->second, sums);
  for (const auto& [from, to] : spans.hours) add_rows(db, HOUR, from, to, sums);
  return values_of(sums);
}

}  // namespace abacor
