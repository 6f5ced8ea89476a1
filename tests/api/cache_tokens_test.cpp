/*
 * Feeds transcript entries into a test server and checks the cache-token figures its dashboard
 * returns, next to the plain log estimate for the same calls. Line turns a handful of numbers into
 * transcript text, which enters either as an HTTP upload or through a log file that the agent scan
 * reads. The fixture's helpers then fetch JSON answers, while direct SQL inspects stored rows or
 * removes some to set up a state. In the long test the order of steps matters: upload, scan,
 * deletion, archive and resync all act on one store, and the closing figures rest on every one of
 * them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "abacor/store/summaries.h"
#include "abacor/util/time.h"
#include "agent/scanner_fixture.h"
#include "support/bill_keys.h"
#include "support/store_queries.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::get_ok;
using abacor::testing::LocalHome;
using abacor::testing::scalar;
using abacor::testing::TestServer;
using abacor::testing::write_file;

// One Claude Code transcript line as the tool writes it.
struct Line {
  std::string msg;
  std::string model;
  std::string timestamp;
  // The tests fill these fields by position, so their order is part of how a Line is written:
  // input, output, cache read, cache created, then the optional split. Swapping two counts would
  // still compile and silently change the expected amounts.
  int input = 0;
  int output = 0;
  int read = 0;
  int created = 0;
  std::optional<std::pair<int, int>> split = std::nullopt;  // 5-minute, 1-hour writes

  // Builds the entry as JSON and ends it with a newline, so calls can be joined with + into a log,
  // or appended to one, with one entry to a line.
  std::string text() const {
    Json usage = {{"input_tokens", input},
                  {"cache_creation_input_tokens", created},
                  {"cache_read_input_tokens", read},
                  {"output_tokens", output},
                  {"service_tier", "standard"}};
    // Without a split the nested object is left out and the entry carries just the total of cache
    // writes. The tests that give a split keep its parts equal to created, as in 100,000 + 200,000
    // = 300,000.
    if (split) {
      usage["cache_creation"] = {{"ephemeral_5m_input_tokens", split->first},
                                 {"ephemeral_1h_input_tokens", split->second}};
    }
    const Json entry = {{"parentUuid", nullptr},
                        {"isSidechain", false},
                        {"cwd", "/home/dev/shop"},
                        {"sessionId", "s1"},
                        {"message",
                         {{"id", msg},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", Json::array({Json{{"type", "text"}, {"text", "好的"}}})},
                          {"usage", usage}}},
                        {"requestId", "req_" + msg},
                        {"type", "assistant"},
                        {"uuid", "u_" + msg + std::to_string(output)},
                        {"timestamp", timestamp}};
    // Two entries with the same msg share message id and requestId but get different uuids when
    // their output differs: m3 yields u_m31 as a placeholder and u_m3400 as the final entry. That
    // is how one call can appear twice in a log.
    return dump_json(entry) + "\n";
  }
};

class CacheTokensApi : public LocalHome {
 protected:
  Json cache_tokens() { return get_ok(server_, "/api/dashboard/cache-tokens"); }
  // What the dashboard and the ledger answer from the Part's figures.
  Json part_figures() {
    // The four answers are packed into one object so that a single comparison notices a change in
    // any of them.
    return testing::without_bill_keys(Json{{"summary", get_ok(server_, "/api/dashboard/summary")},
                                           {"by_tool", get_ok(server_, "/api/dashboard/by-tool")},
                                           {"by_day", get_ok(server_, "/api/dashboard/by-day")},
                                           {"ledger", get_ok(server_, "/api/ledger/summary")}});
  }
  // Constructed after the LocalHome base, so the server starts with the base's constructor already
  // done.
  TestServer server_;
};

TEST_F(CacheTokensApi, EmptyStoreAnswersZeros) {
  const Json c = cache_tokens();
  EXPECT_EQ(c["cache_read_tokens"], 0);
  EXPECT_EQ(c["cache_creation_tokens"], 0);
  EXPECT_EQ(c["estimated_cost_cny"], 0.0);
  EXPECT_EQ(c["estimated_cost_with_cache_cny"], 0.0);
  EXPECT_EQ(c["by_model"], Json::array());
  EXPECT_EQ(c["by_day"], Json::array());
  EXPECT_EQ(c["events"], 0);
  // rfind with start position 0 can match just at the beginning, so this checks the prefix of the
  // formula and leaves the rest of its wording free.
  EXPECT_EQ(c["formula_display"].get<std::string>().rfind("账单估算(¥) = ", 0), 0u);
}

// List prices (USD at 7.25): claude-sonnet-4-6 input 3.0, cache read 0.3,
// output 15.0, writes 3.75 (5 min) and 6.0 (1 h); claude-opus-4-8 input 5.0,
// read 0.5, output 25.0, writes 6.25 and 10.0.
TEST_F(CacheTokensApi, UploadsAndScansRecordCacheTokensPricedAtBillLevelBesideTheLogEstimate) {
  // Upload: a call reading the cache with unsplit writes, and one whose
  // writes are split into 5-minute and 1-hour entries.
  const std::string upload =
      Line{"m1", "claude-sonnet-4-6", "2026-05-10T09:00:00.000Z", 1000, 2000, 1'000'000, 100'000}.text() +
      Line{"m2", "claude-sonnet-4-6", "2026-05-11T09:00:00.000Z", 2000, 1000, 0, 300'000, {{100'000, 200'000}}}.text();
  // The upload is the sole source of m1 and m2; they are in no log file on disk. Whatever rereads
  // the logs later has to leave these two calls as they are.
  httplib::MultipartFormDataItems items = {{"file", upload, "session.jsonl", "application/octet-stream"}};
  auto r = server_.client().Post("/api/ingest/claude", items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  // Scan: a placeholder entry whose final entry a later scan reads, a call
  // that is deleted and one that is archived.
  const auto log = projects() / "shop" / "s1.jsonl";
  // m4 and m5 carry odd little counts (7 and 9) so that a leftover of either would show in the
  // totals, and so that the SQL below can pick m4 by its input of 7.
  write_file(log, Line{"m3", "claude-opus-4-8", "2026-05-12T09:00:00.000Z", 10, 1, 500'000, 0}.text() +
                      Line{"m4", "claude-sonnet-4-6", "2026-05-12T10:00:00.000Z", 7, 7, 7'000, 7}.text() +
                      Line{"m5", "claude-sonnet-4-6", "2026-01-05T10:00:00.000Z", 9, 9, 9'000, 9}.text());
  EXPECT_EQ(agent::scan_and_ingest().ingested, 3);
  {
    // Appends rather than rewrites, so the placeholder with output 1 stays in the log ahead of the
    // final entry with output 400.
    std::ofstream out(log, std::ios::app);
    out << Line{"m3", "claude-opus-4-8", "2026-05-12T09:00:00.000Z", 10, 400, 500'000, 40'000, {{40'000, 0}}}.text();
  }
  // Moves the modification time five seconds ahead, so the appended file can't be mistaken for the
  // one already scanned when both writes fall within the same clock tick.
  std::filesystem::last_write_time(log, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(agent::scan_and_ingest().ingested, 0);  // replaced in place
  EXPECT_EQ(scalar("SELECT output_tokens FROM events WHERE session_id = 's1' AND model = 'claude-opus-4-8'"), 400);

  {
    Db db = get_db();
    // Removes the event alone. Its cache row has to go with it, which the count of rows further
    // down confirms.
    db.exec("DELETE FROM events WHERE input_tokens = 7");
  }
  // With the clock at 1 June and 30 days kept, the cutoff falls in early May: m5 of 5 January is
  // archived, while the calls of 10 to 12 May stay.
  set_clock_for_testing(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
  r = server_.client().Post("/api/settings/archive?retention_days=30", "", "application/json");
  // The real clock returns before the first assertion that can leave the test, so a failed request
  // doesn't carry the fixed date into later tests.
  set_clock_for_testing(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["deleted"], 1) << r->body;
  // Five calls were stored; m4 was deleted and m5 archived, which leaves the cache rows of m1, m2
  // and m3.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claude_cache_tokens"), 3);

  // The unsplit 100,000 writes of m1 count as 5-minute writes, giving sonnet 200K of each kind.
  // Its bill is (3K×3 + 1M×0.3 + 200K×3.75 + 200K×6 + 3K×15) / 1M = 2.304 USD, times 7.25 =
  // 16.704. Opus adds 3.6979, and the sum 20.4019 is shown as 20.4. By day, the 10th gives 0.708 ×
  // 7.25 = 5.133, shown as 5.13.
  const Json expected = Json::parse(R"({
    "cache_read_tokens": 1500000,
    "cache_creation_tokens": 440000,
    "estimated_cost_cny": 0.55,
    "estimated_cost_with_cache_cny": 20.4,
    "by_model": [
      {"model": "claude-sonnet-4-6", "cache_read_tokens": 1000000, "cache_creation_tokens": 400000,
       "cost_cny": 0.3328, "cost_with_cache_cny": 16.704,
       "formula": "账单估算(¥) = (输入 3.0K×$3.0 + 缓存读 1.00M×$0.3 + 5分钟写 200.0K×$3.75 + 1小时写 200.0K×$6.0 + 输出 3.0K×$15.0) / 1M × 7.25 = ¥16.7040 [公开价目 · Anthropic 官方价目 · 核对于 2027-01-01]",
       "events": 2, "input_tokens": 3000, "output_tokens": 3000,
       "cache_write_5m_tokens": 200000, "cache_write_1h_tokens": 200000},
      {"model": "claude-opus-4-8", "cache_read_tokens": 500000, "cache_creation_tokens": 40000,
       "cost_cny": 0.2176, "cost_with_cache_cny": 3.6979,
       "formula": "账单估算(¥) = (输入 10×$5.0 + 缓存读 500.0K×$0.5 + 5分钟写 40.0K×$6.25 + 输出 400×$25.0) / 1M × 7.25 = ¥3.6979 [公开价目 · Anthropic 官方价目 · 核对于 2027-01-01]",
       "events": 1, "input_tokens": 10, "output_tokens": 400,
       "cache_write_5m_tokens": 40000, "cache_write_1h_tokens": 0}
    ],
    "by_day": [
      {"date": "2026-05-10", "cache_read_tokens": 1000000, "cache_creation_tokens": 100000, "cost_with_cache_cny": 5.13},
      {"date": "2026-05-11", "cache_read_tokens": 0, "cache_creation_tokens": 300000, "cost_with_cache_cny": 11.57},
      {"date": "2026-05-12", "cache_read_tokens": 500000, "cache_creation_tokens": 40000, "cost_with_cache_cny": 3.7}
    ],
    "events": 3,
    "cache_write_5m_tokens": 240000,
    "cache_write_1h_tokens": 200000
  })");
  Json got = cache_tokens();
  EXPECT_EQ(got["formula_display"].get<std::string>().find("汇率 7.25"), got["formula_display"].get<std::string>().find("汇率"));
  // The formula text is checked by itself above and taken out here, so that the rest can be
  // compared as a whole.
  got.erase("formula_display");
  EXPECT_EQ(got, expected) << got.dump(2);

  // The log estimate of the same events is the dashboard's own figure.
  const Json tools = get_ok(server_, "/api/dashboard/by-tool");
  // Uploaded and scanned calls belong to the same tool, hence one row: input 1000 + 2000 + 10 and
  // output 2000 + 1000 + 400.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["cost_cny"], expected["estimated_cost_cny"]);
  EXPECT_EQ(tools[0]["total_input"], 3010);  // cache tokens never reach input_tokens
  EXPECT_EQ(tools[0]["total_output"], 3400);

  // The Claude resync gives cache tokens to a call stored without them, from
  // the same entry read again, and changes none of the Part's figures.
  regenerate_summary_full();  // as the resync does, so that by-day compares like with like
  const Json before = part_figures();
  {
    Db db = get_db();
    // Drops the cache row but keeps its event, which imitates a call stored without cache tokens.
    // The cache answer falls to two events while the other figures stand still.
    db.exec("DELETE FROM claude_cache_tokens WHERE event_id = "
            "(SELECT id FROM events WHERE model = 'claude-opus-4-8')");
  }
  EXPECT_EQ(cache_tokens()["events"], 2);
  EXPECT_EQ(part_figures(), before);
  r = server_.client().Post("/api/ingest/resync-claude", "", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  got = cache_tokens();
  got.erase("formula_display");
  // The log on disk still holds m4 and m5, so equality also shows that the resync doesn't bring
  // back deleted or archived calls, nor put the m3 placeholder in place of its final entry.
  EXPECT_EQ(got, expected) << got.dump(2);
  EXPECT_EQ(part_figures(), before);
}

// A period counts the user's days: at UTC+8 the 16:30Z call of the 10th is
// on the 11th, with the call of the 11th, and each day's bill estimate is
// the one of its own calls.
TEST_F(CacheTokensApi, PeriodCountsTheUsersDays) {
  const std::string upload =
      Line{"m1", "claude-sonnet-4-6", "2026-05-10T16:30:00.000Z", 1000, 2000, 1'000'000, 100'000}.text() +
      Line{"m2", "claude-sonnet-4-6", "2026-05-11T09:00:00.000Z", 2000, 1000, 20'000, 300'000}.text() +
      Line{"m3", "claude-opus-4-8", "2026-05-12T09:00:00.000Z", 10, 1, 500'000, 0}.text();
  httplib::MultipartFormDataItems items = {{"file", upload, "session.jsonl", "application/octet-stream"}};
  auto r = server_.client().Post("/api/ingest/claude", items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The zone is set after the upload, so calls already stored have to move to the days of the new
  // zone.
  r = server_.client().Put("/api/settings/time-zone", R"({"time_zone": "+08:00"})", "application/json");
  ASSERT_TRUE(r && r->status == 200);
  struct Case {
    const char* query;
    std::int64_t read, created, events;
    std::vector<std::string> days;
  };
  // Both calls on the 11th add up to 1,000,000 + 20,000 read and 100,000 + 300,000 created.
  // Starting the period at the 10th changes nothing, since that day is empty at UTC+8, and ending
  // it there finds no call and no day.
  const Case cases[] = {
      {"since=2026-05-11&until=2026-05-11", 1'020'000, 400'000, 2, {"2026-05-11"}},
      {"since=2026-05-10&until=2026-05-11", 1'020'000, 400'000, 2, {"2026-05-11"}},
      {"since=2026-05-12", 500'000, 0, 1, {"2026-05-12"}},
      {"until=2026-05-10", 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const Json got = get_ok(server_, (std::string("/api/dashboard/cache-tokens?") + c.query).c_str());
    EXPECT_EQ(got["cache_read_tokens"], c.read) << c.query;
    EXPECT_EQ(got["cache_creation_tokens"], c.created) << c.query;
    EXPECT_EQ(got["events"], c.events) << c.query;
    std::vector<std::string> days;
    double days_cost = 0.0;
    for (const Json& d : got["by_day"]) {
      days.push_back(d["date"].get<std::string>());
      days_cost += d["cost_with_cache_cny"].get<double>();
    }
    EXPECT_EQ(days, c.days) << c.query;
    // Day costs and the total are rounded to cents separately. With at most one day per case the
    // two roundings can differ by 0.01, and the tolerance sits just above that.
    EXPECT_NEAR(days_cost, got["estimated_cost_with_cache_cny"].get<double>(), 0.011) << c.query;
    // Zero days against a zero total would pass the check above, so a period with calls must also
    // have a real cost.
    if (c.events > 0) {
      EXPECT_GT(days_cost, 0.0) << c.query;
    }
    EXPECT_EQ(got["period"]["time_zone"], "UTC+08:00");
  }
}

}  // namespace
}  // namespace abacor::api
