#pragma once
// The agent's timer and its background runs. The timer is one std::jthread
// started by the service's start-up hook and stopped by its shut-down hook:
// 5 seconds after start, then after each check the stored interval (clamped
// to 60..3600 seconds; 300 when it cannot be read) measured from the end of
// the check and its cycle. A check runs a "scheduled" cycle when
// auto_enabled is "true" (any letter case) and no cycle is running. With
// ABACOR_DISABLE_AUTOSCAN set, the timer logs that once and ends.
//
// A stop ends a wait at once; a cycle already running finishes first, so a
// stop never leaves a run row "running" unless the process dies. Runs
// requested over HTTP run on background threads of their own, which the
// stop waits for as well.

#include <chrono>

#include "abacor/util/json.h"

namespace abacor::agent {

inline constexpr std::chrono::seconds AGENT_FIRST_WAIT{5};
inline constexpr std::chrono::seconds AGENT_DEFAULT_WAIT{300};

// The timer's clock: the first wait, and the length of one of its seconds
// (tests shorten both).
struct AgentTimerWaits {
  std::chrono::milliseconds first{AGENT_FIRST_WAIT};
  std::chrono::milliseconds per_second{1000};
};

// Seconds to wait after a check with the stored settings: the interval
// clamped to 60..3600, or 300 when it is not a whole number. Reads the store.
std::chrono::seconds next_agent_wait();

// Starts the timer unless one is running. Thread-safe.
void start_agent_scheduler(AgentTimerWaits waits = {});
// Stops the timer and waits for it and for every background run.
void stop_agent_scheduler();

// Starts a "manual" cycle on a background thread unless one is running:
// {status "started" | "already_running", message}. Answers at once.
Json start_manual_run();

}  // namespace abacor::agent
