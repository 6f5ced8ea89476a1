/*
 * Checks that the hourly totals in event_hour_rollup, once refreshed, equal the same grouping
 * computed straight from `events`, after writes made through the store functions and by plain SQL.
 * The write steps share one store, so each starts from the rows the earlier ones left, and
 * expect_current compares both results as text. A second test pins utc_hour_key at hour and year
 * boundaries.
 */
#include "abacor/store/event_hour_rollup.h"

#include <gtest/gtest.h>

#include "abacor/store/event_rollup.h"
#include "abacor/store/schema.h"
#include "support/store_queries.h"
#include "support/temp_env.h"
#include "support/view_fixture.h"

namespace abacor {
namespace {

using abacor::testing::rows_text;
using abacor::testing::store_usage;
using abacor::testing::TempEnv;
using abacor::testing::Usage;

// The rollup as stored, and the same grouping done over `events` now.
constexpr const char* STORED =
    "SELECT hour, source, model, model_null, data_origin, cache_hit, events, input_tokens, "
    "output_tokens FROM event_hour_rollup ORDER BY 1, 2, 3, 4, 5, 6";
// IFNULL turns both a null and an empty model into '', so the separate `model IS NULL` column is
// what keeps them in different groups.
constexpr const char* EXPECTED =
    "SELECT IFNULL(strftime('%Y-%m-%d %H', timestamp), ''), source, IFNULL(model, ''), "
    "model IS NULL, IFNULL(data_origin, ''), IFNULL(cache_hit, 0), COUNT(*), "
    "SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) FROM events "
    "GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6";

void expect_current(Db& db, const char* step) {
  ensure_event_rollup(db);
  // The event count is summed from event_rollup, so that table has to be brought up to date first.
  ensure_event_hour_rollup(
      db, db.execAndGet("SELECT IFNULL(SUM(events), 0) FROM event_rollup").getInt64());
  EXPECT_EQ(rows_text(db, STORED), rows_text(db, EXPECTED)) << step;
}

std::vector<Usage> mixed_usage(int n, int offset) {
  // The first time is 17:00 UTC on 2 June, the two on 5 June share the key "2026-06-05 09", and
  // "garbage" gives a null strftime, grouped under ''.
  const char* times[] = {"2026-06-03T01:00:00+08:00", "2026-06-02T23:59:59Z", "garbage",
                         "2026-06-05 09:15:00", "2026-06-05T09:45:00.123Z", ""};
  const std::optional<std::string> models[] = {"m", std::nullopt, ""};
  std::vector<Usage> usage;
  for (int i = 0; i < n; ++i) {
    usage.push_back({i % 2 ? "claude" : "cursor", times[(i + offset) % 6], models[i % 3],
                     i + offset, (i * 7) % 11, (i % 4) - 1, i % 5 ? "real" : "demo"});
  }
  return usage;
}

TEST(EventHourRollup, StaysEqualToTheEventsThroughEveryWritePath) {
  TempEnv env;
  init_db();
  Db db = get_db();
  expect_current(db, "empty");
  store_usage(mixed_usage(1200, 0));
  expect_current(db, "first read builds it");
  store_usage(mixed_usage(700, 3));
  expect_current(db, "new events are added");
  {
    SQLite::Transaction tx(db);
    delete_events(db, "id % 3 = 0");
    tx.commit();
  }
  expect_current(db, "deleted through the store");
  db.exec("DELETE FROM events WHERE id % 5 = 1");
  expect_current(db, "deleted directly");
  db.exec("UPDATE events SET timestamp = '2026-07-01T05:00:00Z', input_tokens = 1 WHERE id % 4 = 2");
  db.exec("UPDATE events SET model = 'n', cache_hit = 2, source = 'x' WHERE id % 6 = 1");
  expect_current(db, "updated");
  db.exec("DELETE FROM events WHERE id % 7 = 0");
  store_usage(mixed_usage(50, 1));
  expect_current(db, "deleted and added");
  // Row 2 is replaced under its own id, which leaves the row count and the largest id as they
  // were, so neither of them can reveal the change.
  db.exec("DELETE FROM events WHERE id = 2");
  db.exec("INSERT INTO events (id, source, timestamp, event_type, input_tokens) "
          "VALUES (2, 'x', '2026-01-01T00:00:00Z', 'message', 5)");
  store_usage(mixed_usage(3, 2));
  expect_current(db, "rewritten below the largest id");
  db.exec("DELETE FROM events");
  expect_current(db, "emptied");
}

TEST(EventHourRollup, HourKeyIsTheUtcHourOfTheInstant) {
  struct Case {
    std::int64_t utc;
    const char* key;
  };
  // 1'799'999'999 is 07:59:59, one second before 08:00, so the key must cut off minutes and
  // seconds, not round them.
  const Case cases[] = {{0, "1970-01-01 00"},
                        {1'799'999'999, "2027-01-15 07"},
                        {1'798'761'600 - 1, "2026-12-31 23"},
                        {1'798'761'600, "2027-01-01 00"}};
  for (const Case& c : cases) EXPECT_EQ(utc_hour_key(c.utc), c.key) << c.utc;
}

}  // namespace
}  // namespace abacor
