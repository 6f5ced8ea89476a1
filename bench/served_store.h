#pragma once
// The real application serving a benchmark store on a loopback port, and
// the timing of repeated calls: the first call (which brings the rollups up
// to date after the store was written), then the median and the largest of
// the runs that follow.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "abacor/api/app.h"

namespace abacor::bench {

struct Timing {
  double first_ms = 0;
  double median_ms = 0;
  double max_ms = 0;
};

// `call` once, then `runs` (even) more times.
Timing time_calls(const std::function<void()>& call, int runs = 20);

// time_calls of GET `path`, ending the process when an answer is not 200.
Timing time_get(httplib::Client& client, const std::string& path);

// The same of POST `path` with an empty JSON body.
Timing time_post(httplib::Client& client, const std::string& path);

// The views store of `events` events (views_corpus.h) served until destruction.
class ServedStore {
 public:
  explicit ServedStore(std::size_t events);
  // The store in `data_dir`, served the same way.
  explicit ServedStore(const std::filesystem::path& data_dir);
  ~ServedStore();
  httplib::Client& client() { return *client_; }

 private:
  std::unique_ptr<api::App> app_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace abacor::bench
