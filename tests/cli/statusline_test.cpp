// `abacor statusline`: Claude Code's status-line JSON read leniently, the
// line the real binary prints for a captured input on a store of known
// events (the same figures as the API's today and month), the fallback on
// anything that goes wrong (always exit 0), and the month kept between runs
// brought forward exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "abacor/api/app.h"
#include "abacor/cli/statusline.h"
#include "abacor/ingest/event_store.h"
#include "abacor/money/budgets.h"
#include "abacor/pricing/user_prices.h"
#include "abacor/store/bill_rollup.h"
#include "abacor/store/time_zone_setting.h"
#include "abacor/util/numbers.h"
#include "abacor/util/time.h"
#include "cli/cli_fixture.h"
#include "support/temp_env.h"
#include "support/test_server.h"
#include "support/view_fixture.h"

namespace abacor::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* SESSION = "2f7b9c1e-4d3a-4b8e-9f21-6c0d5e8a7b34";

std::string captured_input() {
  return read_file(fs::path(ABACOR_SOURCE_DIR) / "tests/fixtures/cli/claude_statusline.json");
}

ingest::UsageEvent call(const std::string& timestamp, const std::string& session, std::int64_t input,
                        std::int64_t output) {
  Usage u{"claude", timestamp, "claude-sonnet-4-6", input, output, 1};
  u.session_id = session;
  u.claude_cache = ClaudeCacheTokens{20'000, 1'000};
  return usage_event(u);
}

TEST(StatusInput, ReadsTheFieldsItUsesAndPassesOverTheRest) {
  const cli::StatusInput captured = cli::parse_status_input(captured_input());
  EXPECT_EQ(captured.session_id, SESSION);
  EXPECT_EQ(captured.model, "Sonnet 4.6");
  EXPECT_EQ(captured.cwd, "/home/dev/shop");
  EXPECT_EQ(captured.session_cost_usd, 0.4217);
  EXPECT_EQ(captured.five_hour_percent, 23.5);
  EXPECT_EQ(captured.five_hour_resets_at, 1738425600);

  struct Case {
    const char* json;
    cli::StatusInput expected;
  };
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1, 2]", {}},
      {R"({"session_id": 7, "model": "Opus", "cost": {"total_cost_usd": "1.0"}})", {}},
      // model.id when there is no display name; the top-level cwd when there is no workspace.
      {R"({"model": {"id": "claude-opus-4-8"}, "cwd": "/w"})", {.model = "claude-opus-4-8", .cwd = "/w"}},
      {R"({"rate_limits": {"five_hour": {"used_percentage": 80}}})", {.five_hour_percent = 80.0}},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::parse_status_input(c.json), c.expected) << c.json;
}

TEST(StatusLine, ShowsTheWindowsResetAndClaudeCodesOwnFigureWhenTheStoreHasNone) {
  cli::StatusInput in;
  in.model = "Opus";
  in.session_cost_usd = 1.5;
  in.five_hour_percent = 61.6;
  const TimePoint now{std::chrono::seconds(1'800'000'000)};
  in.five_hour_resets_at = 1'800'000'000 + 2 * 3600 + 5 * 60;
  cli::StatusFigures f;
  f.today_cny = 12.345;
  f.month_cny = 1234.5;
  f.month_budget_cny = 2000;
  EXPECT_EQ(cli::status_line(in, f, cli::Locale::zh, now),
            "Opus · 会话 $1.50 (CC) · 今日 ¥12.35 · 本月 ¥1,234.50/¥2,000 (62%) · 5h 62%（2:05 后重置）");
  f.session_cny = 3.0;
  f.month_budget_cny = 0;
  in.five_hour_resets_at = 1'700'000'000;  // past: no time left to show
  EXPECT_EQ(cli::status_line(in, f, cli::Locale::en, now),
            "Opus · session ¥3.00 · today ¥12.35 · month ¥1,234.50 · 5h 62%");
}

class StatuslineProcess : public ::testing::Test {
 protected:
  StatuslineProcess() {
    env_.set("HOME", (env_.dir() / "home").string());
    env_.set("LC_ALL", std::nullopt);
    env_.set("LC_MESSAGES", std::nullopt);
    env_.set("LANG", std::nullopt);
  }
  TempEnv env_;
};

TEST_F(StatuslineProcess, PrintsTheSessionTodayAndMonthAsTheApiCountsThem) {
  api::prepare_store();
  // A zone in which it is now about noon, so that today holds the calls
  // stored now whatever the hour the test runs at.
  const auto now = now_utc();
  const auto utc_hour = std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() % 24;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%+03d:00", static_cast<int>(12 - utc_hour));
  ASSERT_TRUE(save_time_zone(zone)) << zone;
  ingest::insert_events({call(utc_z_text(now), SESSION, 3000, 400), call(utc_z_text(now), SESSION, 1000, 100),
                         call(utc_z_text(now - std::chrono::hours(24 * 40)), "older", 5000, 500)});

  const ProcessResult first = run_abacor({"statusline"}, captured_input());
  const ProcessResult again = run_abacor({"statusline"}, captured_input());
  TestServer server;
  const double today = get_ok(server, "/api/dashboard/summary?period=today")["bill_cost_cny"].get<double>();
  const double month = get_ok(server, "/api/dashboard/summary?period=month")["bill_cost_cny"].get<double>();
  const double all = get_ok(server, "/api/dashboard/summary")["bill_cost_cny"].get<double>();
  ASSERT_GT(today, 0.0);
  EXPECT_EQ(today, month);  // the older call is in an earlier month
  EXPECT_GT(all, month);
  const double budget = total_vendor_budget();
  const std::string yuan = "¥" + thousands_fixed(today, 2);
  const std::string expected = "Sonnet 4.6 · 会话 " + yuan + " · 今日 " + yuan + " · 本月 " + yuan + "/¥" +
                               thousands(std::llround(budget)) + " (" + fixed(month / budget * 100.0, 0) +
                               "%) · 5h 24%\n";
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, expected);
  EXPECT_EQ(again.out, expected);  // from the month kept by the first run
  EXPECT_TRUE(fs::exists(env_.dir() / "data" / cli::STATUS_CACHE_FILE));
  EXPECT_EQ(run_abacor({"statusline", "--locale", "en"}, captured_input()).out,
            "Sonnet 4.6 · session " + yuan + " · today " + yuan + " · month " + yuan + "/¥" +
                thousands(std::llround(budget)) + " (" + fixed(month / budget * 100.0, 0) + "%) · 5h 24%\n");
}

TEST_F(StatuslineProcess, AnythingWrongPrintsTheFallbackAndExitsZero) {
  // No store: none is made.
  ProcessResult r = run_abacor({"statusline"}, captured_input());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Sonnet 4.6 · 衡筹：暂无用量数据\n");
  EXPECT_FALSE(fs::exists(env_.dir() / "data/abacor.db"));
  r = run_abacor({"statusline", "--locale", "en", "--unknown-flag"}, "garbage");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Abacor: no usage data\n");
  // A file that is no store.
  write_file(env_.dir() / "data/abacor.db", std::string(4096, 'x'));
  r = run_abacor({"statusline"}, captured_input());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Sonnet 4.6 · 衡筹：暂无用量数据\n");
}

// The month before today kept in the cache file and brought forward from the
// journal equals the month priced whole: after new calls (held by the rollup
// or not yet), a changed price and a new day.
TEST(StatusFigures, TheKeptMonthEqualsTheMonthPricedWhole) {
  TempEnv env;
  api::prepare_store();
  save_time_zone("+08:00");
  const TimePoint noon = *parse_utc_text("2027-01-15T04:00:00Z");
  const fs::path cache = env.dir() / "data" / cli::STATUS_CACHE_FILE;
  ingest::insert_events({call("2027-01-03T02:00:00Z", "a", 1000, 100), call("2027-01-15T01:00:00Z", "b", 2000, 200),
                         call("2026-12-31T15:00:00Z", "a", 700, 70)});  // 2026-12-31 23:00 at +08:00
  cli::StatusInput in;
  in.session_id = "a";
  const auto check = [&](TimePoint at, const char* step) {
    Db db = get_scan_db();
    const cli::StatusFigures kept = cli::read_status_figures(db, in, at, cache);
    const cli::StatusFigures whole = cli::read_status_figures(db, in, at);
    EXPECT_NEAR(kept.month_cny, whole.month_cny, 1e-9) << step;
    EXPECT_NEAR(kept.today_cny, whole.today_cny, 1e-9) << step;
    return whole;
  };
  const auto first = check(noon, "first");
  EXPECT_GT(first.month_cny, first.today_cny);
  EXPECT_GT(first.today_cny, 0.0);
  ASSERT_TRUE(first.session_cny);
  {
    Db db = get_scan_db();
    ensure_bill_rollup(db);
  }
  check(noon, "rollup caught up");
  ingest::insert_events({call("2027-01-04T02:00:00Z", "a", 4000, 400)});
  const auto unheld = check(noon, "a call the rollup does not hold");
  EXPECT_GT(unheld.month_cny, first.month_cny);
  {
    Db db = get_scan_db();
    ensure_bill_rollup(db);  // now in the journal, after the kept mark
  }
  const auto journal = check(noon, "the call through the journal");
  EXPECT_NEAR(journal.month_cny, unheld.month_cny, 1e-9);
  UserModelPrice price;
  price.model = "claude-sonnet-4-6";
  price.currency = "CNY";
  price.input_per_m = 100.0;
  price.output_per_m = 200.0;
  save_user_price(price);
  const auto repriced = check(noon, "a user price");
  EXPECT_NE(repriced.month_cny, journal.month_cny);
  check(noon + std::chrono::hours(24), "the next day");
  check(*parse_utc_text("2027-02-01T04:00:00Z"), "the next month");
  // The session holds its calls of every day.
  EXPECT_GT(*repriced.session_cny, 0.0);
}

// Many calls the rollup does not hold: read once by id range, then taken
// into the rollup so that the next lines need not sum them again.
TEST(StatusFigures, ALargeBacklogIsTakenIntoTheRollupAfterItIsRead) {
  TempEnv env;
  api::prepare_store();
  save_time_zone("+08:00");
  const TimePoint noon = *parse_utc_text("2027-01-15T04:00:00Z");
  {
    Db db = get_scan_db();
    ensure_bill_rollup(db);
  }
  std::vector<ingest::UsageEvent> backlog(cli::STATUS_CATCH_UP_EVENTS + 1, call("2027-01-15T02:00:00Z", "a", 10, 1));
  ingest::insert_events(backlog);
  Db db = get_scan_db();
  ASSERT_FALSE(sum_bill_rows_not_held(db).empty());
  const cli::StatusFigures f = cli::read_status_figures(db, {}, noon);
  EXPECT_TRUE(sum_bill_rows_not_held(db).empty());
  EXPECT_NEAR(cli::read_status_figures(db, {}, noon).today_cny, f.today_cny, 1e-9);
  EXPECT_GT(f.today_cny, 0.0);
}

}  // namespace
}  // namespace abacor::testing
