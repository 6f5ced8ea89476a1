/*
 * Checks the optimisation routes: the rule list, the estimate, the real compression and the
 * before/after comparison. Events go straight into the store through output_event, and the routes
 * are then called over HTTP with get_ok and post_ok. Analysis only estimates, while apply needs
 * the rtk tool, whose presence tool_environment controls through PATH. The comparison takes the
 * ratio from stored measurements and spreads it over all output, so it changes only once something
 * has been measured.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "abacor/ingest/event_store.h"
#include "abacor/store/connection.h"
#include "support/rtk_stand_in.h"
#include "support/store_queries.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::get_ok;
using abacor::testing::TempEnv;
using abacor::testing::TestServer;
namespace fs = std::filesystem;

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so do not
// compile in a function that returns Json. With no response it gives back null before r is
// dereferenced.
Json post_ok(TestServer& server, const char* path) {
  auto r = server.client().Post(path, "", "application/json");
  EXPECT_TRUE(r) << path;
  if (!r) return Json();
  EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  return TestServer::body(r);
}

// An empty home and only the system folders on PATH: no rtk anywhere, unless
// the stand-in is put on PATH.
void tool_environment(TempEnv& env, bool with_tool) {
  // HOME is moved as well as PATH, so that a tool installed in the real home of whoever runs the
  // tests is not found.
  fs::create_directories(env.dir() / "home");
  env.set("HOME", (env.dir() / "home").string());
  std::string path = testing::SYSTEM_PATH;
  if (with_tool) {
    fs::create_directories(env.dir() / "bin");
    // copy_file fails when the target exists, so this may run only once per TempEnv with the tool.
    fs::copy_file(testing::RTK_STAND_IN, env.dir() / "bin" / testing::RTK_FILE_NAME);
    path = (env.dir() / "bin").string() + testing::PATH_LIST_SEPARATOR + path;
  }
  env.set("PATH", path);
}

// Builds a tool-result event with a fixed time and model, so that only the source, the token
// counts and the raw text differ between tests. Input is 0 unless given, which matters because the
// estimate counts input while the comparison counts output.
ingest::UsageEvent output_event(const char* source, std::int64_t output, std::string raw,
                                std::int64_t input = 0) {
  ingest::UsageEvent e;
  e.source = source;
  e.timestamp = "2026-12-01T10:00:00Z";
  e.event_type = "tool_result";
  e.model = "gpt-4o";
  e.output_tokens = output;
  e.input_tokens = input;
  e.raw_json = std::move(raw);
  return e;
}

TEST(OptimizeApi, RulesAndAnalysisOfAnEmptyStore) {
  TempEnv env;
  TestServer server;
  const Json rules = get_ok(server, "/api/optimize/rules");
  EXPECT_EQ(rules["total_rules"], 7);
  const char* pct[] = {"80%", "95%", "87%", "65%", "70%", "50%", "90%"};
  ASSERT_EQ(rules["rules"].size(), 7u);
  // The rules come in a fixed order, and their savings are text with a percent sign, not numbers.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rules["rules"][i]["savings_pct"], pct[i]);
  EXPECT_EQ(rules["rules"][0], (Json{{"id", "git_output_compress"},
                                     {"name", "Git 命令输出压缩"},
                                     {"description", "git status/log/diff/show 输出自动精简"},
                                     {"action", "compress"},
                                     {"savings_pct", "80%"}}));

  const Json a = post_ok(server, "/api/optimize/analyze");
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["total_before"], 0);
  EXPECT_EQ(a["total_after"], 0);
  EXPECT_EQ(a["savings_pct"], 0.0);
  EXPECT_EQ(a["savings_cny"], 0.0);
  EXPECT_EQ(a["savings_tokens"], 0);
  // All seven rules are listed even when none had anything to work on, while by_tool is empty.
  EXPECT_EQ(a["by_rule"].size(), 7u);
  EXPECT_EQ(a["by_tool"], Json::array());
}

TEST(OptimizeApi, AnalysisOfTheWorkedExample) {
  TempEnv env;
  TestServer server;
  const std::string raw = R"j({"cmd":"git status","out":"Traceback (most recent call last)"})j";
  // The tool output comes back as the calls' input; their own output is kept.
  ingest::insert_events({output_event("claude", 900, raw, 3000), output_event("claude", 900, raw, 3000),
                         output_event("claude", 900, raw, 3000), output_event("claude", 900, raw, 1000)});
  const Json a = post_ok(server, "/api/optimize/analyze");
  // 3 × 3000 + 1000 of input. The four outputs of 900 are not part of it.
  EXPECT_EQ(a["total_before"], 10000);
  EXPECT_EQ(a["total_after"], 200);
  EXPECT_EQ(a["savings_tokens"], 9800);
  EXPECT_EQ(a["savings_pct"], 98.0);
  // 9800 tokens at 2.5 USD per million and 7.25 are 0.177625, kept to four decimals, as two would
  // hide most of such small savings.
  EXPECT_EQ(a["savings_cny"], 0.1776);  // at gpt-4o's input price
  EXPECT_EQ(a["by_tool"], Json::parse(R"([{"source":"claude","before":10000,"after":200,
                                            "savings":9800}])"));
}

// Without rtk, apply must claim no savings, even though the estimate has totals to show.
TEST(OptimizeApi, WithoutTheToolApplyIsSkipped) {
  TempEnv env;
  tool_environment(env, false);
  TestServer server;
  ingest::insert_events({output_event("claude", 4000, R"({"content":"git status and more text here to make it long"})", 4000)});
  EXPECT_EQ(get_ok(server, "/api/optimize/rtk")["installed"], false);
  const Json r = post_ok(server, "/api/optimize/apply");
  EXPECT_EQ(r["status"], "skipped");
  EXPECT_EQ(r["mode"], "rtk_unavailable");
  EXPECT_EQ(r["message"], "未检测到 rtk CLI，无法执行真实压缩；估算请查看「运行分析」");
  EXPECT_EQ(r["savings_tokens"], 0);
  EXPECT_EQ(r["savings_cny"], 0.0);
  EXPECT_EQ(r["total_before"], 4000);  // the estimate's totals
  const Json c = get_ok(server, "/api/optimize/comparison");
  EXPECT_EQ(c["rtk_applied"], false);
  EXPECT_EQ(c["applied_ratio"], 1.0);
  EXPECT_EQ(c["basis"], "尚未应用优化，展示真实总量");
  // A ratio of 1.0 leaves the figures as they are, so nothing looks saved before anything was
  // measured.
  EXPECT_EQ(c["after"], c["before"]);
  EXPECT_EQ(c["savings"], (Json{{"tokens", 0}, {"pct", 0.0}, {"cny", 0.0}}));
}

TEST(OptimizeApi, WithTheToolButNoLargeOutputApplyIsSkipped) {
  TempEnv env;
  tool_environment(env, true);
  TestServer server;
  // 500 output tokens are below the size worth compressing. The mode still says rtk_real, so
  // status and message are what tell this case from a run that did something.
  ingest::insert_events({output_event("claude", 500, R"({"content":"git status, long enough text here, really"})")});
  EXPECT_EQ(get_ok(server, "/api/optimize/rtk")["installed"], true);
  const Json r = post_ok(server, "/api/optimize/apply");
  EXPECT_EQ(r["status"], "skipped");
  EXPECT_EQ(r["mode"], "rtk_real");
  EXPECT_EQ(r["message"], "无足够大输出事件，未执行压缩");
}

// What the tool saves is not fixed here, so the test takes before and after from the answer and
// checks the other figures against them.
TEST(OptimizeApi, ApplyMeasuresAndTheComparisonScalesEverySource) {
  TempEnv env;
  tool_environment(env, true);
  TestServer server;
  std::string text = "git status\n";
  for (int i = 0; i < 40; ++i) text += "modified: src/file_" + std::to_string(i) + ".cpp\n";
  ingest::insert_events({output_event("claude", 4000, Json{{"content", text}}.dump()),
                         output_event("cursor", 1000, "{}")});
  const Json r = post_ok(server, "/api/optimize/apply");
  EXPECT_EQ(r["status"], "applied");
  EXPECT_EQ(r["mode"], "rtk_real");
  ASSERT_EQ(r["real_applied"].size(), 1u);
  const std::int64_t before = r["total_before"], after = r["total_after"];
  EXPECT_GT(before, after);
  EXPECT_EQ(r["savings_tokens"], before - after);
  // rfind with position 0 tests for a prefix; the amount that follows depends on the measurement.
  EXPECT_EQ(r["message"].get<std::string>().rfind("RTK 已处理 1 条事件，真实节省 ", 0), 0u);
  EXPECT_EQ(r["by_rule"].size(), 7u);

  const Json c = get_ok(server, "/api/optimize/comparison");
  EXPECT_EQ(c["rtk_applied"], true);
  EXPECT_EQ(c["rules_applied"], 1);
  // The sample is what was measured, not the 5000 output tokens of the store.
  EXPECT_EQ(c["sample_before_tokens"], before);
  EXPECT_EQ(c["before"]["total_output"], 5000);
  const double ratio = static_cast<double>(after) / static_cast<double>(before);
  // The ratio measured on claude's event is applied to cursor too. The cast cuts the fraction as
  // the route does, so rounding here would break the match.
  EXPECT_EQ(c["after"]["by_tool"][0],
            (Json{{"source", "claude"}, {"output", static_cast<std::int64_t>(4000 * ratio)}}));
  EXPECT_EQ(c["after"]["by_tool"][1],
            (Json{{"source", "cursor"}, {"output", static_cast<std::int64_t>(1000 * ratio)}}));
}

// 1000 measured tokens down to 400: a ratio of 0.4, 60.0% named in the basis.
TEST(OptimizeApi, ComparisonFromStoredMeasurements) {
  TempEnv env;
  TestServer server;
  // In a new store these two events get the ids 1 and 2, which the rows inserted below refer to.
  ingest::insert_events({output_event("claude", 3000, "{}"), output_event("cursor", 1001, "{}")});
  {
    // The inner block closes this connection before the server is asked.
    Db db = get_db();
    db.exec("INSERT INTO optimizations (event_id, rule_id, before_tokens, after_tokens) VALUES "
            "(1, 'git_output_compress', 600, 200), (2, 'error_only', 400, 200)");
  }
  const Json c = get_ok(server, "/api/optimize/comparison");
  EXPECT_EQ(c["applied_ratio"], 0.4);
  EXPECT_EQ(c["basis"], "按 2 条实测样本的压缩比 60.0% 外推全量输出");
  EXPECT_EQ(c["after"]["total_output"], 1600);  // 4001 × 0.4, truncated
  // Each tool is cut on its own: 3000 × 0.4 = 1200 and 1001 × 0.4 = 400.4, giving 400.
  EXPECT_EQ(c["after"]["by_tool"], Json::parse(R"([{"source":"claude","output":1200},
                                                     {"source":"cursor","output":400}])"));
  // 4001 − 1600, taken from the truncated total.
  EXPECT_EQ(c["savings"]["tokens"], 2401);
  EXPECT_EQ(c["savings"]["pct"], 60.0);
}

TEST(OptimizeApi, ReadOnlyAllowsAnalysisButNotApply) {
  TempEnv env;
  env.set("ABACOR_READONLY", "1");
  TestServer server;
  // Analysis is a POST too, so read-only mode cannot simply refuse by method; only apply is turned
  // away.
  EXPECT_EQ(post_ok(server, "/api/optimize/analyze")["status"], "ok");
  EXPECT_EQ(post_ok(server, "/api/optimize/analyze?period=7d")["period"]["key"], "7d");
  auto r = server.client().Post("/api/optimize/apply", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(TestServer::body(r)["detail"], "演示实例为只读模式，修改类接口已禁用");
}

}  // namespace
}  // namespace abacor::api
