// The views' figures for a period of the user's days. The oracle for every
// route family is the same route without a period over a store holding only
// that period's events; the corpus puts events on both sides of local
// midnights at UTC+8 (15:59Z / 16:00Z) and of a month's end.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "abacor/api/period_query.h"
#include "abacor/store/connection.h"
#include "abacor/util/numbers.h"
#include "abacor/util/period.h"
#include "abacor/util/time.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::get_ok;
using abacor::testing::store_usage;
using abacor::testing::TempEnv;
using abacor::testing::TestServer;
using abacor::testing::Usage;

// Fixed offset of 480 minutes, with no daylight saving, so a local day runs from 16:00Z of the day
// before to 16:00Z of its own date. The corpus's boundary events and the expected local dates in
// the tests below rest on this offset.
const TimeZone BEIJING{8 * 60};
// 20:00 UTC on 15 January: already the 16th in Beijing.
const TimePoint NOW = std::chrono::sys_days{std::chrono::year{2027} / 1 / 15} + std::chrono::hours{20};

// Twenty events, nineteen of them with a readable timestamp. Order matters to with_rule_texts,
// which picks a text by index. Pairs such as 15:59Z and 16:00Z on 31 December fall on 31 December
// and 1 January locally, so a service that cut days at UTC midnight would count them in the wrong
// period. Adding or moving an event inside 16 January changes the counts TimeZoneSetting expects.
const std::vector<Usage> CORPUS = {
    {"cursor", "2026-11-30T15:59:00Z", "deepseek-v4-flash", 1'000'000, 10'000, 1},
    {"cursor", "2026-11-30T16:00:00Z", "deepseek-v4-flash", 2'000'000, 20'000, 0},
    {"claude_code", "2026-12-18T03:00:00Z", "claude-sonnet-4-5", 300'000, 4'000, 2},
    {"claude_code", "2026-12-31T15:59:00Z", "claude-sonnet-4-5", 500'000, 7'000, 1},
    {"cursor", "2026-12-31T16:00:00Z", "deepseek-v4-flash", 700'000, 9'000, 0},
    {"continue", "2027-01-01T10:00:00+08:00", "my-private-model", 40'000, 1'000, 0, "demo"},
    {"continue", "2027-01-09T15:59:59Z", std::nullopt, 90'000, 0, 0},
    {"continue", "2027-01-09T16:00:00Z", "", 80'000, 500, 0},
    {"claude_code", "2027-01-14T15:59:00Z", "claude-sonnet-4-5", 600'000, 8'000, 1},
    {"claude_code", "2027-01-15T02:00:00Z", "claude-sonnet-4-5", 120'000, 1'500, 0},
    {"cursor", "2027-01-14T16:00:00Z", "deepseek-v4-flash", 900'000, 11'000, 2},
    {"cursor", "2027-01-15T12:00:00Z", "deepseek-v4-flash", 100'000, 3'000, 1},
    {"claude_code", "2027-01-15T16:30:00Z", "claude-sonnet-4-5", 200'000, 2'500, 0},
    {"claude_code", "2027-01-15T19:00:00Z", "claude-sonnet-4-5", 50'000, 600, 1},
    {"cursor", "not a time", "deepseek-v4-flash", 5'000'000, 50'000, 0},
    // Claude Code's own source name, which the cache analysis counts.
    {"claude", "2026-12-31T15:59:30Z", "claude-sonnet-4-5", 20'000, 3'000, 1},
    {"claude", "2026-12-31T16:00:30Z", "claude-sonnet-4-5", 9'000, 100, 0},
    {"claude", "2027-01-09T16:00:00Z", "claude-opus-4-1", 8'000, 2'500, 2},
    {"claude", "2027-01-14T16:00:00Z", "claude-sonnet-4-5", 7'000, 50, 0},
    {"claude", "2027-01-13T16:10:00Z", "claude-sonnet-4-5", 6'000, 2'100, 1},
};

// One period in two forms: the query string sent to the service, and the same values already split
// for resolve_period. Both forms have to name the same period, since one drives the request and
// the other the oracle.
struct PeriodCase {
  const char* query;  // as a request names it
  std::optional<std::string> period, since, until;
};
// Named periods are resolved against NOW, so "today" is 16 January. The explicit ranges cover a
// span across the year's end, a single day, and a start without an end.
const PeriodCase PERIODS[] = {
    {"period=today", "today", {}, {}},
    {"period=7d", "7d", {}, {}},
    {"period=month", "month", {}, {}},
    {"period=30d", "30d", {}, {}},
    {"period=last_month", "last_month", {}, {}},
    {"since=2026-12-31&until=2027-01-01", {}, "2026-12-31", "2027-01-01"},
    {"since=2027-01-15&until=2027-01-15", {}, "2027-01-15", "2027-01-15"},
    {"since=2026-12-01", {}, "2026-12-01", {}},
};

// Resolves a case with the same zone and instant the Store fixture gives the service, so both
// sides work from equal bounds. The result is dereferenced directly, so a case has to resolve;
// refused values belong in BadValuesAreRefusedInChinese.
Period resolved(const PeriodCase& c) {
  return *resolve_period(c.period, c.since, c.until, BEIJING, NOW);
}

// Converts a timestamp, with Z or an offset, to seconds since the epoch. INT64_MIN stands for text
// that does not parse, such as the corpus's "not a time".
std::int64_t unix_seconds(const std::string& timestamp) {
  const auto t = parse_zoned_time(timestamp);
  if (!t) return INT64_MIN;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// The oracle's filter: keeps the events of a period in their original order. Pass a changed corpus
// as `usage` when its events carry more than CORPUS does.
std::vector<Usage> inside(const Period& p, const std::vector<Usage>& usage = CORPUS) {
  std::vector<Usage> out;
  for (const Usage& u : usage) {
    const std::int64_t t = unix_seconds(u.timestamp);
    // The range is half open: an event at to_utc belongs to the next day. For 2027-01-15 the
    // bounds are 01-14T16:00Z and 01-15T16:00Z, which takes four events and leaves out the one at
    // 01-14T15:59Z. The sentinel test keeps undatable events out whatever the lower bound is.
    if (t != INT64_MIN && t >= p.from_utc && t < p.to_utc) out.push_back(u);
  }
  return out;
}

// A fresh store holding `usage`, its service answering at +08:00 with the clock pinned.
struct Store {
  // The members are built before this body runs, so the environment and the server exist when
  // usage is stored and the zone is set. An empty vector skips the insert and leaves a store
  // without events that still answers.
  explicit Store(const std::vector<Usage>& usage) {
    set_clock_for_testing(NOW);
    if (!usage.empty()) store_usage(usage);
    // The zone goes in through the public route, so the tests read it back the way the service
    // itself stores it. Without this call the service would use the machine's zone and the
    // expected days would depend on where the test runs.
    auto r = server.client().Put("/api/settings/time-zone", R"({"time_zone": "+08:00"})",
                                 "application/json");
    EXPECT_TRUE(r && r->status == 200);
  }
  // The clock is shared by the whole process, not held per store. A Store destroyed after another
  // was built would therefore unpin the clock for the survivor, which is why the tests end their
  // small stores before making the full one.
  ~Store() { set_clock_for_testing(std::nullopt); }
  Json get(const std::string& path) { return get_ok(server, path.c_str()); }
  // Declared before the server on purpose: members are built in this order and destroyed in
  // reverse, so the server is gone before its environment is.
  TempEnv env;
  TestServer server;
};

// Removes what a period does not restrict (all-time spans, the savings
// estimate), what differs by design (budgets against whole months), the
// bill-level keys (priced by the bill view) and the period caption.
void strip(Json& j, const std::set<std::string>& keys) {
  // The ledger's totals repeat the budget formula under this name.
  if (keys.count("budget_formula_display") && j.contains("totals")) j["totals"].erase("formula_display");
  // Walks the whole tree, so a listed key is dropped at every depth, including inside lists of
  // vendors or models.
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      const std::string& k = it.key();
      if (keys.count(k) || k == "period") {
        // erase returns the iterator after the removed entry, so the loop must not advance again
        // on this branch. The reference `k` is dead from here on.
        it = j.erase(it);
      } else {
        strip(*it, keys);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (Json& e : j) strip(e, keys);
  }
}

// One route under test and what has to be taken out of its replies before a period's answer can
// equal that of the small store. The same `unrestricted` set is applied to both replies, so a key
// listed here is not compared at all.
struct RouteCase {
  std::string path;   // without a query
  const char* list;   // the key a period's reply holds a bare list under, or nullptr
  std::set<std::string> unrestricted;
};
// Budget figures depend on the months a period touches, so they differ from those of a store
// queried for all time; BudgetsMeetTheWholeMonthsAPeriodTouches checks them instead. The entry
// budget_formula_display also makes strip drop formula_display from the ledger's totals.
const std::set<std::string> BUDGET_KEYS = {
    "budget_cny", "budget_remaining_cny", "budget_pct_used", "budget_formula_display",
    "remaining_cny", "month_spent_cny", "month_projected_cny",
    "month_budget_cny", "budget_runs_out_on", "month_pace_formula"};

// The table shared by the comparison, the all-time test and the refusal test. A route added here
// is covered by all three, provided its period reply has a caption and its bare lists are named in
// `list`.
std::vector<RouteCase> route_cases() {
  std::set<std::string> ledger = BUDGET_KEYS;
  return {
      {"/api/dashboard/summary", nullptr, {}},
      {"/api/dashboard/by-tool", "tools", {}},
      {"/api/vendors/summary", nullptr, {}},
      {"/api/models", nullptr, {"first_seen", "last_seen"}},
      {"/api/models/claude-sonnet-4-5", nullptr,
       {"first_seen", "last_seen", "days_since_last_use", "governance_tags", "sessions", "trend"}},
      {"/api/report/roi", nullptr, {}},
      {"/api/analysis/waste", nullptr, {}},
      {"/api/analysis/cache", nullptr, {}},
      // All time lists UTC days, a period the user's days (checked apart).
      {"/api/dashboard/cache-tokens", nullptr, {"by_day"}},
      {"/api/ledger/summary", nullptr, ledger},
      {"/api/ledger/insights", nullptr,
       {"avg_daily_tokens", "avg_daily_cost_cny", "days_until_budget_exhausted", "user_topics",
        "peak_hours"}},
  };
}

TEST(PeriodViews, EachRouteAnswersWhatAStoreOfOnlyThePeriodsEventsAnswers) {
  const auto routes = route_cases();
  // The oracle replies first: one small store per period.
  std::vector<std::vector<Json>> expected;
  // Each small store lives for one iteration and is destroyed before the next is made, and all of
  // them before the full store below. Replies are kept by period and then by route, the same order
  // in which the second loop indexes `expected`.
  for (const PeriodCase& c : PERIODS) {
    Store only(inside(resolved(c)));
    std::vector<Json> replies;
    for (const RouteCase& r : routes) {
      Json reply = only.get(r.path);
      strip(reply, r.unrestricted);
      replies.push_back(std::move(reply));
    }
    expected.push_back(std::move(replies));
  }
  Store all(CORPUS);
  for (std::size_t i = 0; i < std::size(PERIODS); ++i) {
    const PeriodCase& c = PERIODS[i];
    const Period p = resolved(c);
    for (std::size_t k = 0; k < routes.size(); ++k) {
      const RouteCase& r = routes[k];
      Json reply = all.get(r.path + "?" + c.query);
      // Fatal, because the caption is what shows that the service took notice of the query; a
      // reply that ignored it could otherwise match when the figures happen to agree.
      ASSERT_TRUE(reply.contains("period")) << r.path << "?" << c.query;
      EXPECT_EQ(reply["period"],
                (Json{{"key", p.key}, {"since", p.since}, {"until", p.until}, {"label", p.label()},
                      {"time_zone", "UTC+08:00"}}));
      // With a period the list sits beside the caption under a key, while the all-time reply is
      // the bare list. Unwrapping discards the caption, so this has to follow the caption's check.
      if (r.list) reply = reply[r.list];
      strip(reply, r.unrestricted);
      EXPECT_EQ(reply, expected[i][k]) << r.path << "?" << c.query;
    }
  }
}

// The corpus with raw contents that the compression rules' conditions meet.
std::vector<Usage> with_rule_texts() {
  // The five texts are dealt out in turn, so each lands on four of the twenty events. Event 12
  // gets text 2, the empty object, and event 13 gets text 3, the traceback.
  const char* texts[] = {R"({"out":"git status; git diff"})", R"({"out":"pytest: 3 FAILED "})",
                         "{}", R"({"out":"Traceback here; Error: x"})",
                         R"({"out":" ls -la && npm run build"})"};
  std::vector<Usage> usage = CORPUS;
  for (std::size_t i = 0; i < usage.size(); ++i) usage[i].raw_json = texts[i % std::size(texts)];
  return usage;
}

// Two measurements of the tool, kept apart from the usage of any period.
void store_measurements() {
  // The same rows go into the small stores and the full one, so a difference between their
  // comparisons can come from usage alone. The share saved follows from the token counts: 1000
  // down to 150 is 0.85.
  Db db = get_db();
  db.exec("INSERT INTO optimizations (rule_id, before_tokens, after_tokens, savings_pct) VALUES "
          "('git_output_compress', 4000, 900, 0.77), ('error_only', 1000, 150, 0.85)");
}

// Posts an empty body and returns the parsed reply. The checks are non-fatal because gtest's
// ASSERT macros need a void function; if no answer came, the caller gets a null Json and its own
// comparisons fail as well.
Json post_ok(TestServer& server, const std::string& path) {
  auto r = server.client().Post(path.c_str(), "", "application/json");
  EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
  return r ? TestServer::body(r) : Json();
}

// Runs the same oracle over the optimizer's routes. Analyze is a POST, so the test also proves
// that a run limited to a period leaves nothing behind that changes a later all-time answer.
TEST(PeriodViews, OptimizeEstimateAndComparisonCountOnlyThePeriodsEvents) {
  // Texts are attached before the events are filtered by period, so an event carries the same raw
  // content in the small store as in the full one. Dealing them out after filtering would shift
  // the cycle and break the comparison.
  const std::vector<Usage> usage = with_rule_texts();
  // The savings estimates that the waste findings and the report carry too.
  const char* const estimating[] = {"/api/analysis/waste", "/api/report/roi"};
  std::vector<std::pair<Json, Json>> expected;
  std::vector<std::vector<Json>> expected_estimates;
  for (const PeriodCase& c : PERIODS) {
    Store only(inside(resolved(c), usage));
    store_measurements();
    // C++ leaves the evaluation order of these two arguments open, so the comparison's reply must
    // not depend on analyze having run first.
    expected.emplace_back(post_ok(only.server, "/api/optimize/analyze"),
                          only.get("/api/optimize/comparison"));
    expected_estimates.emplace_back();
    for (const char* path : estimating) expected_estimates.back().push_back(only.get(path));
  }
  Store all(usage);
  store_measurements();
  // The all-time answers are taken before any period is asked for; the checks after the loop
  // compare against them.
  const Json all_analysis = post_ok(all.server, "/api/optimize/analyze");
  const Json all_comparison = all.get("/api/optimize/comparison");
  // Guards against an empty success: if no rule matched the texts, the estimates would all be zero
  // and agree without proving anything.
  ASSERT_GT(all_analysis["savings_tokens"].get<std::int64_t>(), 0);
  std::set<Json> distinct;
  for (std::size_t i = 0; i < std::size(PERIODS); ++i) {
    const std::string q = PERIODS[i].query;
    Json analysis = post_ok(all.server, "/api/optimize/analyze?" + q);
    Json comparison = all.get("/api/optimize/comparison?" + q);
    EXPECT_EQ(analysis["period"], period_json(resolved(PERIODS[i]))) << q;
    EXPECT_EQ(comparison["period"], analysis["period"]) << q;
    // The oracle's replies carry no caption. It is removed after being checked and before
    // `distinct` is filled, since captions alone would make every period look different.
    analysis.erase("period");
    comparison.erase("period");
    EXPECT_EQ(analysis, expected[i].first) << q;
    EXPECT_EQ(comparison, expected[i].second) << q;
    distinct.insert(analysis);
    for (std::size_t k = 0; k < std::size(estimating); ++k) {
      Json got = all.get(std::string(estimating[k]) + "?" + q);
      got.erase("period");
      EXPECT_EQ(got, expected_estimates[i][k]) << estimating[k] << "?" << q;
    }
  }
  // Overlapping periods may give equal analyses, so the bound is four of the eight rather than
  // all. A service that ignored the query would give a single one.
  EXPECT_GE(distinct.size(), 4u) << "the periods hold different events";
  // A period's run leaves the all-time answers as they were.
  EXPECT_EQ(post_ok(all.server, "/api/optimize/analyze"), all_analysis);
  EXPECT_EQ(post_ok(all.server, "/api/optimize/analyze?period=all"), all_analysis);
  EXPECT_EQ(all.get("/api/optimize/comparison"), all_comparison);
  // One unknown period name and one malformed date. The branch below sends each with its route's
  // own method, POST for analyze and GET for comparison.
  for (const char* path : {"/api/optimize/analyze?period=week", "/api/optimize/comparison?since=x"}) {
    auto r = std::string(path).find("analyze") != std::string::npos
                 ? all.server.client().Post(path, "", "application/json")
                 : all.server.client().Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << path;
  }
}

TEST(PeriodViews, LocalDaysComeFromTheHoursAtTheUsersOffset) {
  Store all(CORPUS);
  for (const PeriodCase& c : PERIODS) {
    const Period p = resolved(c);
    // Expected: the corpus counted per Beijing day.
    std::map<std::string, std::array<std::int64_t, 3>> days, model_days;
    // On 15 January, for example, four events fall: 1,127,000 input and 15,550 output tokens. Two
    // of them are the chosen model's, with 127,000 and 1,550. New map entries start at zero
    // because operator[] value-initializes the array.
    for (const Usage& u : inside(p)) {
      const std::string d = BEIJING.local_date(unix_seconds(u.timestamp));
      for (auto* m : {&days, &model_days}) {
        // An event without a model compares unequal to the name too, so it counts in the day's
        // total but not in the model's.
        if (m == &model_days && u.model != "claude-sonnet-4-5") continue;
        (*m)[d][0] += u.input_tokens;
        (*m)[d][1] += u.output_tokens;
        (*m)[d][2] += 1;
      }
    }
    // The map sorts ISO dates as text, which is also their order in time. A day without events has
    // no entry, so the routes are expected to list days in ascending order and leave empty ones
    // out.
    auto as_json = [](const std::map<std::string, std::array<std::int64_t, 3>>& m) {
      Json out = Json::array();
      for (const auto& [d, f] : m) {
        out.push_back(Json{{"date", d}, {"input", f[0]}, {"output", f[1]}, {"events", f[2]}});
      }
      return out;
    };
    EXPECT_EQ(all.get(std::string("/api/dashboard/by-day?") + c.query)["days"], as_json(days))
        << c.query;
    Json trend = all.get(std::string("/api/models/claude-sonnet-4-5/trend?") + c.query)["trend"];
    // Trend entries may hold further fields; they are cut down to the four counted here so that
    // whole arrays can be compared. The by-day route gets no such cut and has to return exactly
    // these fields.
    for (Json& d : trend) {
      d = Json{{"date", d["date"]}, {"input", d["input"]}, {"output", d["output"]},
               {"events", d["events"]}};
    }
    EXPECT_EQ(trend, as_json(model_days)) << c.query;
  }
}

TEST(PeriodViews, WithoutAPeriodEveryRouteAnswersAllTime) {
  Store all(CORPUS);
  for (const RouteCase& r : route_cases()) {
    // The plain reply is the reference; period=all has to give the same Json, without adding a
    // caption.
    const Json plain = all.get(r.path);
    EXPECT_FALSE(plain.contains("period")) << r.path;
    Json named_all = all.get(r.path + "?period=all");
    EXPECT_EQ(named_all, plain) << r.path;
  }
  // The undatable event counts in all time only.
  EXPECT_EQ(all.get("/api/dashboard/summary")["total_events"], CORPUS.size());
  // The start lies before every dated event and the last of them is an hour before NOW, so 19 of
  // the 20 remain.
  EXPECT_EQ(all.get("/api/dashboard/summary?since=2000-01-01")["total_events"],
            CORPUS.size() - 1);
}

TEST(PeriodViews, BudgetsMeetTheWholeMonthsAPeriodTouches) {
  // Two local months, December and January: each vendor's monthly budget
  // counts twice against its spend of both months.
  const PeriodCase across{"since=2026-12-31&until=2027-01-01", {}, "2026-12-31", "2027-01-01"};
  // Covers both months whole, past the pinned "now", because a budget is set against the full
  // months and not against the two days asked for.
  const Period months = *resolve_period(std::nullopt, std::string("2026-12-01"),
                                        std::string("2027-01-31"), BEIJING, NOW);
  // Keys the vendors by name, so the two replies can be compared whatever order they list them in.
  const auto vendors_of = [](const Json& summary) {
    std::map<std::string, Json> out;
    for (const Json& v : summary["vendors"]) out[v["vendor"].get<std::string>()] = v;
    return out;
  };
  std::map<std::string, Json> month_vendors;
  double month_spent = 0.0;
  {
    Store only(inside(months));
    month_vendors = vendors_of(only.get("/api/ledger/summary"));
    Store month(inside(*resolve_period(std::string("month"), {}, {}, BEIJING, NOW)));
    month_spent = month.get("/api/ledger/summary")["totals"]["log_estimate_cny"].get<double>();
  }
  Store all(CORPUS);
  const Json summary = all.get(std::string("/api/ledger/summary?") + across.query);
  const auto vendors = vendors_of(summary);
  // Without vendors the loop below would pass without checking anything.
  ASSERT_FALSE(vendors.empty());
  for (const auto& [name, v] : vendors) {
    const Json& m = month_vendors.at(name);
    const double monthly = m["budget_cny"].get<double>();
    EXPECT_DOUBLE_EQ(v["budget_cny"].get<double>(), monthly * 2) << name;
    const double spent = m["log_cost_cny"].get<double>();
    // What remains is floored at zero. With a monthly budget of 100 and 250 spent over both
    // months, 200 − 250 gives −50 and the reply has to say 0.
    EXPECT_DOUBLE_EQ(v["budget_remaining_cny"].get<double>(),
                     std::max(0.0, round_half_even(monthly * 2 - spent, 2)))
        << name;
    EXPECT_NE(v["budget_formula_display"].get<std::string>().find("× 2"), std::string::npos);
  }
  // The month's pace: the 16th of a 31-day month at +08:00.
  const Json& totals = summary["totals"];
  // The current month's spend is the same whatever period is asked for: it equals the log estimate
  // of a store holding just that month.
  EXPECT_DOUBLE_EQ(totals["month_spent_cny"].get<double>(), month_spent);
  // Sixteen days have begun, so a spend of 32 would project to 32 / 16 × 31 = 62.
  EXPECT_DOUBLE_EQ(totals["month_projected_cny"].get<double>(),
                   round_half_even(month_spent / 16 * 31, 2));
  const Json budgets = all.get(std::string("/api/ledger/budgets?") + across.query);
  EXPECT_EQ(budgets["budget_spent"]["totals"]["month_spent_cny"], totals["month_spent_cny"]);
  EXPECT_EQ(budgets["budget_spent"]["vendors"].size(), vendors.size());
}

TEST(PeriodViews, BadValuesAreRefusedInChinese) {
  Store all(CORPUS);
  // In order: an unknown name, a date the calendar lacks, an end before its start, a name combined
  // with explicit dates, and a word in place of a date.
  const char* bad[] = {"period=week", "since=2027-02-30", "since=2027-01-10&until=2027-01-01",
                       "period=7d&since=2027-01-01", "until=yesterday"};
  std::vector<std::string> paths = {"/api/dashboard/by-day", "/api/dashboard/cache-tokens",
                                    "/api/ledger/budgets", "/api/models/claude-sonnet-4-5/trend"};
  for (const RouteCase& r : route_cases()) paths.push_back(r.path);
  for (const std::string& path : paths) {
    for (const char* q : bad) {
      auto r = all.server.client().Get((path + "?" + q).c_str());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 422) << path << "?" << q;
      const Json detail = TestServer::body(r)["detail"];
      // The detail has to be plain text, not a structured error, because it is read as a string
      // next.
      ASSERT_TRUE(detail.is_string()) << path << "?" << q;
      // Chinese text: bytes of multi-byte UTF-8 characters.
      const std::string text = detail.get<std::string>();
      // The cast is needed where char is signed: a byte such as 0xE6 would be negative there and
      // fail the comparison.
      EXPECT_TRUE(std::any_of(text.begin(), text.end(),
                              [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
          << text;
    }
  }
}

TEST(TimeZoneSetting, StoredZoneMovesThePeriodsDays) {
  Store all(CORPUS);
  auto& c = all.server.client();
  // Store() set +08:00: "today" is the 16th, which holds two events.
  EXPECT_EQ(all.get("/api/settings/time-zone"),
            (Json{{"time_zone", "+08:00"}, {"label", "UTC+08:00"}}));
  // 16 January at +08:00 begins at 15 January 16:00Z, so just the events at 16:30Z and 19:00Z
  // count.
  EXPECT_EQ(all.get("/api/dashboard/summary?period=today")["total_events"], 2);
  auto put = c.Put("/api/settings/time-zone", R"({"time_zone": "+00:00"})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  // At UTC "today" is the 15th: 02:00Z, 12:00Z, 16:30Z, 19:00Z.
  const Json s = all.get("/api/dashboard/summary?period=today");
  EXPECT_EQ(s["total_events"], 4);
  EXPECT_EQ(s["period"]["since"], "2027-01-15");
  // One value that is no offset at all and one that is written like an offset but is still
  // refused. The message has to mention the time zone in Chinese.
  for (const char* body : {R"({"time_zone": "mars"})", R"({"time_zone": "+15:00"})"}) {
    auto r = c.Put("/api/settings/time-zone", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << body;
    EXPECT_NE(TestServer::body(r)["detail"].get<std::string>().find("时区"), std::string::npos);
  }
  // A refused value leaves the last accepted zone in place.
  EXPECT_EQ(all.get("/api/settings/time-zone")["time_zone"], "+00:00");
}

// Builds its own environment instead of using Store, whose constructor would set a zone.
TEST(TimeZoneSetting, UnsetOrUnreadableIsTheMachinesZone) {
  TempEnv env;
  TestServer server;
  EXPECT_EQ(get_ok(server, "/api/settings/time-zone"),
            (Json{{"time_zone", "local"}, {"label", "本机时区"}}));
  {
    // Written straight to the table, since the route refuses unusable zones. It shows that a bad
    // stored value falls back to the machine's zone instead of failing the request.
    Db db = get_db();
    db.exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('time_zone', 'nowhere')");
  }
  EXPECT_EQ(get_ok(server, "/api/settings/time-zone")["label"], "本机时区");
  EXPECT_EQ(get_ok(server, "/api/dashboard/summary?period=7d")["period"]["time_zone"], "本机时区");
}

}  // namespace
}  // namespace abacor::api
