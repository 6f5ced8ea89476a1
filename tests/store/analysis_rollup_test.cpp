/*
 * Checks that the analysis rollups, event classes and the time span of each model, match direct
 * SQL over the events after inserts, a delete and updates. One helper refreshes and reads the
 * rollups, the other groups the events table itself, and both return JSON of the same shape for
 * comparison.
 */
#include "abacor/store/analysis_rollup.h"

#include <gtest/gtest.h>

#include "abacor/store/event_rollup.h"
#include "abacor/store/rows.h"
#include "abacor/store/schema.h"
#include "support/event_fixture.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using testing::Ev;
using testing::store_events;
using testing::store_null_cache_event;
using testing::TempEnv;

// The rollups read back as rows of plain values, sorted.
Json rollup_rows(Db& db) {
  // Must come before the reads, because this call brings the rollups in line with the events.
  ensure_analysis_rollups(db);
  Json classes = Json::array();
  for (const EventClassRow& r : read_event_class_rollup(db)) {
    classes.push_back(Json::array({r.source, r.model ? Json(*r.model) : Json(), r.composer,
                                   r.cache_hit ? Json(*r.cache_hit) : Json(), r.large_input,
                                   r.large_output, r.events, r.input_tokens, r.output_tokens}));
  }
  std::sort(classes.begin(), classes.end());
  // Left unsorted, so the comparison also checks that spans are read in order of model name.
  Json spans = Json::array();
  for (const ModelSpan& s : read_model_spans(db)) {
    // The number of distinct sessions comes from a separate call and is added here to line up with
    // the last column of the plain query.
    spans.push_back(Json::array({s.model, s.first_seen, s.last_seen, s.events,
                                 count_model_sessions(db, s.model)}));
  }
  return Json{{"classes", classes}, {"spans", spans}};
}

// The same figures by plain queries over the events.
Json plain_rows(Db& db) {
  // The size limits are strict: 5000 input tokens are not large and 5001 are. A null event type
  // counts as not composer.
  SQLite::Statement c(db,
                      "SELECT source, model, IFNULL(event_type = 'composer_context', 0), cache_hit, "
                      "IFNULL(input_tokens, 0) > 5000, IFNULL(output_tokens, 0) > 2000, COUNT(*), "
                      "SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) FROM events "
                      "GROUP BY 1, 2, 3, 4, 5, 6");
  Json classes = Json::array();
  while (c.executeStep()) {
    Json row = Json::array();
    // Columns 2, 4 and 5 must become booleans, because JSON true and the number 1 do not compare
    // equal. Column 3 is the cache code and stays a number or null.
    for (int i = 0; i < 9; ++i) {
      const auto col = c.getColumn(i);
      if (col.isNull()) row.push_back(nullptr);
      else if (i == 0 || i == 1) row.push_back(col.getString());
      else if (i >= 2 && i <= 5 && i != 3) row.push_back(col.getInt() != 0);
      else row.push_back(col.getInt64());
    }
    classes.push_back(row);
  }
  std::sort(classes.begin(), classes.end());
  // Events without a model are left out of the spans, though the classes include them; a model of
  // "" is kept. Null sessions are not counted.
  SQLite::Statement s(db,
                      "SELECT model, MIN(timestamp), MAX(timestamp), COUNT(*), "
                      "COUNT(DISTINCT session_id) FROM events WHERE model IS NOT NULL "
                      "GROUP BY model ORDER BY model");
  Json spans = Json::array();
  while (s.executeStep()) {
    spans.push_back(Json::array({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                 s.getColumn(2).getString(), s.getColumn(3).getInt64(),
                                 s.getColumn(4).getInt64()}));
  }
  return Json{{"classes", classes}, {"spans", spans}};
}

TEST(AnalysisRollup, StaysEqualToPlainQueriesThroughEveryWritePath) {
  TempEnv env;
  init_db();
  Db db = get_db();
  // The second event sits at the limits: 5000 is not yet large input, while 2001 is just large
  // output.
  store_events({
      {.input = 6000, .session = "a"},
      {.input = 5000, .output = 2001, .session = "a"},
      {.source = "cursor", .model = std::nullopt, .input = 9000, .type = "composer_context"},
      {.model = "", .timestamp = "2026-01-01T00:00:00", .cache_hit = 2, .session = "b"},
      {.model = "gpt-4o", .timestamp = "2025-12-31T23:00:00-02:00", .output = 3000},
  });
  EXPECT_EQ(rollup_rows(db), plain_rows(db));
  // Events written around insert_events are caught up by id range.
  store_null_cache_event("claude", "gpt-4o", 7000, "2027-01-01T00:00:00Z");
  // A new event with an old time stamp, so first_seen has to move back although the id is the
  // highest.
  store_events({{.model = "gpt-4o", .timestamp = "2024-01-01T00:00:00Z", .session = "c"}});
  EXPECT_EQ(rollup_rows(db), plain_rows(db));
  // A delete and an update (the Cursor model rename) rebuild them.
  {
    WriteTransaction tx(db);
    // Removes the event with large input from session a; its class must lose the row as well.
    delete_events(db, "input_tokens = 6000");
    tx.commit();
  }
  EXPECT_EQ(rollup_rows(db), plain_rows(db));
  // The span of gpt-4o has to disappear and its events count under the new name, with z as their
  // one session.
  db.exec("UPDATE events SET model = 'renamed', session_id = 'z' WHERE model = 'gpt-4o'");
  const Json after = rollup_rows(db);
  EXPECT_EQ(after, plain_rows(db));
  // Spans are ordered by name, and "renamed" sorts last among the models present.
  EXPECT_EQ(after["spans"].back()[0], "renamed");
  db.exec("DELETE FROM events");
  // Once the table is emptied, both lists must be empty arrays with no rows left over.
  EXPECT_EQ(rollup_rows(db), (Json{{"classes", Json::array()}, {"spans", Json::array()}}));
}

}  // namespace
}  // namespace abacor
