/*
 * Checks that the day and hour rollup tables equal a fresh grouping of the events table after
 * inserts, updates and deletes. The test changes events through the store's functions or by direct
 * SQL, then has both tables brought up to date and compared as text with the same sums taken from
 * events. Steps run on one store and build on each other, so a later step sees the rows that
 * earlier ones left.
 */
#include "abacor/store/event_class_period_rollup.h"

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

struct Table {
  const char* name;
  const char* format;  // the bucket's strftime format
};
const Table TABLES[] = {{"event_class_day_rollup", "%Y-%m-%d"},
                        {"event_class_hour_rollup", "%Y-%m-%d %H"}};

// Each table as stored, and the same grouping done over `events` now.
void expect_current(Db& db, const char* step) {
  ensure_event_class_period_rollups(db);
  // A null event_type counts as plain: the comparison gives null, and IFNULL turns that into 0.
  const std::string plain = "(IFNULL(event_type = 'composer_context', 0) = 0)";
  // IS keeps a null cache_hit out as false. The limit is strict, so an input of exactly 5000 is no
  // miss.
  const std::string miss =
      "(" + plain + " AND cache_hit IS 0 AND IFNULL(input_tokens, 0) > 5000)";
  const std::string large = "(IFNULL(output_tokens, 0) > 2000)";
  for (const Table& t : TABLES) {
    // SELECT * ties the expected query to the table's column order; the first four columns are the
    // group key, so sorting by them fixes the row order.
    const std::string stored = std::string("SELECT * FROM ") + t.name + " ORDER BY 1, 2, 3, 4";
    const std::string expected =
        std::string("SELECT IFNULL(strftime('") + t.format +
        "', timestamp), ''), source, IFNULL(model, ''), model IS NULL, COUNT(*), SUM(" + plain +
        "), SUM(" + plain + " AND cache_hit IS 1), SUM(" + plain + " AND cache_hit IS 2), SUM(" +
        miss + "), SUM(IIF(" + miss + ", input_tokens, 0)), SUM(" + large + "), SUM(IIF(" +
        large + ", output_tokens, 0)) FROM events GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4";
    EXPECT_EQ(rows_text(db, stored.c_str()), rows_text(db, expected.c_str()))
        << step << " " << t.name;
  }
}

std::vector<Usage> mixed_usage(int n, int offset) {
  // The first text is 2026-06-02 17:00 in UTC, sharing a day but not an hour with the second. The
  // undatable texts land in the '' bucket.
  const char* times[] = {"2026-06-03T01:00:00+08:00", "2026-06-02T23:59:59Z", "garbage",
                         "2026-06-05 09:15:00", "2026-06-05T09:45:00.123Z", ""};
  const std::optional<std::string> models[] = {"m", std::nullopt, ""};
  std::vector<Usage> usage;
  for (int i = 0; i < n; ++i) {
    // Values fall on both sides of the 5000 and 2000 limits: i = 5 with offset 0 gives 6865, 2885
    // and 0.
    usage.push_back({i % 2 ? "claude" : "cursor", times[(i + offset) % 6], models[i % 3],
                     (i * 1373 + offset) % 9000, (i * 577) % 4000, (i % 4) - 1});
  }
  return usage;
}

TEST(EventClassPeriodRollup, StaysEqualToTheEventsThroughEveryWritePath) {
  TempEnv env;
  init_db();
  Db db = get_db();
  expect_current(db, "empty");
  store_usage(mixed_usage(1200, 0));
  db.exec("UPDATE events SET cache_hit = NULL WHERE id % 9 = 0");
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
  db.exec("UPDATE events SET timestamp = '2026-07-01T05:00:00Z', input_tokens = 6000 "
          "WHERE id % 4 = 2");
  // Large outputs are counted whatever the event type, so 2001 adds to them while the row leaves
  // the plain counts.
  db.exec("UPDATE events SET event_type = 'composer_context', cache_hit = NULL, "
          "output_tokens = 2001 WHERE id % 6 = 1");
  db.exec("UPDATE events SET model = NULL, source = 'x' WHERE id % 7 = 3");
  db.exec("UPDATE events SET event_type = 'composer_context' WHERE id % 8 = 5");
  expect_current(db, "updated");
  db.exec("DELETE FROM events WHERE id % 7 = 0");
  store_usage(mixed_usage(50, 1));
  expect_current(db, "deleted and added");
  // The row comes back under an id below the largest, so looking only at newer ids would not find
  // it.
  db.exec("DELETE FROM events WHERE id = 2");
  db.exec("INSERT INTO events (id, source, timestamp, event_type, input_tokens) "
          "VALUES (2, 'x', '2026-01-01T00:00:00Z', 'message', 5)");
  store_usage(mixed_usage(3, 2));
  expect_current(db, "rewritten below the largest id");
  // Grouping no events gives no rows, so a leftover group with zero counts would fail here.
  db.exec("DELETE FROM events");
  expect_current(db, "emptied");
}

}  // namespace
}  // namespace abacor
