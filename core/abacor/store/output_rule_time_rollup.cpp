/*
 * Keeps a table of event sums per UTC day and per UTC hour under the output rule key, and answers
 * period queries from it. Reading goes through an ensure step first, which hands the schema text
 * and an adding function to the shared id-range upkeep. New events are summed in memory and
 * upserted, while triggers correct the events already summed. Both ways must arrive at the same
 * key for the same event, or a trigger would subtract from a row that was never filled. A period
 * read then merges day rows and hour rows into one row per key.
 */
#include "abacor/store/output_rule_time_rollup.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "abacor/store/event_hour_rollup.h"
#include "abacor/store/rollup_state.h"

#include <sqlite3.h>

namespace abacor {

namespace {

constexpr const char* STATE_TABLE = "output_rule_time_rollup_state";
// The order matters: key_match compares this list with a row value built position by position, and
// the ON CONFLICT target must name the table's primary key.
constexpr const char* KEY = "grain, slot, source, model, model_null, composer, cache_class, mask";
// add_events_after binds its eleven parameters in this order, and the trigger's VALUES list
// follows it too.
constexpr const char* COLUMNS =
    "grain, slot, source, model, model_null, composer, cache_class, mask, events, input_tokens, "
    "output_tokens";
constexpr const char* ADD_SUMS =
    "events = events + excluded.events, input_tokens = input_tokens + excluded.input_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens";

// For grain 1 and "OLD." this gives IFNULL(strftime('%Y-%m-%d %H', OLD.timestamp), ''). Without
// the IFNULL an undated event would break the NOT NULL slot, and an equality test against null
// would never find its row.
std::string slot_sql(int grain, const std::string& row) {
  return std::string("IFNULL(strftime('") + (grain == 0 ? "%Y-%m-%d" : "%Y-%m-%d %H") + "', " +
         row + "timestamp), '')";
}

// A row-value comparison over the whole primary key, so it selects at most one rollup row for the
// event and grain.
std::string key_match(int grain, const std::string& row) {
  return std::string("(") + KEY + ") = (" + std::to_string(grain) + ", " + slot_sql(grain, row) +
         ", " + output_rule_key_sql(row) + ")";
}

std::string schema_sql() {
  // Events above the recorded largest id are not summed yet, so subtracting them would take away
  // what was never added. With no state row the subquery is null and the triggers do nothing.
  const std::string held =
      std::string("OLD.id <= (SELECT max_id FROM ") + STATE_TABLE + " WHERE id = 1)";
  std::string subtract_old, add_new;
  for (const int grain : {0, 1}) {
    // Each event counts once in a day row and once in an hour row, so both are reduced. The DELETE
    // comes after the UPDATE because only then does the row show whether any events are left.
    subtract_old += "UPDATE output_rule_time_rollup SET events = events - 1, "
                    "input_tokens = input_tokens - IFNULL(OLD.input_tokens, 0), "
                    "output_tokens = output_tokens - IFNULL(OLD.output_tokens, 0) WHERE " +
                    key_match(grain, "OLD.") + "; DELETE FROM output_rule_time_rollup WHERE " +
                    key_match(grain, "OLD.") + " AND events <= 0;\n";
    // Runs after the subtraction in the update trigger, so a changed event leaves its old key and
    // joins its new one. The recorded total stays as it is there, since an update does not change
    // the number of events.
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

// Demands both tables and both triggers: if a single one is absent the schema script runs, and its
// IF NOT EXISTS clauses leave the others as they are.
bool has_schema(Db& db) {
  return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('output_rule_time_rollup', 'output_rule_time_rollup_state', "
                       "'events_output_rule_time_rollup_delete', "
                       "'events_output_rule_time_rollup_update')")
             .getInt() == 4;
}

// Adds the events with an id above `after` (all events for -1). The rule
// conditions are tested in memory (output_rule_mask, equal to the SQL form
// the triggers use): LIKE over every event's raw_json took 22 s at a
// million events, the in-memory test a small part of that.
void add_events_after(Db& db, std::int64_t after) {
  struct Sums {
    std::int64_t events = 0, input_tokens = 0, output_tokens = 0;
  };
  // Key: hour, source, model (each NUL-ended), then the flags and mask.
  std::unordered_map<std::string, Sums> hours;
  {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(
        db.getHandle(),
        "SELECT IFNULL(strftime('%Y-%m-%d %H', timestamp), ''), source, model, "
        "event_type IS 'composer_context', IFNULL(cache_hit, 0), IFNULL(input_tokens, 0), "
        "IFNULL(output_tokens, 0), raw_json FROM events WHERE id > ?1",
        -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> q(raw, &sqlite3_finalize);
    if (prepared != SQLITE_OK) throw SQLite::Exception(db.getHandle(), prepared);
    sqlite3_bind_int64(q.get(), 1, after);
    // The view points into memory SQLite owns and may release at the next step, so callers must
    // copy or use it within the current row. The text is fetched before its byte count because the
    // fetch may convert the value. A null column reads as empty.
    const auto text = [st = q.get()](int i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    };
    std::string key;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      // Kept apart from the text, since a null model and an empty one both read as '' but belong
      // to different rows.
      const bool model_null = sqlite3_column_type(q.get(), 2) == SQLITE_NULL;
      const std::int64_t cache_hit = sqlite3_column_int64(q.get(), 4);
      const std::int64_t output_tokens = sqlite3_column_int64(q.get(), 6);
      const std::uint32_t text_mask = sqlite3_column_type(q.get(), 7) == SQLITE_NULL
                                          ? 0
                                          : output_rule_text_mask(text(7));
      const std::uint32_t mask = output_rule_mask_from(text_mask, output_tokens);
      const int cache_class = cache_hit > 0 ? 1 : cache_hit == 0 ? 0 : -1;
      // Hour '2024-05-01 13', source 'a', model 'm', a composer event with a cache hit and mask 5
      // give the three texts, each NUL-ended, followed by "0125": model_null 0, composer 1, cache
      // class 1 stored as '2', then the mask.
      key.assign(text(0)).append(1, '\0').append(text(1)).append(1, '\0').append(text(2));
      key.append(1, '\0').append(1, model_null ? '1' : '0');
      key.append(1, sqlite3_column_int(q.get(), 3) != 0 ? '1' : '0');
      key.append(1, static_cast<char>('1' + cache_class)).append(std::to_string(mask));
      Sums& sums = hours[key];
      ++sums.events;
      sums.input_tokens += sqlite3_column_int64(q.get(), 5);
      sums.output_tokens += output_tokens;
    }
    // A failed step ends the loop as well; throwing here keeps partial sums from being written.
    if (rc != SQLITE_DONE) throw SQLite::Exception(db.getHandle(), rc);
  }
  SQLite::Statement upsert(db, std::string("INSERT INTO output_rule_time_rollup (") + COLUMNS +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (" +
                                   KEY + ") DO UPDATE SET " + ADD_SUMS);
  for (const auto& [key, sums] : hours) {
    // In the example key above the NULs stand at 13, 15 and 17, so flags is 18 and the model's
    // length is 18 - 1 - 15 - 1 = 1.
    const std::size_t source_end = key.find('\0');
    const std::size_t model_end = key.find('\0', source_end + 1);
    const std::size_t flags = key.find('\0', model_end + 1) + 1;
    const std::string hour = key.substr(0, source_end);
    // Day rows come from the hour sums, so one scan of the events serves both grains. Hours with 2
    // and 3 events on the same day meet in one day row through the upsert, which ends at 5.
    for (const int grain : {0, 1}) {
      upsert.reset();
      upsert.bind(1, grain);
      // The first ten characters of an hour are its day; an undated event keeps '' in both grains.
      upsert.bind(2, grain == 0 ? hour.substr(0, std::min<std::size_t>(hour.size(), 10)) : hour);
      upsert.bind(3, key.substr(source_end + 1, model_end - source_end - 1));
      upsert.bind(4, key.substr(model_end + 1, flags - 1 - model_end - 1));
      upsert.bind(5, key[flags] == '1' ? 1 : 0);
      upsert.bind(6, key[flags + 1] == '1' ? 1 : 0);
      // Undoes the shift made when the key was built: '0' is -1, '1' is 0 and '2' is 1.
      upsert.bind(7, key[flags + 2] - '1');
      upsert.bind(8, static_cast<std::int64_t>(std::stoul(key.substr(flags + 3))));
      upsert.bind(9, sums.events);
      upsert.bind(10, sums.input_tokens);
      upsert.bind(11, sums.output_tokens);
      upsert.exec();
    }
  }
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
  // Called once per span with the same statement. Slots have a fixed width, so their text order is
  // their time order, and '' sorts before every date.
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
      // Packs the small fields into one number without overlap: cache_class + 1 is 0 to 2 and fits
      // below the factor 4. Mask 5, a model that is not null, composer 1 and class -1 give ((5 * 2
      // + 0) * 2 + 1) * 4 + 0 = 84.
      key += std::to_string(((mask * 2 + (model_null ? 1 : 0)) * 2 + composer) * 4 + cache_class + 1);
      // Holds a position and not a pointer, because rows may move its elements as it grows. A key
      // already met in another slot or span adds to its existing row.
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
