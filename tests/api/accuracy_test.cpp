// The accuracy routes over real stores.
#include <gtest/gtest.h>

#include "support/event_fixture.h"
#include "support/store_queries.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using testing::get_ok;
using testing::NOW;
using testing::PinnedClock;
using testing::store_events;
using testing::TempEnv;
using testing::TestServer;

// Rows in the audit table show whether a request stored a run, which the tests use to tell plain
// reads from recorded ones.
std::int64_t audit_rows() { return testing::scalar("SELECT COUNT(*) FROM accuracy_audit"); }

std::vector<std::string> keys_of(const Json& object) {
  // The keys come in the order the object holds them, so comparing this list checks the order of
  // the fields in the answer as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(AccuracyApi, OneLayerByNameStoresNothing) {
  TempEnv env;
  TestServer server;
  store_events({{.model = "glm-5.1", .input = 100'000, .output = 100'000}});
  const struct {
    const char* path;
    const char* layer;
  } cases[] = {{"/api/accuracy/layer/l1", "L1"},
               {"/api/accuracy/layer/L2", "L2"},
               {"/api/accuracy/layer/l3", "L3"},
               {"/api/accuracy/layer/L4", "L4"}};
  // Layer names are accepted in either case, and the answer gives them in upper case.
  for (const auto& c : cases) {
    const Json l = get_ok(server, c.path);
    EXPECT_EQ(l["layer"], c.layer) << c.path;
    EXPECT_EQ(keys_of(l), (std::vector<std::string>{"layer", "label", "accuracy_pct", "confidence",
                                                    "detail", "warnings", "metrics"}))
        << c.path;
  }
  // L4 priced the usage itself: 0.1M × 50 + 0.1M × 50 CNY.
  EXPECT_EQ(get_ok(server, "/api/accuracy/layer/l4")["metrics"]["log_estimate_cny"], 10.0);
  // An unknown layer is answered with an error object that repeats the name as it was sent.
  for (const char* name : {"L0", "L5", "layer"}) {
    EXPECT_EQ(get_ok(server, ("/api/accuracy/layer/" + std::string(name)).c_str()),
              (Json{{"error", "未知层级: " + std::string(name) + "，可选: L1/L2/L3/L4"}}));
  }
  // None of the requests above, valid or not, may leave a row behind.
  EXPECT_EQ(audit_rows(), 0);
}

TEST(AccuracyApi, EmptyStoreFullPyramid) {
  TempEnv env;
  PinnedClock clock;
  TestServer server;
  const Json full = get_ok(server, "/api/accuracy/pyramid/full");
  EXPECT_EQ(keys_of(full),
            (std::vector<std::string>{"overall_score", "overall_confidence", "generated_at",
                                      "recommendations", "layers", "cross_layer"}));
  ASSERT_EQ(full["layers"].size(), 4u);
  // Coverage is a plain 0 on an empty store, while the overall score below is null: no events is
  // not the same as a bad score.
  EXPECT_EQ(full["layers"][0]["metrics"]["coverage_pct"], 0);
  // Nothing to score: no figure and no conclusion, only the way to data.
  EXPECT_EQ(full["overall_score"], nullptr);
  EXPECT_EQ(full["overall_confidence"], "none");
  EXPECT_EQ(full["generated_at"], "2026-06-15T12:00:00Z");
  EXPECT_EQ(full["recommendations"], Json::array({"还没有用量事件，暂不评分：导入或扫描本机日志后再审计"}));
  EXPECT_EQ(keys_of(full["cross_layer"]),
            (std::vector<std::string>{"L1_to_L2", "L2_to_L3", "L3_to_L4"}));
  // Even a run without a score is recorded, with one row per stored metric.
  EXPECT_EQ(audit_rows(), 35);
}

TEST(AccuracyApi, EveryPyramidReadIsARunInTheHistory) {
  TempEnv env;
  PinnedClock clock;
  TestServer server;
  store_events({{.input = 100}});
  const Json summary = get_ok(server, "/api/accuracy/pyramid");
  EXPECT_TRUE(summary["layers"][0].contains("metrics_summary"));
  // One second between runs gives each its own generated_at, so they can be told apart and ordered
  // in the history.
  set_clock_for_testing(NOW + std::chrono::seconds(1));
  get_ok(server, "/api/accuracy/pyramid");
  set_clock_for_testing(NOW + std::chrono::seconds(2));
  auto run = server.client().Post("/api/accuracy/run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 200);
  const Json ran = TestServer::body(run);
  EXPECT_EQ(keys_of(ran), (std::vector<std::string>{"ok", "generated_at", "overall_score",
                                                    "overall_confidence", "recommendations"}));
  EXPECT_EQ(ran["ok"], true);
  EXPECT_EQ(ran["generated_at"], "2026-06-15T12:00:02Z");

  const Json history = get_ok(server, "/api/accuracy/history");
  // Counts runs and not audit rows: the two GET requests and the POST make 3, though each run
  // writes many rows.
  EXPECT_EQ(history["count"], 3);
  EXPECT_EQ(history["history"][0]["date"], "2026-06-15T12:00:02Z");
  EXPECT_EQ(history["history"][2]["date"], "2026-06-15T12:00:00Z");
  // Metrics are nested by layer and name. The single stored event comes back as 1.0.
  EXPECT_EQ(history["history"][0]["layers"]["L1"]["total_events"]["value"], 1.0);
  EXPECT_EQ(get_ok(server, "/api/accuracy/history?days=0")["count"], 3);
  // The window goes by calendar day. On 15 June days=0 still finds the run made two seconds
  // earlier, on 16 June it finds none, and days=1 reaches back to all three.
  set_clock_for_testing(NOW + std::chrono::days(1));
  EXPECT_EQ(get_ok(server, "/api/accuracy/history?days=0")["count"], 0);
  EXPECT_EQ(get_ok(server, "/api/accuracy/history?days=1")["count"], 3);
}

TEST(AccuracyApi, DaysMustBeAWholeNumber) {
  TempEnv env;
  TestServer server;
  // An empty value is refused like the others instead of falling back to a default.
  for (const char* days : {"x", "1.5", "", "7days"}) {
    auto r = server.client().Get(("/api/accuracy/history?days=" + std::string(days)).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << days;
    EXPECT_EQ(TestServer::body(r)["detail"][0]["loc"], (Json{"query", "days"})) << days;
  }
  EXPECT_EQ(get_ok(server, "/api/accuracy/history?days=30")["count"], 0);
}

}  // namespace
}  // namespace abacor::api
