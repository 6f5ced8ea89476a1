/*
 * Runs the application inside the benchmark process on its own thread and times repeated calls
 * through an HTTP client. time_get and time_post wrap a request in a lambda for time_calls, so a
 * bad answer ends the process from within the timed call. The constructor must set the environment
 * before it creates the app, and start the app to learn the port before it makes the client.
 */
#include "served_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "views_corpus.h"

namespace abacor::bench {

namespace {
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
}  // namespace

Timing time_calls(const std::function<void()>& call, int runs) {
  Timing t;
  auto t0 = Clock::now();
  call();
  t.first_ms = ms_since(t0);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    t0 = Clock::now();
    call();
    times.push_back(ms_since(t0));
  }
  std::sort(times.begin(), times.end());
  // Averages the two middle values: for 20 runs, times[9] and times[10]. At least two runs are
  // needed for both indexes to exist.
  t.median_ms = (times[runs / 2 - 1] + times[runs / 2]) / 2;
  t.max_ms = times.back();
  return t;
}

Timing time_get(httplib::Client& client, const std::string& path) {
  return time_calls([&] {
    auto r = client.Get(path);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s failed: %s\n", path.c_str(), r ? r->body.c_str() : "no answer");
      std::exit(1);
    }
  });
}

Timing time_post(httplib::Client& client, const std::string& path) {
  return time_calls([&] {
    auto r = client.Post(path, "", "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s failed: %s\n", path.c_str(), r ? r->body.c_str() : "no answer");
      std::exit(1);
    }
  });
}

ServedStore::ServedStore(std::size_t events) : ServedStore(views_store(events)) {}

ServedStore::ServedStore(const std::filesystem::path& dir) {
  setenv("ABACOR_DATA_DIR", dir.c_str(), 1);
  setenv("ABACOR_DISABLE_AUTOSCAN", "1", 1);
  app_ = std::make_unique<api::App>();
  const int port = app_->start("127.0.0.1", 0);
  serving_ = std::thread([this] { app_->serve(); });
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  client_->set_read_timeout(std::chrono::seconds(300));
}

ServedStore::~ServedStore() {
  // serve() has to return before join() can, so the stop comes first.
  app_->stop();
  serving_.join();
}

}  // namespace abacor::bench
