/*
 * Seeds a store with usage events and checks the JSON the dashboard routes answer over HTTP: token
 * totals, costs in CNY, cache hit rates, origin counts and daily rows. Tests set up a TempEnv,
 * start a TestServer, write events with store_usage or plain SQL, and compare get_ok answers with
 * figures worked out by hand or by a second query. The summary and by-tool answers follow the
 * stored events at once, while by-day shows a daily summary that has to be regenerated first.
 */
#include <gtest/gtest.h>

#include "abacor/store/summaries.h"
#include "abacor/store/connection.h"
#include "abacor/ingest/event_store.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/util/numbers.h"
#include "support/bill_keys.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::store_usage;
using abacor::testing::get_ok;
using abacor::testing::TempEnv;
using abacor::testing::TestServer;
using abacor::testing::Usage;

TEST(DashboardApi, EmptyStoreAnswersZeros) {
  // Declared before the server, so that the server is destroyed first and does not outlive the
  // environment it runs in.
  TempEnv env;
  TestServer server;
  EXPECT_EQ(get_ok(server, "/api/dashboard/data-sources"), (Json{{"real", 0}, {"demo", 0}, {"all", 0}}));
  const Json s = get_ok(server, "/api/dashboard/summary");
  EXPECT_EQ(s["total_events"], 0);
  EXPECT_EQ(s["total_input"], 0);
  EXPECT_EQ(s["total_tokens"], 0);
  EXPECT_EQ(s["estimated_cost_cny"], 0.0);
  // With no events the rate has no denominator; the answer is a plain 0, not null.
  EXPECT_EQ(s["cache_hit_rate"], 0);
  EXPECT_EQ(s["unconfigured_models"], 0);
  EXPECT_EQ(s["by_source"], Json::array());
  EXPECT_EQ(get_ok(server, "/api/dashboard/by-day"), Json::array());
  EXPECT_EQ(get_ok(server, "/api/dashboard/by-tool"), Json::array());
}

// deepseek-v4-flash: CNY, cache hit 0.02, miss 1.0, output 2.0 per million.
// Unregistered models: (3 + 15) USD per million at the default rate 7.25.
TEST(DashboardApi, PricesEachModelGroupWithItsCacheSplit) {
  TempEnv env;
  TestServer server;
  // Covers a hit and a miss of a priced model, a named model without a price, a null model and an
  // empty one. Events that give no origin count as real, hence 4 real and 1 demo.
  ASSERT_EQ(store_usage({
                {"cursor", "2026-05-01T10:00:00Z", "deepseek-v4-flash", 1'000'000, 0, 2},
                {"cursor", "2026-05-01T11:00:00Z", "deepseek-v4-flash", 1'000'000, 1'000'000, 0},
                {"continue", "2026-05-02T09:00:00Z", "my-private-model", 1'000'000, 0, 1, "demo"},
                {"continue", "2026-05-02T09:30:00Z", std::nullopt, 2'000'000, 0, 0},
                {"continue", "2026-05-02T09:40:00Z", "", 4'000, 0, 0},
            }),
            5);
  const Json s = get_ok(server, "/api/dashboard/summary");
  EXPECT_EQ(s["data_breakdown"], (Json{{"real", 4}, {"demo", 1}, {"all", 5}}));
  EXPECT_EQ(s["total_events"], 5);
  // Events without a model name count in the tokens although the estimate below leaves them out: 3
  // x 1,000,000 + 2,000,000 + 4,000.
  EXPECT_EQ(s["total_input"], 5'004'000);
  EXPECT_EQ(s["total_output"], 1'000'000);
  EXPECT_EQ(s["total_tokens"], 6'004'000);
  // 0.02 (hit input) + 3.0 (miss input and output) + 21.75 (reference price);
  // the events without a model name are not priced here.
  EXPECT_DOUBLE_EQ(s["estimated_cost_cny"].get<double>(), 24.77);
  EXPECT_EQ(s["unconfigured_models"], 1);
  EXPECT_EQ(s["cache_hit_rate"], 40.0);  // codes 1 and 2 are hits
  EXPECT_EQ(s["cost_formula_display"],
            s["formula_legend"]["cost_cny_domestic"].get<std::string>() + "；" +
                s["formula_legend"]["cost_cny_intl"].get<std::string>());
  EXPECT_EQ(s["formula_legend"]["usd_to_cny"], "汇率 USD→CNY = 7.25（可同步或手动配置）");
  EXPECT_EQ(testing::without_bill_keys(s["by_source"]),
            Json::parse(R"([{"source":"continue","total_input":3004000,"total_output":0,"total_events":3},
                            {"source":"cursor","total_input":2000000,"total_output":1000000,"total_events":2}])"));

  // The per-tool cost does price events without a model name, so the tools add up to more than the
  // summary's estimate: 65.34 + 3.02 against 24.77.
  const Json tools = get_ok(server, "/api/dashboard/by-tool");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["source"], "continue");
  // 21.75 + 43.5 (null model at the reference price) + 0.087 (empty model).
  EXPECT_DOUBLE_EQ(tools[0]["cost_cny"].get<double>(), 65.34);
  EXPECT_EQ(tools[0]["cache_hit_rate"], 33.3);
  EXPECT_EQ(tools[1]["source"], "cursor");
  EXPECT_DOUBLE_EQ(tools[1]["cost_cny"].get<double>(), 3.02);
  EXPECT_EQ(tools[1]["cache_hit_rate"], 50.0);
  EXPECT_EQ(tools[1]["total_events"], 2);

  // A new rate reaches the next request.
  set_usd_to_cny(7.0);
  // Just the reference-priced part depends on the rate: 3 USD x 7.0 = 21.0, and 0.02 + 3.0 + 21.0
  // = 24.02.
  EXPECT_DOUBLE_EQ(get_ok(server, "/api/dashboard/summary")["estimated_cost_cny"].get<double>(),
                   24.02);
}

TEST(DashboardApi, DemoAndCollectedDataBothCount) {
  TempEnv env;
  TestServer server;
  std::vector<Usage> usage;
  for (int i = 0; i < 100; ++i) {
    usage.push_back({"claude", "2026-05-03T08:00:00Z", "claude-sonnet-4-6", 100, 10, 0,
                     i < 40 ? "demo" : "real"});
  }
  store_usage(usage);
  // Other origins count only in `all`.
  Db db = get_db();
  db.exec("INSERT INTO events (source, timestamp, event_type, model, input_tokens, "
          "output_tokens, cache_hit, data_origin) VALUES "
          "('claude', '2026-05-03T09:00:00Z', 'message', 'x', 1, 1, 0, 'imported'), "
          "('claude', '2026-05-03T09:00:00Z', 'message', 'x', 1, 1, 0, NULL)");
  // 60 real rows plus the one with a NULL origin make 61; the 'imported' row is in neither group,
  // so 61 + 40 is one less than 102.
  EXPECT_EQ(get_ok(server, "/api/dashboard/data-sources"),
            (Json{{"real", 61}, {"demo", 40}, {"all", 102}}));
  const Json s = get_ok(server, "/api/dashboard/summary");
  EXPECT_EQ(s["total_input"], 100 * 100 + 2);
  EXPECT_EQ(s["data_breakdown"]["all"], 102);
}

// Figures equal the same grouping done over `events` directly, whatever
// the mix of sources, origins, codes, null models and dates.
TEST(DashboardApi, ToolFiguresEqualAGroupingOverTheEvents) {
  TempEnv env;
  TestServer server;
  std::vector<Usage> usage;
  const char* sources[] = {"claude", "cursor", "Cursor", "manual"};
  const char* times[] = {"2026-05-01T23:30:00-02:00", "2026-05-02T10:00:00Z", "not a time",
                         "2026-05-03 00:00:00"};
  // The model is null at multiples of 7, empty at other multiples of 5, and otherwise m0 to m3: 35
  // gives null, 10 gives the empty name, 11 gives m3.
  for (int i = 0; i < 700; ++i) {
    std::optional<std::string> model;
    if (i % 7) model = (i % 5 == 0) ? "" : "m" + std::to_string(i % 4);
    usage.push_back({sources[i % 4], times[i % 3], model, i * 13, i % 50, i % 4 - 1,
                     i % 6 == 0 ? "demo" : "real"});
  }
  store_usage(usage);
  const Json tools = get_ok(server, "/api/dashboard/by-tool");
  Db db = get_db();
  // Rows and tools are compared by position, so the route has to sort as this query does. SQLite's
  // default collation compares bytes, which puts 'Cursor' before 'claude' and keeps it apart from
  // 'cursor'.
  SQLite::Statement q(db,
                      "SELECT source, SUM(input_tokens), SUM(output_tokens), COUNT(*), "
                      "SUM(cache_hit > 0) FROM events GROUP BY source ORDER BY source");
  std::size_t i = 0;
  while (q.executeStep()) {
    // Stops before reading past the end if the answer has too few tools; the count after the loop
    // catches extra ones.
    ASSERT_LT(i, tools.size());
    const Json& t = tools[i++];
    EXPECT_EQ(t["source"], q.getColumn(0).getString());
    EXPECT_EQ(t["total_input"], q.getColumn(1).getInt64());
    EXPECT_EQ(t["total_output"], q.getColumn(2).getInt64());
    EXPECT_EQ(t["total_events"], q.getColumn(3).getInt64());
    EXPECT_EQ(t["cache_hit_rate"],
              round_half_even(q.getColumn(4).getDouble() / q.getColumn(3).getDouble() * 100, 1));
  }
  EXPECT_EQ(i, tools.size());
}

TEST(DashboardApi, ByDayShowsTheDailySummaryAsLastRefreshed) {
  TempEnv env;
  TestServer server;
  store_usage({{"claude", "2026-05-02T10:00:00Z", "a", 10, 1},
               {"cursor", "2026-05-02T11:00:00Z", "a", 20, 2},
               {"claude", "2026-05-01T10:00:00Z", "a", 5, 1}});
  EXPECT_EQ(get_ok(server, "/api/dashboard/by-day"), Json::array());
  // Builds the rows the route reads, one per day across sources: 10 + 20 input tokens on
  // 2026-05-02.
  ingest::regenerate_summary_public(true);
  EXPECT_EQ(get_ok(server, "/api/dashboard/by-day"),
            Json::parse(R"([{"date":"2026-05-01","input":5,"output":1,"events":1},
                            {"date":"2026-05-02","input":30,"output":3,"events":2}])"));
  // Events stored after the rebuild wait for the next refresh.
  store_usage({{"claude", "2026-05-01T12:00:00Z", "a", 100, 1}});
  // Index 0 is 2026-05-01, as days ascend; 105 would mean that the route had read the events
  // directly.
  EXPECT_EQ(get_ok(server, "/api/dashboard/by-day")[0]["input"], 5);
}

}  // namespace
}  // namespace abacor::api
