/*
 * Checks the ledger's answers about spending, budgets and balances over HTTP, against totals
 * worked out by hand. A test opens a TempEnv and then a TestServer, fills the store through
 * store_usage, save_account_balance and billed, and reads the JSON back with get_ok; the
 * environment is declared first so that it outlives the server. Two streams of cost stay apart:
 * the estimate from logged usage, which is set against budgets, and synced vendor billing, which
 * is set against balances. Insights depend on the current day, so the tests that store usage for
 * them also pin the clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "abacor/money/budgets.h"
#include "abacor/money/connection_records.h"
#include "abacor/pricing/exchange_rate.h"
#include "abacor/money/balances.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"
#include "abacor/catalogue/vendors.h"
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

// The pointer leads into `list`, so the list must outlive it; passing a temporary would leave the
// result dangling. When values repeat, the first match wins.
const Json* find_by(const Json& list, const char* key, const std::string& value) {
  for (const Json& e : list) {
    // The entries are const, and operator[] on a const object cannot add a missing key, so the
    // entries searched must carry `key`.
    if (e[key] == value) return &e;
  }
  return nullptr;
}

// A connection whose synced vendor billing for `model_id` is `cost`.
std::int64_t billed(const std::string& model_id, double cost) {
  // The connection has to exist first, because the usage row is stored under its id.
  const auto id = save_connection(Json{{"name", "key " + model_id}, {"model_id", model_id}});
  // The 1000 and 100 tokens make up the total_tokens of 1100 that the summary reports for the
  // connection. The cost is handed over as it is, so a test can pick an amount that has nothing to
  // do with these tokens.
  upsert_api_usage(id, "2026-05-01", model_id, 1000, 100, 0, cost);
  return id;
}

// With nothing stored, amounts are zero and lists are empty, while values that cannot be known are
// null. A client can thus tell "no balance was entered" from "the balance is 0".
TEST(LedgerApi, EmptyStore) {
  TempEnv env;
  TestServer server;
  const Json s = get_ok(server, "/api/ledger/summary");
  EXPECT_EQ(s["totals"]["log_estimate_cny"], 0.0);
  EXPECT_EQ(s["totals"]["has_api_billing"], false);
  EXPECT_TRUE(s["totals"]["balance_cny"].is_null());
  EXPECT_TRUE(s["totals"]["balance_remaining_cny"].is_null());
  EXPECT_TRUE(s["totals"]["balance_formula_display"].is_null());
  // The one budget total: every listed vendor's monthly budget, used or not.
  EXPECT_EQ(s["totals"]["budget_cny"], total_vendor_budget());
  // Without this check the comparison above would also pass if both sides were 0.
  EXPECT_GT(total_vendor_budget(), 0.0);
  EXPECT_EQ(s["api_billing"], (Json{{"total_cny", 0.0}, {"connections", Json::array()}}));
  EXPECT_EQ(s["vendors"], Json::array());
  EXPECT_EQ(s["models_top"], Json::array());
  EXPECT_EQ(s["platforms"], Json::array());
  // The idle list is a prefix of the catalogue in its own order. It still has 12 entries in
  // UnknownModelsPlatformsAndOrder, where two catalogue vendors have usage and drop out, so 12 is
  // a cap and not the number of vendors.
  ASSERT_EQ(s["registry_vendors_idle"].size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(s["registry_vendors_idle"][i]["vendor"], VENDORS[i].key);
  }
  EXPECT_EQ(s["registry_vendors_idle"][0]["budget_cny"], 500.0);
  // The summary and the formulas route must hand out the same legend, so a change to one has to
  // reach the other.
  EXPECT_EQ(s["formula_legend"], get_ok(server, "/api/ledger/formulas")["legend"]);

  const Json in = get_ok(server, "/api/ledger/insights");
  EXPECT_EQ(in["avg_daily_tokens"], 0);
  EXPECT_EQ(in["avg_daily_cost_cny"], 0.0);
  // The average daily cost is 0 here, so there is nothing to divide the budget by, and the answer
  // is null instead of a huge or infinite number of days.
  EXPECT_TRUE(in["days_until_budget_exhausted"].is_null());
  EXPECT_EQ(in["peak_hours"], Json::array());
  EXPECT_EQ(in["by_tool"], Json::array());
  EXPECT_EQ(in["top_models"], Json::array());
  EXPECT_EQ(in["user_topics"], Json::array());
}

// A balance is compared with vendor billing only, never with the log estimate.
TEST(LedgerApi, VendorBalanceWaitsForApiBilling) {
  TempEnv env;
  TestServer server;
  store_usage({{"continue", "2026-05-01T10:00:00Z", "deepseek-v4-flash", 1'000'000, 0}});
  save_account_balance("vendor:DeepSeek", 1000);
  // Copied into a value because the document returned by get_ok is gone at the end of the
  // statement; a reference into it would dangle.
  Json v = get_ok(server, "/api/ledger/summary")["vendors"][0];
  EXPECT_EQ(v["vendor"], "DeepSeek");
  EXPECT_EQ(v["region"], "domestic");
  EXPECT_EQ(v["log_cost_cny"], 1.0);
  EXPECT_TRUE(v["api_cost_cny"].is_null());
  EXPECT_EQ(v["balance_cny"], 1000.0);
  // The balance of 1000 is known, but the remainder stays null: subtracting the log estimate would
  // give 999, which mixes the two streams.
  EXPECT_TRUE(v["balance_remaining_cny"].is_null());
  EXPECT_EQ(v["balance_formula_display"], "需同步 API 官方账单后才能计算真实剩余");
  EXPECT_EQ(v["balance_pending_api"], true);
  // Until billing arrives the vendor falls back to its budget: 300 − 1.0 estimated leaves 299.
  EXPECT_EQ(v["remaining_mode"], "budget");
  EXPECT_EQ(v["budget_cny"], 300.0);
  EXPECT_EQ(v["budget_remaining_cny"], 299.0);

  const auto conn = billed("deepseek-v4-flash", 120.5);
  const Json s = get_ok(server, "/api/ledger/summary");
  v = s["vendors"][0];
  EXPECT_EQ(v["cost_cny"], 1.0);  // the log estimate is unchanged by billing
  EXPECT_EQ(v["api_cost_cny"], 120.5);
  EXPECT_EQ(v["has_api_billing"], true);
  // 1000 − 120.5 billed = 879.5. The estimate of 1.0 plays no part in it.
  EXPECT_EQ(v["balance_remaining_cny"], 879.5);
  EXPECT_EQ(v["balance_pending_api"], false);
  // Billing together with a balance switches the mode from "budget" to "api_balance", and the
  // pending flag above goes off at the same time.
  EXPECT_EQ(v["remaining_mode"], "api_balance");
  EXPECT_EQ(v["models"][0]["price_source"], "api_verified");
  EXPECT_EQ(s["totals"]["log_estimate_cny"], 1.0);
  EXPECT_EQ(s["totals"]["api_billing_cny"], 120.5);
  EXPECT_EQ(s["totals"]["balance_remaining_cny"], 879.5);
  // The amounts in the text keep at least one decimal, so 1000 appears as 1000.0.
  EXPECT_EQ(s["totals"]["balance_formula_display"], "真实剩余(¥) = 1000.0 − 120.5 = ¥879.5");
  const Json& c = s["api_billing"]["connections"];
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["connection_id"], conn);
  EXPECT_EQ(c[0]["api_cost_cny"], 120.5);
  EXPECT_EQ(c[0]["total_tokens"], 1100);
  EXPECT_EQ(c[0]["record_count"], 1);
}

// Covers three kinds of vendor at once: DeepSeek has usage, a balance and billing; Anthropic has
// usage and a balance but no billing; OpenAI's gpt-4o has billing alone.
TEST(LedgerApi, BalanceTotalsCountBillingOfBilledVendorsOnly) {
  TempEnv env;
  TestServer server;
  store_usage({{"claude", "2026-05-01T10:00:00Z", "claude-haiku-4-5", 1000, 0},
               {"continue", "2026-05-01T10:00:00Z", "deepseek-v4-pro", 1000, 0}});
  save_account_balance("vendor:DeepSeek", 500);
  save_account_balance("vendor:Anthropic", 300);
  billed("deepseek-v4-pro", 100);
  billed("gpt-4o", 40);  // billing of a vendor without usage adds to the API total only
  const Json t = get_ok(server, "/api/ledger/summary")["totals"];
  EXPECT_EQ(t["balance_cny"], 800.0);
  // 500 + 300 = 800 of balances, less DeepSeek's 100. Anthropic's 300 stays in whole, and the 40
  // billed for gpt-4o is not taken off, since no balance stands against it.
  EXPECT_EQ(t["balance_remaining_cny"], 700.0);
  EXPECT_EQ(t["balance_formula_display"], "真实剩余(¥) = 800.0 − 100.0 = ¥700.0");
  // The API total does take in both bills: 100 + 40.
  EXPECT_EQ(t["api_billing_cny"], 140.0);
  EXPECT_EQ(t["budget_cny"], total_vendor_budget());  // not only Anthropic's and DeepSeek's
}

// Three vendors of less than a fen each: the total is rounded once, as
// 总览 rounds it, not summed from vendors already rounded to ¥0.00.
TEST(LedgerApi, LogEstimateTotalEqualsTheDashboards) {
  TempEnv env;
  TestServer server;
  // At 7.25 the three cost about 0.0040 each: 184 × 21.75, 221 × 18.125 and 4000 × 1.0, all per
  // million. Each alone rounds to 0.00, but together they make 0.012, which rounds to 0.01.
  store_usage({{"claude", "2026-05-01T10:00:00Z", "claude-sonnet-4-6", 184, 0},
               {"cursor", "2026-05-01T10:00:00Z", "gpt-4o", 221, 0},
               {"continue", "2026-05-01T10:00:00Z", "deepseek-v4-flash", 4000, 0}});
  const Json ledger = get_ok(server, "/api/ledger/summary");
  for (const Json& v : ledger["vendors"]) EXPECT_EQ(v["log_cost_cny"], 0.0) << v["vendor"];
  const Json dashboard = get_ok(server, "/api/dashboard/summary");
  // Keeps the equality below from passing on two zeros, which is what summing the rounded vendors
  // would give.
  EXPECT_GT(dashboard["estimated_cost_cny"].get<double>(), 0.0);
  EXPECT_EQ(ledger["totals"]["log_estimate_cny"], dashboard["estimated_cost_cny"]);
}

// One store serves the whole test: the vendor grouping, the model ranking, the platforms and the
// totals are all different views of the same four events. The costs are exact in binary (quarters
// and halves), so plain equality on doubles holds.
TEST(LedgerApi, UnknownModelsPlatformsAndOrder) {
  TempEnv env;
  TestServer server;
  // At 7.25: sonnet 1M miss input 21.75; the unnamed models at the
  // reference price 21.75 (1M input) and 108.75 (1M output); flash 1.0.
  store_usage({{"claude", "2026-05-01T10:00:00Z", "claude-sonnet-4-6", 1'000'000, 0},
               {"cursor", "2026-05-01T10:00:00Z", std::nullopt, 1'000'000, 0},
               {"cursor", "2026-05-01T11:00:00Z", "", 0, 1'000'000, 1},
               {"continue", "2026-05-01T12:00:00Z", "deepseek-v4-flash", 1'000'000, 0}});
  const Json s = get_ok(server, "/api/ledger/summary");
  const Json& vendors = s["vendors"];
  ASSERT_EQ(vendors.size(), 3u);
  // Vendors are ranked by cost: 21.75 + 108.75 = 130.5 for the unnamed models, then 21.75 for
  // Anthropic and 1.0 for DeepSeek.
  EXPECT_EQ(vendors[0]["vendor"], "未识别厂商");
  EXPECT_EQ(vendors[0]["region"], "unknown");
  EXPECT_EQ(vendors[0]["cost_cny"], 130.5);
  EXPECT_EQ(vendors[0]["budget_cny"], 200.0);  // the _default budget
  EXPECT_EQ(vendors[0]["total_tokens"], 2'000'000);
  const Json& unknown = vendors[0]["models"];
  // The two unnamed models share one vendor entry but remain two rows, again with the costlier
  // first.
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0]["model"], "unknown");
  EXPECT_EQ(unknown[0]["cost_cny"], 108.75);
  EXPECT_EQ(unknown[0]["category"], "unknown");
  EXPECT_EQ(unknown[0]["price_source"], "unregistered");
  // This call carried no input tokens, only output, so no hit tokens can be counted for it.
  EXPECT_EQ(unknown[0]["input_cache_hit_tokens"], 0);
  // The formula text has to say that a reference price was used, so that the figure is not taken
  // for a registered price.
  EXPECT_NE(unknown[0]["formula_display"].get<std::string>().find("[未注册模型，参考价]"),
            std::string::npos);
  EXPECT_EQ(unknown[1]["cost_cny"], 21.75);
  EXPECT_EQ(vendors[1]["vendor"], "Anthropic");
  EXPECT_EQ(vendors[2]["vendor"], "DeepSeek");
  EXPECT_EQ(vendors[1]["models"][0]["display_name"], "Claude Sonnet 4.6");
  EXPECT_EQ(vendors[1]["models"][0]["input_cache_miss_tokens"], 1'000'000);

  // Keys of a vendor entry, in order.
  std::vector<std::string> keys;
  // Held in a named variable because items() only refers to its object; calling it on the
  // temporary inside the range-for would leave the loop reading a destroyed value.
  const Json part_keys = testing::without_bill_keys(vendors[2]);
  // Json keeps keys in the order they were added, so this pins the layout of the entry as well as
  // its set of fields. A new field needs its place in the list below.
  for (const auto& [k, _] : part_keys.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "vendor", "region", "input_tokens", "output_tokens", "events", "cost_cny",
                      "log_cost_cny", "api_cost_cny", "has_api_billing", "budget_cny",
                      "budget_remaining_cny", "budget_pct_used", "budget_formula_display",
                      "balance_cny", "balance_remaining_cny", "balance_pct_used",
                      "balance_formula_display", "balance_pending_api", "remaining_mode",
                      "models", "total_tokens"}));

  // Highest cost first; equal costs keep the grouping order (null model first).
  const Json& top = s["models_top"];
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0]["cost_cny"], 108.75);
  EXPECT_EQ(top[1]["source"], "cursor");
  EXPECT_EQ(top[2]["model"], "claude-sonnet-4-6");
  EXPECT_EQ(top[3]["model"], "deepseek-v4-flash");

  // "continue" is no platform; platforms without events are left out.
  const Json& platforms = s["platforms"];
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms[0]["key"], "cursor");
  EXPECT_EQ(platforms[0]["cost_cny"], 130.5);
  EXPECT_EQ(platforms[0]["budget_cny"], 200.0);
  // 200 − 130.5 = 69.5, from the platform's own budget.
  EXPECT_EQ(platforms[0]["budget_remaining_cny"], 69.5);
  EXPECT_EQ(platforms[0]["budget_pct_used"], 65.2);  // 65.25, a tie, goes to the even digit
  EXPECT_EQ(platforms[0]["remaining_mode"], "budget");
  EXPECT_EQ(platforms[0]["models"][0]["cost_cny"], 108.75);
  EXPECT_EQ(platforms[1]["key"], "claude");
  EXPECT_EQ(platforms[1]["name"], "Claude Code");

  const Json& t = s["totals"];
  // 130.5 + 21.75 + 1.0 = 153.25. The "continue" event counts here although it belongs to no
  // platform.
  EXPECT_EQ(t["log_estimate_cny"], 153.25);
  // The same budget total as the month's pace and the runway.
  const double budget = total_vendor_budget();
  EXPECT_EQ(t["budget_cny"], budget);
  EXPECT_EQ(t["budget_remaining_cny"], budget - 153.25);
  EXPECT_EQ(t["spent_cny"], 153.25);
  EXPECT_EQ(t["formula_display"], "规划剩余(¥) = " + float_text(budget) + " − 153.25 = ¥" + float_text(budget - 153.25));
  const Json& idle = s["registry_vendors_idle"];
  ASSERT_EQ(idle.size(), 12u);
  // Anthropic led the catalogue order and has usage now, so the next entry, VENDORS[1], moves to
  // the front.
  EXPECT_EQ(idle[0]["vendor"], "OpenAI");
  EXPECT_EQ(idle[0]["budget_cny"], 400.0);
  EXPECT_EQ(idle[0]["has_usage"], false);
  EXPECT_EQ(idle[0]["model_count"], VENDORS[1].models.size());
  EXPECT_EQ(find_by(idle, "vendor", "Anthropic"), nullptr);
}

// A patch replaces the stored set of budgets instead of merging into it: what a later patch leaves
// out returns to its default. A client that wants to keep earlier changes must send them again.
TEST(LedgerApi, BudgetsAreReplacedWhole) {
  TempEnv env;
  TestServer server;
  const Json b = get_ok(server, "/api/ledger/budgets");
  EXPECT_EQ(b["vendor_budgets"], get_vendor_budgets());
  EXPECT_EQ(b["platform_budgets"]["cursor"], 200.0);
  EXPECT_EQ(b["formula"], "规划剩余(¥) = 月度预算(¥) − 日志估算(¥)（预算规划用，非官方对账）");

  auto r = server.client().Patch("/api/ledger/budgets",
                                 R"({"vendor_budgets": {"Cursor": 350, "DeepSeek": 0}})",
                                 "application/json");
  // Without a response r holds nothing to dereference, so this has to stop the test before
  // r->status is read.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json answer = TestServer::body(r);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["vendor_budgets"]["Cursor"], 350.0);
  EXPECT_EQ(budget_for_vendor("DeepSeek"), 200.0);  // 0 falls through to _default

  r = server.client().Patch("/api/ledger/budgets",
                            R"({"vendor_budgets": {"Anthropic": 999}, "platform_budgets": null})",
                            "application/json");
  ASSERT_TRUE(r);
  answer = TestServer::body(r);
  // Cursor was 350 and DeepSeek 0 after the first patch. The second names only Anthropic, so both
  // are back at their defaults of 200 and 300.
  EXPECT_EQ(answer["vendor_budgets"]["Cursor"], 200.0);
  EXPECT_EQ(answer["vendor_budgets"]["DeepSeek"], 300.0);
  EXPECT_EQ(answer["vendor_budgets"]["Anthropic"], 999.0);
  EXPECT_EQ(answer["platform_budgets"], get_platform_budgets());

  // Wrong value type, wrong container, a number in place of an object, and text that is no JSON:
  // all are refused with 422.
  for (const char* bad : {R"({"vendor_budgets": {"x": "a lot"}})", R"({"vendor_budgets": [1]})",
                          R"({"platform_budgets": 5})", "not json"}) {
    r = server.client().Patch("/api/ledger/budgets", bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << bad;
  }
  // The value of the last accepted patch survives, so a refused body has changed nothing.
  EXPECT_EQ(budget_for_vendor("Anthropic"), 999.0);
}

TEST(LedgerApi, ReadOnlyRefusesTheBudgetPatch) {
  TempEnv env;
  env.set("ABACOR_READONLY", "1");
  TestServer server;
  auto r = server.client().Patch("/api/ledger/budgets", R"({"vendor_budgets": {"OpenAI": 1}})",
                                 "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(TestServer::body(r)["detail"], "演示实例为只读模式，修改类接口已禁用");
  // The refusal is checked in the store as well as through the route: OpenAI still has its default
  // of 400, not the 1 that was sent.
  EXPECT_EQ(budget_for_vendor("OpenAI"), 400.0);
  EXPECT_EQ(get_ok(server, "/api/ledger/budgets")["vendor_budgets"]["OpenAI"], 400.0);
}

// Holds the program's clock at one instant for the life of the object, so that windows counted in
// days do not move with the date of the run.
class PinnedClock {
 public:
  // The text must parse: the result of parse_utc_text is dereferenced unchecked.
  explicit PinnedClock(const std::string& utc) { set_clock_for_testing(*parse_utc_text(utc)); }
  // Goes back to the real clock, not to an earlier pinned value, so these objects do not nest. It
  // also runs when a failed ASSERT leaves the test early, which keeps the pin out of later tests.
  ~PinnedClock() { set_clock_for_testing(std::nullopt); }
};

// The events are chosen so that each ranking gives a different order: by cost gpt-4o leads, by
// tokens deepseek-v4-flash, and by number of events the manual entries.
TEST(LedgerApi, InsightsFromAStoreWithHistory) {
  TempEnv env;
  TestServer server;
  PinnedClock clock("2026-06-10T12:00:00Z");  // the recent window starts 2026-06-03
  // A rate of 8 keeps the hand-worked costs round: a sonnet call of 1M input is 3 × 8 = 24.0.
  set_usd_to_cny(8.0);
  store_usage({
      // 10M input of gpt-4o at 2.5 USD: 200.0, the costliest but not the most used.
      {"cursor", "2026-01-15T14:10:00Z", "gpt-4o", 10'000'000, 0},
      // 20M missed input and 1M output of deepseek-v4-flash: 20.0 + 2.0.
      {"continue", "2026-06-05T09:15:00Z", "deepseek-v4-flash", 20'000'000, 0},
      {"continue", "2026-06-05T09:45:00Z", "deepseek-v4-flash", 0, 1'000'000},
      // Its text is inside the window, its UTC day (17:00) is 2026-06-02.
      {"claude", "2026-06-03T01:00:00+08:00", "claude-sonnet-4-6", 1'000'000, 0},
      {"claude", "2026-06-02T23:59:59Z", "claude-sonnet-4-6", 1'000'000, 0},
      {"manual", "00:00 yesterday", std::nullopt, 0, 0},
      {"manual", "00:00 yesterday", std::nullopt, 0, 0},
      {"manual", "00:00 yesterday", std::nullopt, 0, 0},
  });
  const Json in = get_ok(server, "/api/ledger/insights");
  // Recent days 2026-06-02 (1M) and 2026-06-05 (21M).
  EXPECT_EQ(in["avg_daily_tokens"], 11'000'000);
  // The recent calendar days cost 22.0 (2026-06-05) over the same two days.
  EXPECT_EQ(in["avg_daily_cost_cny"], 11.0);
  // Budgets 2800 (vendors without _default) − 270 (top models) = 2530; ÷ 11.
  EXPECT_EQ(in["days_until_budget_exhausted"], 230);
  // Hours are ranked by events, not tokens: the three manual entries have no tokens and no
  // readable time, yet come first, ahead of two calls at 9:00. The call at 14:10 takes the last
  // place although other hours also have one call.
  EXPECT_EQ(in["peak_hours"], (Json{"时间未知", "9:00", "14:00"}));

  const Json& tools = in["by_tool"];
  ASSERT_EQ(tools.size(), 4u);
  // Tools come in the order of their source names, not by size. Claude's two calls cost 2 × 24.0 =
  // 48.0.
  EXPECT_EQ(tools[0], (Json{{"source", "claude"}, {"name", "Claude Code"}, {"tokens", 2'000'000},
                            {"events", 2}, {"cost_cny", 48.0}, {"budget_cny", 300.0}}));
  // A source that is no platform shows its raw name and has a budget of 0.0.
  EXPECT_EQ(tools[1]["name"], "continue");
  EXPECT_EQ(tools[1]["budget_cny"], 0.0);
  EXPECT_EQ(tools[2]["cost_cny"], 200.0);
  EXPECT_EQ(tools[3]["events"], 3);

  const Json& top = in["top_models"];
  ASSERT_EQ(top.size(), 4u);
  // Ranked by tokens: 21M here against 10M for gpt-4o, although gpt-4o costs about nine times as
  // much.
  EXPECT_EQ(top[0], (Json{{"model", "deepseek-v4-flash"}, {"display", "DeepSeek V4 Flash"},
                          {"cost_cny", 22.0}, {"tokens", 21'000'000}, {"events", 2}}));
  EXPECT_EQ(top[1]["model"], "gpt-4o");
  EXPECT_TRUE(top[3]["model"].is_null());
  EXPECT_EQ(top[3]["display"], "未知模型");

  const Json& topics = in["user_topics"];
  ASSERT_EQ(topics.size(), 5u);
  // This topic goes by cost, so it names gpt-4o and not the first entry of top_models.
  EXPECT_EQ(topics[0], (Json{{"id", "top_model"}, {"title", "最贵模型"},
                             {"value", "GPT-4o · 200.00 元"},
                             {"detail", "建议检查是否可用国内等价模型降本"}}));
  EXPECT_EQ(topics[1], (Json{{"id", "runway"}, {"title", "预算 runway"}, {"value", "约 230 天"},
                             {"detail", "按近7日日均 ¥11.00 估算（总预算 ¥2800）"},
                             {"formula_display", "天数 = 2530.00 ÷ 11.00"}}));
  EXPECT_EQ(topics[2]["id"], "cursor_usage");
  EXPECT_EQ(topics[2]["value"], "10,000,000 tokens · ¥200.0");
  // Half the missed input at the saving per token: flash 20M × 0.98 × 0.5 =
  // 9.8; sonnet 2M × 2.7 USD × 0.5 × 8 = 21.6.
  EXPECT_EQ(topics[3], (Json{{"id", "cache_waste"}, {"title", "缓存未命中损失"},
                             {"value", "≈ ¥31.40"},
                             {"detail", "重复上下文未走缓存，约按输入 Token 50% 估算浪费"},
                             {"formula_display", "浪费(¥) ≈ 未命中输入Token × 0.5 × 输入单价"}}));
  // Domestic tokens are the 21M of deepseek-v4-flash out of 33M in all: 63.6%, shown as 64%.
  EXPECT_EQ(topics[4], (Json{{"id", "domestic_mix"}, {"title", "国内模型占比"}, {"value", "64%"},
                             {"detail", "国内模型通常具更高 tokens/元 性价比"}}));
}

// Tests both sides of the limit: a daily cost of exactly 0.01 gives no runway, 0.011 does.
TEST(LedgerApi, RunwayNeedsADailyCostAboveOneFen) {
  TempEnv env;
  TestServer server;
  PinnedClock clock("2026-06-10T12:00:00Z");
  // deepseek-v4-flash output costs 2.0 per million: 5,000 tokens cost 0.01.
  store_usage({{"continue", "2026-06-09T10:00:00Z", "deepseek-v4-flash", 0, 5000}});
  Json in = get_ok(server, "/api/ledger/insights");
  EXPECT_EQ(in["avg_daily_cost_cny"], 0.01);
  EXPECT_TRUE(in["days_until_budget_exhausted"].is_null());
  for (const Json& t : in["user_topics"]) EXPECT_NE(t["id"], "runway");

  // Adds to the call already stored, on the same day, so the average is still taken over one day:
  // 0.01 + 0.001 = 0.011.
  store_usage({{"continue", "2026-06-09T11:00:00Z", "deepseek-v4-flash", 0, 500}});
  in = get_ok(server, "/api/ledger/insights");
  // (2800 − 0.011) ÷ 0.011 = 254,544.45...
  EXPECT_EQ(in["days_until_budget_exhausted"], 254544);
  EXPECT_EQ(in["user_topics"][1]["id"], "runway");
}

}  // namespace
}  // namespace abacor::api
