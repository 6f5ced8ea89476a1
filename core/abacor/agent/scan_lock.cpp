/*
 * Takes the locks an import needs: the process's mutex first, then the data folder's lock by
 * polling. Threads of one process thus queue on the mutex, and one at a time polls for a ScanLock.
 * Running out of time is an ImportBusy from take() and hold(), but an empty result from try_take()
 * and wait_for_import_lock().
 */
#include "abacor/agent/scan_lock.h"

#include <string>
#include <thread>

#include "abacor/agent/watch_state.h"
#include "abacor/store/import_lock.h"

namespace abacor::agent {

namespace {

using Clock = std::chrono::steady_clock;

// The import lock, asked for every 50 ms: flock and LockFileEx can wait,
// but not for a bounded time nor for a stop request.
std::optional<ImportLockHold> wait_for_folder(std::stop_token stop, const ImportWait& on_wait,
                                        std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  auto reported = start;
  for (;;) {
    // Tried before the limit is checked, so a limit of 0 still makes one attempt.
    if (auto lock = try_import_lock()) return lock;
    const auto now = Clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start);
    if (now - start >= limit) throw ImportBusy(waited);
    if (stop.stop_requested()) return std::nullopt;
    if (on_wait && now - reported >= std::chrono::seconds(1)) {
      reported = now;
      on_wait(waited);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

ImportBusy::ImportBusy(std::chrono::seconds waited)
    : std::runtime_error("另一个 Abacor 进程（服务或 abacor import）正在导入同一数据文件夹的日志，已等待 " +
                         std::to_string(waited.count()) + " 秒仍未结束；请等它完成后再试") {}

std::string import_wait_text(std::chrono::seconds waited) {
  return "等待另一个 Abacor 进程完成导入（已等待 " + std::to_string(waited.count()) + " 秒）…";
}

std::optional<ScanLock> ScanLock::take(std::stop_token stop, const ImportWait& on_wait,
                                       std::chrono::milliseconds limit) {
  // Neither `stop` nor `on_wait` is looked at while this waits. If the folder's lock is not
  // obtained, leaving the function releases the mutex.
  std::unique_lock process(scan_mutex());
  auto folder = wait_for_folder(stop, on_wait, limit);
  if (!folder) return std::nullopt;
  return ScanLock(std::move(process), std::move(*folder));
}

// The result can be dereferenced: take() comes back empty only on a stop request, and a default
// stop_token never has one.
ScanLock ScanLock::hold(std::chrono::milliseconds limit) { return std::move(*take({}, {}, limit)); }

std::optional<ScanLock> ScanLock::try_take(std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  std::unique_lock process(scan_mutex(), std::defer_lock);
  if (!process.try_lock_for(limit)) return std::nullopt;
  // Both waits share one limit: of 10 seconds, 4 spent on the mutex leave 6 for the folder. An
  // overrun becomes 0, which still allows one attempt.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
  try {
    auto folder = wait_for_folder({}, {}, std::max(left, std::chrono::milliseconds(0)));
    return ScanLock(std::move(process), std::move(*folder));
  } catch (const ImportBusy&) {
    return std::nullopt;
  }
}

std::optional<ImportLockHold> wait_for_import_lock(std::chrono::milliseconds limit) {
  try {
    return wait_for_folder({}, {}, limit);
  } catch (const ImportBusy&) {
    return std::nullopt;
  }
}

}  // namespace abacor::agent
