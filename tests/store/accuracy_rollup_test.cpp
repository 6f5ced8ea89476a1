/*
 * Checks that the accuracy rollups always give the same figures as direct SQL over the events
 * table. One helper brings the rollups up to date and reads them into JSON, and another computes
 * the same JSON from the events alone. The test then changes the events by insert, delete and
 * update, and compares the two after each step. Both helpers must keep the same keys, column order
 * and sorting, or equal figures would compare as different.
 */
#include "abacor/store/accuracy_rollup.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "abacor/store/event_rollup.h"
#include "abacor/store/schema.h"
#include "abacor/util/json.h"
#include "support/event_fixture.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using testing::store_events;
using testing::store_null_cache_event;
using testing::TempEnv;

// Keeps a missing value apart from empty text: null in the first case, "" in the second.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The rollups read back as plain values, sorted.
Json rollup_rows(Db& db) {
  // Has to run before the reads, since it is the step that takes in events changed since the last
  // call.
  ensure_accuracy_rollups(db);
  // Fields are pushed in the column order of the matching query in plain_rows.
  Json classes = Json::array();
  for (const TokenClassRow& r : read_token_class_rollup(db)) {
    classes.push_back(Json::array({r.source, opt(r.model), r.event_type, r.cache_class,
                                   r.token_class, r.events, r.input_tokens, r.output_tokens}));
  }
  std::sort(classes.begin(), classes.end());
  // Days are not sorted here, unlike classes and sessions, so the comparison also checks that they
  // are read in ascending order.
  Json days = Json::array();
  for (const ValidDay& d : read_valid_days(db)) {
    days.push_back(Json::array({d.day, d.events, d.input_tokens, d.output_tokens}));
  }
  Json sessions = Json::array();
  for (const SessionTotals& s : read_session_totals(db)) {
    sessions.push_back(Json::array({opt(s.session_id), s.events, s.tokens, s.max_event_tokens,
                                    s.max_event_id, opt(s.max_event_model)}));
  }
  std::sort(sessions.begin(), sessions.end());
  Json per_source = Json::object();
  for (const auto& [source, n] : read_source_session_counts(db)) per_source[source] = n;
  return Json{
      {"classes", classes}, {"days", days}, {"sessions", sessions}, {"per_source", per_source}};
}

// Null and text keep their kind and everything else is read as a 64-bit integer, which suits the
// counts and sums selected here.
Json column(SQLite::Statement& q, int i) {
  const auto c = q.getColumn(i);
  if (c.isNull()) return nullptr;
  if (c.isText()) return c.getString();
  return c.getInt64();
}

// columns must equal the number of columns in the select list. Rows are sorted as JSON, so the
// queries need no ORDER BY of their own.
Json query_rows(Db& db, const std::string& sql, int columns) {
  SQLite::Statement q(db, sql);
  Json rows = Json::array();
  while (q.executeStep()) {
    Json row = Json::array();
    for (int i = 0; i < columns; ++i) row.push_back(column(q, i));
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The same figures by plain queries over the events (the largest event of
// a session: most tokens, then the smallest id).
Json plain_rows(Db& db) {
  // A comparison with NULL is not true in SQL, so (-5, NULL) is not valid, while (20000, -3) is
  // because one side is above zero.
  const std::string valid = "(input_tokens > 0 OR output_tokens > 0)";
  // NULL counts as 0 and negative numbers are added as they are: 20000 and -3 give 19997.
  const std::string tok = "(IFNULL(input_tokens, 0) + IFNULL(output_tokens, 0))";
  Json per_source = Json::object();
  // A source whose valid events all lack a session is missing from the result, not listed with 0.
  for (const Json& r : query_rows(db,
                                  "SELECT source, COUNT(DISTINCT session_id) FROM events WHERE " +
                                      valid + " AND session_id IS NOT NULL GROUP BY source",
                                  2)) {
    per_source[r[0].get<std::string>()] = r[1];
  }
  // The token class is 1 for a valid event, 0 when both counts are exactly 0 and -1 otherwise, so
  // (NULL, 0) gives -1. A null cache code falls into class 0. A time stamp that cannot be read is
  // counted under the day ''. Sessions are matched with IS, not =, so that events without a
  // session also form a group and find their largest event.
  return Json{
      {"classes",
       query_rows(db,
                  "SELECT source, model, event_type, CASE WHEN cache_hit > 0 THEN 1 WHEN "
                  "cache_hit < 0 THEN -1 ELSE 0 END, CASE WHEN " +
                      valid +
                      " THEN 1 WHEN input_tokens = 0 AND output_tokens = 0 THEN 0 ELSE -1 END, "
                      "COUNT(*), SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) "
                      "FROM events GROUP BY 1, 2, 3, 4, 5",
                  8)},
      {"days", query_rows(db,
                          "SELECT IFNULL(date(timestamp), ''), COUNT(*), SUM(IFNULL(input_tokens, "
                          "0)), SUM(IFNULL(output_tokens, 0)) FROM events WHERE " +
                              valid + " GROUP BY 1",
                          4)},
      {"sessions",
       query_rows(db,
                  "SELECT session_id, COUNT(*), SUM(" + tok + "), MAX(" + tok +
                      "), (SELECT e2.id FROM events e2 WHERE e2.session_id IS e.session_id AND " +
                      "(e2.input_tokens > 0 OR e2.output_tokens > 0) ORDER BY " +
                      "IFNULL(e2.input_tokens, 0) + IFNULL(e2.output_tokens, 0) DESC, e2.id " +
                      "LIMIT 1), (SELECT e2.model FROM events e2 WHERE e2.session_id IS " +
                      "e.session_id AND (e2.input_tokens > 0 OR e2.output_tokens > 0) ORDER BY " +
                      "IFNULL(e2.input_tokens, 0) + IFNULL(e2.output_tokens, 0) DESC, e2.id " +
                      "LIMIT 1) FROM events e WHERE " + valid + " GROUP BY session_id",
                  6)},
      {"per_source", per_source}};
}

TEST(AccuracyRollup, StaysEqualToPlainQueriesThroughEveryWritePath) {
  TempEnv env;
  init_db();
  Db db = get_db();
  // 23:00 at offset -02:00 is 01:00 UTC the next day, so that event belongs to 2026-01-01.
  store_events({
      {.input = 6000, .session = "a"},
      {.model = "gpt-4o", .input = 9000, .session = "a"},
      {.source = "cursor", .input = 9000, .session = "a"},  // ties with the gpt-4o event
      {.source = "cursor", .model = std::nullopt, .output = 5, .type = "composer_context"},
      {.model = "", .timestamp = "2026-01-01T00:00:00", .cache_hit = 2, .session = "b"},
      {.model = "gpt-4o", .timestamp = "2025-12-31T23:00:00-02:00", .output = 3000},
      {.timestamp = "not a time", .input = 4, .cache_hit = 1},
  });
  EXPECT_EQ(rollup_rows(db), plain_rows(db));
  const Json first = rollup_rows(db);
  ASSERT_EQ(first["sessions"].size(), 2u);  // no session of its own without tokens
  // Null sorts before text, so index 1 is session a; both 9000-token events belong to it and the
  // smaller id decides.
  EXPECT_EQ(first["sessions"][1][5], "gpt-4o") << "the earlier of two equal events";
  // Rows no reader writes: a null code, negative and null counts; caught up
  // by id range.
  store_null_cache_event("claude", "gpt-4o", 7000, "2027-01-01T00:00:00Z");
  // Written by plain SQL, past the store functions. The last row totals 19997 and becomes the
  // largest event of session a, while the row for session c has no valid tokens yet.
  db.exec(
      "INSERT INTO events (source, timestamp, event_type, model, input_tokens, output_tokens, "
      "cache_hit, session_id, data_origin) VALUES "
      "('manual', '2026-02-01', 'x', 'm', -5, NULL, -1, 'a', 'real'), "
      "('manual', '2026-02-02', 'x', 'm', NULL, 0, 0, 'c', 'real'), "
      "('manual', '2026-02-02', 'x', 'm', 20000, -3, 0, 'a', 'real')");
  // Gives session c its first valid event, on a day earlier than those already counted.
  store_events(
      {{.model = "gpt-4o", .timestamp = "2024-01-01T00:00:00Z", .input = 1, .session = "c"}});
  EXPECT_EQ(rollup_rows(db), plain_rows(db));
  // A delete and an update (the Cursor model rename) rebuild them.
  {
    WriteTransaction tx(db);
    // This event belongs to session a but is not its largest, so the count and sum must fall while
    // the maximum stays.
    delete_events(db, "input_tokens = 6000");
    tx.commit();
  }
  EXPECT_EQ(rollup_rows(db), plain_rows(db));
  // Moves rows between models and sessions at once: the old groups must lose them and session z
  // must appear.
  db.exec("UPDATE events SET model = 'renamed', session_id = 'z' WHERE model = 'gpt-4o'");
  EXPECT_EQ(rollup_rows(db), plain_rows(db));
  // Session b had no tokens and now becomes valid. No new id is added, so looking for higher ids
  // alone would miss this change.
  db.exec("UPDATE events SET output_tokens = 50000 WHERE session_id = 'b'");
  const Json updated = rollup_rows(db);
  EXPECT_EQ(updated, plain_rows(db));
  db.exec("DELETE FROM events");
  // With no events left, nothing from the earlier state may remain.
  EXPECT_EQ(rollup_rows(db), (Json{{"classes", Json::array()},
                                   {"days", Json::array()},
                                   {"sessions", Json::array()},
                                   {"per_source", Json::object()}}));
}

}  // namespace
}  // namespace abacor
