/*
 * Exercises bulk storage of usage events against a database created by init_db inside a per-test
 * TempEnv. The tests call insert_events and then read the tables back with plain SQL, so they
 * check what was stored and not just the returned count. Synthetic events carry their list
 * position in input_tokens, which lets sums, maxima and row ids show which rows survived. Tests
 * about failures and skipped rows also read the store's log through a sink that lives as long as
 * the capture object.
 */
#include "abacor/ingest/event_store.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <sstream>

#include "abacor/store/schema.h"
#include "abacor/store/summaries.h"
#include "abacor/store/connection.h"
#include "abacor/log.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

using abacor::testing::scalar;
using abacor::testing::TempEnv;

// The token counts derive from n, so a stored row can be traced to its place in the list: event(3)
// has 3 input and 6 output tokens.
UsageEvent event(int n) {
  UsageEvent e;
  e.source = "claude";
  e.timestamp = "2026-03-01T10:00:00.123Z";
  e.event_type = "message";
  e.model = "claude-sonnet-4";
  e.input_tokens = n;
  e.output_tokens = 2 * n;
  return e;
}

// Captures what the store's logger writes while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Level and message alone are written, without a time, so the tests can search for fixed text
    // such as "error insert_events batch failed: ...".
    sink_->set_pattern("%l %v");
    log::store()->sinks().push_back(sink_);
  }
  // Removes whichever sink is last, so a sink added during the capture's life must be gone before
  // this runs. The logger would otherwise keep writing into a stream that is being destroyed.
  ~LogCapture() { log::store()->sinks().pop_back(); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(InsertEvents, WritesChunksOf500InOwnTransactions) {
  TempEnv env;
  init_db();
  std::vector<UsageEvent> events;
  // 1201 events make chunks of 500, 500 and 201, so both full chunks and a partial last one are
  // written.
  for (int i = 0; i < 1201; ++i) events.push_back(event(i));
  EXPECT_EQ(insert_events(events), 1201);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 1201);
  // The inputs are 0 to 1200, whose sum is 1201 * 1200 / 2 = 720600; a lost or doubled row would
  // usually shift it.
  EXPECT_EQ(scalar("SELECT SUM(input_tokens) FROM events"), 1201 * 1200 / 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE data_origin = 'real'"), 1201);
  EXPECT_EQ(insert_events({}), 0);
  // Inserting the same list again stores everything again.
  EXPECT_EQ(insert_events(events), 1201);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 2402);
}

// A bulk write (checkpoints on their own thread, 50 rows to a statement)
// keeps every row, in order, and the rollup in step with the rows.
TEST(InsertEvents, BulkWriteKeepsEveryRowInOrderAndTheRollupInStep) {
  TempEnv env;
  init_db();
  std::vector<UsageEvent> events;
  for (int i = 0; i < 9001; ++i) {
    UsageEvent e = event(i);
    char ts[32];
    // Days cycle through 01 to 28, so the rows spread over 28 dates and neighbouring rows differ
    // in day.
    std::snprintf(ts, sizeof ts, "2026-03-%02dT10:00:00Z", 1 + i % 28);
    e.timestamp = ts;
    // Of the positions 0 to 9000, 3001 are multiples of 3; those rows have no model and must be
    // counted under model_null = 1.
    if (i % 3 == 0) e.model.reset();
    e.raw_json = std::string(1000, 'x');
    events.push_back(std::move(e));
  }
  EXPECT_EQ(insert_events(events), 9001);
  // Ids start at 1 while input_tokens starts at 0, so id - 1 matches on all 9001 rows only if they
  // were stored in list order without gaps.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE input_tokens = id - 1"), 9001);
  EXPECT_EQ(scalar("SELECT SUM(events) FROM event_rollup"), 9001);
  EXPECT_EQ(scalar("SELECT SUM(input_tokens) FROM event_rollup"), 9001LL * 9000 / 2);
  EXPECT_EQ(scalar("SELECT SUM(events) FROM event_rollup WHERE model_null = 1"), 3001);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT day) FROM event_rollup"), 28);
  EXPECT_EQ(scalar("SELECT total FROM event_rollup_state"), 9001);
  EXPECT_EQ(scalar("SELECT max_id FROM event_rollup_state"), 9001);
}

TEST(InsertEvents, FailingChunkRollsBackAndEarlierChunksStay) {
  TempEnv env;
  init_db();
  {
    Db db = get_db();
    // The trigger makes SQLite itself refuse a row, which produces a real statement failure in the
    // middle of a chunk.
    db.exec(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON events WHEN NEW.model = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused model'); END");
  }
  // A refused row anywhere in a chunk takes exactly its chunk of 500 with it.
  const struct {
    int bad_row;
    // Positions are zero-based. Row 499 is the last of the first chunk, so nothing stays; row 500
    // opens the second, so 500 rows stay; row 1200 is in the third, so 1000 stay.
    int kept;
  } cases[] = {{0, 0}, {499, 0}, {500, 500}, {700, 500}, {1100, 1000}, {1200, 1000}};
  for (const auto& c : cases) {
    {
      Db db = get_db();
      db.exec("DELETE FROM events");
    }
    std::vector<UsageEvent> events;
    for (int i = 0; i < 1201; ++i) events.push_back(event(i));
    events[c.bad_row].model = "boom";
    LogCapture log;
    EXPECT_THROW(insert_events(events), SQLite::Exception) << c.bad_row;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), c.kept) << c.bad_row;
    if (c.kept > 0) {
      // With 500 rows kept the largest input is 499, which shows that the surviving rows are the
      // leading ones.
      EXPECT_EQ(scalar("SELECT MAX(input_tokens) FROM events"), c.kept - 1);
    }
    EXPECT_NE(log.text().find("error insert_events batch failed: refused model"),
              std::string::npos)
        << log.text();
  }
}

TEST(InsertEvents, SkipsEventsLackingRequiredFieldsWithAWarning) {
  TempEnv env;
  init_db();
  std::vector<UsageEvent> events;
  for (int i = 0; i < 11; ++i) events.push_back(event(i));
  // Position 3 is reported as "row 4/11" because the warning counts rows from one.
  events[3].event_type.reset();
  LogCapture log;
  EXPECT_EQ(insert_events(events), 10);
  EXPECT_NE(log.text().find("warning insert_events: skip row 4/11: missing field 'event_type'"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE input_tokens = 3"), 0);

  std::vector<UsageEvent> all_bad(3, event(1));
  for (auto& e : all_bad) e.source.reset();
  // A list without a single usable event gives 0 and does not throw.
  EXPECT_EQ(insert_events(all_bad), 0);
}

TEST(InsertEvents, StoresFieldsAsGiven) {
  TempEnv env;
  init_db();
  UsageEvent full = event(5);
  full.cache_hit = 2;
  full.raw_json = R"({"text":"你好，世界"})";
  full.session_id = "s-1";
  full.project = "/home/u/proj";
  full.data_origin = "demo";
  // Fields left unset here show the stored defaults: NULL for model, raw_json and session_id, 0
  // for tokens and "real" for data_origin.
  UsageEvent bare;
  bare.source = "manual";
  bare.timestamp = "2026-03-01 10:00:00";
  bare.event_type = "message";
  EXPECT_EQ(insert_events({full, bare}), 2);
  Db db = get_db();
  SQLite::Statement q(db,
                      "SELECT source, timestamp, event_type, model, input_tokens, output_tokens, "
                      "cache_hit, raw_json, session_id, project, data_origin FROM events ORDER BY id");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(1).getString(), "2026-03-01T10:00:00.123Z");
  EXPECT_EQ(q.getColumn(6).getInt(), 2);
  EXPECT_EQ(q.getColumn(7).getString(), R"({"text":"你好，世界"})");
  EXPECT_EQ(q.getColumn(8).getString(), "s-1");
  EXPECT_EQ(q.getColumn(9).getString(), "/home/u/proj");
  EXPECT_EQ(q.getColumn(10).getString(), "demo");
  ASSERT_TRUE(q.executeStep());
  EXPECT_TRUE(q.getColumn(3).isNull());
  EXPECT_EQ(q.getColumn(4).getInt(), 0);
  EXPECT_TRUE(q.getColumn(7).isNull());
  EXPECT_TRUE(q.getColumn(8).isNull());
  EXPECT_EQ(q.getColumn(10).getString(), "real");
}

TEST(InsertEvents, SummaryRefreshAfterWrite) {
  TempEnv env;
  init_db();
  UsageEvent e = event(7);
  e.timestamp = "2026-01-05T10:00:00Z";
  // The same event twice is two rows, so the day's total is 7 + 7 = 14.
  insert_events({e, e});
  regenerate_summary_public(true);
  EXPECT_EQ(scalar("SELECT total_input FROM daily_summary WHERE date = '2026-01-05'"), 14);
}

}  // namespace
}  // namespace abacor::ingest
