// The bill-level prices of the models in the data and the user's own prices,
// through the routes, against the pages that show money.

#include <gtest/gtest.h>

#include <cmath>

#include "abacor/money/budgets.h"
#include "abacor/pricing/bill_cost.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/connection.h"
#include "abacor/store/kv_settings.h"
#include "abacor/store/schema.h"
#include "abacor/util/numbers.h"
#include "abacor/util/period.h"
#include "abacor/views/bill_view.h"
#include "support/bill_keys.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using testing::get_ok;
using testing::store_usage;
using testing::TempEnv;
using testing::TestServer;
using testing::Usage;

// Serves four models whose prices come from different sources, so one request shows the whole
// order of preference. gtest builds a new fixture for each test, so prices, rates and rows changed
// by one test do not reach the next. The helpers send a new request on each call; compare their
// results before and after a change to see its effect.
class PricingApi : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the environment and server are already up. With a
  // million tokens each way, a model's cost in dollars is simply its input price plus its output
  // price.
  void SetUp() override {
    // 1M input and 1M output tokens each, on a Tuesday in May 2026 (USD at 7.25):
    // glm-4.7 0.6 + 2.2 (catalogue); mistral-large 2 + 6 (registry only);
    // gpt-5-codex-high and my-local-llm 3 + 15 (reference price).
    store_usage({{"cursor", "2026-05-12T10:00:00Z", "glm-4.7", 1'000'000, 1'000'000},
                 {"cursor", "2026-05-12T10:00:00Z", "mistral-large", 1'000'000, 1'000'000},
                 {"cursor", "2026-05-12T11:00:00Z", "gpt-5-codex-high", 1'000'000, 1'000'000},
                 {"continue", "2026-05-12T11:00:00Z", "my-local-llm", 1'000'000, 1'000'000}});
  }
  // Re-keys the reply's list by model name, so tests can look a model up without relying on the
  // list's order. Call it again after each change, since the returned object is a snapshot.
  Json models() {
    Json by_name = Json::object();
    const Json reply = get_ok(server_, "/api/pricing/models");
    for (const Json& m : reply["models"]) by_name[m["model"].get<std::string>()] = m;
    return by_name;
  }
  // Returns the raw result instead of demanding success, because the refusal test needs the status
  // and body of failed requests. Check that there is a result before reading it.
  httplib::Result put_price(const Json& body) {
    return server_.client().Put("/api/pricing/user-prices", body.dump(), "application/json");
  }
  // The figures the pages headline, and the log estimate beside them.
  Json page_figures() {
    // Takes the headline amounts of three pages at once. "part" holds the log-based figures with
    // the bill-level keys removed, so comparing it before and after a price change shows that the
    // change stays out of them.
    const Json summary = get_ok(server_, "/api/dashboard/summary");
    const Json ledger = get_ok(server_, "/api/ledger/summary");
    const Json vendors = get_ok(server_, "/api/vendors/summary");
    return Json{{"dashboard", summary["bill_cost_cny"]},
                {"ledger", ledger["totals"]["bill_cost_cny"]},
                {"vendors", vendors["bill_cost_cny"]},
                {"part", Json{{"dashboard", summary["estimated_cost_cny"]},
                              {"ledger", testing::without_bill_keys(ledger)},
                              {"vendors", testing::without_bill_keys(vendors)}}}};
  }
  // Must stay ahead of server_: the environment is then built first and torn down last.
  TempEnv env_;
  TestServer server_;
};

// Follows one store through a sequence in which each step builds on the one before: default
// sources, a hand-set price, adopted suggestions, a new rate, and a deletion. Steps cannot be
// reordered without recomputing the expected amounts.
TEST_F(PricingApi, EachModelIsPricedByTheFirstSourceThatKnowsItAndSuggestionsLeadToAUserPrice) {
  Json m = models();
  EXPECT_EQ(m["glm-4.7"]["bill_price_source"], "catalogue");
  EXPECT_EQ(m["glm-4.7"]["vendor"], "Zhipu");
  // 2.8 dollars at 7.25 is 20.30 CNY.
  EXPECT_NEAR(m["glm-4.7"]["bill_cost_cny"].get<double>(), (0.6 + 2.2) * 7.25, 1e-4);
  EXPECT_EQ(m["mistral-large"]["bill_price_source"], "registry");
  EXPECT_EQ(m["my-local-llm"]["bill_price_source"], "reference");
  // Json() is null, so this asks for no suggestion: nothing listed resembles this name.
  EXPECT_EQ(m["my-local-llm"]["suggestion"], Json());
  // A similar listed name is offered, never applied unasked.
  EXPECT_EQ(m["gpt-5-codex-high"]["bill_price_source"], "reference");
  EXPECT_EQ(m["gpt-5-codex-high"]["suggestion"]["names"][0], "gpt-5-codex");
  EXPECT_EQ(m["gpt-5-codex-high"]["suggestion_exact"], false);
  const Json before = page_figures();
  // The five terms cover the four models, the two at the reference price with 18 each: 46.8
  // dollars, or 339.30 CNY.
  EXPECT_NEAR(before["dashboard"].get<double>(), (0.6 + 2.2 + 8 + 18 + 18) * 7.25, 0.01);
  // Models at the reference price count as unpriced, which here means the last two of the four.
  EXPECT_EQ(get_ok(server_, "/api/dashboard/summary")["bill_unpriced_models"], 2);

  // A price for a name the registry does not know, in CNY, with cache reads.
  auto r = put_price({{"model", " My-Local-LLM "}, {"currency", "CNY"}, {"input_per_m", 1.0}, {"output_per_m", 2.0},
                      {"source_note", "自建服务器电费"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The name was sent with spaces and capitals; it comes back trimmed and in lower case, matching
  // the name in the data.
  EXPECT_EQ(TestServer::body(r)["model"], "my-local-llm");
  m = models();
  EXPECT_EQ(m["my-local-llm"]["bill_price_source"], "user_price");
  EXPECT_EQ(m["my-local-llm"]["bill_price_source_name"], "用户设定");
  // The price was given in CNY, so 1 + 2 is the cost as it stands and no exchange rate applies.
  EXPECT_NEAR(m["my-local-llm"]["bill_cost_cny"].get<double>(), 3.0, 1e-9);
  EXPECT_EQ(m["my-local-llm"]["user_price"]["source_note"], "自建服务器电费");  // the form's prefill
  EXPECT_EQ(m["glm-4.7"]["user_price"], Json());
  const Json after = page_figures();
  for (const char* page : {"dashboard", "ledger", "vendors"}) {
    // The model went from 130.50 to 3.00 CNY, so each page has to fall by 127.50. The tolerance
    // leaves room for both amounts being rounded to cents.
    EXPECT_NEAR(before[page].get<double>() - after[page].get<double>(), 18 * 7.25 - 3.0, 0.011) << page;
  }
  EXPECT_EQ(after["part"], before["part"]);  // the log estimate keeps its rules

  // One click adopts every suggestion shown.
  r = server_.client().Post("/api/pricing/adopt-suggestions", "", "application/json");
  ASSERT_TRUE(r);
  // One suggestion is left to adopt: the local model had none and the other two are priced from a
  // list.
  EXPECT_EQ(TestServer::body(r)["adopted"], 1) << r->body;
  m = models();
  EXPECT_EQ(m["gpt-5-codex-high"]["bill_price_source"], "user_price");
  // The adopted price is 1.25 in and 10 out, in dollars: 11.25 × 7.25 = 81.5625 CNY, not the
  // 130.50 of the reference price.
  EXPECT_NEAR(m["gpt-5-codex-high"]["bill_cost_cny"].get<double>(), (1.25 + 10) * 7.25, 1e-4);
  EXPECT_EQ(get_ok(server_, "/api/dashboard/summary")["bill_unpriced_models"], 0);

  // A new rate is seen by the next request.
  r = server_.client().Put("/api/settings/exchange-rate", R"({"rate": 7.0})", "application/json");
  ASSERT_TRUE(r);
  // The same 2.8 dollars now give 19.60 instead of 20.30, so the amount is converted with the
  // current rate on each request.
  EXPECT_NEAR(models()["glm-4.7"]["bill_cost_cny"].get<double>(), (0.6 + 2.2) * 7.0, 1e-4);

  r = server_.client().Delete("/api/pricing/user-prices?model=my-local-llm");
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["deleted"], true);
  // With the user's price gone, the name falls back to the source it had at the start.
  EXPECT_EQ(models()["my-local-llm"]["bill_price_source"], "reference");
}

// Separates the two kinds of refusal: 404 for a model the data does not hold, 422 for a price that
// cannot be used. It then checks that the refusals saved nothing.
TEST_F(PricingApi, RefusesNamesOutsideTheDataAndBadPrices) {
  struct Case {
    Json body;
    int status;
  };
  // After the unknown name come a negative price, an unsupported currency and a missing output
  // price. These three use a model the data holds, so the price alone is the reason for the
  // refusal.
  const Case cases[] = {
      {{{"model", "never-used"}, {"input_per_m", 1.0}, {"output_per_m", 1.0}}, 404},
      {{{"model", "glm-4.7"}, {"input_per_m", -1.0}, {"output_per_m", 1.0}}, 422},
      {{{"model", "glm-4.7"}, {"currency", "EUR"}, {"input_per_m", 1.0}, {"output_per_m", 1.0}}, 422},
      {{{"model", "glm-4.7"}, {"input_per_m", 1.0}}, 422},
  };
  for (const Case& c : cases) {
    auto r = put_price(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.dump() << " " << r->body;
  }
  // Sent again to read its message, which has to quote the name the user typed.
  auto r = put_price(cases[0].body);
  EXPECT_NE(TestServer::body(r)["detail"].get<std::string>().find("数据中没有名为「never-used」的模型"), std::string::npos);
  EXPECT_EQ(models()["glm-4.7"]["bill_price_source"], "catalogue");  // nothing was saved

  // The settings override route prices a name the data holds instead of
  // refusing it as unknown; a name the data lacks is still unknown.
  r = server_.client().Put("/api/settings/pricing/my-local-llm", R"({"output_per_m": 4.0, "input_per_m": 2.0})",
                           "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["ok"], true) << r->body;
  EXPECT_EQ(models()["my-local-llm"]["bill_price_source"], "user_price");
  // This route reports an unknown model in the body's "error" field, unlike the user-prices route,
  // which answers with 404 and a "detail".
  r = server_.client().Put("/api/settings/pricing/never-used", R"({"output_per_m": 4.0})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["error"], "未知模型: never-used");
}

// The priced rollup kept between requests equals pricing every rollup row
// afresh, through inserts, updates, deletes, cache rows, prices and rates.
TEST_F(PricingApi, TheFiguresKeptBetweenRequestsEqualPricingEveryRowAfresh) {
  // The reference calculation: it opens the store, brings the rollup up to date, loads the
  // settings and builds a new pricer for each row, so no amount is carried over from an earlier
  // step. The order matters, because the rows are read from the rollup that ensure_bill_rollup
  // prepares.
  auto afresh = [] {
    Db db = get_db();
    ensure_bill_rollup(db);
    const BillSettings settings = load_bill_settings(&db);
    double total = 0.0;
    for (const BillRollupRow& r : read_bill_rollup(db)) total += BillModelPricer(r.model, settings).cost_cny(r);
    return round_half_even(total, 2);
  };
  auto served = [&] { return get_ok(server_, "/api/dashboard/summary")["bill_cost_cny"].get<double>(); };
  // Called after every change, with the step's name in the message. The tolerance just exceeds a
  // cent, so figures that round apart at the last digit still pass.
  auto same = [&](const char* step) { EXPECT_NEAR(served(), afresh(), 0.011) << step; };
  // Asking once before any change gives the service figures to keep; later steps then show whether
  // they are renewed.
  same("first");
  std::vector<Usage> more;
  // Spreads fifty events over seven days, ten hours, two sources and two models, so they fall into
  // many rollup rows. For i = 9 this gives source "claude" on 2026-08-22 at 09:30Z with 9000 input
  // and 90 output tokens.
  for (int i = 0; i < 50; ++i) {
    more.push_back({i % 2 ? "claude" : "continue", "2026-08-2" + std::to_string(i % 7) + "T0" + std::to_string(i % 10) + ":30:00Z",
                    i % 3 ? "deepseek-v4-flash" : "claude-sonnet-4-5", 1000 * i, 10 * i});
  }
  store_usage(more);
  same("new events");
  {
    // The connection stays open across the checks in this block, so each statement's effect has to
    // be visible to the server's own reads straight away.
    Db db = get_db();
    db.exec("INSERT INTO claude_cache_tokens (event_id, cache_read_tokens, cache_creation_tokens) "
            "SELECT id, 250000, 5000 FROM events WHERE source = 'claude' AND id % 3 = 0");
    same("cache rows added");
    // Changes both the model and the tokens, so an event's amounts have to leave one model's rows
    // and appear, slightly larger, in another's.
    db.exec("UPDATE events SET model = 'glm-4.7', input_tokens = input_tokens + 7 WHERE id % 4 = 0");
    same("events updated");
    // Touches just the cache table; the events themselves stay as they were, yet the cost has to
    // move.
    db.exec("UPDATE claude_cache_tokens SET cache_read_tokens = 1000");
    same("cache rows changed");
    // Some of the deleted events can have cache rows attached, so their cache cost has to leave
    // the total as well.
    db.exec("DELETE FROM events WHERE id % 5 = 0");
    same("events deleted");
  }
  // The rows stay the same from here on while prices and rates change, so figures kept for
  // unchanged rows must still be priced again. This model holds rows because of the update above.
  auto r = put_price({{"model", "glm-4.7"}, {"currency", "USD"}, {"input_per_m", 9.0}, {"output_per_m", 9.0}});
  ASSERT_TRUE(r);
  same("user price");
  r = server_.client().Put("/api/settings/exchange-rate", R"({"rate": 6.9})", "application/json");
  ASSERT_TRUE(r);
  same("rate");
  r = server_.client().Put("/api/settings/pricing/claude-sonnet-4-6", R"({"output_per_m": 1.0, "currency": "USD"})",
                           "application/json");
  ASSERT_TRUE(r);
  same("override");
}

}  // namespace
}  // namespace abacor::api

namespace abacor::api {
namespace {

// A period's bill-level figures equal those of a store holding only the
// period's events, to the hour: a UTC+8 day starts at 16:00 UTC.
TEST(BillPeriods, APeriodEqualsAStoreOfOnlyItsEvents) {
  struct Call {
    const char* ts;
    const char* model;
  };
  // At UTC+8 these fall on 30 November (one), 1 December (four), 2 December (two) and 5 December
  // (one). The first two are a minute apart on either side of local midnight.
  const Call calls[] = {
      {"2026-11-30T15:59:00Z", "deepseek-v4-pro"}, {"2026-11-30T16:00:00Z", "deepseek-v4-pro"},
      {"2026-11-30T23:00:00Z", "claude-sonnet-4-5"}, {"2026-12-01T03:00:00Z", "deepseek-v4-pro"},
      {"2026-12-01T15:00:00Z", "gpt-5"},            {"2026-12-01T16:30:00Z", "gpt-5"},
      {"2026-12-02T10:00:00Z", "my-local-llm"},     {"2026-12-05T02:00:00Z", "claude-sonnet-4-5"},
  };
  // Stores the calls that `keep` accepts. The counter also advances for skipped calls, so a call
  // has the same source and token counts in both stores: the sixth is always "claude" with 6000
  // input and 600 output tokens. Counting just the kept ones would make the stores differ.
  auto store = [&](auto keep) {
    std::vector<Usage> usage;
    int i = 0;
    for (const Call& c : calls) {
      ++i;
      if (keep(c)) usage.push_back({i % 2 ? "cursor" : "claude", c.ts, c.model, 1000L * i, 100L * i});
    }
    store_usage(usage);
  };
  const TimeZone beijing{8 * 60};
  // Midnight UTC on 6 December is 08:00 that day at UTC+8, so the latest end date among the cases
  // is the current local day.
  const TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 6};
  struct Case {
    const char* since;
    const char* until;
  };
  // A single day, a range across a month's end, a range up to today, and two days without calls,
  // for which both sides have to agree on nothing.
  const Case cases[] = {{"2026-12-01", "2026-12-01"}, {"2026-11-30", "2026-12-02"}, {"2026-12-01", "2026-12-06"},
                        {"2026-12-03", "2026-12-04"}};
  for (const Case& c : cases) {
    const auto p = resolve_period(std::nullopt, std::string(c.since), std::string(c.until), beijing, now);
    ASSERT_TRUE(p);
    // Declared outside the blocks so that the figures outlive the temporary stores they were
    // computed from.
    views::BillFigures whole, only;
    {
      // Each side gets an environment of its own, closed before the other opens, so the two sets
      // of calls cannot mix. There is no server here, so the schema has to be created by hand
      // before usage is stored.
      TempEnv env;
      init_db();
      store([](const Call&) { return true; });
      Db db = get_db();
      whole = views::compute_bill_figures(db, std::nullopt, &*p);
    }
    {
      TempEnv env;
      init_db();
      const auto inside = [&](const Call& call) {
        const auto t = unix_seconds_of(std::string(call.ts).substr(0, 19) + "Z");
        // Start included, end excluded. For 1 December that is 11-30T16:00Z up to 12-01T16:00Z, so
        // the call at 16:30Z belongs to the next day.
        return *t >= p->from_utc && *t < p->to_utc;
      };
      store(inside);
      Db db = get_db();
      // No period is passed, so everything in this store counts.
      only = views::compute_bill_figures(db);
    }
    EXPECT_NEAR(whole.total_cny, only.total_cny, 1e-9) << c.since << " " << c.until;
    EXPECT_EQ(whole.tokens.events, only.tokens.events) << c.since;
    // Equal counts together with the lookup of each model below prove that both sides hold the
    // same set of models; either check alone would let an extra one through.
    EXPECT_EQ(whole.models.size(), only.models.size()) << c.since;
    for (const views::BillModel& m : only.models) {
      // find gives a pointer, null when the model is absent, so it is checked before use.
      const views::BillModel* w = whole.find(m.model);
      ASSERT_TRUE(w) << *m.model;
      EXPECT_NEAR(w->cost_cny, m.cost_cny, 1e-9) << *m.model;
      EXPECT_EQ(w->cost_by_source, m.cost_by_source) << *m.model;
    }
    EXPECT_EQ(whole.cost_by_source.size(), only.cost_by_source.size()) << c.since;
  }
}

}  // namespace
}  // namespace abacor::api

namespace abacor::api {
namespace {

// Checks the daily series twice over the same four calls, split by tool and then by vendor, with
// the zone read from the store's settings.
TEST(BillDaily, EachLocalDayHoldsItsOwnCallsPerToolAndVendor) {
  TempEnv env;
  init_db();
  // At UTC+8, 15:59Z is still the 1st and 16:00Z already the 2nd.
  store_usage({{"cursor", "2026-12-01T15:59:00Z", "gpt-5", 1'000'000, 0},
               {"claude", "2026-12-01T16:00:00Z", "claude-sonnet-4-5", 1'000'000, 0},
               {"claude", "2026-12-02T02:00:00Z", "claude-sonnet-4-5", 0, 1'000'000},
               {"cursor", "2026-12-03T01:00:00Z", "gpt-5", 1'000'000, 0}});
  {
    // The zone is written directly to the settings because the server does not exist yet. The
    // block ends this connection's scope before the server starts.
    Db db = get_db();
    set_setting(db, "time_zone", "+08:00");
  }
  TestServer server;
  const Json by_tool = get_ok(server, "/api/pricing/daily?since=2026-12-01&until=2026-12-02");
  // Both end dates are included, and the call on the 3rd stays out of this reply.
  EXPECT_EQ(by_tool["days"], Json::parse(R"(["2026-12-01", "2026-12-02"])"));
  EXPECT_EQ(by_tool["time_zone"], "UTC+08:00");
  Json values = Json::object();
  // Keyed by tool so that the order of the series does not matter. Each array holds one amount per
  // entry of "days", with zero for a day without calls.
  for (const Json& s : by_tool["series"]) values[s["key"].get<std::string>()] = s["values"];
  EXPECT_EQ(values["cursor"], Json::parse(R"([9.06, 0.0])"));      // 1.25 × 7.25, the 1st only
  // On the 2nd: 1M input above the 200K tier (6) and 1M output below it (15), × 7.25.
  EXPECT_EQ(values["claude"], Json::parse(R"([0.0, 152.25])"));
  // 9.0625 + 152.25 = 161.3125, rounded to cents.
  EXPECT_EQ(by_tool["total_cny"], 161.31);
  // The budget's pace is the one budget total (as 账单中心's) over December's days.
  EXPECT_EQ(by_tool["daily_budget_cny"], round_half_even(total_vendor_budget() / 31.0, 2));
  const Json by_vendor = get_ok(server, "/api/pricing/daily?since=2026-12-01&until=2026-12-03&by=vendor");
  ASSERT_EQ(by_vendor["series"].size(), 2u);
  EXPECT_EQ(by_vendor["series"][0]["key"], "Anthropic");
  // With the 3rd included, this vendor's second call appears as a third value, and the day between
  // stays zero.
  EXPECT_EQ(by_vendor["series"][1]["values"], Json::parse(R"([9.06, 0.0, 9.06])"));
  // An unsupported grouping, a month that does not exist, and an unknown period name.
  for (const char* bad : {"/api/pricing/daily?by=model", "/api/pricing/daily?since=2026-13-01",
                          "/api/pricing/daily?period=year"}) {
    auto r = server.client().Get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << bad;
  }
}

}  // namespace
}  // namespace abacor::api
