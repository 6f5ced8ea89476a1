#pragma once
// The balance sync: refreshes the account balance of every active vendor
// connection, on a timer and on request. Its settings and the summary of
// its last run live in app_settings under "balance_sync.*".
//
// The timer is one background thread started by the application's start-up
// hook and stopped by its shut-down hook: 12 seconds after start, then after
// each run max(60, interval_minutes x 60) seconds, or 300 seconds while the
// timer is off or its interval is 0. Stopping ends a wait at once and a run
// after the vendor call in progress. A failing step is logged on
// "abacor.balance" and the loop goes on.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "abacor/util/json.h"

namespace abacor::vendor_api {

inline constexpr int DEFAULT_INTERVAL_MINUTES = 5;
inline constexpr int MAX_INTERVAL_MINUTES = 1440;
inline constexpr int DEFAULT_BALANCE_TIMEOUT_SECONDS = 10;
inline constexpr int MIN_BALANCE_TIMEOUT_SECONDS = 3;
inline constexpr int MAX_BALANCE_TIMEOUT_SECONDS = 60;

// The settings view. Stored values outside their range read clamped; a
// summary that is absent, empty or not JSON reads as null.
struct BalanceSyncConfig {
  bool auto_enabled = true;
  int interval_minutes = DEFAULT_INTERVAL_MINUTES;
  int timeout_seconds = DEFAULT_BALANCE_TIMEOUT_SECONDS;
  std::optional<std::string> last_run_at;
  Json last_summary;  // null when none

  // {auto_enabled, interval_minutes, timeout_seconds, last_run_at, last_summary}
  Json to_json() const;
};

// Reads the settings. Throws on store errors.
BalanceSyncConfig get_balance_sync_config();

// Writes each given value (interval clamped to 0..1440, time-out to 3..60,
// the switch as "true"/"false") in one transaction; returns the view.
BalanceSyncConfig save_balance_sync_config(std::optional<bool> auto_enabled = std::nullopt,
                                           std::optional<int> interval_minutes = std::nullopt,
                                           std::optional<int> timeout_seconds = std::nullopt);

// One run: the balance of every active connection, newest first, one after
// another, with `timeout_seconds` (else the stored time-out) per call. Saves
// last_run_at and last_summary and answers {ok, synced_at, total,
// success_count, failed, timeout_seconds, results}. Only `ok` results count
// as successes. An error that escapes (a key that cannot be decrypted) ends
// the run without a saved summary; so does a stop request, between calls.
Json run_balance_sync_all(std::optional<int> timeout_seconds = std::nullopt,
                          std::stop_token stop = {});

inline constexpr std::chrono::seconds BALANCE_FIRST_WAIT{12};
inline constexpr std::chrono::seconds BALANCE_IDLE_WAIT{300};
inline constexpr std::chrono::seconds BALANCE_MIN_WAIT{60};

// How long the timer waits after a step with these settings: the interval
// (at least BALANCE_MIN_WAIT) when timed runs are on, else BALANCE_IDLE_WAIT.
std::chrono::seconds next_balance_wait(const BalanceSyncConfig& config);

// The timer's clock: the first wait, and the length of one of its seconds
// (tests shorten both).
struct BalanceTimerWaits {
  std::chrono::milliseconds first{BALANCE_FIRST_WAIT};
  std::chrono::milliseconds per_second{1000};
};

// Starts the timer thread unless one is running. Thread-safe.
void start_balance_scheduler(BalanceTimerWaits waits = {});
// Stops the timer and waits for its thread; a no-op when none runs.
void stop_balance_scheduler();

}  // namespace abacor::vendor_api
