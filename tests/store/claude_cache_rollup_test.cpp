#include "abacor/store/claude_cache_rollup.h"

#include <gtest/gtest.h>

#include "abacor/ingest/event_store.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/maintenance.h"
#include "abacor/store/schema.h"
#include "abacor/util/time.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::rows_text;
using abacor::testing::scalar;
using abacor::testing::TempEnv;

// The rollup as stored, and the same sums over the cache rows joined with
// their events now.
constexpr const char* STORED =
    "SELECT hour, model, model_null, events, input_tokens, output_tokens, input_hit, input_miss, "
    "cache_read_tokens, cache_creation_tokens, write_5m_tokens, write_1h_tokens "
    "FROM claude_cache_rollup ORDER BY 1, 2, 3";
constexpr const char* EXPECTED =
    "SELECT IFNULL(strftime('%Y-%m-%d %H', e.timestamp), ''), IFNULL(e.model, ''), e.model IS NULL, COUNT(*), "
    "SUM(e.input_tokens), SUM(e.output_tokens), "
    "SUM(CASE WHEN e.cache_hit > 0 THEN e.input_tokens ELSE 0 END), "
    "SUM(CASE WHEN e.cache_hit = 0 THEN e.input_tokens ELSE 0 END), "
    "SUM(c.cache_read_tokens), SUM(c.cache_creation_tokens), "
    "SUM(COALESCE(c.cache_write_5m_tokens, c.cache_creation_tokens)), "
    "SUM(COALESCE(c.cache_write_1h_tokens, 0)) "
    "FROM claude_cache_tokens c JOIN events e ON e.id = c.event_id GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";

// Both tables hold the same rows: no cache row outlives its event.
void expect_exact(Db& db, const char* step) {
  EXPECT_EQ(rows_text(db, STORED), rows_text(db, EXPECTED)) << step;
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_cache_tokens WHERE event_id NOT IN (SELECT id FROM events)"),
            0)
      << step;
  // An emptied group has to be deleted, not left at zero. The GROUP BY yields no such row, so the
  // text comparison would fail too; this check names the cause.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_cache_rollup WHERE events <= 0"), 0) << step;
}

std::vector<ingest::UsageEvent> mixed_events(int n) {
  // An offset, a fraction the store rounds into the next hour, an undatable text.
  const char* times[] = {"2026-03-01T07:00:00+08:00", "2026-03-01T10:00:00Z", "bad time",
                         "2026-03-02 00:00:00", "2019-05-05T05:05:05Z", "2026-03-01T10:59:59.9996Z"};
  const char* models[] = {"claude-sonnet-4-6", "claude-opus-4-8", nullptr, ""};
  std::vector<ingest::UsageEvent> events;
  for (int i = 0; i < n; ++i) {
    ingest::UsageEvent e;
    e.source = i % 6 == 5 ? "cursor" : "claude";
    e.timestamp = times[(i / 2) % 6];
    e.event_type = "assistant";
    if (models[i % 4]) e.model = models[i % 4];
    e.input_tokens = i;
    e.output_tokens = 2 * i;
    e.cache_hit = i % 3;
    e.data_origin = i % 7 == 0 ? "demo" : "real";
    if (*e.source == "claude") {
      ClaudeCacheTokens t{10 * i, 3 * i};
      if (i % 2 == 0) {
        t.cache_write_5m_tokens = i;
        t.cache_write_1h_tokens = 2 * i;
      }
      e.claude_cache = t;
    }
    events.push_back(std::move(e));
  }
  return events;
}

TEST(ClaudeCacheRollup, StaysEqualToTheCacheRowsThroughEveryWritePath) {
  TempEnv env;
  init_db();
  ingest::insert_events(mixed_events(1300));
  Db db = get_db();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_cache_tokens"),
            scalar(db, "SELECT COUNT(*) FROM events WHERE source = 'claude'"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_cache_tokens WHERE cache_write_5m_tokens IS NULL"),
            scalar(db, "SELECT COUNT(*) FROM events WHERE source = 'claude' AND input_tokens % 2 = 1"));
  expect_exact(db, "insert_events");

  // The day, model, cache code and token sums of events change under the rows.
  db.exec("UPDATE events SET model = 'renamed', cache_hit = 2, timestamp = '2026-04-01T00:00:00Z', "
          "input_tokens = input_tokens + 1 WHERE id % 7 = 0");
  expect_exact(db, "events updated");

  {
    WriteTransaction tx(db);
    set_claude_cache_tokens(db, 2, ClaudeCacheTokens{5, 6, 1, 5});  // replaces its row
    set_claude_cache_tokens(db, 6, ClaudeCacheTokens{7, 8});        // a cursor event gains one
    set_claude_cache_tokens(db, 999'999, ClaudeCacheTokens{1, 1});  // no such event: nothing
    tx.commit();
  }
  EXPECT_EQ(scalar(db, "SELECT cache_write_1h_tokens FROM claude_cache_tokens WHERE event_id = 2"), 5);
  EXPECT_EQ(scalar(db, "SELECT cache_read_tokens FROM claude_cache_tokens WHERE event_id = 6"), 7);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_cache_tokens WHERE event_id = 999999"), 0);
  expect_exact(db, "set_claude_cache_tokens");

  {
    WriteTransaction tx(db);
    EXPECT_GT(delete_events(db, "data_origin = 'demo'"), 0);
    tx.commit();
  }
  expect_exact(db, "delete_events");

  set_clock_for_testing(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
  EXPECT_GT(archive_old_events(90).deleted, 0);
  set_clock_for_testing(std::nullopt);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_cache_rollup WHERE hour BETWEEN '2000' AND '2026-03-02'"), 0);
  expect_exact(db, "archived");

  // Deletes around the store's functions take the rows along as well, and
  // the rollup stays current (nothing to rebuild).
  db.exec("DELETE FROM events WHERE id % 11 = 0");
  expect_exact(db, "direct delete");
  const std::string before = rows_text(db, STORED);
  db.exec("UPDATE claude_cache_rollup SET events = events + 100");  // would show if rebuilt
  ensure_claude_cache_rollup(db);
  EXPECT_NE(rows_text(db, STORED), before);
  db.exec("UPDATE claude_cache_rollup SET events = events - 100");

  // Rows written around them are noticed and the rollup is rebuilt, dropping
  // a row whose event does not exist.
  db.exec("INSERT INTO claude_cache_tokens (event_id, cache_read_tokens) SELECT id, 1000 FROM events "
          "WHERE source = 'cursor' AND id NOT IN (SELECT event_id FROM claude_cache_tokens)");
  db.exec("INSERT INTO claude_cache_tokens (event_id, cache_read_tokens) VALUES (5000000, 1)");
  EXPECT_NE(rows_text(db, STORED), rows_text(db, EXPECTED));
  ensure_claude_cache_rollup(db);
  expect_exact(db, "written around");
  EXPECT_EQ(read_claude_cache_rollup(db).size(), scalar(db, "SELECT COUNT(*) FROM claude_cache_rollup"));
}

TEST(ClaudeCacheRollup, AFailedChunkLeavesNoCacheRowsAndAnOlderStoreGainsTheTables) {
  TempEnv env;
  init_db();
  {
    Db db = get_db();
    db.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON events WHEN NEW.model = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'refused model'); END");
  }
  auto events = mixed_events(1000);
  events[700].model = "boom";
  EXPECT_THROW(ingest::insert_events(events), SQLite::Exception);
  Db db = get_db();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM events"), 500);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM claude_cache_tokens"),
            scalar(db, "SELECT COUNT(*) FROM events WHERE source = 'claude'"));
  expect_exact(db, "failed chunk");

  // A store from before the cache tokens: the tables appear, empty and current.
  db.exec("DROP TRIGGER events_claude_cache_delete; DROP TRIGGER events_claude_cache_update; "
          "DROP TABLE claude_cache_rollup; DROP TABLE claude_cache_rollup_state; DROP TABLE claude_cache_tokens");
  init_db();
  EXPECT_EQ(scalar(db, "SELECT total FROM claude_cache_rollup_state"), 0);
  db.exec("DROP TRIGGER refuse_boom");
  ingest::insert_events(mixed_events(10));
  expect_exact(db, "after migration");
  EXPECT_EQ(scalar(db, "SELECT SUM(events) FROM claude_cache_rollup"), 9);

  // A rollup kept per day by an earlier version is rebuilt per hour.
  db.exec("ALTER TABLE claude_cache_rollup RENAME COLUMN hour TO day");
  ensure_claude_cache_rollup(db);
  expect_exact(db, "from the day shape");
  ingest::insert_events(mixed_events(10));
  expect_exact(db, "day shape, then new events");
}

}  // namespace
}  // namespace abacor
