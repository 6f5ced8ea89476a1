/*
 * Runs agent cycles from two sources, a timer thread and manual requests, each of which first
 * claims a run with begin_run and then works it off with finish_run. Settings are read from the
 * store again at each check, so a changed interval or switch takes effect without restarting the
 * timer. The timer and the background runs live in one process-wide State, whose mutex guards the
 * handles but is not held while a cycle runs.
 */
#include "abacor/agent/scheduler.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "abacor/agent/cycle.h"
#include "abacor/log.h"
#include "abacor/store/connection.h"
#include "abacor/store/kv_settings.h"
#include "abacor/store/schema.h"
#include "abacor/util/text.h"
#include "abacor/util/stop_wait.h"

namespace abacor::agent {

namespace {

auto logger() { return log::get("abacor.agent"); }

struct Settings {
  bool enabled = true;
  std::chrono::seconds wait = AGENT_DEFAULT_WAIT;
};

// The stored settings as the timer reads them; a stored interval that is
// not a whole number throws (the check then waits the default).
Settings read_settings() {
  init_db();
  Db db = get_db();
  Settings s;
  const std::string enabled = get_kv(db, "agent_config", "auto_enabled").value_or("true");
  const std::string interval = get_kv(db, "agent_config", "interval_seconds").value_or("300");
  // Text other than "true" turns the timer's cycles off, "1" and "yes" included; only a missing
  // entry counts as enabled.
  s.enabled = to_lower(enabled) == "true";
  const auto seconds = stored_whole_number(interval);
  if (!seconds) throw std::invalid_argument("interval_seconds is not a whole number");
  s.wait = std::chrono::seconds(clamp_interval(*seconds));
  return s;
}

void timer_loop(std::stop_token stop, AgentTimerWaits waits) {
  if (autoscan_disabled()) {
    logger()->info("自动扫描已被 ABACOR_DISABLE_AUTOSCAN 关闭");
    return;
  }
  if (!wait_unless_stopped(stop, waits.first)) return;
  while (!stop.stop_requested()) {
    std::chrono::seconds wait = AGENT_DEFAULT_WAIT;
    try {
      const Settings s = read_settings();
      // Taken over before the cycle starts, so a cycle that throws keeps the stored interval,
      // while a failed read_settings leaves the default and runs no cycle.
      wait = s.wait;
      if (s.enabled) {
        if (const auto run_id = begin_run("scheduled", true)) {
          logger()->info("Agent scheduled cycle starting");
          finish_run(*run_id, "scheduled");
        }
      }
    } catch (const std::exception& e) {
      logger()->error("Agent scheduled cycle failed: {}", e.what());
    }
    // With an interval of 300 and the usual 1000 ms per second this waits 300000 ms; a per_second
    // of 1 ms makes it 300 ms.
    if (!wait_unless_stopped(stop, waits.per_second * wait.count())) return;
  }
}

// A background run requested over HTTP; `done` is set when its cycle ended.
struct BackgroundRun {
  // Shared with the thread, which holds its own copy of the pointer and so needs no reference to
  // the list entry.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

struct State {
  std::mutex mutex;
  std::unique_ptr<std::jthread> timer;
  std::list<BackgroundRun> runs;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::chrono::seconds next_agent_wait() {
  try {
    return read_settings().wait;
  } catch (const std::exception&) {
    return AGENT_DEFAULT_WAIT;
  }
}

void start_agent_scheduler(AgentTimerWaits waits) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A timer thread that has ended by itself is still joinable, so it counts as started until
  // stop_agent_scheduler takes it out.
  if (s.timer && s.timer->joinable() && !s.timer->get_stop_token().stop_requested()) return;
  s.timer = std::make_unique<std::jthread>(timer_loop, waits);
}

void stop_agent_scheduler() {
  State& s = state();
  std::unique_ptr<std::jthread> timer;
  std::list<BackgroundRun> runs;
  {
    // The handles are moved out under the lock and joined after it is released, so other callers
    // don't wait on the mutex for a whole cycle.
    std::lock_guard lock(s.mutex);
    timer = std::move(s.timer);
    runs.swap(s.runs);
  }
  if (timer) {
    timer->request_stop();
    timer->join();
  }
  runs.clear();  // joins: a run in progress finishes
}

Json start_manual_run() {
  const auto run_id = begin_run("manual", true);
  if (!run_id) {
    return Json{{"status", "already_running"}, {"message", "Agent 正在运行，请稍候刷新"}};
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Threads of runs that ended are joined here, so the list stays short.
  for (auto it = s.runs.begin(); it != s.runs.end();) {
    // Erasing destroys the jthread, which joins it; `done` is the thread's last step, so that join
    // is short.
    it = it->done->load() ? s.runs.erase(it) : std::next(it);
  }
  BackgroundRun& run = s.runs.emplace_back();
  run.thread = std::jthread([id = *run_id, done = run.done] {
    try {
      finish_run(id, "manual");
    } catch (const std::exception& e) {
      logger()->error("Agent background run failed: {}", e.what());
    }
    done->store(true);
  });
  return Json{{"status", "started"}, {"message", "Agent 已在后台启动，页面将自动刷新"}};
}

}  // namespace abacor::agent
