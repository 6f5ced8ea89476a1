// The analysis, report and alerts routes over real stores.
#include <gtest/gtest.h>

#include "support/event_fixture.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using testing::ago;
using testing::Ev;
using testing::get_ok;
using testing::PinnedClock;
using testing::store_events;
using testing::TempEnv;
using testing::TestServer;

int status_of(TestServer& server, const char* path) {
  auto r = server.client().Get(path);
  // A request without a response becomes -1, which matches no expected status and fails the
  // comparison instead of dereferencing an empty result.
  return r ? r->status : -1;
}

TEST(AnalysisApi, QueryBoundsAnswer422) {
  TempEnv env;
  TestServer server;
  // Both ends of each range are included: 7 to 180 for inactive_days, up to 200 for limit. The
  // values just outside, 6 and 181, 0 and 201, are refused and not moved to the nearest bound.
  const std::pair<const char*, int> cases[] = {
      {"/api/analysis/dead-models?inactive_days=7", 200},
      {"/api/analysis/dead-models?inactive_days=180", 200},
      {"/api/analysis/dead-models?inactive_days=6", 422},
      {"/api/analysis/dead-models?inactive_days=181", 422},
      {"/api/analysis/dead-models?inactive_days=x", 422},
      {"/api/alerts/history?limit=0", 422},
      {"/api/alerts/history?limit=201", 422},
      {"/api/alerts/history?limit=200", 200},
  };
  for (const auto& [path, status] : cases) EXPECT_EQ(status_of(server, path), status) << path;
  const Json dead = get_ok(server, "/api/analysis/dead-models?inactive_days=7");
  EXPECT_EQ(dead["inactive_days"], 7);
  // An empty store gives an empty array and zero counts, not null.
  EXPECT_EQ(dead["dead_models"], Json::array());
  EXPECT_EQ(dead["lifecycle"]["total_models"], 0);
  EXPECT_EQ(get_ok(server, "/api/analysis/waste"), (Json{{"diagnoses", Json::array()}}));
  EXPECT_EQ(get_ok(server, "/api/analysis/lifecycle")["dead_model_rate"], 0);
}

TEST(AnalysisApi, CacheAnalysisCountsClaudeCodeAndListsEveryModel) {
  TempEnv env;
  PinnedClock clock;
  TestServer server;
  store_events({
      {.cache_hit = 1},
      {.cache_hit = 1},
      {.cache_hit = 2},                                // written, neither hit nor miss
      {},                                              // a miss
      {.cache_hit = 1, .type = "composer_context"},    // counts only per model
      {.source = "cursor", .model = "gpt-4o", .cache_hit = 1},
      {.source = "cursor", .model = std::nullopt},
  });
  // The totals cover the first four events. The written one stays in the divisor, so the rate is 2
  // / 4 = 50%. By model, the composer event joins in: 3 hits of 5 is 60%. The cursor call without
  // a model appears nowhere.
  EXPECT_EQ(get_ok(server, "/api/analysis/cache"),
            Json::parse(R"({"total_events":4,"hits":2,"created":1,"misses":1,"hit_rate":50.0,
              "by_model":[{"model":"deepseek-v4-flash","events":5,"hits":3,"rate":60.0},
                          {"model":"gpt-4o","events":1,"hits":1,"rate":100.0}]})"));
}

TEST(AnalysisApi, CacheAnalysisWithoutClaudeCodeEvents) {
  TempEnv env;
  TestServer server;
  store_events({{.source = "cursor", .model = "gpt-4o"}});
  const Json c = get_ok(server, "/api/analysis/cache");
  EXPECT_EQ(c["total_events"], 0);
  // With no events to divide by, the rate is 0. The list by model is still filled from the other
  // source.
  EXPECT_EQ(c["hit_rate"], 0);
  EXPECT_EQ(c["by_model"].size(), 1u);
}

// deepseek-v4-flash: 1.0 CNY per million miss input, 2.0 output; unnamed
// models at the reference price (3 + 15 USD at 7.25).
TEST(ReportApi, RoiReportPricesEachModelNextToTheSavingsEstimate) {
  TempEnv env;
  TestServer server;
  store_events({
      {.input = 1'000'000, .output = 1'000'000},
      {.model = std::nullopt, .input = 1'000'000},
      {.model = "", .output = 1'000'000},
  });
  const Json r = get_ok(server, "/api/report/roi");
  // deepseek-v4-flash costs 1.0 + 2.0 = 3.0. At the reference price, a million input tokens cost 3
  // × 7.25 = 21.75 and a million output tokens 15 × 7.25 = 108.75, together 133.5 CNY.
  EXPECT_EQ(r["summary"], (Json{{"total_input_tokens", 2'000'000},
                                {"total_output_tokens", 2'000'000},
                                {"total_tokens", 4'000'000},
                                {"estimated_cost_cny", 3.0 + 21.75 + 108.75}}));
  // A null and an empty model name are both shown as "unknown" but remain two rows.
  EXPECT_EQ(r["by_model"],
            Json::parse(R"([{"model":"unknown","events":1,"input_tokens":1000000,"output_tokens":0,"cost_cny":21.75},
                            {"model":"unknown","events":1,"input_tokens":0,"output_tokens":1000000,"cost_cny":108.75},
                            {"model":"deepseek-v4-flash","events":1,"input_tokens":1000000,"output_tokens":1000000,"cost_cny":3.0}])"));
  const Json& s = r["potential_savings"];
  // 80% of the deepseek miss input at the 0.98 CNY gap.
  EXPECT_EQ(s["cache_optimization"], (Json{{"tokens_saved", 800'000}, {"cost_saved_cny", 0.78}}));
  // Both outputs are above 3000 tokens: the summary rule saves 65% of the
  // input of those calls (the tool output it holds), at the input price;
  // the unnamed model's call had no input.
  EXPECT_EQ(s["rtk_compression"], (Json{{"tokens_saved", 650'000}, {"cost_saved_cny", 0.65}}));
  // 800,000 tokens at 0.98 per million are 0.784, shown as 0.78, and 650,000 at 1.0 are 0.65.
  EXPECT_EQ(s["total_savings_cny"], 1.43);
  // 1.43 of the 133.5 CNY estimated in the summary is 1.07%, rounded to 1.1.
  EXPECT_EQ(s["savings_pct"], 1.1);
  // The null and the empty name are counted separately here as well.
  EXPECT_EQ(s["unpriced_models"], 2);
  EXPECT_TRUE(s["basis"].get<std::string>().starts_with("输出压缩"));
}

Json patch(TestServer& server, const std::string& path, const std::string& body, int expect) {
  auto r = server.client().Patch(path.c_str(), body, "application/json");
  // The ASSERT macros return without a value and can't be used in a function that returns Json, so
  // a missing response is recorded here and the next line leaves by hand.
  EXPECT_TRUE(r);
  if (!r) return Json();
  EXPECT_EQ(r->status, expect) << path << " " << body << ": " << r->body;
  return TestServer::body(r);
}

TEST(AlertsApi, RulesPatchAndRefusals) {
  TempEnv env;
  PinnedClock clock;
  TestServer server;
  const Json rules = get_ok(server, "/api/alerts/rules")["rules"];
  ASSERT_EQ(rules.size(), 6u);

  const Json off = patch(server, "/api/alerts/rules/2", R"({"enabled": false, "threshold": 50})", 200);
  // The boolean false is stored as 0, the form in which the rules list gives it.
  EXPECT_EQ(off["enabled"], 0);
  EXPECT_EQ(off["threshold"], 50.0);
  EXPECT_EQ(off["updated_at"], "2026-06-15T12:00:00Z");
  EXPECT_EQ(patch(server, "/api/alerts/rules/99", R"({"enabled": true})", 404),
            (Json{{"detail", "规则 99 不存在"}}));
  // The rule exists, but a body that leaves nothing to update gets the same answer as an unknown
  // id. A field set to null counts as not given.
  EXPECT_EQ(patch(server, "/api/alerts/rules/3", "{}", 404), (Json{{"detail", "规则 3 不存在"}}));
  EXPECT_EQ(patch(server, "/api/alerts/rules/3", R"({"threshold": null})", 404)["detail"], "规则 3 不存在");
  // Covers a wrong type for a field, a body that is not valid JSON, a body that is not an object,
  // and ids that are not whole numbers. In the third case the name alone would be acceptable, but
  // one bad field refuses the whole request.
  const char* bad[][2] = {
      {"/api/alerts/rules/3", R"({"threshold": "high"})"},
      {"/api/alerts/rules/3", R"({"threshold": NaN})"},
      {"/api/alerts/rules/3", R"({"enabled": "sometimes", "name": "x"})"},
      {"/api/alerts/rules/3", R"({"name": 5})"},
      {"/api/alerts/rules/3", "[1]"},
      {"/api/alerts/rules/abc", R"({"enabled": true})"},
      {"/api/alerts/rules/1.5", R"({"enabled": true})"},
  };
  for (const auto& [path, body] : bad) patch(server, path, body, 422);
  // Nothing changed by the refused requests.
  const Json after = get_ok(server, "/api/alerts/rules")["rules"];
  // Index 2 is rule 3, the target of the bad bodies.
  EXPECT_EQ(after[2], rules[2]);
  // Rule 1 is compared too, as the id 1.5 must not be cut down to 1.
  EXPECT_EQ(after[0], rules[0]);
}

TEST(AlertsApi, CheckHistoryAndSummary) {
  TempEnv env;
  PinnedClock clock;
  TestServer server;
  auto check = [&] {
    auto r = server.client().Post("/api/alerts/check", "", "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r ? TestServer::body(r) : Json();
  };
  // Nothing to judge on the empty store.
  EXPECT_EQ(check(), (Json{{"fired_count", 0}, {"fired", Json::array()}, {"summary", Json::array()}}));
  // Half of 20 calls hit the cache and nothing else holds: nothing fires.
  std::vector<Ev> events(20);
  // 10 of 20 is 50%, above the default threshold of 30%, and 20 calls are enough for the rule to
  // be judged.
  for (int i = 0; i < 10; ++i) events[static_cast<std::size_t>(i)].cache_hit = 1;
  store_events(events);
  EXPECT_EQ(check(), (Json{{"fired_count", 0}, {"fired", Json::array()}, {"summary", Json::array()}}));
  // Raising the threshold makes the stored 50% too low, so the rule fires without any new events.
  patch(server, "/api/alerts/rules/1", R"({"threshold": 60})", 200);
  const Json fired = check();
  EXPECT_EQ(fired["fired_count"], 1);
  EXPECT_EQ(fired["summary"], Json::array({"缓存命中率 50.0% < 60.0% 阈值"}));
  // Raised once while the condition holds; 已处理 takes it off the summary.
  EXPECT_EQ(check()["fired_count"], 0);
  const Json history = get_ok(server, "/api/alerts/history")["history"];
  ASSERT_EQ(history.size(), 1u);
  Json s = get_ok(server, "/api/alerts/summary");
  EXPECT_EQ(s["total_rules"], 6);
  EXPECT_EQ(s["recent_fired_count"], 1);
  EXPECT_EQ(s["recent_fired"][0]["rule_name"], "缓存命中率过低");
  // The id is taken from the history answer, so the test does not assume how history rows are
  // numbered.
  const std::string ack = "/api/alerts/history/" + std::to_string(history[0]["id"].get<std::int64_t>()) + "/acknowledge";
  auto r = server.client().Post(ack.c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(TestServer::body(r)["acknowledged"], 1);
  // The summary counts firings that are not yet acknowledged, so it drops from 1 to 0.
  EXPECT_EQ(get_ok(server, "/api/alerts/summary")["recent_fired_count"], 0);
  // A well-formed id with no row is not found, while one that is not a number is refused as
  // invalid input.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/api/alerts/history/999/acknowledge", 404}, {"/api/alerts/history/x/acknowledge", 422}}) {
    auto refused = server.client().Post(path.c_str(), "", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status) << path;
  }
  // `enabled` takes the number 0 as well as the boolean used in the earlier test. One of the six
  // rules is now off, which leaves five.
  patch(server, "/api/alerts/rules/1", R"({"enabled": 0})", 200);
  EXPECT_EQ(get_ok(server, "/api/alerts/summary")["enabled_rules"], 5);
}

TEST(AlertsApi, CheckStaysAllowedOnReadOnlyInstanceButEditDoesNot) {
  TempEnv env;
  // Set before the server is created, so that it is in place from the start.
  env.set("ABACOR_READONLY", "1");
  TestServer server;
  auto r = server.client().Post("/api/alerts/check", "", "application/json");
  ASSERT_TRUE(r);
  // A check may run even though it can record firings; changing a rule is what read-only mode
  // refuses, with 403.
  EXPECT_EQ(r->status, 200);
  patch(server, "/api/alerts/rules/1", R"({"enabled": false})", 403);
}

}  // namespace
}  // namespace abacor::api
