#pragma once
// A stand-in vendor API on a loopback port: every request is recorded
// (method, path with query, headers, body) and answered by the handler of
// its path, or 404 when none is set. Handlers may be set before or while
// the server runs.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "abacor/util/json.h"

namespace abacor::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class VendorStandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  VendorStandIn() {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(m_);
        RecordedRequest r{req.method, req.target, {}, req.body};
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        requests_.push_back(std::move(r));
        const auto it = handlers_.find(req.method + " " + req.path);
        if (it != handlers_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
        res.set_content(R"({"error":{"message":"not found"}})", "application/json");
      }
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would hang.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~VendorStandIn() {
    server_.stop();
    thread_.join();
  }
  VendorStandIn(const VendorStandIn&) = delete;
  VendorStandIn& operator=(const VendorStandIn&) = delete;

  std::string url(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }

  // `method_path` as "GET /v1/models" (path without the query).
  void on(const std::string& method_path, Handler handler) {
    std::lock_guard lock(m_);
    handlers_[method_path] = std::move(handler);
  }
  void answer(const std::string& method_path, int status, const std::string& body) {
    on(method_path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  void answer(const std::string& method_path, int status, const char* body) {
    answer(method_path, status, std::string(body));
  }
  void answer(const std::string& method_path, int status, const Json& body) {
    answer(method_path, status, body.dump());
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    requests_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace abacor::testing
