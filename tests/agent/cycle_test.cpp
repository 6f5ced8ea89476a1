/*
 * Runs the agent's analysis cycle and its scheduler against a test home, then reads the outcome
 * back through SQL, the status JSON and the Markdown report. A run starts with begin_run, which
 * inserts the running row and refuses while one exists, and ends in finish_run, which closes that
 * row as ok or error. run_agent_cycle does both at once, and start_manual_run does them in the
 * background. The tests share state only through the store and the environment, so scheduler
 * threads are stopped before a test ends. The last tests feed fixed JSON or events to the summary,
 * action and regional helpers.
 */
#include "abacor/agent/cycle.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "abacor/agent/action_plan.h"
#include "abacor/agent/scheduler.h"
#include "abacor/store/connection.h"
#include "abacor/store/maintenance.h"
#include "agent/scanner_fixture.h"
#include "support/event_fixture.h"
#include "support/store_queries.h"

namespace abacor::agent {
namespace {

namespace fs = std::filesystem;
using abacor::testing::Ev;
using abacor::testing::LocalHome;
using abacor::testing::scalar;
using abacor::testing::store_events;
using abacor::testing::write_file;

// One complete log line ending in a newline. The id goes into both the request id and the message
// id, so lines with different ids are different calls although their timestamps are equal.
std::string claude_line(const std::string& id, int input, int output) {
  return R"({"type":"assistant","timestamp":"2026-12-01T10:00:00Z","sessionId":"s","requestId":"r)" +
         id + R"(","message":{"id":"m)" + id +
         R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

// First column of the first row as text. A query without rows and a NULL value both give "<null>",
// so a caller can't tell them apart, but an empty string stays distinct. Each call opens its own
// connection and therefore sees only what other connections have committed.
std::string text_of(const std::string& sql) {
  Db db = get_db();
  SQLite::Statement q(db, sql);
  if (!q.executeStep() || q.getColumn(0).isNull()) return "<null>";
  return q.getColumn(0).getString();
}

// A finished run row written directly, as an earlier cycle would leave it.
std::int64_t store_run(const std::string& status, const std::string& findings,
                       const std::string& actions, const std::string& summary = "摘要",
                       const std::string& started_at = "2026-01-05T08:00:00.123456+00:00") {
  Db db = get_db();
  SQLite::Statement q(db,
                      "INSERT INTO agent_runs (started_at, finished_at, status, trigger, "
                      "findings_json, actions_json, summary) VALUES (?, ?, ?, 'manual', ?, ?, ?)");
  q.bind(1, started_at);
  // The start time serves as the finish time too, so the row counts as finished.
  q.bind(2, started_at);
  q.bind(3, status);
  // Binding without a value stores NULL. An empty argument thus means that the run recorded no
  // findings or actions at all, which differs from an empty JSON list such as "[]".
  if (findings.empty()) q.bind(4); else q.bind(4, findings);
  if (actions.empty()) q.bind(5); else q.bind(5, actions);
  q.bind(6, summary);
  q.exec();
  // SQLite keeps the last row id per connection, so it has to be read from the connection that did
  // the insert.
  return db.getLastInsertRowid();
}

// Tests that may scan or start background runs. The switch that disables scanning is cleared for
// each test, and a test that needs it sets it again.
class AgentCycle : public LocalHome {
 protected:
  void SetUp() override {
    LocalHome::SetUp();
    // Comes after the base SetUp so that it has the last word on the variable.
    env_.set("ABACOR_DISABLE_AUTOSCAN", std::nullopt);
  }
  // Also reached when an ASSERT ends a test early, so a timer or background run can't go on using
  // the store of a test that is over. Most tests here start no scheduler, so the stop has to work
  // with nothing running.
  void TearDown() override { stop_agent_scheduler(); }
};

TEST_F(AgentCycle, FirstCycleOnAnEmptyStoreSeedsSettingsAndEndsOk) {
  const Json result = run_agent_cycle();
  EXPECT_EQ(text_of("SELECT value FROM agent_config WHERE key = 'auto_enabled'"), "true");
  EXPECT_EQ(text_of("SELECT value FROM agent_config WHERE key = 'interval_seconds'"), "300");

  // The keys are compared as a list, so their order is part of the expectation along with their
  // names: the result has to keep the order of insertion.
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "status", "trigger", "summary",
                                            "events_ingested", "diagnoses_count", "actions",
                                            "findings"}));
  EXPECT_EQ(result["trigger"], "manual");
  // rfind with position 0 matches only at the start. The rest of the summary depends on what the
  // analysis finds and is left open.
  EXPECT_EQ(result["summary"].get<std::string>().rfind("扫描 0 个文件，新增 0 条事件；", 0), 0u)
      << result["summary"];
  EXPECT_EQ(result["actions"], Json::array());

  keys.clear();
  for (const auto& [k, v] : result["findings"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"diagnoses", "optimize", "scan", "total_events",
                                            "summary_refresh", "summary_full_rebuild",
                                            "dead_models", "lifecycle", "fired_alerts",
                                            "verification"}));
  EXPECT_EQ(result["findings"]["summary_full_rebuild"], "regenerate_summary_full()");

  // The same run is now read from its row, which must agree with the returned result.
  const std::string id = std::to_string(result["run_id"].get<std::int64_t>());
  EXPECT_EQ(text_of("SELECT status FROM agent_runs WHERE id = " + id), "ok");
  EXPECT_EQ(text_of("SELECT summary FROM agent_runs WHERE id = " + id), result["summary"]);
  EXPECT_EQ(text_of("SELECT actions_json FROM agent_runs WHERE id = " + id), "[]");
  // Times carry microseconds and the UTC offset.
  EXPECT_EQ(text_of("SELECT length(finished_at) FROM agent_runs WHERE id = " + id), "32");
  // SQLite counts characters from 1. Date, "T" and a time with six decimals take 26, so the offset
  // begins at 27 and its six characters bring the length to 32.
  EXPECT_EQ(text_of("SELECT substr(started_at, 27) FROM agent_runs WHERE id = " + id), "+00:00");
  // Non-ASCII text is stored as is.
  EXPECT_NE(text_of("SELECT findings_json FROM agent_runs WHERE id = " + id), "");
}

// The second cycle meets an unchanged file: it ingests 0, while total_events stays at 2 because it
// counts the store and not the scan.
TEST_F(AgentCycle, ScanStoresNewLinesAndTheRunRecordsThem) {
  write_file(projects() / "p" / "a.jsonl", claude_line("1", 100, 10) + claude_line("2", 200, 20));
  const Json first = run_agent_cycle("scheduled");
  EXPECT_EQ(first["events_ingested"], 2);
  EXPECT_EQ(first["trigger"], "scheduled");
  EXPECT_EQ(first["summary"].get<std::string>().rfind("扫描 1 个文件，新增 2 条事件；", 0), 0u);
  EXPECT_EQ(first["findings"]["total_events"], 2);
  EXPECT_EQ(first["findings"]["scan"]["files"].size(), 1u);
  EXPECT_EQ(scalar("SELECT events_ingested FROM agent_runs WHERE id = " +
                   std::to_string(first["run_id"].get<std::int64_t>())),
            2);

  const Json second = run_agent_cycle();
  EXPECT_EQ(second["events_ingested"], 0);
  EXPECT_EQ(second["findings"]["total_events"], 2);
}

TEST_F(AgentCycle, DisabledAutoscanStillAnalysesAndRecordsTheStub) {
  write_file(projects() / "p" / "a.jsonl", claude_line("1", 100, 10));
  // Surrounding spaces and letter case don't matter. The loop leaves "TRUE" set, and that is what
  // disables the scan in the cycle below.
  for (const char* value : {"1", " Yes ", "TRUE"}) {
    env_.set("ABACOR_DISABLE_AUTOSCAN", value);
    EXPECT_TRUE(autoscan_disabled()) << value;
  }
  const Json result = run_agent_cycle();
  EXPECT_EQ(result["findings"]["scan"],
            (Json{{"ingested", 0},
                  {"files", Json::array()},
                  {"skipped_unchanged", 0},
                  {"pending_files", 0},
                  {"disabled", true}}));
  // The log written above holds one call, so a count of 0 shows that the file wasn't read.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
  for (const char* value : {"0", "no", "on", ""}) {
    env_.set("ABACOR_DISABLE_AUTOSCAN", value);
    EXPECT_FALSE(autoscan_disabled()) << value;
  }
}

TEST_F(AgentCycle, FailingAnalysisEndsTheRowAsErrorWithItsMessage) {
  const auto id = begin_run("manual", true);
  ASSERT_TRUE(id);
  // Dropped between the two halves of a run: the running row already exists, and the analysis in
  // finish_run is what fails. The exception must reach the caller, but only after the row has been
  // closed with the message. A row left running would make begin_run refuse later runs.
  get_db().exec("DROP TABLE alert_rules");
  EXPECT_THROW(finish_run(*id, "manual"), std::exception);
  const std::string where = " FROM agent_runs WHERE id = " + std::to_string(*id);
  EXPECT_EQ(text_of("SELECT status" + where), "error");
  EXPECT_NE(text_of("SELECT error" + where).find("alert_rules"), std::string::npos)
      << text_of("SELECT error" + where);
  EXPECT_NE(text_of("SELECT finished_at" + where), "<null>");
  EXPECT_FALSE(is_agent_running());
}

TEST_F(AgentCycle, BeginRunRefusesWhileARunIsRunningAndRestartMarksItInterrupted) {
  const auto first = begin_run("manual", true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_agent_running());
  // An empty result is the refusal. The trigger makes no difference: a scheduled start is refused
  // because of a manual run, and so is a second manual one.
  EXPECT_FALSE(begin_run("scheduled", true));
  EXPECT_EQ(start_manual_run()["status"], "already_running");
  clear_stale_agent_runs();
  EXPECT_EQ(text_of("SELECT status || '/' || error FROM agent_runs WHERE id = " +
                    std::to_string(*first)),
            "error/interrupted");
  EXPECT_FALSE(is_agent_running());
}

TEST_F(AgentCycle, ConcurrentStartsInsertOneRunningRow) {
  std::atomic<int> started{0};
  {
    // The jthreads join when this block ends, so the counter is final before it is compared. Four
    // callers use each trigger, and a single one of the eight may get a run.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&started, i] {
        if (begin_run(i % 2 ? "manual" : "scheduled", true)) ++started;
      });
    }
  }
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs"), 1);

  // A background run answers at once and is waited for by the stop.
  clear_stale_agent_runs();
  // Would answer "already_running" if the row left by the race were still running. That row has
  // now ended as error, so the count of ok runs below sees only this one.
  EXPECT_EQ(start_manual_run()["status"], "started");
  stop_agent_scheduler();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE status = 'ok' AND trigger = 'manual'"), 1);
}

TEST_F(AgentCycle, SchedulerRunsOnItsIntervalAndStopsAtOnce) {
  // One timer second lasts a millisecond here: the clamped interval of 60
  // makes checks 60 ms apart.
  save_agent_config(true, 10);
  start_agent_scheduler({.first = std::chrono::milliseconds(1), .per_second = std::chrono::milliseconds(1)});
  // Bounds the wait on a slow machine: if two cycles don't finish in time, the loop ends and the
  // count below fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (scalar("SELECT COUNT(*) FROM agent_runs WHERE status = 'ok'") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopped before counting, since a cycle still in progress would show up as a running row.
  stop_agent_scheduler();
  EXPECT_GE(scalar("SELECT COUNT(*) FROM agent_runs WHERE trigger = 'scheduled' AND status = 'ok'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs WHERE status = 'running'"), 0);

  // Switched off, the timer keeps checking but runs nothing; an idle timer
  // waiting its full 3600-second interval stops at once.
  save_agent_config(false, 99999);
  // Taken while no timer runs, so no cycle can add a row between this count and the start.
  const std::int64_t before = scalar("SELECT COUNT(*) FROM agent_runs");
  start_agent_scheduler({.first = std::chrono::milliseconds(1), .per_second = std::chrono::milliseconds(1)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs"), before);
  stop_agent_scheduler();
  // Default timing, without the shortened seconds used above.
  start_agent_scheduler();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  stop_agent_scheduler();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(AgentCycle, SchedulerNeverRunsWhenAutoscanIsDisabled) {
  env_.set("ABACOR_DISABLE_AUTOSCAN", "Yes");
  // With no delay at all, a timer that ignored the switch would have started runs well within the
  // 200 ms. Expecting zero rows rules out even a run that began and failed.
  start_agent_scheduler({.first = std::chrono::milliseconds(0), .per_second = std::chrono::milliseconds(0)});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop_agent_scheduler();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runs"), 0);
}

TEST_F(AgentCycle, SchedulerWaitFollowsTheStoredInterval) {
  // Stored text and the wait in seconds it leads to: 10 is raised to 60, 99999 is lowered to 3600,
  // and text that isn't a whole number, "90.5" included, falls back to 300 instead of being cut to
  // 90.
  const struct {
    const char* stored;
    std::int64_t wait;
  } cases[] = {{"10", 60}, {"300", 300}, {"99999", 3600}, {"abc", 300}, {"90.5", 300}};
  for (const auto& c : cases) {
    Db db = get_db();
    // Replaces the row of the previous case, so one interval is stored at a time.
    SQLite::Statement q(db, "INSERT OR REPLACE INTO agent_config VALUES ('interval_seconds', ?)");
    q.bind(1, c.stored);
    q.exec();
    EXPECT_EQ(next_agent_wait().count(), c.wait) << c.stored;
  }
  // The status shows the stored number unclamped.
  get_db().exec("UPDATE agent_config SET value = '10' WHERE key = 'interval_seconds'");
  EXPECT_EQ(get_agent_status()["interval_seconds"], 10);
}

TEST_F(AgentCycle, StatusReadsDefaultsRunsAndOperableActions) {
  Json status = get_agent_status();
  EXPECT_EQ(status["auto_enabled"], true);
  EXPECT_EQ(status["interval_seconds"], 300);
  EXPECT_EQ(status["is_running"], false);
  EXPECT_TRUE(status["last_run"].is_null());
  EXPECT_EQ(status["runs_today"], 0);
  EXPECT_EQ(status["pending_actions"], 0);
  EXPECT_TRUE(status["watch"].contains("total"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_config"), 0);  // reading writes nothing

  // Only "a" counts as pending: "b" is ruled out by its action type and "c" by its flag.
  const std::string operable =
      R"([{"id":"a","action_type":"tune","auto_executable":true},)"
      R"({"id":"b","action_type":"rtk_apply","auto_executable":true},)"
      R"({"id":"c","action_type":"tune","auto_executable":false}])";
  const struct {
    const char* status;
    std::string actions;
    int pending;
  } cases[] = {{"ok", operable, 1},
               {"ok", R"([{"id":"x","action_type":"report","auto_executable":true}])", 0},
               {"ok", "not json", 0},
               {"error", operable, 0}};
  for (const auto& c : cases) {
    // The rows pile up with the same start time, and the last run is expected to be the one
    // inserted latest. The failed run therefore gives 0 pending, though the first ok row still
    // holds an operable action.
    store_run(c.status, "{}", c.actions);
    status = get_agent_status();
    EXPECT_EQ(status["pending_actions"], c.pending) << c.actions;
    EXPECT_EQ(status["last_run"]["status"], c.status);
  }
  get_db().exec("INSERT OR REPLACE INTO agent_config VALUES ('auto_enabled', 'TRUE')");
  EXPECT_EQ(get_agent_status()["auto_enabled"], true);
  // Letter case is ignored here as well, but "yes" doesn't switch the agent on, unlike in
  // ABACOR_DISABLE_AUTOSCAN where it counts as true.
  get_db().exec("INSERT OR REPLACE INTO agent_config VALUES ('auto_enabled', 'yes')");
  EXPECT_EQ(get_agent_status()["auto_enabled"], false);

  run_agent_cycle();
  status = get_agent_status();
  EXPECT_EQ(status["runs_today"], 1);  // the stored rows began in January
  EXPECT_EQ(status["last_run"]["trigger"], "manual");
}

TEST_F(AgentCycle, ReportPrintsTheRunAndFallsBackToTheNoRunText) {
  const std::string no_run = "# Abacor Agent 周报\n\n暂无 Agent 运行记录。请先执行「立即运行」。";
  EXPECT_EQ(build_markdown_report(), no_run);
  store_run("error", "", "");
  EXPECT_EQ(build_markdown_report(), no_run);  // only failed runs
  EXPECT_EQ(build_markdown_report(999), no_run);

  // The second diagnosis lacks its token count and recommendation, to show that missing fields
  // print as 0 and as empty text without dropping the section.
  const std::int64_t id = store_run(
      "ok",
      R"({"diagnoses":[{"category":"缓存未命中","description":"大输入未命中缓存","wasted_tokens":1234567,"recommendation":"开启缓存"},)"
      R"({"category":"大输出","description":"d"}],)"
      R"("optimize":{"total_before":1500000,"total_after":375000,"savings_pct":75.0,"savings_cny":3.5}})",
      R"([{"id":"a","priority":1,"severity":"high","title":"T","detail":"D","action_type":"x","auto_executable":false}])",
      "扫描 0 个文件");
  // Token counts get thousands separators, the severity is put in capitals, and the amounts keep
  // their single decimal.
  const std::string expected =
      "# Abacor Agent 周报\n\n"
      "- **运行时间**: 2026-01-05T08:00:00.123456+00:00\n"
      "- **触发方式**: manual\n"
      "- **摘要**: 扫描 0 个文件\n\n"
      "## 浪费诊断\n\n"
      "### 缓存未命中\n- 大输入未命中缓存\n- 浪费估算: **1,234,567** tokens\n- 建议: 开启缓存\n\n"
      "### 大输出\n- d\n- 浪费估算: **0** tokens\n- 建议: \n\n"
      "## RTK 优化潜力\n\n"
      "- 输入 token（含工具输出）: 1,500,000 → 375,000（节省 **75.0%**）\n"
      "- 预估节省: **¥3.5**\n\n"
      "## 行动清单\n\n"
      "1. **[HIGH]** T — D\n\n"
      "---\n*由 Abacor Agent 自动生成*";
  EXPECT_EQ(build_markdown_report(), expected);
  EXPECT_EQ(build_markdown_report(id), expected);

  // A run without findings: no diagnosis, no optimisation lines.
  const std::int64_t bare = store_run("error", "", "", "");
  EXPECT_EQ(build_markdown_report(bare),
            "# Abacor Agent 周报\n\n- **运行时间**: 2026-01-05T08:00:00.123456+00:00\n"
            "- **触发方式**: manual\n- **摘要**: \n\n## 浪费诊断\n\n未发现明显浪费模式。\n"
            "## RTK 优化潜力\n\n\n## 行动清单\n\n\n---\n*由 Abacor Agent 自动生成*");
}

TEST(AgentSummary, CountsAlertsOtherThanDeadModelsAndActions) {
  // Two alerts of which one is about dead models: the summary counts 1. With only that one fired,
  // the alert clause is left out altogether, just as a count of zero actions leaves out its
  // clause.
  const Json alerts = Json::array({{{"rule_name", "日花费超限"}}, {{"rule_name", "死模型过多"}}});
  const Json dead_only = Json::array({{{"rule_name", "死模型过多"}}});
  const struct {
    Json fired;
    std::size_t actions;
    std::string text;
  } cases[] = {
      {Json::array(), 0, "扫描 2 个文件，新增 7 条事件；发现 3 项浪费模式"},
      {alerts, 0, "扫描 2 个文件，新增 7 条事件；发现 3 项浪费模式；触发 1 条告警"},
      {dead_only, 2, "扫描 2 个文件，新增 7 条事件；发现 3 项浪费模式；生成 2 条可执行行动"},
  };
  for (const auto& c : cases) EXPECT_EQ(cycle_summary_text(2, 7, 3, c.fired, c.actions), c.text);
}

TEST(AgentActions, PlanIsEmptyAndFilterKeepsOperableActionsInOrder) {
  const Json diagnoses = Json::array({{{"category", "a"}}, {{"category", "b"}}, {{"category", "c"}}});
  // The inputs are deliberately not empty, so the empty plan doesn't come from a lack of diagnoses
  // or alerts.
  EXPECT_EQ(build_action_plan(diagnoses, Json{{"total_before", 10}}, Json::object(), nullptr,
                              Json::array(), Json::array({{{"rule_name", "x"}}})),
            Json::array());
  // Actions 2 and 3 fall out by their type although they are marked executable, and 4 by its flag
  // although its type is allowed.
  const Json actions = Json::array({
      {{"id", "1"}, {"action_type", "tune"}, {"auto_executable", true}},
      {{"id", "2"}, {"action_type", "rtk_apply"}, {"auto_executable", true}},
      {{"id", "3"}, {"action_type", "cursor_context"}, {"auto_executable", true}},
      {{"id", "4"}, {"action_type", "tune"}, {"auto_executable", false}},
      {{"id", "5"}, {"action_type", "switch"}, {"auto_executable", true}},
  });
  const Json kept = operable_actions(actions);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], "1");
  EXPECT_EQ(kept[1]["id"], "5");
  // nullptr becomes a JSON null, which is treated as an empty list.
  EXPECT_EQ(operable_actions(nullptr), Json::array());
}

// Needs only a store, with no scheduler to stop.
class AgentRegional : public LocalHome {};

TEST_F(AgentRegional, SplitsCatalogueModelsByRegion) {
  Db db = get_db();
  EXPECT_TRUE(regional_summary(db).is_null());
  // deepseek-v4-flash: 1 CNY input (cache miss), 2 CNY output per million;
  // gpt-4o: 2.5 and 10 USD at 7.25.
  store_events({Ev{.model = "deepseek-v4-flash", .input = 1'000'000, .output = 1'000'000},
                Ev{.model = "gpt-4o", .input = 600'000, .output = 0},
                Ev{.model = "gpt-4o", .input = 400'000, .output = 1'000'000},
                Ev{.model = "mystery-model-x", .input = 5, .output = 5},
                Ev{.model = std::nullopt, .input = 5, .output = 5}});
  // The unknown model and the event without a model belong to neither region, so their tokens
  // appear in neither sum. The two gpt-4o events add up to a million tokens each way.
  const Json r = regional_summary(db);
  EXPECT_EQ(r["domestic"]["tokens"], 2'000'000);
  EXPECT_NEAR(r["domestic"]["cost_cny"].get<double>(), 3.0, 1e-9);
  EXPECT_EQ(r["international"]["tokens"], 2'000'000);
  // (2.5 + 10) USD × 7.25 = 90.625 CNY. The domestic side is 1 + 2 = 3 CNY for equally many
  // tokens, and 90.625 / 3 = 30.208 is rounded to 30.2 below.
  EXPECT_NEAR(r["international"]["cost_cny"].get<double>(), 90.625, 1e-9);
  EXPECT_EQ(r["value_ratio"], 30.2);
}

TEST_F(AgentRegional, NoDomesticCostGivesNoRatio) {
  store_events({Ev{.model = "gpt-4o", .input = 1000, .output = 1000}});
  Db db = get_db();
  const Json r = regional_summary(db);
  EXPECT_EQ(r["domestic"]["tokens"], 0);
  // A domestic cost of zero can't be divided by, so the ratio is null, while the domestic entry
  // itself is still present with 0 tokens.
  EXPECT_TRUE(r["value_ratio"].is_null());
}

}  // namespace
}  // namespace abacor::agent
