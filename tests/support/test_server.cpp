#include "support/test_server.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace abacor::testing {

TestServer::TestServer() : app_(std::make_unique<api::App>()) {
  port_ = app_->start("127.0.0.1", 0);
  thread_ = std::thread([this] { app_->serve(); });
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_read_timeout(std::chrono::seconds(60));
  // A service that never answers fails the test here, not in a later
  // request with a confusing error. The wait is generous: sanitizers and a
  // busy machine slow the start-up down.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!client_->Get("/api/health")) {
    if (std::chrono::steady_clock::now() > deadline) {
      app_->stop();
      thread_.join();
      throw std::runtime_error("test server on port " + std::to_string(port_) +
                               " never answered /api/health");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TestServer::~TestServer() {
  app_->stop();
  if (thread_.joinable()) thread_.join();
}

Json TestServer::body(const httplib::Result& r) {
  if (!r) return Json();
  return Json::parse(r->body, nullptr, false);
}

}  // namespace abacor::testing
