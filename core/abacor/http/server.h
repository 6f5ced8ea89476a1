#pragma once
// The HTTP/1.1 server of the service: one thread per connection (a desktop
// service has a handful), routes matched in registration order by method and
// a route pattern over the decoded path (route_pattern.h: linear in the path),
// and every read bounded in size and time so that no client can hold the
// service or its memory:
//  - the request target: at most 8 KB (414 otherwise); a Transfer-Encoding
//    other than "chunked" alone answers 400 and ends the connection;
//  - the request line and headers: at most `header_bytes` and
//    `header_fields`, complete within `header_deadline` of the moment the
//    server starts waiting for them (idle keep-alive included);
//  - a body read whole: at most `body_bytes`, within `body_deadline`;
//  - a streamed body: no size bound, but after `stream_grace` it must have
//    arrived at `stream_min_rate` bytes per second on average, so a trickled
//    upload is cut while a large one that moves goes on;
//  - a reply: written within `write_deadline`.
// A watchdog thread shuts down the socket of a connection past its
// deadline; the blocked read or write then fails and the connection ends.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "abacor/http/message.h"

namespace abacor::http {

struct ServerLimits {
  std::size_t header_bytes = 64 * 1024;
  std::size_t header_fields = 100;
  std::size_t body_bytes = 1 << 20;
  std::chrono::milliseconds header_deadline{10'000};
  std::chrono::milliseconds body_deadline{30'000};
  std::chrono::milliseconds stream_grace{30'000};
  std::size_t stream_min_rate = 64 * 1024;
  std::chrono::milliseconds write_deadline{30'000};
  std::size_t max_connections = 256;
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  using StreamHandler = std::function<void(const Request&, Response&, const BodyReader&)>;
  // Runs after the headers, before the body is read; true when it answered.
  using Guard = std::function<bool(const Request&, Response&)>;
  using ExceptionHandler = std::function<void(const Request&, Response&, std::exception_ptr)>;
  // Fills the reply of an error status that no handler gave a body.
  using ErrorHandler = std::function<void(const Request&, Response&)>;

  explicit Server(ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` must match the whole decoded path; its groups become
  // Request::matches. HEAD requests are served by the GET routes.
  void route(const std::string& method, const std::string& pattern, Handler handler);
  void route_stream(const std::string& method, const std::string& pattern,
                    StreamHandler handler);
  void set_guard(Guard guard);
  void set_exception_handler(ExceptionHandler handler);
  void set_error_handler(ErrorHandler handler);

  // Binds `host`:`port` (0 picks a free port) for exclusive use: a port in
  // use is an error, never shared. Returns the bound port, or -1.
  int bind(const std::string& host, int port);
  // Accepts connections until stop(); returns when every connection ended.
  void listen();
  // Thread-safe: ends the accepting, cuts idle connections and lets the
  // requests in progress finish.
  void stop();
  bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace abacor::http
