/*
 * Checks the rollup that groups events by the first ten characters of the timestamp, the UTC day
 * and the UTC hour. events_now brings event_rollup up to date and takes the event count from it,
 * and expect_current passes that count on to ensure_event_time_rollup before comparing with a
 * fresh grouping. This order matters, because the count is one of the signs by which changes are
 * noticed. The write sequence aims at changes that a count or a largest id alone would miss, and
 * the second test covers the window and hour queries.
 */
#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/store/event_time_rollup.h"

#include <gtest/gtest.h>

#include "abacor/store/event_rollup.h"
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
    "SELECT prefix, day, hour, events, input_tokens, output_tokens FROM event_time_rollup "
    "ORDER BY 1, 2, 3";
// The prefix is raw text while day and hour are in UTC, so they may disagree:
// "2026-06-03T01:00:00+08:00" gives prefix 2026-06-03, day 2026-06-02 and hour 17. "garbage" gives
// an empty day and hour -1.
constexpr const char* EXPECTED =
    "SELECT substr(timestamp, 1, 10), IFNULL(date(timestamp), ''), "
    "IFNULL(CAST(strftime('%H', timestamp) AS INTEGER), -1), COUNT(*), "
    "SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)) FROM events "
    "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";

// Ensuring first makes the count include events written with raw SQL. SUM over no rows is NULL,
// hence the 0 for an empty store.
std::int64_t events_now(Db& db) {
  ensure_event_rollup(db);
  return db.execAndGet("SELECT IFNULL(SUM(events), 0) FROM event_rollup").getInt64();
}

// This rollup may lag behind between reads, so it is brought up to date before the comparison; the
// test is that the refresh finds each kind of change.
void expect_current(Db& db, const char* step) {
  ensure_event_time_rollup(db, events_now(db));
  EXPECT_EQ(rows_text(db, STORED), rows_text(db, EXPECTED)) << step;
}

// The offset shifts both the timestamp cycle and the token values, so that a second batch does not
// just repeat the first: with offset 3 it starts at "2026-06-05 09:15:00".
std::vector<Usage> mixed_usage(int n, int offset) {
  const char* times[] = {"2026-06-03T01:00:00+08:00", "2026-06-02T23:59:59Z", "garbage",
                         "2026-06-05 09:15:00", "2026-06-05T09:45:00.123Z", ""};
  std::vector<Usage> usage;
  for (int i = 0; i < n; ++i) {
    usage.push_back({"claude", times[(i + offset) % 6], "m", i + offset, (i * 7) % 11});
  }
  return usage;
}

TEST(EventTimeRollup, StaysEqualToTheEventsThroughEveryWritePath) {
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
  expect_current(db, "updated");
  // Deleted and added in one go: the count alone would not tell.
  db.exec("DELETE FROM events WHERE id % 7 = 0");
  store_usage(mixed_usage(50, 1));
  expect_current(db, "deleted and added");
  // Written directly with an id below the largest one read: rebuilt.
  db.exec("DELETE FROM events WHERE id = 2");
  // Deleting and reinserting id 2 leaves the count as it was, and the three events stored next
  // raise the largest id. A refresh that read just the newer ids would miss the changed row.
  db.exec("INSERT INTO events (id, source, timestamp, event_type, input_tokens) "
          "VALUES (2, 'x', '2026-01-01T00:00:00Z', 'message', 5)");
  store_usage(mixed_usage(3, 2));
  expect_current(db, "rewritten below the largest id");
  // Added directly under an id freed earlier: the largest id stays.
  db.exec("INSERT INTO events (id, source, timestamp, event_type, input_tokens) "
          "VALUES (3, 'x', '2026-02-01T08:00:00Z', 'message', 7)");
  expect_current(db, "added below the largest id");
  // With no events left the refresh has to remove all groups; adding newer rows could not do that.
  db.exec("DELETE FROM events");
  expect_current(db, "emptied");
}

TEST(EventTimeRollup, WindowComparesTheTimestampText) {
  TempEnv env;
  init_db();
  store_usage({{"claude", "2026-06-03T01:00:00+08:00", "m", 5, 1},   // UTC day 2026-06-02
               {"claude", "2026-06-02T23:59:59Z", "m", 100, 0},       // before the window
               {"claude", "2026-06-04T10:00:00Z", "m", 10, 0},
               {"claude", "2026-06-04T10:30:00Z", "m", 20, 0},
               {"claude", "bad", "m", 1, 0},                           // text after every date
               {"claude", "1700000000", "m", 1000, 0}});
  Db db = get_db();
  ensure_event_time_rollup(db, events_now(db));
  // The start is compared with the timestamp text, but the result is grouped by UTC day. The
  // +08:00 event is inside the window through its written date and still shows under 2026-06-02.
  const auto days = read_days_since(db, "2026-06-03");
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].day, "");
  // Just "bad", because letters sort after digits. "1700000000" sorts before "2026" and falls
  // outside the window, although its day is empty too.
  EXPECT_EQ(days[0].events, 1);
  EXPECT_EQ(days[1].day, "2026-06-02");
  // 5 + 1 tokens of the +08:00 event. The event of 23:59:59Z has the same UTC day but lies before
  // the window, so its 100 are absent.
  EXPECT_EQ(days[1].tokens, 6);
  EXPECT_EQ(days[2].day, "2026-06-04");
  EXPECT_EQ(days[2].tokens, 30);
  EXPECT_EQ(days[2].events, 2);
  // The same window and grouping done over the events.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(DISTINCT IFNULL(date(timestamp), '')) FROM events "
                          "WHERE timestamp >= '2026-06-03'")
                .getInt(),
            3);

  // The hour counts have no window, so all six events are in them, including the two that
  // read_days_since left out.
  const auto hours = read_hour_counts(db);
  // Most events first; on a tie the earlier hour, unreadable ones (-1) before all.
  ASSERT_EQ(hours.size(), 4u);
  EXPECT_EQ(hours[0].hour, UNKNOWN_HOUR);  // "bad" and the bare number
  EXPECT_EQ(hours[0].events, 2);
  EXPECT_EQ(hours[1].hour, 10);
  EXPECT_EQ(hours[1].events, 2);
  // 01:00 at +08:00 is 17:00 UTC on the previous day.
  EXPECT_EQ(hours[2].hour, 17);
  EXPECT_EQ(hours[3].hour, 23);
}

}  // namespace
}  // namespace abacor
