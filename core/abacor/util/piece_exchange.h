#pragma once
// Pieces of several files on their way from producer threads to one
// consumer that must never end a transaction inside a file.
//
// Each file's pieces arrive in order, the last one marked. The consumer
// takes pieces of any file as they come; a file whose first piece it took is
// "begun" until it takes the last. Before it commits it asks only for pieces
// of begun files (and of files whose pieces are all waiting) until none is
// begun. At most `limit` pieces wait; the producer of a begun file may
// always add one when none of its own waits, so that a consumer finishing
// its begun files never waits on a piece that cannot be added.
//
// `Piece` is movable and has a `bool last`. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace abacor {

template <typename Piece>
class PieceExchange {
 public:
  // `files` pieces marked last end the exchange.
  PieceExchange(std::size_t files, std::size_t limit) : files_(files), limit_(limit) {}

  // Waits for room; false when the exchange was closed (the piece is dropped).
  bool push(std::size_t file, Piece&& piece) {
    std::unique_lock lock(mutex_);
    // Each waiting producer sleeps on a condition of its own, so that a
    // pop wakes the one producer that can use the room it made instead of
    // all of them (with every parser waiting on the writer, waking them all
    // on each pop cost the writer a tenth of its time). The waker takes it
    // off the list, so that the next pop wakes another.
    Sleeper me;
    while (!closed_ && !room_for(file)) {
      if (!me.listed) {
        me.at = sleepers_.emplace(file, &me);
        me.listed = true;
      }
      me.room.wait(lock);
    }
    if (me.listed) sleepers_.erase(me.at);
    if (closed_) return false;
    queues_[file].push_back(std::move(piece));
    ++waiting_;
    ready_.notify_one();  // the one consumer
    return true;
  }

  // The next piece (its file's number in `file`), begun files first: when
  // `begun_only`, of a begun file or of one whose pieces are all waiting,
  // else of any file. nullopt once every file is done, when the exchange was
  // closed, or at once when `begun_only` and no file is begun.
  std::optional<Piece> pop(std::size_t& file, bool begun_only) {
    std::unique_lock lock(mutex_);
    auto next = queues_.end();
    ready_.wait(lock, [&] {
      next = queues_.end();
      if (closed_ || done_ == files_ || (begun_only && begun_.empty())) return true;
      for (const std::size_t f : begun_) {
        if (auto it = queues_.find(f); it != queues_.end()) {
          next = it;
          return true;
        }
      }
      for (auto it = queues_.begin(); it != queues_.end(); ++it) {
        if (!begun_only || it->second.back().last) {
          next = it;
          return true;
        }
      }
      return false;
    });
    if (closed_ || next == queues_.end()) return std::nullopt;
    file = next->first;
    std::optional<Piece> piece(std::move(next->second.front()));
    next->second.pop_front();
    if (next->second.empty()) queues_.erase(next);
    --waiting_;
    if (piece->last) {
      begun_.erase(file);
      ++done_;
    } else {
      begun_.insert(file);
    }
    wake_producers(file);
    return piece;
  }

  // Whether the consumer took part of a file but not its last piece.
  bool any_begun() {
    std::lock_guard lock(mutex_);
    return !begun_.empty();
  }

  // Ends every wait; later pushes drop their piece and pops return nullopt.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (!sleepers_.empty()) wake(sleepers_.begin());
    ready_.notify_all();
  }

 private:
  bool room_for(std::size_t file) const {
    return waiting_ < limit_ || (begun_.contains(file) && !queues_.contains(file));
  }

  // After a pop from `file`: the producer of `file` when it may now add a
  // piece beyond the limit, and one producer for the room made. Under the
  // mutex. A producer woken in vain (another took the room first) waits
  // again; every pop wakes one more, so none is left waiting beside room.
  void wake_producers(std::size_t file) {
    bool own = false;
    if (auto it = sleepers_.find(file); it != sleepers_.end() && room_for(file)) {
      wake(it);
      own = true;
    }
    if (waiting_ + (own ? 1 : 0) < limit_ && !sleepers_.empty()) wake(sleepers_.begin());
  }

  struct Sleeper;
  using Sleepers = std::multimap<std::size_t, Sleeper*>;
  struct Sleeper {
    std::condition_variable room;
    bool listed = false;
    typename Sleepers::iterator at;
  };

  void wake(typename Sleepers::iterator it) {
    it->second->listed = false;
    it->second->room.notify_one();
    sleepers_.erase(it);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  // The producers waiting for room, by the file they push.
  Sleepers sleepers_;
  std::map<std::size_t, std::deque<Piece>> queues_;  // only files with waiting pieces
  std::set<std::size_t> begun_;
  std::size_t files_, limit_;
  std::size_t done_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace abacor
