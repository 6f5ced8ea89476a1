#include "abacor/store/output_rule_time_rollup.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/rollup_state.h"

namespace abacor {

namespace {

constexpr const char* STATE_TABLE = "output_rule_time_rollup_state";
constexpr const char* KEY = "grain, slot, source, model, model_null, composer, cache_class, mask";
constexpr const char* COLUMNS =
    "grain, slot, source, model, model_null, composer, cache_class, mask, events, input_tokens, "
    "output_tokens";
constexpr const char* ADD_SUMS =
    "events = events + excluded.events, input_tokens = input_tokens + excluded.input_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens";

std::string slot_sql(int grain, const std::string& row) {
  return std::string("IFNULL(strftime('") + (grain == 0 ? "%Y-%m-%d" : "%Y-%m-%d %H") + "', " +
         row + "timestamp), '')";
}

std::string key_match(int grain, const std::string& row) {
  return std::string("(") + KEY + ") = (" + std::to_string(grain) + ", " + slot_sql(grain, row) +
         ", " + output_rule_key_sql(row) + ")";
}

std::string schema_sql() {
  const std::string held =
      std::string("OLD.id <= (SELECT max_id FROM ") + STATE_TABLE + " WHERE id = 1)";
  std::string subtract_old, add_new;
  for (const int grain : {0, 1}) {
    subtract_old += "UPDATE output_rule_time_rollup SET events = events - 1, "
                    "input_tokens = input_tokens - IFNULL(OLD.input_tokens, 0), "
                    "output_tokens = output_tokens - IFNULL(OLD.output_tokens, 0) WHERE " +
                    key_match(grain, "OLD.") + "; DELETE FROM output_rule_time_rollup WHERE " +
                    key_match(grain, "OLD.") + " AND events <= 0;\n";
    add_new += std::string("INSERT INTO output_rule_time_rollup (") + COLUMNS + ") VALUES (" +
               std::to_string(grain) + ", " + slot_sql(grain, "NEW.") + ", " +
               output_rule_key_sql("NEW.") +
               ", 1, IFNULL(NEW.input_tokens, 0), IFNULL(NEW.output_tokens, 0)) ON CONFLICT (" +
               KEY + ") DO UPDATE SET " + ADD_SUMS + ";\n";
  }
  return R"sql(
CREATE TABLE IF NOT EXISTS output_rule_time_rollup (
    grain INTEGER NOT NULL,
    slot TEXT NOT NULL,
    source TEXT NOT NULL,
    model TEXT NOT NULL,
    model_null INTEGER NOT NULL,
    composer INTEGER NOT NULL,
    cache_class INTEGER NOT NULL,
    mask INTEGER NOT NULL,
    events INTEGER NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    PRIMARY KEY (grain, slot, source, model, model_null, composer, cache_class, mask)
) WITHOUT ROWID;
)sql" + rollup_state_table_sql(STATE_TABLE) + R"sql(
CREATE TRIGGER IF NOT EXISTS events_output_rule_time_rollup_delete AFTER DELETE ON events
WHEN )sql" + held + R"sql(
BEGIN
)sql" + subtract_old + R"sql(
    UPDATE output_rule_time_rollup_state SET total = total - 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS events_output_rule_time_rollup_update
AFTER UPDATE OF timestamp, source, model, event_type, cache_hit, input_tokens, output_tokens,
    raw_json
ON events
WHEN )sql" + held + R"sql(
BEGIN
)sql" + subtract_old + add_new + R"sql(
END;
)sql";
}

bool has_schema(Db& db) {
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('output_rule_time_rollup', 'output_rule_time_rollup_state', "
                       "'events_output_rule_time_rollup_delete', "
                       "'events_output_rule_time_rollup_update')")
             .getInt() == 4;
}

// Adds the events with an id above `after` (all events for -1). Each event's
// key, its rule conditions above all, is found once and summed into both
// grains.
void add_events_after(Db& db, std::int64_t after) {
  SQLite::Statement q(
      db, std::string("WITH keyed (hour, source, model, model_null, composer, cache_class, mask, "
                      "n, ti, t_out) AS MATERIALIZED (SELECT ") +
              slot_sql(1, "") + ", " + output_rule_key_sql("") +
              ", COUNT(*), SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) "
              "FROM events WHERE id > ?1 GROUP BY 1, 2, 3, 4, 5, 6, 7) "
              "INSERT INTO output_rule_time_rollup (" + COLUMNS + ") "
              "SELECT * FROM (SELECT 1, * FROM keyed UNION ALL "
              "SELECT 0, substr(hour, 1, 10), source, model, model_null, composer, cache_class, "
              "mask, SUM(n), SUM(ti), SUM(t_out) FROM keyed GROUP BY 2, 3, 4, 5, 6, 7, 8) "
              "WHERE true ON CONFLICT (" + KEY + ") DO UPDATE SET " + ADD_SUMS);
  q.bind(1, after);
  q.exec();
}

}  // namespace

void ensure_output_rule_time_rollup(Db& db) {
  ensure_rollup_by_id_range(db, events_state(db).total, "output_rule_time_rollup", STATE_TABLE,
                            &has_schema, schema_sql(), &add_events_after);
}

std::vector<OutputRuleRow> read_output_rule_rows_between(Db& db, std::int64_t from_utc,
                                                         std::int64_t to_utc) {
  ensure_output_rule_time_rollup(db);
  SQLite::Statement q(db,
                      "SELECT source, model, model_null, composer, cache_class, mask, events, "
                      "input_tokens, output_tokens FROM output_rule_time_rollup "
                      "WHERE grain = ?1 AND slot >= ?2 AND slot < ?3");
  std::vector<OutputRuleRow> rows;
  std::unordered_map<std::string, std::size_t> index;  // key -> position in rows
  std::string key;
  const auto add = [&](int grain, const std::string& from, const std::string& to) {
    q.reset();
    q.bind(1, grain);
    q.bind(2, from);
    q.bind(3, to);
    while (q.executeStep()) {
      const bool model_null = q.getColumn(2).getInt() != 0;
      const int composer = q.getColumn(3).getInt();
      const int cache_class = q.getColumn(4).getInt();
      const std::int64_t mask = q.getColumn(5).getInt64();
      key.assign(q.getColumn(0).getString());
      key.append(1, '\0').append(q.getColumn(1).getString()).append(1, '\0');
      key += std::to_string(((mask * 2 + (model_null ? 1 : 0)) * 2 + composer) * 4 + cache_class + 1);
      auto [it, fresh] = index.try_emplace(key, rows.size());
      if (fresh) {
        OutputRuleRow r;
        r.source = q.getColumn(0).getString();
        if (!model_null) r.model = q.getColumn(1).getString();
        r.composer = composer != 0;
        r.cache_class = cache_class;
        r.mask = static_cast<std::uint32_t>(mask);
        rows.push_back(std::move(r));
      }
      OutputRuleRow& r = rows[it->second];
      r.events += q.getColumn(6).getInt64();
      r.input_tokens += q.getColumn(7).getInt64();
      r.output_tokens += q.getColumn(8).getInt64();
    }
  };
  const UtcSpans spans = utc_spans(from_utc, to_utc);
  if (spans.days) add(0, spans.days->first, spans.days->second);
  for (const auto& [from, to] : spans.hours) add(1, from, to);
  std::erase_if(rows, [](const OutputRuleRow& r) { return r.events == 0; });
  return rows;
}

}  // namespace abacor
