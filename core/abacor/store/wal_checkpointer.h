#pragma once
// Checkpoints of a bulk writer's WAL, run on a thread of their own.
//
// A connection normally copies its WAL back into the database file itself
// once the WAL passes 1000 pages, and waits meanwhile for both files to reach
// the disk. While a BackgroundCheckpointer lives, its writer only asks the
// checkpointer's thread to copy and goes on writing; it waits for a pass only
// when the WAL has grown past `hard_frames`. That wait is what keeps the WAL
// bounded: a WAL starts over from its beginning only when a checkpoint has
// caught up with the last commit before the next one begins.
//
// Each pass is a passive checkpoint on the checkpointer's own connection, so
// it never blocks readers or the writer and never copies a page that a
// reader's snapshot still needs; durability is the store's usual one.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "abacor/store/connection.h"

namespace abacor {

class BackgroundCheckpointer {
 public:
  struct Limits {
    int wake_frames = 2000;  // a pass is asked for once the WAL holds this many
    int hard_frames = 6000;  // the writer waits for a pass beyond this many
  };

  // Takes over `writer`'s checkpoints until destroyed. When the checkpointer's
  // connection cannot be opened, the writer keeps checkpointing itself (the
  // failure is logged). `writer` must outlive this object, and both must be
  // used from the writer's thread only.
  explicit BackgroundCheckpointer(Db& writer) : BackgroundCheckpointer(writer, Limits{}) {}
  BackgroundCheckpointer(Db& writer, Limits limits);
  // Gives the writer its own checkpoints back, then waits for a pass under
  // way to end.
  ~BackgroundCheckpointer();

  BackgroundCheckpointer(const BackgroundCheckpointer&) = delete;
  BackgroundCheckpointer& operator=(const BackgroundCheckpointer&) = delete;

  // Passes run so far, and how often the writer had to wait for one.
  std::int64_t passes() const;
  std::int64_t writer_waits() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int frames) noexcept;
  int schedule(sqlite3* db, const char* name, int frames);
  void run(std::stop_token stop);

  Db& writer_;
  Limits limits_;
  int writer_autocheckpoint_ = 1000;
  std::optional<Db> conn_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_cv_;
  std::int64_t requested_ = 0;
  std::int64_t done_ = 0;
  std::int64_t passes_ = 0;
  std::int64_t waits_ = 0;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace abacor
