/*
 * Checks how alert rules are seeded, measured, fired, cleared and edited, by putting chosen usage
 * events into a temporary store and comparing the JSON that comes back. Each test creates its
 * TempEnv first, then calls init_db, then opens the Db, so the store it opens is its own.
 * evaluate_rule judges one rule and returns its value and message, while check_all_alerts judges
 * the stored rules and also writes alert_history and last_fired_at. The pinned clock stands at
 * 2026-06-15T12:00:00Z, and tests move it forward by hours to tell one firing from the next.
 */
#include "abacor/analysis/alerts.h"

#include <gtest/gtest.h>

#include "abacor/store/schema.h"
#include "support/event_fixture.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor::analysis {
namespace {

using testing::ago;
using testing::Ev;
using testing::NOW;
using testing::PinnedClock;
using testing::scalar;
using testing::store_events;
using testing::TempEnv;

// The rule of that metric, as listed.
Json rule_of(Db& db, const std::string& metric) {
  // Listing also seeds the defaults on a new store, so this works as the first call after get_db.
  for (const Json& r : list_alert_rules(db)) {
    if (r["metric"] == metric) return r;
  }
  // Throwing ends the test with the metric's name instead of handing an empty rule to
  // evaluate_rule.
  throw std::runtime_error("no rule " + metric);
}

TEST(Alerts, FirstListSeedsTheSixDefaultsInOrder) {
  TempEnv env;
  init_db();
  Db db = get_db();
  const Json rules = list_alert_rules(db);
  ASSERT_EQ(rules.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // Ids run from 1 in the order of DEFAULT_ALERT_RULES. Later tests lean on this: they edit the
    // cache hit rule as id 1 and read it back at index 0.
    EXPECT_EQ(rules[i]["id"], i + 1);
    EXPECT_EQ(rules[i]["name"], DEFAULT_ALERT_RULES[i].name);
    EXPECT_EQ(rules[i]["metric"], DEFAULT_ALERT_RULES[i].metric);
    EXPECT_EQ(rules[i]["condition"], DEFAULT_ALERT_RULES[i].condition);
    EXPECT_EQ(rules[i]["threshold"], DEFAULT_ALERT_RULES[i].threshold);
    EXPECT_EQ(rules[i]["enabled"], 1);
    EXPECT_EQ(rules[i]["notify_channel"], "log");
  }
  EXPECT_EQ(rules[0]["name"], "缓存命中率过低");
  EXPECT_EQ(rules[5]["name"], "新模型连续 3 天零调用");
  // Seeding again must not add a second set of defaults.
  ensure_default_rules(db);
  EXPECT_EQ(list_alert_rules(db).size(), 6u);
}

// `n` events of which `hits` hit the cache.
std::vector<Ev> calls(int n, int hits) {
  // `hits` must not be larger than `n`, since the loop below writes the first `hits` elements
  // without a bounds check. The other events keep Ev's defaults, which count as calls that missed
  // the cache.
  std::vector<Ev> out(static_cast<std::size_t>(n));
  for (int i = 0; i < hits; ++i) out[static_cast<std::size_t>(i)].cache_hit = 1;
  return out;
}

TEST(Alerts, NoRuleJudgesAnEmptyOrThinStore) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  Db db = get_db();
  EXPECT_EQ(check_all_alerts(db), Json::array());
  // 19 calls, none from the cache, and a drop from a few tokens yesterday.
  store_events(calls(18, 0));
  // This brings the store to 18 + 1 = 19 calls, one short of the 20 the cache rule needs, and
  // yesterday to 9,999 tokens, one short of the 10,000 the drop rule needs. A rate of 0% would
  // fire the cache rule if the minimum were not applied.
  store_events({{.timestamp = ago(1), .input = 9'999}});
  EXPECT_EQ(check_all_alerts(db), Json::array());
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM alert_history"), 0);
  // The rules say the least they judge from, and their threshold's unit.
  const Json cache = rule_of(db, "cache_hit_rate");
  EXPECT_EQ(cache["minimum_text"], "至少 20 次调用后才判断");
  EXPECT_EQ(cache["unit"], "%");
  EXPECT_EQ(rule_of(db, "daily_cost_drop")["minimum_text"], "昨日至少 10,000 Token 才判断");
}

TEST(Alerts, AFiringIsRecordedOnceUntilItClearsAndCanBeAcknowledged) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  Db db = get_db();
  store_events(calls(20, 0));
  // Exactly 20 calls is enough to judge, and 0 hits of 20 gives 0.0%, below the default 30%.
  const Json fired = check_all_alerts(db);
  ASSERT_EQ(fired.size(), 1u) << fired.dump();
  // Comparing the whole object makes an added or missing key fail the test too.
  EXPECT_EQ(fired[0], (Json{{"fired", true},
                            {"rule_id", 1},
                            {"rule_name", "缓存命中率过低"},
                            {"metric", "cache_hit_rate"},
                            {"condition", "lt"},
                            {"threshold", 30.0},
                            {"current_value", 0.0},
                            {"message", "缓存命中率 0.0% < 30.0% 阈值"}}));
  const Json history = get_alert_history(db);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["fired_at"], "2026-06-15T12:00:00Z");
  EXPECT_EQ(history[0]["threshold_value"], 30.0);
  EXPECT_EQ(history[0]["acknowledged"], 0);
  EXPECT_EQ(history[0]["rule_name"], "缓存命中率过低");
  // The rule keeps the time of its own last firing, equal to fired_at in the history row.
  EXPECT_EQ(list_alert_rules(db)[0]["last_fired_at"], "2026-06-15T12:00:00Z");

  // Still below the threshold an hour later: not raised again.
  set_clock_for_testing(NOW + std::chrono::hours(1));
  EXPECT_EQ(check_all_alerts(db), Json::array());
  const auto handled = acknowledge_alert(db, history[0]["id"].get<std::int64_t>());
  ASSERT_TRUE(handled);
  EXPECT_EQ((*handled)["acknowledged"], 1);
  // An unknown id yields no value, not an exception.
  EXPECT_EQ(acknowledge_alert(db, 999), std::nullopt);

  // The condition clears, then returns: raised again.
  store_events(calls(20, 20));
  // The rate is taken over all 40 calls now stored: 20 hits of 40 is 50%, above 30%.
  set_clock_for_testing(NOW + std::chrono::hours(2));
  EXPECT_EQ(check_all_alerts(db), Json::array());
  store_events(calls(200, 0));
  // With 200 more misses the rate falls to 20 of 240, about 8.3%, so the rule fires a second time.
  set_clock_for_testing(NOW + std::chrono::hours(3));
  ASSERT_EQ(check_all_alerts(db).size(), 1u);
  const Json after = get_alert_history(db);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["fired_at"], "2026-06-15T15:00:00Z");
  // The new firing has its own row at the front of the list. Acknowledging the first one does not
  // carry over to it.
  EXPECT_EQ(after[0]["acknowledged"], 0);
}

TEST(Alerts, DailyChangeComparesTodayWithYesterdayInTokens) {
  // The change is (today - yesterday) / yesterday in percent, and the drop is the same figure with
  // its sign turned. From 10,000 to 18,000 is exactly 80.0%, which does not fire because the
  // threshold must be exceeded; 18,010 gives 80.1% and does. With nothing used yesterday there is
  // no base to divide by, so both values are 0 even for 50,000 tokens today.
  struct Case {
    std::int64_t yesterday, today;
    Json spike, drop;
    const char* message;  // of the rule that fires, if any
  } cases[] = {
      {10'000, 18'000, 80.0, -80.0, ""},
      {10'000, 18'010, 80.1, -80.1, "今日 token 消耗 18,010 vs 昨日 10,000，突增 80.1% > 80.0% 阈值"},
      {0, 50'000, 0, 0, ""},
      {1'234'567, 0, -100.0, 100.0, "今日 token 消耗 0 vs 昨日 1,234,567，突降 100.0% > 80.0% 阈值"},
  };
  // Each case has a store of its own, otherwise the token sums of earlier cases would add up.
  for (const Case& c : cases) {
    TempEnv env;
    PinnedClock clock;
    init_db();
    std::vector<Ev> events;
    // Inputs and outputs both count; a day's events are summed.
    if (c.yesterday) events.push_back({.timestamp = ago(1), .input = c.yesterday - 1, .output = 1});
    // A total of 0 is stored as no event at all, so the drop to 0 tests a day without rows.
    if (c.today) events.push_back({.timestamp = ago(0), .input = c.today});
    store_events(events);
    Db db = get_db();
    const Json spike = evaluate_rule(db, rule_of(db, "daily_cost_spike"));
    const Json drop = evaluate_rule(db, rule_of(db, "daily_cost_drop"));
    EXPECT_EQ(spike["current_value"], c.spike) << c.today;
    EXPECT_EQ(drop["current_value"], c.drop) << c.today;
    // Picks the message of whichever rule fired and stays empty if neither did, which is what the
    // 80.0% and no-yesterday cases expect.
    const std::string fired = spike["fired"].get<bool>()  ? spike["message"].get<std::string>()
                              : drop["fired"].get<bool>() ? drop["message"].get<std::string>()
                                                          : "";
    EXPECT_EQ(fired, c.message) << c.today;
    // The two values have opposite signs, so they can't both lie above a positive threshold.
    EXPECT_FALSE(spike["fired"].get<bool>() && drop["fired"].get<bool>());
  }
}

TEST(Alerts, SilentModelsNameFiveAndNewSilentModelsNameThree) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  store_events({
      {.model = "a1", .timestamp = ago(20)},  // not new
      {.model = "a1", .timestamp = ago(5)},
      {.model = "a2", .timestamp = ago(5)},
      {.model = "a3", .timestamp = ago(5)},
      {.model = "a4", .timestamp = ago(5)},
      {.model = "a5", .timestamp = ago(5)},
      {.model = "a6", .timestamp = ago(5)},
      {.model = "a7", .timestamp = ago(6)},  // silent longest: named first
      {.model = "b-recent", .timestamp = ago(3)},  // three days ago is not silent yet
      {.model = "b-old", .timestamp = ago(8)},     // silent before last week
      {.model = "", .timestamp = ago(5)},
  });
  Db db = get_db();
  const Json zero = evaluate_rule(db, rule_of(db, "model_sudden_zero"));
  EXPECT_TRUE(zero["fired"].get<bool>());
  // The seven are a1 to a7. b-recent, b-old and the unnamed model are left out, and the message
  // still gives the full count of 7 after its five names.
  EXPECT_EQ(zero["current_value"], 7);
  EXPECT_EQ(zero["message"],
            "模型 a7, a1, a2, a3, a4 等 7 个 近 3 天零调用但上周活跃，疑似 API key 失效或配置错误");
  const Json fresh = evaluate_rule(db, rule_of(db, "new_model_zero_call"));
  EXPECT_TRUE(fresh["fired"].get<bool>());
  // The same models without a1, whose first call was 20 days ago. This message starts at a2, not
  // at a7 which has been silent longest, and it gives no total.
  EXPECT_EQ(fresh["current_value"], 6);
  EXPECT_EQ(fresh["message"], "新上线模型 a2, a3, a4 连续 3 天零调用，疑似配置错误或未上线代码");
}

TEST(Alerts, DeadModelCountFiresAboveItsThreshold) {
  // The default threshold is 5 and must be exceeded: five dead models are measured but stay quiet,
  // six fire.
  for (const int dead : {5, 6}) {
    TempEnv env;
    PinnedClock clock;
    init_db();
    std::vector<Ev> events{{.model = "alive", .timestamp = ago(0)}};
    for (int i = 0; i < dead; ++i) events.push_back({.model = "m" + std::to_string(i), .timestamp = ago(31)});
    store_events(events);
    Db db = get_db();
    const Json r = evaluate_rule(db, rule_of(db, "dead_model_count"));
    EXPECT_EQ(r["current_value"], dead);
    EXPECT_EQ(r["fired"], dead == 6);
    EXPECT_EQ(r["message"], dead == 6 ? "死模型数量 6 > 5 个阈值，建议清理 6 个不活跃模型" : "");
  }
}

TEST(Alerts, EditedDisabledAndUnknownRules) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  Db db = get_db();
  EXPECT_EQ(update_alert_rule(db, 1, Json::object()), std::nullopt);
  EXPECT_EQ(update_alert_rule(db, 99, Json{{"enabled", 0}}), std::nullopt);
  // Neither call above found something to change, so the rule must not carry an update time.
  EXPECT_EQ(list_alert_rules(db)[0]["updated_at"], nullptr);

  // A condition the metric does not use never fires but still measures.
  const auto edited = update_alert_rule(db, 1, Json{{"condition", "gt"}, {"other", "ignored"}});
  ASSERT_TRUE(edited);
  // Keys that are not rule fields are skipped, and the known ones beside them still take effect.
  EXPECT_EQ((*edited)["condition"], "gt");
  EXPECT_EQ((*edited)["updated_at"], "2026-06-15T12:00:00Z");
  store_events(calls(20, 5));
  const Json r = evaluate_rule(db, *edited);
  EXPECT_FALSE(r["fired"].get<bool>());
  // 5 hits of 20 calls. The value is reported even when the rule does not fire, with an empty
  // message.
  EXPECT_EQ(r["current_value"], 25.0);
  EXPECT_EQ(r["message"], "");

  update_alert_rule(db, 1, Json{{"condition", "lt"}});
  // With "lt" restored, the same 25% is below the 30% threshold and fires.
  ASSERT_EQ(check_all_alerts(db).size(), 1u);
  update_alert_rule(db, 1, Json{{"enabled", 0}});
  set_clock_for_testing(NOW + std::chrono::hours(1));
  // The rate is still below the threshold, but a disabled rule is not judged. Its last firing time
  // and its history row stay as they were.
  EXPECT_EQ(check_all_alerts(db), Json::array());
  EXPECT_EQ(list_alert_rules(db)[0]["last_fired_at"], "2026-06-15T12:00:00Z");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM alert_history"), 1);
}

TEST(Alerts, HistoryIsNewestFirstAndAtMostTwoHundred) {
  TempEnv env;
  PinnedClock clock;
  init_db();
  Db db = get_db();
  store_events(calls(20, 0));
  // Each round adds one history row. The first check fires at 0.0 < 30; with the threshold at 0
  // the comparison 0.0 < 0 is false, so the second check finds the condition cleared; then 30 is
  // put back for the next hour. The rows are stamped 12:00, 13:00 and 14:00.
  for (int hour = 0; hour < 3; ++hour) {
    set_clock_for_testing(NOW + std::chrono::hours(hour));
    check_all_alerts(db);
    update_alert_rule(db, 1, Json{{"threshold", 0}});  // clears, so that the next check raises it again
    check_all_alerts(db);
    update_alert_rule(db, 1, Json{{"threshold", 30}});
  }
  const Json h = get_alert_history(db, 2);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["fired_at"], "2026-06-15T14:00:00Z");
  EXPECT_EQ(h[1]["fired_at"], "2026-06-15T13:00:00Z");
  // Adds 250 rows directly, giving 253 in all, so that a request for 500 has more than 200 to
  // return and the cap decides the result.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO alert_history (rule_id, fired_at, message) SELECT 2, '2026-01-01T00:00:00Z', 'x' "
      "FROM n");
  EXPECT_EQ(get_alert_history(db, 500).size(), 200u);
}

}  // namespace
}  // namespace abacor::analysis
