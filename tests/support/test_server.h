#pragma once
// The real service, in-process, on an ephemeral loopback port, with a client
// that speaks to it. Build it after setting the environment (TempEnv).

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "abacor/api/app.h"
#include "abacor/util/json.h"

namespace abacor::testing {

class TestServer {
 public:
  TestServer();
  ~TestServer();

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client& client() { return *client_; }
  api::App& app() { return *app_; }

  // Parsed JSON body of a reply (null when the body is not JSON).
  static Json body(const httplib::Result& r);

 private:
  std::unique_ptr<api::App> app_;
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace abacor::testing
