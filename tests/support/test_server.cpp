#include "support/test_server.h"

#include <chrono>

namespace abacor::testing {

TestServer::TestServer() : app_(std::make_unique<api::App>()) {
  port_ = app_->start("127.0.0.1", 0);
  thread_ = std::thread([this] { app_->serve(); });
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_read_timeout(std::chrono::seconds(60));
  for (int i = 0; i < 500; ++i) {
    if (client_->Get("/api/health")) break;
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
