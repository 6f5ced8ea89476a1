#include "abacor/store/bill_rollup.h"

#include <gtest/gtest.h>

#include <map>

#include "abacor/ingest/event_store.h"
#include "abacor/store/event_rollup.h"
#include "abacor/store/maintenance.h"
#include "abacor/store/rollup_state.h"
#include "abacor/store/schema.h"
#include "abacor/util/time.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor {

void PrintTo(const BillRollupRow& r, std::ostream* os) {
  *os << "{" << r.hour << "|" << r.source << "|" << (r.model ? *r.model : "<null>") << "|" << r.bracket << ": " << r.events << " ev, " << r.input_tokens << " in, " << r.output_tokens << " out, "
      << r.cache_read_tokens << " read, " << r.write_5m_tokens << "+" << r.write_1h_tokens << " written}";
}

namespace {

using abacor::testing::scalar;
using abacor::testing::TempEnv;

// The rollup equals the sums over the events and their cache rows now, and
// its triggers kept the recorded state equal to the table's, so that no read
// had to rebuild it.
void expect_exact(Db& db, const char* step) {
  const auto recorded = recorded_state(db, "bill_rollup_state");
  const RollupState actual = events_state(db);
  ASSERT_TRUE(recorded) << step;
  EXPECT_EQ(recorded->total, actual.total) << step;
  EXPECT_GE(recorded->max_id, actual.max_id) << step;
  EXPECT_EQ(read_bill_rollup(db), sum_bill_rows_from_events(db)) << step;
}

std::vector<ingest::UsageEvent> mixed_events(int n) {
  const char* times[] = {"2026-03-01T07:00:00+08:00", "2026-03-01T10:59:59Z", "bad time",
                         "2026-03-02 00:00:00", "2019-05-05T05:05:05Z"};
  const char* models[] = {"claude-sonnet-4-5", "gpt-5", nullptr, ""};
  std::vector<ingest::UsageEvent> events;
  for (int i = 0; i < n; ++i) {
    ingest::UsageEvent e;
    e.source = i % 6 == 5 ? "cursor" : "claude_code";
    e.timestamp = times[i % 5];
    e.event_type = "assistant";
    if (models[i % 4]) e.model = models[i % 4];
    // Inputs on both sides of the tier thresholds, alone or with their cache.
    e.input_tokens = i % 9 == 0 ? 250'000 + i : i;
    e.output_tokens = 2 * i;
    e.data_origin = i % 7 == 0 ? "demo" : "real";
    if (*e.source == "claude_code") {
      ClaudeCacheTokens t{150 * i, 3 * i};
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

TEST(BillRollup, KeysEachCallByHourAndTierBracketWithItsCacheTokens) {
  TempEnv env;
  init_db();
  ingest::UsageEvent e;
  e.source = "claude_code";
  e.timestamp = "2026-03-01T07:30:00+08:00";  // 23:30 UTC the day before
  e.event_type = "assistant";
  e.model = "claude-sonnet-4-5";
  e.input_tokens = 10;
  e.output_tokens = 5;
  e.claude_cache = ClaudeCacheTokens{199'000, 2'000, std::nullopt, std::nullopt};
  ingest::insert_events({e});
  Db db = get_db();
  ensure_bill_rollup(db);
  const auto rows = read_bill_rollup(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].hour, "2026-02-28 23");
  EXPECT_EQ(rows[0].bracket, 4);  // 201,010 with its cache: above 200K
  EXPECT_EQ(rows[0].cache_read_tokens, 199'000);
  EXPECT_EQ(rows[0].write_5m_tokens, 2'000);  // an unsplit write counts as 5-minute
  EXPECT_EQ(rows[0].write_1h_tokens, 0);

  // A source whose input already holds its cache reads is bracketed by its input.
  e.source = "continue";
  e.input_tokens = 150'000;
  e.claude_cache = ClaudeCacheTokens{120'000, 0};
  ingest::insert_events({e});
  ensure_bill_rollup(db);
  const auto more = read_bill_rollup(db);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1].source, "continue");
  EXPECT_EQ(more[1].bracket, 3);  // above 128K, not 200K: its reads are inside the 150K
}

TEST(BillRollup, StaysEqualToTheEventsThroughEveryWritePath) {
  TempEnv env;
  init_db();
  ingest::insert_events(mixed_events(1300));
  Db db = get_db();
  ensure_bill_rollup(db);
  expect_exact(db, "insert_events");
  const BillRollupMark first = read_bill_mark(db);
  const std::vector<BillRollupRow> at_first = read_bill_rollup(db);
  ingest::insert_events(mixed_events(40));  // caught up by id range
  ensure_bill_rollup(db);
  expect_exact(db, "more events");

  db.exec("UPDATE events SET model = 'renamed', timestamp = '2026-04-01T05:00:00Z', "
          "input_tokens = input_tokens + 300000 WHERE id % 7 = 0");
  expect_exact(db, "events updated");

  {
    WriteTransaction tx(db);
    set_claude_cache_tokens(db, 2, ClaudeCacheTokens{500'000, 6, 1, 5});  // replaces its row
    set_claude_cache_tokens(db, 6, ClaudeCacheTokens{7, 8});              // a cursor event gains one
    tx.commit();
  }
  expect_exact(db, "cache tokens set");
  db.exec("DELETE FROM claude_cache_tokens WHERE event_id = 8");  // the event stays, without cache
  expect_exact(db, "cache row removed");

  {
    WriteTransaction tx(db);
    EXPECT_GT(delete_events(db, "data_origin = 'demo'"), 0);
    tx.commit();
  }
  expect_exact(db, "delete_events");
  set_clock_for_testing(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
  EXPECT_GT(archive_old_events(90).deleted, 0);
  set_clock_for_testing(std::nullopt);
  expect_exact(db, "archived");
  db.exec("DELETE FROM events WHERE id % 11 = 0");
  expect_exact(db, "direct delete");

  // The rows at the first mark and every journal row since add up to the
  // rollup: a reader that priced it then can price only the changes.
  const BillRollupMark now = read_bill_mark(db);
  EXPECT_EQ(now.generation, first.generation);
  EXPECT_GT(now.last_seq, first.last_seq);
  std::map<std::string, BillRollupRow> summed;
  auto key = [](const BillRollupRow& r) {
    return (r.model ? "m" + *r.model : "null") + "|" + r.source + "|" + r.hour + "|" + std::to_string(r.bracket);
  };
  std::vector<BillRollupRow> changes = at_first;
  for (const BillRollupRow& r : read_bill_journal(db, first.last_seq)) changes.push_back(r);
  for (const BillRollupRow& r : changes) {
    BillRollupRow& s = summed.try_emplace(key(r), BillRollupRow{r.model, r.source, r.hour, r.bracket}).first->second;
    s.events += r.events;
    s.input_tokens += r.input_tokens;
    s.output_tokens += r.output_tokens;
    s.cache_read_tokens += r.cache_read_tokens;
    s.write_5m_tokens += r.write_5m_tokens;
    s.write_1h_tokens += r.write_1h_tokens;
  }
  std::map<std::string, BillRollupRow> expected;
  for (const BillRollupRow& r : read_bill_rollup(db)) expected.emplace(key(r), r);
  std::erase_if(summed, [](const auto& kv) { return kv.second.events == 0; });
  EXPECT_EQ(summed, expected);

  // Rows written around the triggers are noticed and the rollup rebuilt.
  db.exec("UPDATE bill_rollup_state SET total = total + 5");
  db.exec("UPDATE bill_rollup SET events = events + 100");
  ensure_bill_rollup(db);
  expect_exact(db, "rebuilt");
  EXPECT_NE(read_bill_mark(db).generation, first.generation);  // readers price it afresh
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bill_rollup WHERE events <= 0"), 0);
}

}  // namespace
}  // namespace abacor
