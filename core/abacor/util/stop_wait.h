#pragma once
// Waiting in background threads that a stop request must end at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace abacor {

// Sleeps for `d` unless a stop is requested; false when stopped.
inline bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace abacor
