/*
 * Maintains per-day sums of the events together with a record of the largest id and the event
 * count they cover. Inserts are gathered in memory by RollupBatch and written with their chunk,
 * deletions are subtracted before the rows go, and updates are moved by a trigger. That record is
 * the only test of whether the sums are current: when it differs from the table,
 * ensure_event_rollup sums everything anew. Each change to the sums and its record therefore
 * belong in one transaction. Days are read from the timestamp text where possible and otherwise
 * asked of SQLite, so that both routes give the same key.
 */
#include "abacor/store/event_rollup.h"

#include <optional>
#include <stdexcept>

#include "abacor/store/rollup_state.h"

#include <sqlite3.h>

namespace abacor {

namespace {

// The update trigger adds a negative share under the old key, then a positive one under the new.
// If an event's input goes from 10 to 15 within one group, a row of 3 events and 40 tokens passes
// through 2 and 30 to 3 and 45. The final DELETE drops the old row only if no event is left in it.
// The recorded state stays as it is, since an update changes neither the count nor the largest id.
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

// The column order is shared by GROUPED_SELECT and by the numbered binds in
// RollupBatch::commit_to; change all of them together.
constexpr const char* UPSERT_HEAD =
    "INSERT INTO event_rollup (day, source, model, model_null, data_origin, cache_hit, events, "
    "input_tokens, output_tokens) ";

constexpr const char* UPSERT_TAIL =
    " GROUP BY 1, 2, 3, 4, 5, 6 ON CONFLICT (day, source, model, model_null, data_origin, "
    "cache_hit) DO UPDATE SET events = events + excluded.events, input_tokens = input_tokens + "
    "excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens";

// Subtraction is the same upsert with negated sums, so UPSERT_TAIL needs only addition. A
// condition that matches no events yields no groups and writes nothing.
std::string grouped_upsert(const std::string& where_sql, bool subtract) {
  std::string select = GROUPED_SELECT;
  const std::string sign = subtract ? "-" : "";
  for (auto pos = select.find("{sign}"); pos != std::string::npos; pos = select.find("{sign}")) {
    select.replace(pos, 6, sign);
  }
  return std::string(UPSERT_HEAD) + select + "(" + where_sql + ")" + UPSERT_TAIL;
}

constexpr const char* STATE_TABLE = "event_rollup_state";

}  // namespace

void create_event_rollup(Db& db) { db.exec(ROLLUP_SCHEMA); }

namespace {

// Checks the length itself, so callers may pass a position past the end. On false, `value` may
// hold a partial number and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (s.size() < pos + n) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the array; the caller tests that first in the same
// condition.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

std::optional<std::string_view> plain_rollup_day(std::string_view ts) {
  int year = 0, month = 0, day = 0;
  // The length test has to stand before ts[4] and ts[7], which would otherwise read past a short
  // text.
  if (!digits(ts, 0, 4, year) || ts.size() < 10 || ts[4] != '-' || !digits(ts, 5, 2, month) ||
      ts[7] != '-' || !digits(ts, 8, 2, day)) {
    return std::nullopt;
  }
  // The store normalises days past the month's end into the next month.
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  const std::string_view date = ts.substr(0, 10);
  if (ts.size() == 10) return date;
  if (ts[10] != 'T' && ts[10] != ' ') return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (!digits(ts, 11, 2, hour) || ts.size() < 16 || ts[13] != ':' || !digits(ts, 14, 2, minute) ||
      hour > 23 || minute > 59) {
    return std::nullopt;
  }
  // `pos` walks over the optional parts, and what remains is the zone. In 2024-05-01T10:20:30.5Z
  // it goes from 16 to 19 after the seconds, to 21 after the fraction, and leaves "Z".
  std::size_t pos = 16;
  if (pos < ts.size() && ts[pos] == ':') {
    if (!digits(ts, pos + 1, 2, second) || second > 59) return std::nullopt;
    pos += 3;
    if (pos < ts.size() && ts[pos] == '.') {
      // The store rounds to whole milliseconds, so 23:59:59.9996 is the next day.
      if (hour == 23 && minute == 59 && second == 59) return std::nullopt;
      const std::size_t start = ++pos;
      while (pos < ts.size() && ts[pos] >= '0' && ts[pos] <= '9') ++pos;
      if (pos == start) return std::nullopt;
    }
  }
  const std::string_view zone = ts.substr(pos);
  // Any other offset can change the day: 2024-05-01T01:00+02:00 is still 2024-04-30 in UTC. A text
  // without a zone counts as UTC.
  if (zone.empty() || zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00") {
    return date;
  }
  return std::nullopt;
}

RollupDays::RollupDays(Db& db) : date_(db, "SELECT IFNULL(date(?), '')") {}

// The result points either into `timestamp` or into fallback_day_, so it also ends with the
// caller's text.
std::string_view RollupDays::day_of(std::string_view timestamp) {
  if (const auto day = plain_rollup_day(timestamp)) return *day;
  // Offsets and unusual forms are dated by the store itself, so that the
  // rollups agree with date() on every text.
  date_.reset();
  // The text is bound without a copy and has to outlive the step below. The reset comes first
  // because SQLite refuses new bindings on a statement that is still stepping.
  date_.bindNoCopy(1, timestamp.data(), static_cast<int>(timestamp.size()));
  date_.executeStep();
  fallback_day_ = date_.getColumn(0).getString();
  return fallback_day_;
}

RollupHours::RollupHours(Db& db) : hour_(db, "SELECT IFNULL(strftime('%Y-%m-%d %H', ?), '')") {}

std::string_view RollupHours::hour_of(std::string_view timestamp) {
  if (const auto day = plain_rollup_day(timestamp)) {
    // A fraction at mm:59:59 may round into the next hour: the store decides.
    const bool may_round = timestamp.size() > 19 && timestamp[19] == '.' &&
                           timestamp.substr(14, 5) == "59:59";
    // At 10:59:59 with a fraction the day is certain but the hour is not. The same case at
    // 23:59:59 never gets here, as plain_rollup_day already declines it.
    if (!may_round) {
      hour_text_.assign(*day);
      hour_text_ += ' ';
      // A bare date counts as midnight, as strftime() reads it.
      hour_text_ += timestamp.size() == 10 ? std::string_view("00") : timestamp.substr(11, 2);
      return hour_text_;
    }
  }
  hour_.reset();
  hour_.bindNoCopy(1, timestamp.data(), static_cast<int>(timestamp.size()));
  hour_.executeStep();
  hour_text_ = hour_.getColumn(0).getString();
  return hour_text_;
}

// The state statement is a plain UPDATE: in an older store without a state row it changes nothing,
// so ensure_event_rollup still sees no record and builds the rollup whole. MAX keeps the recorded
// id from moving back.
RollupBatch::RollupBatch(Db& db)
    : days_(db),
      upsert_(db,
              std::string(UPSERT_HEAD) +
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (day, source, model, "
                  "model_null, data_origin, cache_hit) DO UPDATE SET events = events + "
                  "excluded.events, input_tokens = input_tokens + excluded.input_tokens, "
                  "output_tokens = output_tokens + excluded.output_tokens"),
      state_(db,
             "UPDATE event_rollup_state SET max_id = MAX(max_id, ?), total = total + ? "
             "WHERE id = 1") {}

void RollupBatch::add(std::string_view timestamp, std::string_view source,
                      const std::string* model, std::string_view data_origin,
                      std::int64_t cache_hit, std::int64_t input_tokens,
                      std::int64_t output_tokens) {
  const std::string_view day = days_.day_of(timestamp);
  const std::string_view model_text = model ? std::string_view(*model) : std::string_view();
  const bool model_null = model == nullptr;
  auto same = [&](const Group& g) {
    return g.cache_hit == cache_hit && g.model_null == model_null && g.day == day &&
           g.model == model_text && g.source == source && g.data_origin == data_origin;
  };
  // A chunk has few groups and consecutive rows mostly share one.
  Group* group = nullptr;
  // After commit_to has emptied groups_, last_group_ still holds its old value; the size test
  // keeps it from being used.
  if (last_group_ < groups_.size() && same(groups_[last_group_])) {
    group = &groups_[last_group_];
  } else {
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      if (same(groups_[i])) {
        group = &groups_[i];
        last_group_ = i;
        break;
      }
    }
  }
  if (!group) {
    // The strings are copied because the views end with the caller's row or with the next day_of
    // call.
    groups_.push_back(Group{std::string(day), std::string(source), std::string(model_text),
                            model_null, std::string(data_origin), cache_hit, 0, 0, 0});
    last_group_ = groups_.size() - 1;
    group = &groups_.back();
  }
  // The builtin stores the wrapped sum even when it reports overflow, so a batch that has thrown
  // must not be committed.
  if (__builtin_add_overflow(group->input_tokens, input_tokens, &group->input_tokens) ||
      __builtin_add_overflow(group->output_tokens, output_tokens, &group->output_tokens)) {
    throw std::overflow_error("integer overflow");
  }
  ++group->events;
}

// `count` should equal the number of add() calls since the last commit; a different figure makes
// the recorded total disagree with the table and leads to a rebuild. Ten rows ending at id 110
// take a record of 100 and 90 to 110 and 100.
void RollupBatch::commit_to(std::int64_t last_id, std::int64_t count) {
  for (const Group& g : groups_) {
    upsert_.reset();
    // Bound without a copy, the strings stay owned by groups_, which is why it is cleared only
    // after the last exec.
    upsert_.bindNoCopy(1, g.day);
    upsert_.bindNoCopy(2, g.source);
    upsert_.bindNoCopy(3, g.model);
    upsert_.bind(4, g.model_null ? 1 : 0);
    upsert_.bindNoCopy(5, g.data_origin);
    upsert_.bind(6, g.cache_hit);
    upsert_.bind(7, g.events);
    upsert_.bind(8, g.input_tokens);
    upsert_.bind(9, g.output_tokens);
    upsert_.exec();
  }
  state_.reset();
  state_.bind(1, last_id);
  state_.bind(2, count);
  state_.exec();
  groups_.clear();
}

void rebuild_event_rollup(Db& db) {
  // The upsert adds to what it finds, so rows left in place would be counted twice.
  db.exec("DELETE FROM event_rollup");
  db.exec(grouped_upsert("1", false));
  record_state(db, STATE_TABLE, events_state(db));
}

void ensure_event_rollup(Db& db) {
  const auto recorded = recorded_state(db, STATE_TABLE);
  const RollupState actual = events_state(db);
  if (recorded && recorded->max_id == actual.max_id && recorded->total == actual.total) return;
  // SQLite does not allow a BEGIN inside an open transaction, so no WriteTransaction is made here,
  // and the rebuild is kept or undone with the caller's own work.
  if (!sqlite3_get_autocommit(db.getHandle())) {
    // Inside the caller's transaction: rebuild there.
    rebuild_event_rollup(db);
    return;
  }
  WriteTransaction tx(db);
  // Another connection may have rebuilt it while this one waited for the lock.
  const auto again = recorded_state(db, STATE_TABLE);
  const RollupState now = events_state(db);
  if (!again || again->max_id != now.max_id || again->total != now.total) {
    rebuild_event_rollup(db);
  }
  // Also reached when the second check finds nothing to do, to end the transaction and release the
  // write lock.
  tx.commit();
}

std::int64_t delete_events(Db& db, const std::string& where_sql,
                           const std::function<void(SQLite::Statement&)>& bind) {
  const auto before = recorded_state(db, STATE_TABLE);
  const RollupState state_before = events_state(db);
  // Has to be settled before anything is deleted, since the deletion itself changes the count and
  // perhaps the largest id.
  const bool was_current =
      before && before->max_id == state_before.max_id && before->total == state_before.total;
  // The shares are computed from the events themselves, so this must run while they are still in
  // the table. `bind` is called once for each of the two statements and has to give both the same
  // values, or they would select different events.
  SQLite::Statement subtract(db, grouped_upsert(where_sql, true));
  if (bind) bind(subtract);
  subtract.exec();
  db.exec("DELETE FROM event_rollup WHERE events = 0");
  SQLite::Statement del(db, "DELETE FROM events WHERE " + where_sql);
  if (bind) bind(del);
  const std::int64_t deleted = del.exec();
  // Recording the state of a rollup that was behind would mark incomplete sums as current, so its
  // old record is left for ensure_event_rollup to compare.
  if (was_current) record_state(db, STATE_TABLE, events_state(db));
  return deleted;
}

}  // namespace abacor
