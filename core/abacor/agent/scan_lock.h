#pragma once
// What every reader of local logs holds while it reads positions and
// stores events: the process's scan lock (one scan, catch-up or resync at a
// time in the process), then the data folder's import lock
// (store/import_lock.h: one importing process per data folder).

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "abacor/store/import_lock.h"

namespace abacor::agent {

// How long a second importer (`abacor import`, a catch-up, a resync) waits
// for the first before it gives up; a scan of the service waits less (the
// next cycle tries again), an upload less still.
inline constexpr std::chrono::seconds IMPORT_WAIT_LIMIT{600};
inline constexpr std::chrono::seconds SCAN_WAIT_LIMIT{60};
inline constexpr std::chrono::seconds UPLOAD_WAIT_LIMIT{10};

// Another process kept the data folder's import lock past the wait; its
// text says so in Chinese, with what to do.
struct ImportBusy : std::runtime_error {
  explicit ImportBusy(std::chrono::seconds waited);
};

// Called about once a second while another process holds the import lock,
// with the time waited so far.
using ImportWait = std::function<void(std::chrono::seconds waited)>;

// "等待另一个 Abacor 进程完成导入（已等待 N 秒）…": the line a waiting
// command shows.
std::string import_wait_text(std::chrono::seconds waited);

class ScanLock {
 public:
  // Waits for the process's scan lock as long as it takes (its holders are
  // this process's own imports), then for the import lock up to `limit`.
  // Nothing when `stop` is requested meanwhile; throws ImportBusy past the
  // limit.
  static std::optional<ScanLock> take(std::stop_token stop = {}, const ImportWait& on_wait = {},
                                      std::chrono::milliseconds limit = IMPORT_WAIT_LIMIT);
  // take() with no stop; throws ImportBusy past the limit.
  static ScanLock hold(std::chrono::milliseconds limit = IMPORT_WAIT_LIMIT);
  // As take(), but waits for the process's scan lock too at most `limit`.
  static std::optional<ScanLock> try_take(std::chrono::milliseconds limit);

 private:
  ScanLock(std::unique_lock<std::timed_mutex> process, ImportLockHold folder)
      : process_(std::move(process)), folder_(std::move(folder)) {}

  std::unique_lock<std::timed_mutex> process_;
  ImportLockHold folder_;
};

// The data folder's import lock alone, waited for up to `limit`; nothing
// past it. For an importer that keeps to the store's write lock within the
// process (a Claude Code upload) but must not run beside another process's
// import.
std::optional<ImportLockHold> wait_for_import_lock(std::chrono::milliseconds limit);

}  // namespace abacor::agent
