/*
 * Checks the findings on wasted tokens, the list of idle models, the model lifecycle counts and
 * the names shown for sources. Tests that need data store a small set of events in a temporary
 * database and compare the collected JSON with sums worked out by hand. collect_waste_diagnoses
 * produces the findings, and verify_findings takes them, collects again with alternate parameters
 * and hands back a comparison of both totals. Idle days are counted from the pinned clock,
 * 2026-06-15T12:00:00Z, which is why event times are mostly given as days before it.
 */
#include "abacor/analysis/diagnostics.h"

#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "abacor/catalogue/platforms.h"
#include "abacor/store/schema.h"
#include "support/event_fixture.h"
#include "support/temp_env.h"

namespace abacor::analysis {
namespace {

using testing::ago;
using testing::Ev;
using testing::PinnedClock;
using testing::store_events;
using testing::store_null_cache_event;
using testing::TempEnv;

TEST(WasteDiagnostics, EmptyStoreHasNoFindingsNoDeadModelsAndZeroLifecycle) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  Db db = get_db();
  EXPECT_EQ(collect_waste_diagnoses(db), Json::array());
  EXPECT_EQ(collect_dead_model_diagnoses(db), Json::array());
  EXPECT_EQ(collect_model_lifecycle_summary(db),
            (Json{{"total_models", 0}, {"active_models_7d", 0}, {"dead_models_30d", 0},
                  {"new_models_7d", 0}, {"dead_model_rate", 0}}));
  // Two totals of 0 agree, so an empty list of findings is confirmed with no deviation.
  const Json v = verify_findings(db, Json::array());
  EXPECT_EQ(v["status"], "CONFIRMED");
  EXPECT_EQ(v["deviation_pct"], 0.0);
}

// deepseek-v4-flash and claude-sonnet-4-6 have cache price tiers; gpt-4o has none.
TEST(WasteDiagnostics, CacheAndOutputFindingsCountOnlyTheirEvents) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  store_events({
      {.input = 6000},
      {.input = 6000},
      {.input = 5000},                               // not above 5000
      {.input = 9000, .type = "composer_context"},   // composer context never counts
      {.input = 7000, .cache_hit = 1},               // a hit
      {.source = "cursor", .model = "claude-sonnet-4-6", .input = 20000},
      {.source = "cursor", .model = "gpt-4o", .input = 50000},  // no cache tiers
      {.output = 2000},                              // exactly 2000: no large output
      {.output = 2001},
      {.source = "cursor", .model = "gpt-4o", .output = 3000},
      {.source = "cursor", .model = "gpt-4o", .input = 2500, .output = 2500,
       .raw_json = "ran git status"},
  });
  store_null_cache_event("claude", "deepseek-v4-flash", 8000);  // a null code is no miss here
  Db db = get_db();

  // Only three events remain: the two of 6000 from claude and the one of 20,000 on
  // claude-sonnet-4-6 from cursor. Sources come with the larger token sum first.
  EXPECT_EQ(priced_cache_misses(db),
            Json::parse(R"([{"source":"cursor","events":1,"input_tokens":20000},
                            {"source":"claude","events":2,"input_tokens":12000}])"));
  const Json findings = collect_waste_diagnoses(db);
  // The order is fixed: the cache finding comes before the output finding.
  ASSERT_EQ(findings.size(), 2u);
  const Json& cache = findings[0];
  EXPECT_EQ(cache["category"], "缓存未命中");
  EXPECT_EQ(cache["description"],
            "Cursor 1 次、Claude Code 2 次大输入没有命中缓存。只计入有缓存分档的模型。");
  // Events and tokens in this finding are counted by different rules. The 1 + 2 events must be
  // above 5000 input with a known cache code, while the token estimate below also takes in the
  // 5000 call and the one with a null code.
  EXPECT_EQ(cache["affected_events"], 3);
  // The savings estimate's cache tokens: 80% of the miss input of tiered models,
  // the null code counted as a miss there: (6000 + 6000 + 5000 + 8000) and 20000.
  EXPECT_EQ(cache["wasted_tokens"], 20000 + 16000);
  EXPECT_EQ(cache["severity"], "high");
  EXPECT_EQ(cache["recommendation"],
            "这是按未命中价和命中价的差额做的估算，不是已经多花的 token。Cursor 的本地记录没有缓存命中字段，"
            "不计入。");

  const Json& output = findings[1];
  EXPECT_EQ(output["category"], "冗余输出");
  EXPECT_EQ(output["description"],
            "Cursor 2 次、Claude Code 1 次输出超过 2000 token。数量是这些日志里命中压缩规则的估算。");
  // The outputs of 2001, 3000 and 2500 tokens count; the one of exactly 2000 does not.
  EXPECT_EQ(output["affected_events"], 3);
  // The git rule saves 80% of the 2500 input tokens of the matched call (the
  // tool output it carries); the saving is spread over sources by their
  // share of all 113,500 input tokens.
  EXPECT_EQ(output["wasted_tokens"], 2000);
  // Of the 113,500 input tokens, cursor has 72,500 and claude 41,000. 2000 × 72,500 / 113,500 is
  // 1277.5 and 2000 × 41,000 / 113,500 is 722.5, given here as 1277 and 722. The parts may
  // therefore add up to a little less than wasted_tokens, here 1999 against 2000.
  EXPECT_EQ(output["by_source"],
            Json::parse(R"([{"source":"cursor","events":2,"output_tokens":5500,"estimate_tokens":1277},
                            {"source":"claude","events":1,"output_tokens":2001,"estimate_tokens":722}])"));

  const Json v = verify_findings(db, findings);
  EXPECT_EQ(v["status"], "CONFIRMED");
  // 36,000 from the cache finding plus 2000 from the output finding.
  EXPECT_EQ(v["primary_wasted_tokens"], 38000);
  EXPECT_EQ(v["alternate_wasted_tokens"], 38000);
  EXPECT_EQ(v["alternate_params"], (Json{{"session_event_threshold", 5}, {"ratio_scale", 1.2}}));
  // The alternate parameters make no difference to these events, so the second collection returns
  // the same findings and the deviation is 0.
  EXPECT_EQ(v["alternate_diagnoses"], findings);
}

// Most matched output lies in calls below the large-output line: what the
// finding says can be saved is taken from its own large outputs only.
TEST(WasteDiagnostics, SaveableTokensNeverExceedTheLargeOutputs) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  // At the git rule's 80%, these ten calls alone would give 10 × 1200 = 12,000 tokens, but with
  // 1500 output tokens each they are not large outputs.
  std::vector<Ev> events(10, Ev{.input = 1500, .output = 1500, .raw_json = "ran git status"});
  events.push_back({.input = 2001, .output = 2001, .raw_json = "ran git diff"});
  store_events(events);
  Db db = get_db();
  const Json findings = collect_waste_diagnoses(db);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]["by_source"][0]["output_tokens"], 2001);
  // The estimate is cut to the 2001 output tokens of the one large call. Both the finding's total
  // and the figure per source respect that limit.
  EXPECT_EQ(findings[0]["wasted_tokens"], 2001);
  EXPECT_EQ(findings[0]["by_source"][0]["estimate_tokens"], 2001);
}

TEST(WasteDiagnostics, LargeInputsOnModelsWithoutCacheTiersGiveNoFinding) {
  TempEnv env;
  init_db();
  // Both inputs are far above the 5000 line, so it is only the lack of cache tiers that keeps them
  // out. A call without a model name is treated the same way.
  store_events({{.model = "gpt-4o", .input = 90000}, {.model = std::nullopt, .input = 90000}});
  Db db = get_db();
  EXPECT_EQ(collect_waste_diagnoses(db), Json::array());
}

TEST(WasteDiagnostics, ComparisonOfTotals) {
  // The deviation is the difference divided by the larger total: 300 / 1300 = 23.1% is ambiguous
  // and 200 / 1200 = 16.7% is still confirmed. When both are 0 the result is 0, without a division
  // by zero, and 0 against 1 gives the full 100%.
  struct Case {
    std::int64_t primary, alternate;
    double deviation;
    const char* status;
  } cases[] = {
      {1000, 1300, 23.1, "AMBIGUOUS"},
      {1000, 1200, 16.7, "CONFIRMED"},
      {0, 0, 0.0, "CONFIRMED"},
      {0, 1, 100.0, "AMBIGUOUS"},
  };
  for (const Case& c : cases) {
    // compare_findings needs no store; it works on the wasted_tokens of the two lists alone.
    const Json r = compare_findings(Json::array({Json{{"wasted_tokens", c.primary}}}),
                                    Json::array({Json{{"wasted_tokens", c.alternate}}}));
    EXPECT_EQ(r["deviation_pct"], c.deviation) << c.primary << " " << c.alternate;
    EXPECT_EQ(r["status"], c.status) << c.primary << " " << c.alternate;
  }
  // Missing or null totals count as 0.
  const Json r = compare_findings(Json::array({Json{{"wasted_tokens", nullptr}}, Json::object()}),
                                  Json::array({Json{{"wasted_tokens", 0}}}));
  EXPECT_EQ(r["primary_wasted_tokens"], 0);
  EXPECT_EQ(r["status"], "CONFIRMED");
}

TEST(DeadModels, ListsModelsIdleAtLeastTheGivenDaysMostIdleFirst) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  store_events({
      {.model = "old-zombie", .timestamp = ago(200), .input = 100, .output = 10},
      {.model = "old-zombie", .timestamp = ago(120), .input = 50, .output = 5},
      {.model = "deepseek-v4-flash", .timestamp = ago(75)},
      {.model = "claude-sonnet-4-6", .timestamp = ago(30)},          // exactly 30 days
      {.model = "gpt-4o", .timestamp = ago(29, 23)},                 // 29 days and 23 hours
      {.model = "naive-model", .timestamp = "2026-01-01T00:00:00"},  // no zone: never dead
      {.model = "offset-model", .timestamp = "2026-05-01T10:00:00+08:00"},
      {.model = "kimi-k2", .timestamp = ago(10)},
      {.model = std::nullopt, .timestamp = ago(100)},
      {.model = "", .timestamp = ago(100)},
  });
  Db db = get_db();
  const Json dead = collect_dead_model_diagnoses(db);
  // Left are the models idle for 120, 75, 45 and 30 days. Exactly 30 days is included, 29 days and
  // 23 hours is not, as days are counted whole.
  ASSERT_EQ(dead.size(), 4u) << dead.dump();
  // The two events merge into one row: 100 + 10 + 50 + 5 = 165 tokens, with the idle days counted
  // from the later event. This name has no known vendor, so vendor and region are empty strings
  // and not null.
  EXPECT_EQ(dead[0], (Json{{"model", "old-zombie"},
                           {"vendor", ""},
                           {"region", ""},
                           {"last_seen", ago(120)},
                           {"first_seen", ago(200)},
                           {"days_since_last_use", 120},
                           {"total_events", 2},
                           {"total_tokens", 165},
                           {"status", "僵尸（≥90天）"}}));
  EXPECT_EQ(dead[1]["model"], "deepseek-v4-flash");
  EXPECT_EQ(dead[1]["vendor"], "DeepSeek");
  EXPECT_EQ(dead[1]["region"], "国内");
  EXPECT_EQ(dead[1]["status"], "疑似废弃（≥60天）");
  EXPECT_EQ(dead[2]["model"], "offset-model");  // 02:00 UTC on 1 May: 45 days
  EXPECT_EQ(dead[2]["days_since_last_use"], 45);
  EXPECT_EQ(dead[3]["model"], "claude-sonnet-4-6");
  EXPECT_EQ(dead[3]["region"], "国际");
  EXPECT_EQ(dead[3]["status"], "不活跃（≥30天）");

  const Json week = collect_dead_model_diagnoses(db, 7);
  // A limit of 7 days adds gpt-4o with 29 idle days and kimi-k2 with 10. Events without a model
  // name and the one without a time zone remain out.
  ASSERT_EQ(week.size(), 6u);
  EXPECT_EQ(week[5]["model"], "kimi-k2");
  EXPECT_EQ(week[5]["status"], "不活跃（≥30天）");
}

TEST(DeadModels, LifecycleSummaryCountsNamedModels) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  store_events({
      {.model = "old-zombie", .timestamp = ago(120)},
      {.model = "deepseek-v4-flash", .timestamp = ago(75)},
      {.model = "glm-5.1", .timestamp = ago(7)},  // seven days ago is within the week
      {.model = "glm-5.1", .timestamp = ago(0)},
      {.model = "qwen-max", .timestamp = ago(40)},
      {.model = "qwen-max", .timestamp = ago(2)},
      {.model = "kimi-k2", .timestamp = ago(8)},
      {.model = "naive-model", .timestamp = "2026-01-01T00:00:00"},
      {.model = std::nullopt, .timestamp = ago(1)},
      {.model = "", .timestamp = ago(1)},
  });
  Db db = get_db();
  // The six names include naive-model, which counts in the total but not among the dead. Active
  // are glm-5.1 and qwen-max; dead are old-zombie and deepseek-v4-flash, and 2 / 6 gives 33.3%.
  // Only glm-5.1 is new: qwen-max was used this week but first seen 40 days ago, and kimi-k2 was
  // first seen 8 days ago.
  EXPECT_EQ(collect_model_lifecycle_summary(db),
            (Json{{"total_models", 6}, {"active_models_7d", 2}, {"dead_models_30d", 2},
                  {"new_models_7d", 1}, {"dead_model_rate", 33.3}}));
}

TEST(DeadModels, StatusBands) {
  // Days 90 and 60 belong to the higher band, and everything below 60 shares the last one.
  const std::pair<std::int64_t, const char*> cases[] = {
      {120, "僵尸（≥90天）"}, {90, "僵尸（≥90天）"},         {89, "疑似废弃（≥60天）"},
      {60, "疑似废弃（≥60天）"}, {59, "不活跃（≥30天）"}, {10, "不活跃（≥30天）"}};
  for (const auto& [days, status] : cases) EXPECT_EQ(dead_model_status(days), status) << days;
}

// Every source the pages name is named the same in the server's texts.
TEST(WasteDiagnostics, SourceLabels) {
  // Reads the page script from the source tree, so the test needs that tree at the path built into
  // ABACOR_SOURCE_DIR.
  std::ifstream in(std::string(ABACOR_SOURCE_DIR) + "/web/static/js/format.js");
  const std::string js((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto from = js.find("const TOOL_NAMES = {");
  ASSERT_NE(from, std::string::npos);
  // Cut at the first closing brace with a semicolon, so that entries of other tables in the script
  // are not matched.
  const std::string table = js.substr(from, js.find("};", from) - from);
  // Expects one entry per line with a lower-case key, quoted or not, a single-quoted label and a
  // comma at the end. An entry written in another style is not matched and shows up as a wrong
  // count below.
  const std::regex entry(R"re(\n\s*'?([a-z-]+)'?: '([^']+)',)re");
  std::size_t named = 0;
  for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
    EXPECT_EQ(source_label((*it)[1].str()), (*it)[2].str()) << (*it)[1].str();
    ++named;
  }
  // Without this count, a pattern that matches nothing would let the loop pass. It also catches a
  // source that was added to only one of the two tables.
  EXPECT_EQ(named, TOOL_NAMES.size());
  // The pattern above takes lower-case keys only, so the capitalised spelling is checked by
  // itself.
  EXPECT_EQ(source_label("Copilot"), "GitHub Copilot");
  // A source without a label is shown under its own name; only an empty or null one becomes 未知.
  EXPECT_EQ(source_label("some-new-tool"), "some-new-tool");
  EXPECT_EQ(source_label(""), "未知");
  EXPECT_EQ(source_label(std::nullopt), "未知");
}

}  // namespace
}  // namespace abacor::analysis
