#include "abacor/vendor_api/balance_sync.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "abacor/money/connection_records.h"
#include "abacor/store/connection.h"
#include "abacor/store/kv_settings.h"
#include "abacor/store/schema.h"
#include "abacor/util/time.h"
#include "abacor/vendor_api/key_store.h"
#include "support/temp_env.h"
#include "support/vendor_stand_in.h"

namespace abacor::vendor_api {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::VendorStandIn;
using namespace std::chrono_literals;

class BalanceSync : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("no_proxy", "127.0.0.1");
    env_.set("NO_PROXY", "127.0.0.1");
    init_db();
  }
  void TearDown() override {
    stop_balance_scheduler();
    set_clock_for_testing(std::nullopt);
  }
  static void store(const std::string& key, const std::string& value) {
    Db db = get_db();
    set_setting(db, key, value);
  }
  // A null path leaves that URL out of the record, so a connection can offer just one of the two
  // protocols.
  std::int64_t add(const std::string& name, const char* openai, const char* anthropic) {
    Json data{{"name", name}, {"model_id", "deepseek-chat"}, {"api_key_encrypted", encrypt_api_key("sk-balance-0001")}};
    if (openai) data["openai_base_url"] = vendor_.url(openai);
    if (anthropic) data["anthropic_base_url"] = vendor_.url(anthropic);
    return save_connection(data);
  }
  TempEnv env_;
  VendorStandIn vendor_;
};

TEST_F(BalanceSync, SettingsReadClampedAndSaveClamped) {
  EXPECT_EQ(get_balance_sync_config().to_json(),
            Json::parse(R"({"auto_enabled":true,"interval_minutes":5,"timeout_seconds":10,
                            "last_run_at":null,"last_summary":null})"));
  // These values go straight into the store, past the clamping done on save, so reading has to
  // cope by itself: 5000 minutes becomes 1440, 1 second becomes 3, and broken JSON or an empty
  // time reads as null.
  store("balance_sync.auto_enabled", "TRUE");
  store("balance_sync.interval_minutes", "5000");
  store("balance_sync.timeout_seconds", "1");
  store("balance_sync.last_summary", "{not json");
  store("balance_sync.last_run_at", "");
  Json view = get_balance_sync_config().to_json();
  EXPECT_EQ(view, Json::parse(R"({"auto_enabled":true,"interval_minutes":1440,"timeout_seconds":3,
                                  "last_run_at":null,"last_summary":null})"));
  // Text that is no number falls back to the default 5, not to a bound.
  store("balance_sync.interval_minutes", "abc");
  EXPECT_EQ(get_balance_sync_config().interval_minutes, 5);

  const BalanceSyncConfig saved = save_balance_sync_config(false, -3, 99);
  EXPECT_FALSE(saved.auto_enabled);
  EXPECT_EQ(saved.interval_minutes, 0);
  EXPECT_EQ(saved.timeout_seconds, 60);
  Db db = get_db();
  EXPECT_EQ(get_setting(db, "balance_sync.auto_enabled"), "false");
  EXPECT_EQ(get_setting(db, "balance_sync.timeout_seconds"), "60");
  // Arguments that are empty or left out keep their stored value, here the 60 clamped from 99 just
  // before.
  EXPECT_EQ(save_balance_sync_config(std::nullopt, 7).timeout_seconds, 60);
}

TEST_F(BalanceSync, TimerWaits) {
  struct Case {
    bool on;
    int minutes;
    std::chrono::seconds wait;
  };
  // Switched off or at interval 0, the timer still wakes every 300 s, which lets it notice changed
  // settings. Otherwise the wait is minutes times 60, so 1440 gives 86400 s.
  const Case cases[] = {{true, 0, 300s}, {true, 1, 60s}, {true, 5, 300s}, {true, 1440, 86400s}, {false, 1, 300s}};
  for (const auto& c : cases) {
    BalanceSyncConfig config;
    config.auto_enabled = c.on;
    config.interval_minutes = c.minutes;
    EXPECT_EQ(next_balance_wait(config), c.wait) << c.on << " " << c.minutes;
  }
}

TEST_F(BalanceSync, RunsCountOnlyFetchedBalancesAndSaveTheSummary) {
  // Pinning the clock makes the saved run time an exact value to compare.
  set_clock_for_testing(*parse_utc_text("2026-06-05 08:30:00"));
  Json empty = run_balance_sync_all();
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["success_count"], 0);
  EXPECT_EQ(empty["failed"], 0);
  EXPECT_EQ(empty["timeout_seconds"], 10);

  vendor_.answer("GET /deepseek/user/balance", 200,
                 std::string(R"({"balance_infos":[{"currency":"CNY","total_balance":"12.5"}]})"));
  const auto anthropic = add("克劳德", nullptr, "/an");
  const auto deepseek = add("深度求索", "/deepseek", nullptr);
  // The argument replaces the default time-out of 10 s for this run.
  const Json run = run_balance_sync_all(4);
  EXPECT_EQ(run["ok"], true);
  EXPECT_EQ(run["total"], 2);
  EXPECT_EQ(run["success_count"], 1);
  EXPECT_EQ(run["failed"], 1);
  EXPECT_EQ(run["timeout_seconds"], 4);
  const Json& results = run["results"];
  ASSERT_EQ(results.size(), 2u);
  // The connection added second is expected first in the results.
  EXPECT_EQ(results[0]["id"], deepseek);
  EXPECT_EQ(results[0]["balance_cny"], 12.5);
  EXPECT_EQ(results[1]["id"], anthropic);
  // A vendor kind without a balance query counts as failed, which is why 2 connections give 1
  // success and 1 failure.
  EXPECT_EQ(results[1]["reason"], "not_supported");

  const BalanceSyncConfig config = get_balance_sync_config();
  EXPECT_EQ(config.last_run_at, "2026-06-05T08:30:00Z");
  // The stored summary is the run's result without these two fields; the time is kept under its
  // own setting.
  Json summary = run;
  summary.erase("ok");
  summary.erase("synced_at");
  EXPECT_EQ(config.last_summary, summary);
  Db db = get_db();
  EXPECT_NE(get_setting(db, "balance_sync.last_summary").find("深度求索"), std::string::npos);
}

TEST_F(BalanceSync, TheTimerRunsAfterItsFirstWaitAndStopsAtOnce) {
  vendor_.answer("GET /deepseek/user/balance", 200,
                 std::string(R"({"balance_infos":[{"currency":"CNY","total_balance":1}]})"));
  add("ds", "/deepseek", nullptr);
  // The first duration is the wait before the first run, the second is the length of one timer
  // second.
  start_balance_scheduler(BalanceTimerWaits{50ms, 1ms});
  start_balance_scheduler(BalanceTimerWaits{50ms, 1ms});  // one timer only
  // Polls for up to 4 s until a second request proves that the timer repeats.
  for (int i = 0; i < 400 && vendor_.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The default interval (5 min = 300 timer seconds) is 300 ms here.
  EXPECT_GE(vendor_.requests().size(), 2u);
  EXPECT_TRUE(get_balance_sync_config().last_run_at);

  // Interval 0 switches the runs off without touching the auto flag.
  save_balance_sync_config(std::nullopt, 0);
  const auto t0 = std::chrono::steady_clock::now();
  stop_balance_scheduler();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Switched off: the timer only looks at the settings.
  start_balance_scheduler(BalanceTimerWaits{10ms, 1ms});
  // Lets the 10 ms first wait pass before the record is cleared. The 700 ms that follow span two
  // idle waits of 300 ms each.
  std::this_thread::sleep_for(50ms);
  vendor_.clear();
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(vendor_.requests().empty());
  stop_balance_scheduler();

  // A long first wait ends at once on stop.
  start_balance_scheduler();
  const auto t1 = std::chrono::steady_clock::now();
  stop_balance_scheduler();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
}

}  // namespace
}  // namespace abacor::vendor_api
