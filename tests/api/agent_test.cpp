// The agent routes through the real service over a temporary home: a run
// on request, then status, runs, actions and report; settings; execution of
// stored actions; refusals of bad input and of writes on a read-only
// instance.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "abacor/agent/scheduler.h"
#include "abacor/store/connection.h"
#include "agent/scanner_fixture.h"
#include "support/store_queries.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::get_ok;
using abacor::testing::scalar;
using abacor::testing::TestServer;

// Adds a server that starts on first use, together with helpers that go straight to the database.
// Tests can thus prepare rows or environment variables before the service exists, and can check
// what was stored apart from what a route answers.
class AgentRoutes : public abacor::testing::LocalHome {
 protected:
  void SetUp() override {
    LocalHome::SetUp();
    // Cleared after the base setup, so that no value set there is still in force when the server
    // starts.
    env_.set("ABACOR_DISABLE_AUTOSCAN", std::nullopt);
  }
  // The first call starts the server and later calls return the same one. Anything the service has
  // to find at startup must be in place before that first call.
  TestServer& server() {
    if (!server_) server_ = std::make_unique<TestServer>();
    return *server_;
  }
  httplib::Result patch(const std::string& body) {
    return server().client().Patch("/api/agent/config", body, "application/json");
  }
  // Reads the stored text itself. A missing row gives "<absent>", which keeps a setting that was
  // never written apart from one stored with its default value.
  std::string config(const char* key) {
    Db db = get_db();
    SQLite::Statement q(db, "SELECT value FROM agent_config WHERE key = ?");
    q.bind(1, key);
    return q.executeStep() ? q.getColumn(0).getString() : "<absent>";
  }
  // Polls until no run is active, for up to 60 seconds. It returns without a failure when the time
  // is up, so callers still have to check the state of the run.
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (get_ok(server(), "/api/agent/status")["is_running"] == true &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Inserts a finished-looking run without running the agent. The JSON is bound as a parameter, so
  // quotes inside it cannot break the SQL.
  void store_ok_run(const std::string& actions_json) {
    Db db = get_db();
    SQLite::Statement q(db,
                        "INSERT INTO agent_runs (started_at, status, trigger, actions_json, summary) "
                        "VALUES ('2026-01-05T08:00:00.000001+00:00', 'ok', 'manual', ?, 's')");
    q.bind(1, actions_json);
    q.exec();
  }
  // As a member of the derived class it is destroyed before the base's env_, unless a test resets
  // it earlier.
  std::unique_ptr<TestServer> server_;
};

TEST_F(AgentRoutes, RunOnRequestThenStatusRunsActionsAndReport) {
  auto r = server().client().Get("/api/agent/report");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_NE(r->body.find("暂无 Agent 运行记录"), std::string::npos);
  EXPECT_EQ(get_ok(server(), "/api/agent/actions"),
            (Json{{"actions", Json::array()}, {"summary", nullptr}, {"started_at", nullptr}}));
  EXPECT_EQ(get_ok(server(), "/api/agent/runs")["runs"], Json::array());

  // The two requests go out back to back to meet the case where a run is already active. Both are
  // answered before anything waits for the run to end.
  auto first = server().client().Post("/api/agent/run");
  auto second = server().client().Post("/api/agent/run");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(TestServer::body(first),
            (Json{{"status", "started"}, {"message", "Agent 已在后台启动，页面将自动刷新"}}));
  // The first run's row exists before the first answer is sent, so the
  // second request finds it running unless it already ended.
  const Json s = TestServer::body(second);
  // Either answer is valid here, depending on how fast the first run ends, so the message is
  // checked only when the second request was turned down.
  if (s["status"] == "already_running") {
    EXPECT_EQ(s["message"], "Agent 正在运行，请稍候刷新");
  }
  // The checks below read the outcome of a finished run, which does not exist while the background
  // work is still going.
  wait_idle();

  const Json status = get_ok(server(), "/api/agent/status");
  EXPECT_EQ(status["last_run"]["status"], "ok");
  EXPECT_EQ(status["last_run"]["trigger"], "manual");
  EXPECT_EQ(status["pending_actions"], 0);
  const Json runs = get_ok(server(), "/api/agent/runs")["runs"];
  // At least one rather than exactly one, because the second request may have started a run of its
  // own.
  ASSERT_GE(runs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : runs[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "started_at", "finished_at", "status", "trigger",
                                            "events_ingested", "summary", "error"}));

  const Json actions = get_ok(server(), "/api/agent/actions");
  EXPECT_EQ(actions["actions"], Json::array());
  // The actions route describes the newest run, so its summary and start time must match the first
  // entry of the run list.
  EXPECT_EQ(actions["summary"], runs[0]["summary"]);
  EXPECT_EQ(actions["started_at"], runs[0]["started_at"]);

  r = server().client().Get("/api/agent/report");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("- **摘要**: " + runs[0]["summary"].get<std::string>()), std::string::npos);
  // An unknown run id gives the same "no runs" text as an empty store, not the report of the
  // latest run.
  r = server().client().Get("/api/agent/report?run_id=424242");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("暂无 Agent 运行记录"), std::string::npos);
}

TEST_F(AgentRoutes, RunListLimits) {
  {
    // The block closes this connection before the first request starts the server. All 60 rows
    // share one start time, so the id has to settle which is newest.
    Db db = get_db();
    for (int i = 0; i < 60; ++i) {
      db.exec("INSERT INTO agent_runs (started_at, status) VALUES ('2026-01-01T00:00:00.000000+00:00', 'ok')");
    }
  }
  // The default is 10 and large values are capped at 50. Zero gives an empty list, and -1 gives
  // all 60, the way SQLite reads a negative LIMIT.
  const struct {
    const char* query;
    std::size_t count;
  } cases[] = {{"", 10}, {"?limit=200", 50}, {"?limit=0", 0}, {"?limit=-1", 60}, {"?limit=3", 3}};
  for (const auto& c : cases) {
    const Json runs = get_ok(server(), (std::string("/api/agent/runs") + c.query).c_str())["runs"];
    EXPECT_EQ(runs.size(), c.count) << c.query;
    if (!runs.empty()) {
      EXPECT_EQ(runs[0]["id"], 60) << c.query;  // newest first
    }
  }
  for (const char* bad : {"/api/agent/runs?limit=abc", "/api/agent/runs?limit=2.5",
                          "/api/agent/report?run_id=x"}) {
    auto r = server().client().Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << bad;
  }
}

TEST_F(AgentRoutes, ConfigClampsAndRefusesBadValuesWithoutChangingAnything) {
  // The cases run in order against one store, so the expected columns show the state left by all
  // requests so far, not by one alone. For example, 5 is raised to 60, 99999 is lowered to 3600,
  // and {} then leaves 3600 in place. 120.0 passes as a whole number, while 1e30 and the largest
  // unsigned 64-bit value clamp to 3600 without overflowing.
  const struct {
    const char* body;
    int status;
    const char* enabled;
    const char* interval;
  } cases[] = {
      {R"({"interval_seconds": 5})", 200, "<absent>", "60"},
      {R"({"interval_seconds": 99999})", 200, "<absent>", "3600"},
      {R"({"auto_enabled": false})", 200, "false", "3600"},
      {R"({})", 200, "false", "3600"},
      {R"({"auto_enabled": null, "interval_seconds": 120.0})", 200, "false", "120"},
      {R"({"auto_enabled": true, "interval_seconds": 1e30})", 200, "true", "3600"},
      {R"({"interval_seconds": -5})", 200, "true", "60"},
      {R"({"interval_seconds": 18446744073709551615})", 200, "true", "3600"},
      {R"({"interval_seconds": "abc"})", 422, "true", "3600"},
      {R"({"interval_seconds": 90.5})", 422, "true", "3600"},
      {R"({"interval_seconds": true})", 422, "true", "3600"},
      {R"({"auto_enabled": "yes", "interval_seconds": 600})", 422, "true", "3600"},
      {R"([1])", 422, "true", "3600"},
  };
  for (const auto& c : cases) {
    auto r = patch(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body << ": " << r->body;
    // Both settings are read back after a refusal too. The body with "yes" and 600 is refused as a
    // whole, so its valid interval must not be stored either.
    EXPECT_EQ(config("auto_enabled"), c.enabled) << c.body;
    EXPECT_EQ(config("interval_seconds"), c.interval) << c.body;
    if (c.status == 200) {
      // The table stores the interval as text while the answer holds a number, hence the
      // conversion.
      EXPECT_EQ(TestServer::body(r)["interval_seconds"], std::stoi(c.interval)) << c.body;
    }
  }
}

TEST_F(AgentRoutes, ExecuteLooksUpTheLatestOkRun) {
  auto execute = [&](const char* id) { return server().client().Post(std::string("/api/agent/execute/") + id); };
  // No run is stored yet, so the refusal concerns the missing action list. Once a run exists, the
  // same id gets a different 404 text below.
  auto r = execute("abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(TestServer::body(r)["detail"], "无可用行动清单");

  // The actions differ in one respect each: "ask" needs confirmation, "odd" has an unknown type,
  // and the last has no id.
  store_ok_run(R"([{"id":"rep","action_type":"report","auto_executable":true},)"
               R"({"id":"ask","action_type":"report","auto_executable":false},)"
               R"({"id":"odd","action_type":"reboot","auto_executable":true},)"
               R"({"action_type":"report","auto_executable":true}])");
  // "odd" is marked auto-executable, so it gets past the confirmation check and is refused for its
  // type.
  const struct {
    const char* id;
    int status;
    Json body;
  } cases[] = {
      {"rep", 200, Json{{"status", "ok"}, {"message", "报告已生成"}, {"report_path", "/api/agent/report"}}},
      {"ask", 400, Json{{"detail", "该行动需人工确认，无法自动执行"}}},
      {"odd", 400, Json{{"detail", "未知行动类型: reboot"}}},
      {"abc", 404, Json{{"detail", "未找到行动 abc"}}},
  };
  for (const auto& c : cases) {
    r = execute(c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.id;
    EXPECT_EQ(TestServer::body(r), c.body) << c.id;
  }
  // The actions route lists only the operable one: report actions never count.
  const Json listed = get_ok(server(), "/api/agent/actions")["actions"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "odd");
}

TEST_F(AgentRoutes, ReadOnlyInstanceRefusesWritesAndServesReads) {
  // Set before the first server() call, so the service starts with the variable in place.
  env_.set("ABACOR_READONLY", "1");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/agent/run"},
                                                         {"PATCH", "/api/agent/config"},
                                                         {"POST", "/api/agent/execute/a"}}) {
    // The empty object is a valid settings body, as the clamp test shows, so the 403 comes from
    // the read-only state and not from the input.
    auto r = method == "POST" ? server().client().Post(path, "{}", "application/json")
                              : server().client().Patch(path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
  }
  // The refusal comes before a run row is created.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs"), 0);
  // No accepted request has set auto_enabled, so true is the route's default answer.
  EXPECT_EQ(get_ok(server(), "/api/agent/status")["auto_enabled"], true);
}

TEST_F(AgentRoutes, ShutDownStopsTheIdleSchedulerAtOnce) {
  // Starts the server before the clock is read, so startup time does not count toward the
  // one-second limit.
  server();
  const auto t0 = std::chrono::steady_clock::now();
  // Destroying the server must wake a scheduler that is waiting instead of sitting out its
  // interval, the shortest of which is 60 seconds, and must leave no run marked as running.
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE status = 'running'"), 0);
}

}  // namespace
}  // namespace abacor::api
