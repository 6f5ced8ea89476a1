// The layer audits over real stores; every figure below was worked out by
// hand from the events, connections and balances the test writes.
#include "abacor/accuracy/layers.h"

#include <gtest/gtest.h>

#include "abacor/money/balances.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/overrides.h"
#include "abacor/store/schema.h"
#include "support/event_fixture.h"
#include "support/temp_env.h"

namespace abacor::accuracy {
namespace {

using testing::ago;
using testing::Ev;
using testing::PinnedClock;
using testing::store_events;
using testing::TempEnv;

// Runs the layer audits against small stores with known contents and compares scores, warnings,
// texts and metrics with exact figures. The store tests build a Fresh, write their events,
// connections or balances, and then open the connection they hand to the audit. The audits turn a
// quality percentage into accuracy and confidence on the scale tested first, so an expected
// accuracy can be read back as a percentage: 86.0 stands for 75. Table tests over a store build a
// new Fresh for each case, because rows left by one case would change the figures of the next.
struct Fresh {
  TempEnv env;
  PinnedClock clock;
  // Members are built in declaration order, so the environment and the pinned clock are in place
  // before init_db() runs.
  Fresh() { init_db(); }
};

// The first ten characters of a timestamp are its date: with the clock pinned at
// 2026-06-15T12:00:00Z, day(10) is "2026-06-05".
std::string day(int days_ago) { return ago(days_ago).substr(0, 10); }

TEST(AccuracyScore, PercentageToAccuracyAndConfidence) {
  const struct {
    double pct;
    Score score;
  } cases[] = {
      {-5, {50.0, "low"}},    {0, {50.0, "low"}},       {50, {74.0, "low"}},  {79.9, {88.4, "low"}},
      {80, {88.4, "medium"}}, {94.9, {95.6, "medium"}}, {95, {95.6, "high"}}, {100, {98.0, "high"}},
      {130, {98.0, "high"}},  {87.5, {92.0, "medium"}}, {72, {84.6, "low"}},  {78, {87.4, "low"}},
      {65, {81.2, "low"}},    {88, {92.2, "medium"}},   {98, {97.0, "high"}},
  };
  for (const auto& c : cases) EXPECT_EQ(score_from_pct(c.pct), c.score) << c.pct;
  // The second and third arguments replace the limits of 95 for high and 80 for medium, so 60
  // passes the high limit of 50.
  EXPECT_EQ(score_from_pct(60, 50, 40).confidence, "high");
}

TEST(AccuracyL1, EmptyStoreMeasuresNothingAndWarnsTwice) {
  Fresh f;
  Db db = get_db();
  const LayerResult l = audit_l1(db);
  EXPECT_EQ(l.layer, "L1");
  EXPECT_EQ(l.label, "事件采集层");
  EXPECT_EQ(l.accuracy_pct, 50.0);
  EXPECT_EQ(l.confidence, "low");
  EXPECT_EQ(l.warnings, (std::vector<std::string>{"Token 覆盖率仅 0%，0 条事件无 token 数据",
                                                  "模型识别率仅 0%，0 条事件未关联模型"}));
  EXPECT_EQ(l.detail, "原始采集 0 条事件，0 条含 token（0%）");
  // The dump is compared as text because that also fixes the key order and the form of the
  // numbers; a Json comparison takes 0 and 0.0 as equal. Without events the percentages are the
  // integer 0 and both ends of the date range are null.
  EXPECT_EQ(dump_json(l.metrics),
            R"({"total_events":0,"with_model":0,"with_tokens":0,"coverage_pct":0,)"
            R"("model_coverage_pct":0,"data_origin":{"real":0},"sources":{},"event_types":[],)"
            R"("date_range_start":null,"date_range_end":null,"no_token_breakdown":[]})");
}

// Input or output alone is enough for an event to count as having tokens. A model counts unless it
// is null, so one event of the eight lacks it.
TEST(AccuracyL1, CoverageOfTokensAndModels) {
  Fresh f;
  store_events({
      {.timestamp = ago(3), .input = 10},
      {.timestamp = ago(1), .input = 10},
      {.input = 10, .type = "assistant"},
      {.output = 5, .type = "assistant"},
      {.source = "cursor", .model = std::nullopt, .input = 7},
      {.source = "cursor", .model = "", .input = 7},  // an empty name is a name
      {.source = "cursor", .type = "tool_use"},       // no tokens at all
      {.source = "manual", .timestamp = ago(5), .type = "tool_use"},
  });
  Db db = get_db();
  const LayerResult l = audit_l1(db);
  // 6 of 8 with tokens (75.0%), 7 of 8 with a model (87.5%).
  EXPECT_EQ(l.accuracy_pct, 86.0);
  // The score follows token coverage: 50 + 0.48 times 75 is 86.0, and 75 is below the 80 that
  // medium needs. The model rate of 87.5 does not raise it and only adds a warning.
  EXPECT_EQ(l.confidence, "low");
  EXPECT_EQ(l.warnings, (std::vector<std::string>{"Token 覆盖率仅 75.0%，2 条事件无 token 数据",
                                                  "模型识别率仅 87.5%，1 条事件未关联模型"}));
  EXPECT_EQ(l.detail, "原始采集 8 条事件，6 条含 token（75.0%）");
  const Json& m = l.metrics;
  EXPECT_EQ(m["coverage_pct"], 75.0);
  EXPECT_EQ(m["model_coverage_pct"], 87.5);
  EXPECT_EQ(m["with_model"], 7);
  EXPECT_EQ(m["data_origin"], (Json{{"real", 8}}));
  EXPECT_EQ(dump_json(m["sources"]), R"({"claude":4,"cursor":3,"manual":1})");
  // Array order is part of the comparison: message leads with 4 events, and the two types with 2
  // events follow.
  EXPECT_EQ(m["event_types"], Json::parse(R"([{"event_type":"message","c":4},
      {"event_type":"assistant","c":2},{"event_type":"tool_use","c":2}])"));
  EXPECT_EQ(m["no_token_breakdown"], Json::parse(R"([{"event_type":"tool_use","c":2}])"));
  // The range also covers events without tokens: its start is the manual tool_use event of five
  // days ago. Its end is the pinned time, which events written without a timestamp receive.
  EXPECT_EQ(m["date_range_start"], ago(5));
  EXPECT_EQ(m["date_range_end"], ago(0));
}

// The second event has output only and still counts as covered. At 100 percent both warnings
// disappear, and the text reads 100.0% where the empty store reads 0%.
TEST(AccuracyL1, FullCoverageScoresHigh) {
  Fresh f;
  store_events({{.input = 1}, {.output = 1}, {.source = "cursor", .model = "gpt-4o", .input = 3}});
  Db db = get_db();
  const LayerResult l = audit_l1(db);
  EXPECT_EQ(l.accuracy_pct, 98.0);
  EXPECT_EQ(l.confidence, "high");
  EXPECT_TRUE(l.warnings.empty());
  EXPECT_EQ(l.metrics["coverage_pct"], 100.0);
  EXPECT_EQ(l.detail, "原始采集 3 条事件，3 条含 token（100.0%）");
}

// Sessions: s1 holds one event above 100,000 tokens (its model glm-5.1),
// s2 two small ones, one event has no session; the event without tokens in
// s3 is no valid event and forms no session.
TEST(AccuracyL2, TotalsSessionsAndAnomalies) {
  Fresh f;
  store_events({
      {.input = 1000, .output = 100, .session = "s1"},
      {.model = "glm-5.1", .input = 150000, .session = "s1"},
      {.input = 2000, .output = 200, .session = "s1"},
      {.source = "cursor", .input = 500, .output = 50, .session = "s2"},
      {.source = "cursor", .input = 500, .output = 50, .session = "s2"},
      {.input = 300},
      {.session = "s3"},
  });
  Db db = get_db();
  const LayerResult l = audit_l2(db);
  EXPECT_EQ(l.layer, "L2");
  EXPECT_EQ(l.label, "Usage 汇总层");
  // One anomaly among 2 sessions: 100 - min(400, 35) = 65.
  EXPECT_EQ(l.accuracy_pct, 81.2);
  // 50 + 0.48 times 65 is 81.2, and 65 is below the medium limit.
  EXPECT_EQ(l.confidence, "low");
  EXPECT_EQ(
      l.warnings,
      (std::vector<std::string>{"发现 1 个高 token 会话（单条 >100K），可能存在流式重复计数"}));
  EXPECT_EQ(l.detail, "有效 6 条，总计 154,700 tokens，2 个会话");
  // The session average of 51567 is 154700 / 3, rounded: s1 holds 153,300 tokens, s2 1,100, and
  // the 300 tokens without a session average in as a group of their own, although total_sessions
  // counts 2. The anomaly names the model of the session's largest event, not of its first, while
  // msg_count covers all three events of s1.
  EXPECT_EQ(l.metrics, Json::parse(R"({
      "valid_events": 6, "total_input_tokens": 154300, "total_output_tokens": 400,
      "total_tokens": 154700, "avg_tokens_per_message": 25783,
      "by_source": [
        {"source": "claude", "total_input": 153300, "total_output": 300, "events": 4, "sessions": 1},
        {"source": "cursor", "total_input": 1000, "total_output": 100, "events": 2, "sessions": 1}],
      "total_sessions": 2, "avg_session_tokens": 51567, "max_session_tokens": 153300,
      "anomaly_sessions": [
        {"session_id": "s1", "model": "glm-5.1", "max_msg_tokens": 150000, "msg_count": 3}],
      "daily_gaps": []})"));
}

// A gap is a step of more than three days between neighbouring dates with valid events: from 10 to
// 6 days ago is 4 and is reported, from 10 to 7 is 3 and is not. One gap takes 5 points off, and
// 95 gives 95.6. Text without a readable date is skipped, which makes 1 and 3 June neighbours in
// the last case.
TEST(AccuracyL2, DailyGapsFromTheStoresCalendarDays) {
  const struct {
    const char* name;
    std::vector<std::string> stamps;  // of valid events
    std::vector<std::string> gaps;
    double accuracy;
  } cases[] = {
      {"four days apart", {ago(10), ago(6)}, {day(10) + " → " + day(6) + "（4天）"}, 95.6},
      {"three days apart", {ago(10), ago(7)}, {}, 98.0},
      {"one day", {ago(2), ago(2, 5)}, {}, 98.0},
      // date() converts the offset: 01:00 at +08:00 is the 9th in UTC.
      {"offset time",
       {"2026-06-05T12:00:00Z", "2026-06-10T01:00:00+08:00"},
       {"2026-06-05 → 2026-06-09（4天）"},
       95.6},
      {"undatable text", {"2026-06-01T00:00:00Z", "yesterday", "2026-06-03T00:00:00Z"}, {}, 98.0},
  };
  for (const auto& c : cases) {
    Fresh f;
    std::vector<Ev> evs;
    for (const std::string& t : c.stamps) evs.push_back({.timestamp = t, .input = 5});
    // If this event counted, each case would gain a gap, since 40 days before the pinned 15 June
    // is 6 May, far from the first stamp.
    evs.push_back({.timestamp = ago(40)});  // no tokens: not a day of data
    store_events(evs);
    Db db = get_db();
    EXPECT_EQ(detect_daily_gaps(db), c.gaps) << c.name;
    const LayerResult l = audit_l2(db);
    // The audit must carry the same list that detect_daily_gaps returns when called directly.
    EXPECT_EQ(l.metrics["daily_gaps"], Json(c.gaps)) << c.name;
    EXPECT_EQ(l.accuracy_pct, c.accuracy) << c.name;
  }
}

// The percentage starts at 100 and loses 5 for a gap, at most 25, and 800 times the share of
// anomalous sessions, at most 35. Six gaps would cost 30 and are cut to 25. One session in 100
// costs 8, while one in 10 would cost 80 and is cut to 35. Both together leave 40, which gives
// 69.2.
TEST(AccuracyL2, QualityPenaltiesAreCapped) {
  const struct {
    const char* name;
    int gaps;
    int sessions;  // one anomalous among them
    double accuracy;
    const char* confidence;
  } cases[] = {
      {"six gaps subtract 25", 6, 0, 86.0, "low"},              // 75
      {"one anomaly in 100 sessions", 0, 100, 94.2, "medium"},  // 92
      {"one anomaly in 10 sessions", 0, 10, 81.2, "low"},       // 65
      {"both", 6, 10, 69.2, "low"},                             // 40
  };
  for (const auto& c : cases) {
    Fresh f;
    std::vector<Ev> evs;
    // It takes one more day of data than there are gaps, hence the <=. With no gaps this still
    // writes one event of today; it has no session, so it leaves the share of anomalous sessions
    // alone.
    for (int i = 0; i <= c.gaps; ++i) evs.push_back({.timestamp = ago(4 * i), .input = 5});
    for (int s = 0; s < c.sessions; ++s) {
      // Only s0 goes above 100,000 tokens, and by a single token. All these events fall on today,
      // so they add no gaps.
      evs.push_back({.input = s == 0 ? 100001 : 10, .session = "s" + std::to_string(s)});
    }
    store_events(evs);
    Db db = get_db();
    const LayerResult l = audit_l2(db);
    EXPECT_EQ(l.accuracy_pct, c.accuracy) << c.name;
    EXPECT_EQ(l.confidence, c.confidence) << c.name;
    if (c.gaps == 6) {
      ASSERT_FALSE(l.warnings.empty()) << c.name;
      // The warning counts all six gaps but lists the five oldest; the step from 4 days ago to
      // today is left out. It follows the anomaly warning, so back() finds it in the case that has
      // both.
      EXPECT_EQ(l.warnings.back(), "检测到 6 天数据断档：" + day(24) + " → " + day(20) +
                                       "（4天）, " + day(20) + " → " + day(16) + "（4天）, " +
                                       day(16) + " → " + day(12) + "（4天）, " + day(12) + " → " +
                                       day(8) + "（4天）, " + day(8) + " → " + day(4) + "（4天）")
          << c.name;
    }
  }
}

// The sessions peak at 100,001 for s0 up to 100,012 for s11. The ten largest are s11 down to s2,
// so s0 and s1 drop out.
TEST(AccuracyL2, AtMostTenAnomaliesLargestFirst) {
  Fresh f;
  std::vector<Ev> evs;
  for (int s = 0; s < 12; ++s) {
    evs.push_back({.input = 100001 + s, .session = "s" + std::to_string(s)});
    // A second event with the same maximum: the session must still appear once, with a msg_count
    // of 2, and not once for each event that ties for the largest.
    evs.push_back({.input = 100001 + s, .session = "s" + std::to_string(s)});
  }
  store_events(evs);
  Db db = get_db();
  const Json anomalies = audit_l2(db).metrics["anomaly_sessions"];
  ASSERT_EQ(anomalies.size(), 10u);
  EXPECT_EQ(anomalies[0], Json::parse(R"({"session_id":"s11","model":"deepseek-v4-flash",
                                          "max_msg_tokens":100012,"msg_count":2})"));
  EXPECT_EQ(anomalies[9]["session_id"], "s2");
}

// deepseek-v4-flash (CNY, hit 0.02 / miss 1.0 / output 2.0), glm-5.1 (CNY 50 /
// 50), gpt-4o (USD 2.5 / 10.0 at 7.25), qwen3.6-max with an override of
// output 0 (no usable price: the reference price, estimated), a model the
// registry does not know (reference 3 / 15 USD) and events without a model.
TEST(AccuracyL3, MatchedEstimatedAndUnmatchedGroups) {
  Fresh f;
  save_pricing_override("qwen3.6-max", Json{{"input_per_m", 3.0}, {"output_per_m", 0.0}});
  // deepseek-v4-flash costs 1.0 + 0.8 for the first event and 0.02 + 0.2 for the second, where
  // cache_hit = 1 puts the whole input at the hit price. gpt-4o costs (2.5 + 1.0) times 7.25 =
  // 25.375 and glm-5.1 costs 5 + 5. At the reference price qwen3.6-max costs (0.3 + 0.3) times
  // 7.25 = 4.35 and my-private-model (0.6 + 0.15) times 7.25 = 5.4375. The events without a model
  // name add no cost.
  store_events({
      {.input = 1'000'000, .output = 400'000},
      {.input = 1'000'000, .output = 100'000, .cache_hit = 1},
      {.source = "cursor", .model = "gpt-4o", .input = 1'000'000, .output = 100'000},
      {.source = "cursor", .model = "gpt-4o"},  // no tokens: not priced
      {.source = "continue", .model = "glm-5.1", .input = 100'000, .output = 100'000},
      {.source = "continue", .model = "qwen3.6-max", .input = 100'000, .output = 20'000},
      {.source = "manual", .model = "my-private-model", .input = 200'000, .output = 10'000},
      {.model = std::nullopt, .input = 30'000},
      {.model = "", .input = 20'000},
  });
  Db db = get_db();
  const LayerResult l = audit_l3(db);
  EXPECT_EQ(l.layer, "L3");
  EXPECT_EQ(l.label, "模型定价层");
  // 3,800,000 matched of 4,180,000: 90.9%; with the estimated 120,000: 93.8%.
  EXPECT_EQ(l.accuracy_pct, 93.6);
  // The score uses the exact match rate: 50 + 0.48 times 90.9 is 93.6, while the effective rate of
  // 93.8 would give 95.0.
  EXPECT_EQ(l.confidence, "medium");
  // A null model and an empty name stay two groups although both are shown as 未知模型, which is why
  // three unregistered models are counted.
  EXPECT_EQ(l.warnings,
            (std::vector<std::string>{"3 个模型未注册价格：my-private-model, 未知模型, 未知模型",
                                      "1 个模型需要用户配置价格：qwen3.6-max"}));
  // 2.02 + 25.375 + 10 + 4.35 + 5.4375 = 47.1825.
  EXPECT_EQ(l.detail, "模型匹配率 90.9%，3 个模型未注册，估算成本 ¥47.18");
  // The total is rounded after summing: adding the rounded costs would give 47.19. Estimated and
  // unmatched groups count in total_cost_cny, but the domestic and international figures take
  // matched models only: 2,500,000 + 200,000 tokens and 2.02 + 10.00 on the domestic side.
  EXPECT_EQ(l.metrics, Json::parse(R"({
      "total_tokens_priced": 4180000, "matched_tokens": 3800000, "unmatched_tokens": 260000,
      "estimated_tokens": 120000, "model_match_rate_pct": 90.9,
      "effective_match_rate_pct": 93.8, "total_cost_cny": 47.18,
      "matched_models": [
        {"model": "deepseek-v4-flash", "resolved_to": "DeepSeek V4 Flash", "vendor": "DeepSeek",
         "region": "domestic", "tokens": 2500000, "events": 2, "cost_cny": 2.02},
        {"model": "gpt-4o", "resolved_to": "GPT-4o", "vendor": "OpenAI",
         "region": "international", "tokens": 1100000, "events": 1, "cost_cny": 25.38},
        {"model": "glm-5.1", "resolved_to": "GLM-5.1", "vendor": "Zhipu",
         "region": "domestic", "tokens": 200000, "events": 1, "cost_cny": 10.0}],
      "unmatched_models": [
        {"model": "my-private-model", "tokens": 210000, "events": 1, "cost_cny_estimated": 5.44},
        {"model": null, "tokens": 30000, "events": 1},
        {"model": null, "tokens": 20000, "events": 1}],
      "estimated_models": [
        {"model": "qwen3.6-max", "resolved_to": "Qwen3.6-Max", "tokens": 120000, "events": 1,
         "cost_cny": 4.35}],
      "domestic_tokens": 2700000, "intl_tokens": 1100000, "domestic_cost_cny": 12.02,
      "intl_cost_cny": 25.38, "domestic_intl_token_ratio": "2700000:1100000"})"));
}

TEST(AccuracyL3, EmptyStoreMatchesNothing) {
  Fresh f;
  Db db = get_db();
  const LayerResult l = audit_l3(db);
  EXPECT_EQ(l.accuracy_pct, 50.0);
  EXPECT_EQ(l.metrics["model_match_rate_pct"], 0);
  // The comparison above would also accept 0.0, so the type is checked separately; the detail text
  // likewise reads 0% and not 0.0%.
  EXPECT_TRUE(l.metrics["model_match_rate_pct"].is_number_integer());
  EXPECT_TRUE(l.warnings.empty());
  EXPECT_EQ(l.detail, "模型匹配率 0%，0 个模型未注册，估算成本 ¥0.00");
}

TEST(AccuracyL0, AbsentWithoutActiveConnections) {
  Fresh f;
  // The connection is switched off but has usage on record, so the test shows that the layer
  // depends on active connections and not on the presence of records.
  const auto id = save_connection(Json{{"name", "off"}, {"model_id", "gpt-4o"}, {"is_active", 0}});
  upsert_api_usage(id, "2026-06-01", "gpt-4o", 100, 10, 0, 1.0);
  Db db = get_db();
  EXPECT_FALSE(audit_l0(db).has_value());
}

TEST(AccuracyL0, SyncedShareOfActiveConnections) {
  Fresh f;
  const auto a = save_connection(Json{{"name", "a"}, {"model_id", "deepseek-v4-flash"}});
  const auto b = save_connection(Json{{"name", "b"}, {"model_id", "gpt-4o"}});
  // Only a receives the two times. A connection counts as synced or tested by these fields and not
  // by its usage: b has a record below and still counts as neither.
  update_connection(a, Json{{"last_synced_at", "2026-06-14T10:00:00"},
                            {"last_tested_at", "2026-06-14T09:00:00"}});
  upsert_api_usage(a, "2026-06-01", "deepseek-v4-flash", 6000, 1000, 0, 1.25);
  upsert_api_usage(a, "2026-06-02", "deepseek-v4-flash", 2000, 1000, 0, 0.5);
  upsert_api_usage(b, "2026-06-02", "gpt-4o", 500, 100, 0, 0.004);
  store_events({{.input = 7000, .output = 500},
                {.model = "deepseek-chat", .input = 999},  // another name: not counted
                {.source = "cursor", .model = "gpt-4o", .input = 40}});
  Db db = get_db();
  const auto l = audit_l0(db);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->label, "API 直连验证层");
  // One of two connections is synced, which is 50 percent and gives 74.0.
  EXPECT_EQ(l->accuracy_pct, 74.0);
  EXPECT_EQ(l->confidence, "low");
  EXPECT_EQ(l->warnings,
            (std::vector<std::string>{"1/2 个连接尚未同步用量数据", "1/2 个连接尚未测试连通性"}));
  EXPECT_EQ(l->detail, "活跃连接 2 个，已同步 1 个，API 记录 3 条，覆盖 10,600 tokens");
  // Tokens are input plus output: 7,000 + 3,000 + 600. The total cost of 1.754 is rounded to 1.75,
  // while the list keeps 0.004, which two decimals would turn into 0. The local tokens are 7,500
  // of deepseek-v4-flash and 40 of gpt-4o.
  EXPECT_EQ(l->metrics, Json::parse(R"({
      "active_connections": 2, "tested_connections": 1, "synced_connections": 1,
      "api_records": 3, "api_total_tokens": 10600, "api_total_cost_cny": 1.75,
      "api_models": [
        {"model_id": "deepseek-v4-flash", "records": 2, "tokens": 10000, "cost": 1.75},
        {"model_id": "gpt-4o", "records": 1, "tokens": 600, "cost": 0.004}],
      "local_tokens_for_api_models": 7540})"));
}

// A status stands for a fixed percentage: no_baseline 0, over_budget 65, pending_api 72, api_only
// 78, warning 88 and ok 98. The deviation is the difference divided by the larger amount: 70 / 120
// is 58.3%, and 10 / 50 is 20.0%. A stored balance of 0 differs from having none: it gives
// api_only without a warning, even with no connection.
TEST(AccuracyL4, ReconciliationStatus) {
  const struct {
    const char* name;
    std::vector<double> balances;
    bool connection;
    double billing;  // one usage record of this cost
    const char* status;
    double accuracy;
    const char* confidence;
    std::vector<std::string> warnings;
    const char* detail;
  } cases[] = {
      {"nothing",
       {},
       false,
       0,
       "no_baseline",
       50.0,
       "low",
       {"未配置账户余额。推荐在「真实配置」配置 API 直连接口并同步用量，或手动填写充值余额"},
       "对账状态: no_baseline，日志估算 ¥50.00"},
      {"connection only",
       {},
       true,
       0,
       "api_only",
       87.4,
       "low",
       {"已配置 API 连接，请填写各连接的充值余额以启用 99%+ 财务对账"},
       "对账状态: api_only，日志估算 ¥50.00"},
      {"balance without bills",
       {60, 40},
       false,
       0,
       "pending_api",
       84.6,
       "low",
       {"已填写充值余额，请同步 API 官方账单后再计算真实剩余"},
       "对账状态: pending_api，日志估算 ¥50.00，充值余额 ¥100.00"},
      {"bills above balance",
       {100},
       true,
       120,
       "over_budget",
       81.2,
       "low",
       {"API 账单 ¥120.00 超过账户余额 ¥100.00，可能存在欠费"},
       "对账状态: over_budget，日志估算 ¥50.00，API 账单 ¥120.00，充值余额 ¥100.00，"
       "真实剩余 ¥-20.00，日志 vs API 偏差 58.3%"},
      {"95 percent used",
       {100},
       true,
       95,
       "warning",
       92.2,
       "medium",
       {"API 账单已消耗 95.0% 余额，建议充值"},
       "对账状态: warning，日志估算 ¥50.00，API 账单 ¥95.00，充值余额 ¥100.00，"
       "真实剩余 ¥5.00，日志 vs API 偏差 47.4%"},
      {"healthy",
       {100},
       true,
       40,
       "ok",
       97.0,
       "high",
       {},
       "对账状态: ok，日志估算 ¥50.00，API 账单 ¥40.00，充值余额 ¥100.00，真实剩余 ¥60.00，"
       "日志 vs API 偏差 20.0%"},
      {"a balance of 0",
       {0},
       false,
       0,
       "api_only",
       87.4,
       "low",
       {},
       "对账状态: api_only，日志估算 ¥50.00"},
  };
  for (const auto& c : cases) {
    Fresh f;
    for (std::size_t i = 0; i < c.balances.size(); ++i) {
      // The index keeps the keys apart, so 60 and 40 are stored side by side and add up to 100.00.
      save_account_balance("vendor:" + std::to_string(i), c.balances[i]);
    }
    if (c.connection) {
      const auto id = save_connection(Json{{"name", "k"}, {"model_id", "gpt-4o"}});
      // A billing of 0 writes no record at all, which keeps the cases without bills free of usage.
      // A record needs the id of a connection, so the table sets a billing only where connection
      // is true.
      if (c.billing > 0) upsert_api_usage(id, "2026-06-01", "gpt-4o", 10, 10, 0, c.billing);
    }
    Db db = get_db();
    // The log estimate is passed in, so these stores need no events.
    const LayerResult l = audit_l4(db, 50.0);
    EXPECT_EQ(l.label, "财务对账层") << c.name;
    EXPECT_EQ(l.metrics["reconciliation_status"], c.status) << c.name;
    EXPECT_EQ(l.accuracy_pct, c.accuracy) << c.name;
    EXPECT_EQ(l.confidence, c.confidence) << c.name;
    EXPECT_EQ(l.warnings, c.warnings) << c.name;
    EXPECT_EQ(l.detail, c.detail) << c.name;
    EXPECT_EQ(l.metrics["api_accounts"], c.connection ? 1 : 0) << c.name;
  }
}

TEST(AccuracyL4, FiguresAndMonthlyShares) {
  Fresh f;
  save_account_balance("vendor:DeepSeek", 100);
  const auto id = save_connection(Json{{"name", "k"}, {"model_id", "gpt-4o"}});
  upsert_api_usage(id, "2026-06-01", "gpt-4o", 10, 10, 0, 30.004);
  // Together the two records cost 40.004, which is reported as 40.0.
  upsert_api_usage(id, "2026-06-02", "gpt-4o", 10, 10, 0, 10.0);
  // Months follow UTC, and the given cost is shared out by tokens instead of being priced month by
  // month: of 600 tokens for 60.00, May has 400 and gets 40.0, June has 200 and gets 20.0.
  store_events({
      {.timestamp = "2026-05-31T23:00:00Z", .input = 300},
      {.timestamp = "2026-06-01T07:30:00+08:00", .input = 100},  // the 31st of May in UTC
      {.timestamp = "2026-06-02T00:00:00Z", .input = 100, .output = 100},
      {.timestamp = "2026-04-02T00:00:00Z"},  // no tokens: no month
  });
  Db db = get_db();
  const LayerResult l = audit_l4(db, 60.0);
  // Billing 40.00 of 100.00; log 60.00 against billing 40.00: 33.3%.
  EXPECT_EQ(l.metrics, Json::parse(R"({
      "log_estimate_cny": 60.0, "computed_cost_cny": 60.0, "api_billing_cny": 40.0,
      "log_vs_api_deviation_pct": 33.3, "total_account_balance_cny": 100.0,
      "balance_remaining_cny": 60.0, "remaining_cny": 60.0, "pct_consumed": 40.0,
      "reconciliation_status": "ok",
      "account_balances": {"vendor:DeepSeek": {"key": "vendor:DeepSeek", "balance_cny": 100.0,
                           "label": "", "updated_at": "2026-06-15T12:00:00Z"}},
      "api_accounts": 1,
      "monthly_costs": [
        {"month": "2026-05", "events": 2, "total_input": 400, "total_output": 0,
         "estimated_cost_cny": 40.0},
        {"month": "2026-06", "events": 1, "total_input": 100, "total_output": 100,
         "estimated_cost_cny": 20.0}],
      "usd_to_cny": 7.25})"));
}

TEST(AccuracyL4, WithoutAGivenCostItPricesTheUsageItself) {
  Fresh f;
  store_events({{.model = "glm-5.1", .input = 100'000, .output = 100'000}});
  Db db = get_db();
  // 100,000 tokens each way at 50 CNY per million cost 5 + 5.
  EXPECT_EQ(audit_l4(db).metrics["log_estimate_cny"], 10.0);
  // A given 0.0 is a known cost and not a missing one; treated as missing, it would make the audit
  // price the event again and report 10.0.
  const LayerResult empty_cost = audit_l4(db, 0.0);
  EXPECT_EQ(empty_cost.metrics["log_estimate_cny"], 0.0);
  EXPECT_EQ(empty_cost.metrics["pct_consumed"], 0);
  // Without bills there is nothing to compare, so the deviation is null and not 0, which would
  // read as perfect agreement. The consumed share and remaining_cny do fall back to 0.
  EXPECT_TRUE(empty_cost.metrics["log_vs_api_deviation_pct"].is_null());
  EXPECT_EQ(empty_cost.metrics["remaining_cny"], 0.0);
}

}  // namespace
}  // namespace abacor::accuracy
