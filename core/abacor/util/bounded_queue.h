#pragma once
// A queue between producer threads and one consumer that holds at most
// `limit` items, so that producers wait instead of filling memory when the
// consumer is slower.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace abacor {

template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t limit, std::size_t producers) : limit_(limit), producers_left_(producers) {}

  // Waits for room; false when the consumer closed the queue (the item is
  // dropped).
  bool push(T&& item) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return items_.size() < limit_ || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // The next item, or nullopt once every producer is done and nothing is
  // left, or the queue was closed.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || producers_left_ == 0 || closed_; });
    if (items_.empty() || closed_) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    space_.notify_one();
    return item;
  }

  // A producer has finished (each calls it once).
  void producer_done() {
    std::lock_guard lock(mutex_);
    --producers_left_;
    ready_.notify_all();
  }

  // Ends the exchange: waiting producers and the consumer return at once.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    space_.notify_all();
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable space_, ready_;
  std::deque<T> items_;
  std::size_t limit_;
  std::size_t producers_left_;
  bool closed_ = false;
};

}  // namespace abacor
