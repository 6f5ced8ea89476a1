#include "abacor/store/event_class_period_rollup.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

// One of the two tables: its name, state table, trigger prefix and the key
// expression of its time bucket over a row of `events` named by the prefix.
struct Table {
  const char* name;
  const char* state;
  const char* trigger;
  const char* bucket_format;  // strftime format of the bucket
};
constexpr Table DAY{"event_class_day_rollup", "event_class_day_rollup_state",
                    "events_class_day_rollup", "%Y-%m-%d"};
constexpr Table HOUR{"event_class_hour_rollup", "event_class_hour_rollup_state",
                     "events_class_hour_rollup", "%Y-%m-%d %H"};

const std::string LARGE_INPUT = std::to_string(WASTE_INPUT_TOKENS);
const std::string LARGE_OUTPUT = std::to_string(WASTE_OUTPUT_TOKENS);

// The key expressions in column order, over a row of `events` named by the
// prefix given: the normalisation of the class rollup with the time bucket first.
std::vector<std::string> key_exprs(const Table& t, const std::string& row) {
  return {std::string("IFNULL(strftime('") + t.bucket_format + "', " + row + "timestamp), '')",
          row + "source",
          "IFNULL(" + row + "model, '')",
          row + "model IS NULL",
          "IFNULL(" + row + "event_type = 'composer_context', 0)",
          "IFNULL(" + row + "cache_hit, 0)",
          row + "cache_hit IS NULL",
          "IFNULL(" + row + "input_tokens, 0) > " + LARGE_INPUT,
          "IFNULL(" + row + "output_tokens, 0) > " + LARGE_OUTPUT};
}

constexpr const char* KEY_COLUMNS[] = {"bucket",   "source",    "model",      "model_null",
                                       "composer", "cache_hit", "cache_null", "large_input",
                                       "large_output"};

std::string key_sql(const Table& t, const std::string& row) {
  std::string out;
  for (const std::string& e : key_exprs(t, row)) out += (out.empty() ? "" : ", ") + e;
  return out;
}

std::string key_match(const Table& t, const std::string& row) {
  const std::vector<std::string> exprs = key_exprs(t, row);
  std::string out;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    out += std::string(i ? " AND " : "") + KEY_COLUMNS[i] + " = (" + exprs[i] + ")";
  }
  return out;
}

std::string schema_sql(const Table& t) {
  const std::string name = t.name;
  const std::string held =
      std::string("OLD.id <= (SELECT max_id FROM ") + t.state + " WHERE id = 1)";
  const std::string subtract_old =
      "UPDATE " + name + " SET events = events - 1, "
      "input_tokens = input_tokens - IFNULL(OLD.input_tokens, 0), "
      "output_tokens = output_tokens - IFNULL(OLD.output_tokens, 0) WHERE " + key_match(t, "OLD.") +
      "; DELETE FROM " + name + " WHERE " + key_match(t, "OLD.") + " AND events <= 0;";
  return "CREATE TABLE IF NOT EXISTS " + name + R"sql( (
    bucket TEXT NOT NULL,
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
    PRIMARY KEY (bucket, source, model, model_null, composer, cache_hit, cache_null, large_input,
                 large_output)
) WITHOUT ROWID;
)sql" + rollup_state_table_sql(t.state) +
         "CREATE TRIGGER IF NOT EXISTS " + t.trigger + "_delete AFTER DELETE ON events WHEN " +
         held + " BEGIN " + subtract_old + " UPDATE " + t.state +
         " SET total = total - 1 WHERE id = 1; END;\n"
         "CREATE TRIGGER IF NOT EXISTS " + t.trigger +
         "_update AFTER UPDATE OF timestamp, source, model, event_type, cache_hit, input_tokens, "
         "output_tokens ON events WHEN " + held + " BEGIN " + subtract_old + " INSERT INTO " +
         name + " VALUES (" + key_sql(t, "NEW.") +
         ", 1, IFNULL(NEW.input_tokens, 0), IFNULL(NEW.output_tokens, 0)) ON CONFLICT DO UPDATE "
         "SET events = events + 1, input_tokens = input_tokens + excluded.input_tokens, "
         "output_tokens = output_tokens + excluded.output_tokens; END;\n";
}

void add_events_after(Db& db, const Table& t, std::int64_t after) {
  SQLite::Statement q(db, std::string("INSERT INTO ") + t.name + " SELECT " + key_sql(t, "") +
                              ", COUNT(*), SUM(IFNULL(input_tokens, 0)), "
                              "SUM(IFNULL(output_tokens, 0)) FROM events WHERE id > ?1 "
                              "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9 ON CONFLICT DO UPDATE SET "
                              "events = events + excluded.events, "
                              "input_tokens = input_tokens + excluded.input_tokens, "
                              "output_tokens = output_tokens + excluded.output_tokens");
  q.bind(1, after);
  q.exec();
}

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

using ClassKey = std::tuple<std::string, std::optional<std::string>, bool,
                            std::optional<std::int64_t>, bool, bool>;

void add_rows(Db& db, const Table& t, const std::string& from, const std::string& to,
              std::map<ClassKey, EventClassRow>& sums) {
  SQLite::Statement q(db, std::string("SELECT source, model, model_null, composer, cache_hit, "
                                      "cache_null, large_input, large_output, SUM(events), "
                                      "SUM(input_tokens), SUM(output_tokens) FROM ") +
                              t.name +
                              " WHERE bucket >= ?1 AND bucket < ?2 AND bucket != '' "
                              "GROUP BY 1, 2, 3, 4, 5, 6, 7, 8");
  q.bind(1, from);
  q.bind(2, to);
  while (q.executeStep()) {
    EventClassRow r;
    r.source = q.getColumn(0).getString();
    if (q.getColumn(2).getInt() == 0) r.model = q.getColumn(1).getString();
    r.composer = q.getColumn(3).getInt() != 0;
    if (q.getColumn(5).getInt() == 0) r.cache_hit = q.getColumn(4).getInt64();
    r.large_input = q.getColumn(6).getInt() != 0;
    r.large_output = q.getColumn(7).getInt() != 0;
    EventClassRow& s = sums[{r.source, r.model, r.composer, r.cache_hit, r.large_input,
                             r.large_output}];
    if (s.events == 0) s = r;
    s.events += q.getColumn(8).getInt64();
    s.input_tokens += q.getColumn(9).getInt64();
    s.output_tokens += q.getColumn(10).getInt64();
  }
}

}  // namespace

void ensure_event_class_period_rollups(Db& db) {
  ensure_event_rollup(db);
  const std::int64_t events_total =
      recorded_state(db, "event_rollup_state").value_or(RollupState{}).total;
  ensure_table(db, events_total, DAY);
  ensure_table(db, events_total, HOUR);
}

std::vector<EventClassRow> read_event_class_rows(Db& db, const Period& period) {
  std::map<ClassKey, EventClassRow> sums;
  const PeriodParts parts = period_parts(period);
  if (!parts.first_day.empty()) add_rows(db, DAY, parts.first_day, parts.end_day, sums);
  for (const auto& [from, to] : parts.hours) add_rows(db, HOUR, from, to, sums);
  std::vector<EventClassRow> out;
  for (auto& [key, row] : sums) {
    if (row.events > 0) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace abacor
