/*
 * Runs WAL checkpoints on a background thread for writers that commit without one. A request
 * raises a counter in the shared state and wakes the thread, which opens its own connection for
 * the pass. Writers find that state through a process-wide pointer, set while a service lives, so
 * they need no reference to the service.
 */
#include "abacor/store/deferred_checkpoint.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "abacor/log.h"

namespace abacor {

struct CheckpointService::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::int64_t requested = 0;
  bool stopping = false;
  std::thread thread;
};

namespace {

std::mutex current_mutex;
std::shared_ptr<CheckpointService::State> current;  // the running service's

void run(CheckpointService::State& s) {
  std::int64_t done = 0;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stopping || s.requested > done; });
    if (s.stopping) return;
    // Taken before the pass, so a request that arrives during it leaves `requested` above `done`
    // and gets another pass, while several waiting requests share one.
    done = s.requested;
    lock.unlock();
    try {
      Db db = get_db();
      db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (const std::exception& e) {
      log::store()->warn("checkpoint after a bulk write failed: {}", e.what());
    }
    lock.lock();
  }
}

}  // namespace

CheckpointService::CheckpointService() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_] { run(*s); });
  std::lock_guard lock(current_mutex);
  current = state_;
}

CheckpointService::~CheckpointService() {
  {
    std::lock_guard lock(current_mutex);
    if (current == state_) current.reset();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

bool defer_checkpoints(Db& writer) {
  {
    std::lock_guard lock(current_mutex);
    if (!current) return false;
  }
  writer.exec("PRAGMA wal_autocheckpoint=0");
  return true;
}

void request_checkpoint() {
  std::shared_ptr<CheckpointService::State> s;
  {
    std::lock_guard lock(current_mutex);
    // This copy keeps the state alive after the lock is released, even if the service is destroyed
    // meanwhile.
    s = current;
  }
  if (!s) return;
  {
    std::lock_guard lock(s->mutex);
    ++s->requested;
  }
  s->wake.notify_all();
}

}  // namespace abacor
