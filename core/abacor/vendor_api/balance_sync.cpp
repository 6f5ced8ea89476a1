/*
 * Runs the balance refresh and keeps its settings and last result as key/value settings. A run
 * fixes its time-out once, asks for one connection's balance after another, and stores the time
 * and the summary together after the last call. The timer loop reads the settings afresh on each
 * turn, so a saved change takes effect at the next turn without a restart. One mutex guards the
 * single slot for the timer's thread; start fills it and stop empties it, so the timer can be
 * started again.
 */
#include "abacor/vendor_api/balance_sync.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "abacor/log.h"
#include "abacor/money/connection_records.h"
#include "abacor/store/connection.h"
#include "abacor/store/kv_settings.h"
#include "abacor/store/schema.h"
#include "abacor/util/text.h"
#include "abacor/util/time.h"
#include "abacor/vendor_api/sync.h"
#include "abacor/util/stop_wait.h"

namespace abacor::vendor_api {

namespace {

constexpr const char* KEY_AUTO = "balance_sync.auto_enabled";
constexpr const char* KEY_INTERVAL = "balance_sync.interval_minutes";
constexpr const char* KEY_TIMEOUT = "balance_sync.timeout_seconds";
constexpr const char* KEY_LAST_RUN = "balance_sync.last_run_at";
constexpr const char* KEY_LAST_SUMMARY = "balance_sync.last_summary";

// Text that does not parse gives the fallback, and a fraction is cut, so "7.9" reads as 7. The
// clamp works on the double, before the cast, because casting a value beyond int's range is
// undefined; with bounds 0 and 1440, "99999999999" gives 1440.
int stored_int(const std::string& text, int fallback, int lo, int hi) {
  const auto v = parse_real(trim(text));
  const double n = v ? *v : fallback;
  return static_cast<int>(std::clamp(n, static_cast<double>(lo), static_cast<double>(hi)));
}

std::shared_ptr<spdlog::logger> logger() { return log::get("abacor.balance"); }

}  // namespace

Json BalanceSyncConfig::to_json() const {
  return Json{{"auto_enabled", auto_enabled},
              {"interval_minutes", interval_minutes},
              {"timeout_seconds", timeout_seconds},
              {"last_run_at", last_run_at ? Json(*last_run_at) : Json()},
              {"last_summary", last_summary}};
}

BalanceSyncConfig get_balance_sync_config() {
  Db db = get_db();
  BalanceSyncConfig c;
  // Only "true" turns the timer on, whatever its case or outer spaces; other text, such as "1",
  // reads as off.
  c.auto_enabled = to_lower(trim(get_setting(db, KEY_AUTO, "true"))) == "true";
  c.interval_minutes = stored_int(get_setting(db, KEY_INTERVAL, "5"), DEFAULT_INTERVAL_MINUTES, 0,
                                  MAX_INTERVAL_MINUTES);
  c.timeout_seconds =
      stored_int(get_setting(db, KEY_TIMEOUT, "10"), DEFAULT_BALANCE_TIMEOUT_SECONDS,
                 MIN_BALANCE_TIMEOUT_SECONDS, MAX_BALANCE_TIMEOUT_SECONDS);
  if (std::string last = get_setting(db, KEY_LAST_RUN, ""); !last.empty()) c.last_run_at = last;
  if (auto summary = parse_json(get_setting(db, KEY_LAST_SUMMARY, ""))) c.last_summary = *summary;
  return c;
}

BalanceSyncConfig save_balance_sync_config(std::optional<bool> auto_enabled,
                                           std::optional<int> interval_minutes,
                                           std::optional<int> timeout_seconds) {
  {
    // This block closes the transaction and its connection before the view is read back through
    // another connection.
    Db db = get_db();
    WriteTransaction tx(db);
    if (auto_enabled) set_setting(db, KEY_AUTO, *auto_enabled ? "true" : "false");
    if (interval_minutes) {
      set_setting(db, KEY_INTERVAL,
                  std::to_string(std::clamp(*interval_minutes, 0, MAX_INTERVAL_MINUTES)));
    }
    if (timeout_seconds) {
      set_setting(db, KEY_TIMEOUT,
                  std::to_string(std::clamp(*timeout_seconds, MIN_BALANCE_TIMEOUT_SECONDS,
                                            MAX_BALANCE_TIMEOUT_SECONDS)));
    }
    tx.commit();
  }
  return get_balance_sync_config();
}

Json run_balance_sync_all(std::optional<int> timeout_seconds, std::stop_token stop) {
  const int timeout = timeout_seconds ? *timeout_seconds : get_balance_sync_config().timeout_seconds;
  const Json connections = list_connections(true);
  Json results = Json::array();
  int successes = 0;
  for (const Json& conn : connections) {
    // Checked before each call only: a stop that arrives during the last call still lets the
    // summary be saved, and so does an empty connection list.
    if (stop.stop_requested()) throw std::runtime_error("balance sync stopped");
    const std::int64_t id = conn["id"].get<std::int64_t>();
    Json item{{"id", id}, {"name", conn.value("name", Json())}};
    const Json result = fetch_connection_balance(id, std::chrono::seconds(timeout));
    if (result.value("ok", false)) ++successes;
    item.update(result);
    results.push_back(std::move(item));
  }
  const int total = static_cast<int>(connections.size());
  const Json summary{{"total", total},
                     {"success_count", successes},
                     {"failed", total - successes},
                     {"timeout_seconds", timeout},
                     {"results", std::move(results)}};
  {
    // Opened only after the last vendor call, so this write transaction never waits on the
    // network.
    Db db = get_db();
    WriteTransaction tx(db);
    set_setting(db, KEY_LAST_RUN, utc_now_z());
    set_setting(db, KEY_LAST_SUMMARY, dump_json(summary));
    tx.commit();
  }
  // Here ok means that the run finished, not that the balances came: with 3 connections all
  // failing it is still true, with failed at 3.
  Json out{{"ok", true}, {"synced_at", local_now_naive()}};
  out.update(summary);
  return out;
}

std::chrono::seconds next_balance_wait(const BalanceSyncConfig& config) {
  // An interval of 0 counts as off; 1 gives 60 seconds and 5 gives 300.
  if (!config.auto_enabled || config.interval_minutes <= 0) return BALANCE_IDLE_WAIT;
  return std::max(BALANCE_MIN_WAIT, std::chrono::seconds(config.interval_minutes * 60));
}

namespace {

void timer_loop(std::stop_token stop, BalanceTimerWaits waits) {
  auto scaled = [&](std::chrono::seconds s) { return waits.per_second * s.count(); };
  if (!wait_unless_stopped(stop, waits.first)) return;
  while (!stop.stop_requested()) {
    // A failure before the interval is known, in init_db or the settings read, leaves this idle
    // wait in force; a failure inside the run keeps the interval's wait, which is set before the
    // run starts.
    std::chrono::seconds wait = BALANCE_IDLE_WAIT;
    try {
      init_db();
      const BalanceSyncConfig config = get_balance_sync_config();
      if (config.auto_enabled && config.interval_minutes > 0) {
        wait = next_balance_wait(config);
        logger()->info("Balance sync scheduled run (every {} min)", config.interval_minutes);
        run_balance_sync_all(std::nullopt, stop);
      }
    } catch (const std::exception& e) {
      // A stop makes the run throw as well; that is a normal end and is not logged.
      if (!stop.stop_requested()) logger()->error("Balance sync scheduled run failed: {}", e.what());
    }
    if (!wait_unless_stopped(stop, scaled(wait))) return;
  }
}

std::mutex& scheduler_mutex() {
  static std::mutex m;
  return m;
}

// Access it only with scheduler_mutex held. A thread still in the slot at program exit is stopped
// and joined by jthread's destructor.
std::unique_ptr<std::jthread>& scheduler_thread() {
  static std::unique_ptr<std::jthread> thread;
  return thread;
}

}  // namespace

void start_balance_scheduler(BalanceTimerWaits waits) {
  std::lock_guard lock(scheduler_mutex());
  auto& thread = scheduler_thread();
  if (thread && thread->joinable() && !thread->get_stop_token().stop_requested()) return;
  // jthread passes its own stop token as timer_loop's first argument, which is how request_stop
  // reaches the waits and the run.
  thread = std::make_unique<std::jthread>(timer_loop, waits);
}

void stop_balance_scheduler() {
  // The thread is moved out under the lock but joined outside it, so a vendor call in progress
  // does not hold up other callers of start or stop. The timer thread must not call this, since it
  // cannot join itself.
  std::unique_ptr<std::jthread> thread;
  {
    std::lock_guard lock(scheduler_mutex());
    thread = std::move(scheduler_thread());
  }
  if (thread) {
    thread->request_stop();
    thread->join();
  }
}

}  // namespace abacor::vendor_api
