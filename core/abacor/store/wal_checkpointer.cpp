#include "abacor/store/wal_checkpointer.h"

#include <exception>

#include <sqlite3.h>

#include "abacor/log.h"

namespace abacor {

BackgroundCheckpointer::BackgroundCheckpointer(Db& writer, Limits limits)
    : writer_(writer), limits_(limits) {
  try {
    writer_autocheckpoint_ = writer_.execAndGet("PRAGMA wal_autocheckpoint").getInt();
    conn_.emplace(get_db());
  } catch (const std::exception& ex) {
    log::store()->warn("background checkpoints unavailable, the writer checkpoints itself: {}",
                       ex.what());
    return;
  }
  // Replaces the writer's automatic checkpoint, which is itself a WAL hook.
  sqlite3_wal_hook(writer_.getHandle(), &BackgroundCheckpointer::on_commit, this);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BackgroundCheckpointer::~BackgroundCheckpointer() {
  if (!conn_) return;
  sqlite3_wal_autocheckpoint(writer_.getHandle(), writer_autocheckpoint_);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::int64_t BackgroundCheckpointer::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

std::int64_t BackgroundCheckpointer::writer_waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

// Runs on the writer's thread after each of its commits; `frames` is the
// length of the WAL.
// SQLite's C frames must never be unwound: whatever goes wrong while
// scheduling (a lock or wait that throws) leaves the commit as it is, and
// the WAL is checkpointed by a later commit or pass.
int BackgroundCheckpointer::on_commit(void* self, sqlite3* db, const char* name,
                                      int frames) noexcept {
  try {
    return static_cast<BackgroundCheckpointer*>(self)->schedule(db, name, frames);
  } catch (...) {
    return SQLITE_OK;
  }
}

int BackgroundCheckpointer::schedule(sqlite3* db, const char* name, int frames) {
  auto* c = this;
  std::unique_lock lock(c->mutex_);
  if (c->stopped_) {
    // The thread is gone (it failed): checkpoint here, as SQLite would.
    lock.unlock();
    if (frames >= c->writer_autocheckpoint_ && c->writer_autocheckpoint_ > 0) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }
  if (frames >= c->limits_.hard_frames) {
    // Only a pass that starts after this commit can catch up with it.
    const std::int64_t target = ++c->requested_;
    c->wake_.notify_one();
    ++c->waits_;
    c->done_cv_.wait(lock, [&] { return c->done_ >= target || c->stopped_; });
  } else if (frames >= c->limits_.wake_frames && c->requested_ == c->done_) {
    ++c->requested_;
    c->wake_.notify_one();
  }
  return SQLITE_OK;
}

void BackgroundCheckpointer::run(std::stop_token stop) {
  try {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return requested_ > done_; })) break;
      const std::int64_t target = requested_;
      lock.unlock();
      // A passive checkpoint copies what no reader still needs and never
      // waits; SQLITE_BUSY only means another checkpoint was running.
      const int rc = sqlite3_wal_checkpoint_v2(conn_->getHandle(), nullptr,
                                               SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        log::store()->warn("background checkpoint failed: {}", sqlite3_errstr(rc));
      }
      lock.lock();
      done_ = target;
      ++passes_;
      done_cv_.notify_all();
    }
  } catch (const std::exception& ex) {
    log::store()->error("background checkpoints stopped: {}", ex.what());
  }
  std::lock_guard lock(mutex_);
  stopped_ = true;
  done_cv_.notify_all();
}

}  // namespace abacor
