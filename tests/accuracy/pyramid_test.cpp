// The full audit: reconciliation of neighbouring layers, recommendations in
// their order, the overall score, the stored rows of a run and the history.
#include "abacor/accuracy/pyramid.h"

#include <gtest/gtest.h>

#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/store/schema.h"
#include "support/event_fixture.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor::accuracy {
namespace {

using testing::Ev;
using testing::NOW;
using testing::PinnedClock;
using testing::store_events;
using testing::TempEnv;

// Sets only the three fields the cross-layer and recommendation tests work with. The other members
// of LayerResult keep their defaults, so a test built on this says nothing about accuracy or
// confidence.
LayerResult layer(const char* code, Json metrics, std::vector<std::string> warnings = {}) {
  LayerResult l;
  l.layer = code;
  l.metrics = std::move(metrics);
  l.warnings = std::move(warnings);
  return l;
}

// A store where every layer agrees: 190 of 200 events valid, 95% of the
// tokens priced exactly, a log estimate of 50.00 against vendor bills of
// 40.00 and a balance of 100.00.
struct Layers {
  // The rates follow from these counts: 190 / 200 gives the 95.0 of L1_to_L2. Cases that change
  // one count get a new rate without touching coverage_pct, which is a separate figure.
  LayerResult l1 = layer("L1", {{"total_events", 200}, {"coverage_pct", 95.0}});
  LayerResult l2 = layer("L2", {{"valid_events", 190}, {"total_tokens", 1'000'000}});
  // The three token counts add up to the total of L2. Exact matches alone give 950,000 / 1,000,000
  // = 95.0%, and with the estimated 30,000 the effective rate is 98.0%.
  LayerResult l3 = layer("L3", {{"matched_tokens", 950'000},
                                {"unmatched_tokens", 20'000},
                                {"estimated_tokens", 30'000},
                                {"total_cost_cny", 50.0},
                                {"unmatched_models", Json::array()}});
  // These figures are written in, not computed: the deviation is the gap of 10 over the larger
  // amount, 10 / 50 = 20.0%, and the remaining 60 is 100 - 40. A case that changes one amount must
  // set the figures that depend on it too.
  LayerResult l4 = layer("L4", {{"api_billing_cny", 40.0},
                                {"log_vs_api_deviation_pct", 20.0},
                                {"total_account_balance_cny", 100.0},
                                {"balance_remaining_cny", 60.0},
                                {"pct_consumed", 40.0},
                                {"reconciliation_status", "ok"}});
  // Empty by default, which the two methods below pass on as a null pointer: the state of an audit
  // without an L0 layer.
  std::optional<LayerResult> l0;

  // Computed anew at each call, so it reflects whatever a case changed before. recommendations()
  // goes through it as well, which keeps the entries and the layers it passes on in step.
  Json cross() const { return compute_cross_layer(l1, l2, l3, l4, l0 ? &*l0 : nullptr); }
  std::vector<std::string> recommendations() const {
    return generate_recommendations(l1, l2, l3, l4, cross(), l0 ? &*l0 : nullptr);
  }
};

// The two connection counts drive the advice to synchronise, the two token counts the L0_to_L1
// entry. They can be set apart from each other, so one can be tested without the other.
LayerResult l0_layer(std::int64_t active, std::int64_t synced, std::int64_t api,
                     std::int64_t local) {
  return layer("L0", {{"active_connections", active},
                      {"synced_connections", synced},
                      {"api_total_tokens", api},
                      {"local_tokens_for_api_models", local}});
}

// Compares the whole object, so a surplus entry fails as much as a wrong figure. The L0_to_L1 rate
// is 900 / 1,000 = 90.0%, and its deviation is the rest, 10.0%.
TEST(AccuracyCrossLayer, EveryEntryWhenEveryFigureIsKnown) {
  Layers s;
  s.l0 = l0_layer(1, 1, 1000, 900);
  EXPECT_EQ(s.cross(), Json::parse(R"({
    "L0_to_L1": {"label": "API → 本地日志", "rate_pct": 90.0,
                 "detail": "API 记录 1,000 tokens vs 本地日志 900 tokens（偏差 10.0%）",
                 "api_tokens": 1000, "local_tokens": 900, "status": "good"},
    "L1_to_L2": {"label": "事件 → Usage", "rate_pct": 95.0,
                 "detail": "190/200 条事件含有效 token（95.0%）", "lost_events": 10,
                 "status": "good"},
    "L2_to_L3": {"label": "Usage → 定价", "rate_pct": 95.0, "effective_rate_pct": 98.0,
                 "detail": "950,000/1,000,000 tokens 精确匹配价格（95.0%）",
                 "unmatched_tokens": 20000, "estimated_tokens": 30000, "status": "good"},
    "L3_to_L4": {"label": "日志估算 → API 账单", "deviation_pct": 20.0,
                 "detail": "日志估算 ¥50.00 vs API 账单 ¥40.00（偏差 20.0%）",
                 "log_estimate_cny": 50.0, "api_billing_cny": 40.0, "status": "warning"},
    "L4_balance": {"label": "API 账单 → 充值余额", "deviation_pct": 40.0,
                   "detail": "API 账单 ¥40.00，充值余额 ¥100.00，真实剩余 ¥60.00",
                   "status": "good"}})"));
}

// Each row changes one aspect of an agreeing store and looks at one entry. In the first row the
// log holds twice the API's tokens, and the rate is still 50.0 and not 200: the smaller count is
// divided by the larger.
TEST(AccuracyCrossLayer, FormsWithAndWithoutADeviation) {
  const struct {
    const char* name;
    void (*change)(Layers&);
    const char* key;
    Json expected;  // null: the entry is absent
  } cases[] = {
      {"API and log far apart", [](Layers& s) { s.l0 = l0_layer(1, 1, 1000, 2000); }, "L0_to_L1",
       Json::parse(R"({"label": "API → 本地日志", "rate_pct": 50.0,
           "detail": "API 记录 1,000 tokens vs 本地日志 2,000 tokens（偏差 50.0%）",
           "api_tokens": 1000, "local_tokens": 2000, "status": "warning"})")},
      {"no local tokens for the API models", [](Layers& s) { s.l0 = l0_layer(1, 1, 1000, 0); },
       "L0_to_L1", Json()},
      {"without L0", [](Layers&) {}, "L0_to_L1", Json()},
      {"a deviation just below 15",
       [](Layers& s) { s.l4.metrics["log_vs_api_deviation_pct"] = 14.9; }, "L3_to_L4",
       Json::parse(R"({"label": "日志估算 → API 账单", "deviation_pct": 14.9,
           "detail": "日志估算 ¥50.00 vs API 账单 ¥40.00（偏差 14.9%）",
           "log_estimate_cny": 50.0, "api_billing_cny": 40.0, "status": "good"})")},
      {"billing without a log estimate",
       [](Layers& s) {
         // With no log estimate there is nothing to compare, so the deviation is null and the text
         // names both amounts without a percentage. The status stays good because bills do exist.
         s.l3.metrics["total_cost_cny"] = 0.0;
         s.l4.metrics["log_vs_api_deviation_pct"] = nullptr;
       },
       "L3_to_L4", Json::parse(R"({"label": "日志估算 → API 账单", "deviation_pct": null,
           "detail": "API 账单 ¥40.00，日志估算 ¥0.00", "status": "good"})")},
      {"no vendor billing",
       [](Layers& s) {
         // Without bills the status is no_baseline, not good or warning: the log estimate has
         // nothing to be measured against.
         s.l4.metrics["api_billing_cny"] = 0.0;
         s.l4.metrics["log_vs_api_deviation_pct"] = nullptr;
       },
       "L3_to_L4", Json::parse(R"({"label": "日志估算 → API 账单", "deviation_pct": null,
           "detail": "日志估算 ¥50.00；未同步 API 官方账单", "status": "no_baseline"})")},
      {"bills above the balance",
       [](Layers& s) {
         // The billing of 40 and the balance of 100 stay as they were, so the entry must take the
         // remaining amount from the metric and not subtract again. The negative amount also shows
         // the sign after the currency mark and the grouped thousands.
         s.l4.metrics["balance_remaining_cny"] = -1234.5;
         s.l4.metrics["pct_consumed"] = 1334.5;
       },
       "L4_balance", Json::parse(R"({"label": "API 账单 → 充值余额", "deviation_pct": 1334.5,
           "detail": "API 账单 ¥40.00，充值余额 ¥100.00，真实剩余 ¥-1,234.50",
           "status": "warning"})")},
      {"remaining unknown", [](Layers& s) { s.l4.metrics["balance_remaining_cny"] = nullptr; },
       "L4_balance", Json()},
      {"no events",
       [](Layers& s) {
         // Guards the division by zero events. The rate becomes a plain 0, and the text reads 0%
         // where a computed rate would show a decimal.
         s.l1.metrics["total_events"] = 0;
         s.l2.metrics["valid_events"] = 0;
       },
       "L1_to_L2", Json::parse(R"({"label": "事件 → Usage", "rate_pct": 0,
           "detail": "0/0 条事件含有效 token（0%）", "lost_events": 0, "status": "warning"})")},
      {"few valid events", [](Layers& s) { s.l2.metrics["valid_events"] = 179; }, "L1_to_L2",
       Json::parse(R"({"label": "事件 → Usage", "rate_pct": 89.5,
           "detail": "179/200 条事件含有效 token（89.5%）", "lost_events": 21,
           "status": "warning"})")},
      {"no tokens",
       [](Layers& s) {
         // The total is the divisor of both rates, so both fall to 0. The unmatched count is left
         // at 20,000 to show that it is copied from L3 and not derived from the total.
         s.l2.metrics["total_tokens"] = 0;
         s.l3.metrics["matched_tokens"] = 0;
         s.l3.metrics["estimated_tokens"] = 0;
       },
       "L2_to_L3", Json::parse(R"({"label": "Usage → 定价", "rate_pct": 0, "effective_rate_pct": 0,
           "detail": "0/0 tokens 精确匹配价格（0%）", "unmatched_tokens": 20000,
           "estimated_tokens": 0, "status": "warning"})")},
  };
  // A new Layers for each row keeps one row's change from reaching the next.
  for (const auto& c : cases) {
    Layers s;
    c.change(s);
    const Json cross = s.cross();
    // An entry that cannot be formed must be left out altogether; one that is present with a null
    // value fails here too.
    if (c.expected.is_null()) {
      EXPECT_FALSE(cross.contains(c.key)) << c.name;
    } else {
      EXPECT_EQ(cross[c.key], c.expected) << c.name;
    }
  }
}

// Every condition is made true at once, so the list shows both the order and that no line
// suppresses another. The healthy line must not appear among them.
TEST(AccuracyRecommendations, AllInTheirOrder) {
  Layers s;
  // Two of three connections are not synced, and 1,000 against 2,000 tokens deviates by 50.0%: one
  // change of L0 brings the first two lines.
  s.l0 = l0_layer(3, 1, 1000, 2000);
  s.l1.metrics["coverage_pct"] = 80.0;
  // 160 of 200 events is a conversion of 80%, which brings the last, global line.
  s.l2.metrics["valid_events"] = 160;
  // Only the second text, on the gap in the dates, brings the L2 line. The first is there to show
  // that it adds none of its own.
  s.l2.warnings = {"发现 1 个高 token 会话（单条 >100K），可能存在流式重复计数",
                   "检测到 1 天数据断档：2026-06-01 → 2026-06-05（4天）"};
  // Four models go in and three come out: the list is cut after the third, so d is not named. The
  // null name takes a place in the list under a substitute text.
  s.l3.metrics["unmatched_models"] =
      Json::parse(R"([{"model": "a"}, {"model": null}, {"model": "c"}, {"model": "d"}])");
  s.l4.metrics["reconciliation_status"] = "no_baseline";
  EXPECT_EQ(
      s.recommendations(),
      (std::vector<std::string>{
          "L0: 2/3 个 API 连接尚未同步用量，建议在「真实配置」页点击同步",
          "L0→L1: API 数据与本地日志偏差较大（50.0%），建议检查日志解析是否完整",
          "L1: Token 覆盖率仅 80.0%，建议检查导入日志是否完整（可能缺少 API 响应事件）",
          "L2: 数据存在日期断档，建议检查对应时间段日志文件是否缺失",
          "L3: 未注册模型 a, 未知模型, c，建议在 price_registry 添加或在「真实配置」页填写单价",
          "L4: 推荐配置 API 直连接口并填写充值余额，启用 99%+ 财务对账",
          "全局: 事件到有效 token 的转化率偏低，建议优化解析器过滤逻辑"}));
}

// Each row expects exactly one line. The healthy line stands in only when no other applies, so it
// doubles as the proof that a value at the limit is accepted: 170 / 200 = 85.0% passes, 169 / 200
// = 84.5% does not.
TEST(AccuracyRecommendations, EachOnlyWhenItsConditionHolds) {
  const std::string healthy = "✅ 所有层级健康，数据质量良好";
  const struct {
    const char* name;
    void (*change)(Layers&);
    std::string expected;
  } cases[] = {
      {"healthy", [](Layers&) {}, healthy},
      {"healthy with L0", [](Layers& s) { s.l0 = l0_layer(2, 2, 1000, 950); }, healthy},
      {"an anomaly is no gap",
       [](Layers& s) {
         // A warning in L2 is not enough for the L2 advice; it has to be one about a gap in the
         // dates.
         s.l2.warnings = {"发现 1 个高 token 会话（单条 >100K），可能存在流式重复计数"};
       },
       healthy},
      {"coverage 90 is enough", [](Layers& s) { s.l1.metrics["coverage_pct"] = 90.0; }, healthy},
      {"conversion 85.0 is enough", [](Layers& s) { s.l2.metrics["valid_events"] = 170; }, healthy},
      {"conversion 84.5", [](Layers& s) { s.l2.metrics["valid_events"] = 169; },
       "全局: 事件到有效 token 的转化率偏低，建议优化解析器过滤逻辑"},
      {"coverage 0 of an empty store", [](Layers& s) { s.l1.metrics["coverage_pct"] = 0; },
       "L1: Token 覆盖率仅 0%，建议检查导入日志是否完整（可能缺少 API 响应事件）"},
      {"api_only needs no baseline",
       [](Layers& s) { s.l4.metrics["reconciliation_status"] = "api_only"; }, healthy},
      {"one unsynced connection", [](Layers& s) { s.l0 = l0_layer(2, 1, 0, 0); },
       "L0: 1/2 个 API 连接尚未同步用量，建议在「真实配置」页点击同步"},
  };
  for (const auto& c : cases) {
    Layers s;
    c.change(s);
    // Comparing the whole vector also catches a second line that should not have come, such as
    // L0→L1 advice when both token counts are 0.
    EXPECT_EQ(s.recommendations(), std::vector<std::string>{c.expected}) << c.name;
  }
}

// Both members are constructed before the constructor's body runs, so init_db() already works
// under the temporary environment and the pinned clock. Tests create it first, before anything
// opens the store.
struct Fresh {
  TempEnv env;
  PinnedClock clock;
  Fresh() { init_db(); }
};

// For queries that must find a row: execAndGet throws when there is none, so a lost row fails the
// test instead of reading as an empty text.
std::string text_of(const std::string& sql) {
  Db db = get_db();
  return db.execAndGet(sql).getString();
}

double real_of(const std::string& sql) {
  Db db = get_db();
  return db.execAndGet(sql).getDouble();
}

// The condition is pasted into the statement as it stands; the default 1 is true for every row.
std::int64_t audit_rows(const std::string& where = "1") {
  return testing::scalar("SELECT COUNT(*) FROM accuracy_audit WHERE " + where);
}

TEST(AccuracyFullAudit, EmptyStoreHasFourLayersAndStoresItsNumbers) {
  Fresh f;
  const PyramidResult r = run_full_audit();
  // An ASSERT, because the lines below index up to layers[3] and must not run on a shorter list.
  ASSERT_EQ(r.layers.size(), 4u);
  EXPECT_EQ(r.layers[0].layer, "L1");
  EXPECT_EQ(r.layers[3].layer, "L4");
  EXPECT_EQ(r.generated_at, "2026-06-15T12:00:00Z");
  // The layers still measure, but with no event there is no score.
  EXPECT_FALSE(r.has_events);
  EXPECT_EQ(r.to_json()["overall_score"], nullptr);
  EXPECT_EQ(r.overall_confidence, "none");
  // These two entries need API tokens and a balance, which an empty store lacks. That leaves the
  // three cross entries counted below.
  EXPECT_FALSE(r.cross_layer.contains("L0_to_L1"));
  EXPECT_FALSE(r.cross_layer.contains("L4_balance"));
  EXPECT_EQ(r.cross_layer["L1_to_L2"]["status"], "warning");
  EXPECT_EQ(r.cross_layer["L3_to_L4"]["status"], "no_baseline");
  EXPECT_EQ(r.recommendations, (std::vector<std::string>{"还没有用量事件，暂不评分：导入或扫描本机日志后再审计"}));

  // Numbers only: 5 of L1, 8 of L2, 11 of L3, 8 of L4 (two are null), 3 entries.
  EXPECT_EQ(audit_rows(), 35);
  // All rows of a run carry its generated_at as audit_date, which is what ties them together as
  // one run.
  EXPECT_EQ(audit_rows("audit_date = '2026-06-15T12:00:00Z'"), 35);
  // Figures that are null or text leave no row at all, not a row with an empty value.
  EXPECT_EQ(audit_rows("metric IN ('log_vs_api_deviation_pct', 'balance_remaining_cny', "
                       "'data_origin', 'date_range_start', 'domestic_intl_token_ratio')"),
            0);
  EXPECT_EQ(audit_rows("layer = 'cross' AND metric = 'L1_to_L2' AND value = 0"), 1);
  EXPECT_EQ(text_of("SELECT detail_json FROM accuracy_audit WHERE layer = 'L2' "
                    "AND metric = 'total_sessions'"),
            R"({"confidence":"high","accuracy_pct":98.0})");
  // A cross entry is stored even when its deviation is null, as here without bills, and
  // detail_json holds the entire entry, so parsing it must give back what the result holds.
  const std::string cross =
      text_of("SELECT detail_json FROM accuracy_audit WHERE metric = 'L3_to_L4'");
  EXPECT_EQ(cross.find("日志"), std::string::npos) << "non-ASCII characters are escaped";
  EXPECT_EQ(Json::parse(cross), r.cross_layer["L3_to_L4"]);
}

// Everything agrees: one synced and tested connection whose bill covers
// 1,450,000 of the 1,500,000 local tokens of its model, a balance of
// 100.00, no gaps, no large events.
TEST(AccuracyFullAudit, HealthyStoreWithApiEvidence) {
  Fresh f;
  // 20 events of 75,000 tokens make 1,500,000 in all, while each stays below the 100K at which a
  // large session is warned of.
  std::vector<Ev> evs(20, Ev{.input = 50'000, .output = 25'000, .session = "s1"});
  store_events(evs);
  const auto id = save_connection(Json{{"name", "ds"}, {"model_id", "deepseek-v4-flash"}});
  update_connection(id, Json{{"last_synced_at", "2026-06-15T10:00:00"},
                             {"last_tested_at", "2026-06-15T10:00:00"}});
  // 1,000,000 and 450,000 tokens give the 1,450,000 that the rate of 96.7 rests on: 1,450,000 /
  // 1,500,000. The cost of 2.1 is the bill set against the log's 2.00.
  upsert_api_usage(id, "2026-06-15", "deepseek-v4-flash", 1'000'000, 450'000, 0, 2.1);
  save_account_balance("vendor:DeepSeek", 100);

  const PyramidResult r = run_full_audit();
  ASSERT_EQ(r.layers.size(), 5u);
  std::vector<double> accuracies;
  for (const LayerResult& l : r.layers) accuracies.push_back(l.accuracy_pct);
  EXPECT_EQ(accuracies, (std::vector<double>{98.0, 98.0, 98.0, 98.0, 97.0}));
  // The score agrees with the plain mean of the five accuracies: (4 × 98 + 97) / 5 = 97.8.
  EXPECT_EQ(r.overall_score, 97.8);
  EXPECT_EQ(r.overall_confidence, "high");
  EXPECT_EQ(r.recommendations, std::vector<std::string>{"✅ 所有层级健康，数据质量良好"});
  // Log 2.00 against bills 2.10: 4.8%; 2.10 of 100.00 consumed.
  EXPECT_EQ(r.cross_layer["L0_to_L1"]["rate_pct"], 96.7);
  EXPECT_EQ(r.cross_layer["L3_to_L4"]["detail"], "日志估算 ¥2.00 vs API 账单 ¥2.10（偏差 4.8%）");
  EXPECT_EQ(r.cross_layer["L4_balance"]["detail"],
            "API 账单 ¥2.10，充值余额 ¥100.00，真实剩余 ¥97.90");
  // The stored value is the rate for the first three entries and the deviation for the last two,
  // so a high number is good in the former and bad in the latter.
  const struct {
    const char* metric;
    double value;
  } stored[] = {{"L0_to_L1", 96.7},
                {"L1_to_L2", 100.0},
                {"L2_to_L3", 100.0},
                {"L3_to_L4", 4.8},
                {"L4_balance", 2.1}};
  for (const auto& s : stored) {
    EXPECT_EQ(real_of(std::string("SELECT value FROM accuracy_audit WHERE layer = "
                                  "'cross' AND metric = '") +
                      s.metric + "'"),
              s.value)
        << s.metric;
  }
  EXPECT_EQ(audit_rows("layer = 'L0'"), 7);  // every L0 metric but the model list
}

TEST(AccuracyFullAudit, OnAGivenConnectionTheCallerCommits) {
  Fresh f;
  // Declared outside the block so that the same connection serves both transactions. The first has
  // to end before the second begins, since SQLite does not nest them.
  Db db = get_db();
  {
    SQLite::Transaction tx(db);
    // Given a connection, the audit writes inside the caller's transaction and must not commit by
    // itself. A commit here would make the rows visible to the count below and leave nothing to
    // roll back.
    run_full_audit(&db);
    EXPECT_EQ(audit_rows(), 0);  // not yet visible elsewhere
  }                              // rolled back
  EXPECT_EQ(audit_rows(), 0);
  SQLite::Transaction tx(db);
  run_full_audit(&db);
  tx.commit();
  EXPECT_EQ(audit_rows(), 35);
}

TEST(AccuracySummary, CompactLayersKeepNumbersAndTexts) {
  Fresh f;
  store_events({{.input = 10}});
  const Json s = pyramid_summary();
  // The summary and the full audit are run separately on the same store and clock, so they must
  // reach the same score.
  EXPECT_EQ(s["overall_score"], run_full_audit().overall_score);
  // Collected in iteration order, so the comparison checks the order of the keys as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"overall_score", "overall_confidence", "generated_at",
                                            "layers", "cross_layer", "recommendations"}));
  const Json& l1 = s["layers"][0];
  EXPECT_EQ(l1["metrics_summary"],
            Json::parse(R"({"total_events":1,"with_model":1,"with_tokens":1,"coverage_pct":100.0,
              "model_coverage_pct":100.0,"date_range_start":"2026-06-15T12:00:00Z",
              "date_range_end":"2026-06-15T12:00:00Z"})"));
  EXPECT_FALSE(l1.contains("metrics"));
  EXPECT_EQ(s["layers"][2]["metrics_summary"]["domestic_intl_token_ratio"], "10:0");
  // The deviation is null without bills, and a null metric is dropped from the summary instead of
  // being passed on.
  EXPECT_FALSE(s["layers"][3]["metrics_summary"].contains("log_vs_api_deviation_pct"));
}

TEST(AccuracyHistory, RunsNewestFirstWithinTheChosenDays) {
  Fresh f;
  // The clock is moved forward from run to run, so that rows are stored in the order of their
  // dates, as in real use.
  set_clock_for_testing(NOW - std::chrono::days(2));
  run_full_audit();
  set_clock_for_testing(NOW - std::chrono::seconds(1));
  run_full_audit();
  set_clock_for_testing(NOW);
  run_full_audit();
  run_full_audit();  // the same second: one run in the history

  Db db = get_db();
  // 0 days still includes the run of a second ago, so the span counts whole calendar days and not
  // hours back from now.
  const Json today = audit_history(db, 0);
  EXPECT_EQ(today["count"], 2);
  EXPECT_EQ(today["history"][0]["date"], "2026-06-15T12:00:00Z");
  EXPECT_EQ(today["history"][1]["date"], "2026-06-15T11:59:59Z");
  const Json week = audit_history(db, 7);
  EXPECT_EQ(week["count"], 3);
  EXPECT_EQ(week["history"][2]["date"], "2026-06-13T12:00:00Z");
  // One day back reaches the 14th and misses the run of the 13th; two days back includes it.
  EXPECT_EQ(audit_history(db, 1)["count"], 2);
  EXPECT_EQ(audit_history(db, 2)["count"], 3);
  // A negative span starts after today and so holds nothing. The huge one on the next line reaches
  // far beyond any date the rows can hold and must give every run, without overflowing.
  EXPECT_EQ(audit_history(db, -1)["count"], 0);
  EXPECT_EQ(audit_history(db, 1'000'000'000)["count"], 3);

  // The run at 11:59:59 is taken because it stands alone in its second; the newest entry is two
  // runs merged.
  const Json& layers = today["history"][1]["layers"];
  std::vector<std::string> codes;
  for (const auto& [code, metrics] : layers.items()) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<std::string>{"L1", "L2", "L3", "L4", "cross"}));
  const Json& entry = layers["L1"]["coverage_pct"];
  EXPECT_EQ(entry["value"], 0.0);
  // The detail comes back as an object, parsed from its stored text, and not as a string.
  EXPECT_EQ(entry["detail"], (Json{{"confidence", "low"}, {"accuracy_pct", 50.0}}));
  EXPECT_TRUE(entry["created_at"].is_string());
  EXPECT_EQ(layers["cross"]["L3_to_L4"]["detail"]["status"], "no_baseline");
}

TEST(AccuracyHistory, OldAndSurplusAuditRowsArePrunedWhenAnAuditIsStored) {
  Fresh f;
  // One run a day beyond the limit and one a day within it, so the test does not depend on how the
  // exact limit is treated.
  set_clock_for_testing(NOW - std::chrono::days(AUDIT_KEEP_DAYS + 1));
  run_full_audit();
  set_clock_for_testing(NOW - std::chrono::days(AUDIT_KEEP_DAYS - 1));
  run_full_audit();
  set_clock_for_testing(NOW);
  // Three runs of 35 rows make 105; without the oldest, 70 remain.
  run_full_audit();
  // The run older than the kept days went; the other two stay whole.
  EXPECT_EQ(audit_rows(), 70);
  // The date is written out, 90 days before NOW, so a change of AUDIT_KEEP_DAYS may call for
  // another date here.
  EXPECT_EQ(audit_rows("audit_date < '2026-03-17'"), 0);

  // Beyond the row bound the oldest rows go, whatever their age.
  {
    Db db = get_db();
    // The filler carries the date of the current run, so its age cannot get it removed; only the
    // bound on the number of rows can.
    db.exec("INSERT INTO accuracy_audit (audit_date, layer, metric, value) "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "SELECT '2026-06-15T12:00:00Z', 'L1', 'filler', i FROM n");
  }
  run_full_audit();
  EXPECT_EQ(audit_rows(), AUDIT_KEEP_ROWS);
  // The earlier run of the same second has the same audit_date and is gone all the same: among
  // equal dates, rows stored first go first. The newest run must come through its own pruning.
  EXPECT_EQ(audit_rows("metric = 'coverage_pct'"), 1);  // only the newest run's
}

}  // namespace
}  // namespace abacor::accuracy
