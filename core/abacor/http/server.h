#pragma once
// The HTTP/1.1 server of the service, event-driven: a few I/O threads read
// and write every connection asynchronously (Asio, Beast's parser), so an
// idle or slow connection costs a socket and a few kilobytes, never a
// thread. Handlers run on bounded worker pools apart from the I/O threads:
// one for the routes that read their body whole, one for the streamed
// upload routes (whose BodyReader blocks its worker while the I/O threads
// fill the next piece), so neither a slow store call nor a slow upload stops
// the service from accepting and reading other connections, and uploads
// cannot take every worker from the pages.
//
// Routes are matched in registration order by method and a route pattern
// over the decoded path (route_pattern.h: linear in the path), and every
// read is bounded in size and time so that no client can hold the service
// or its memory:
//  - the request target: at most 8 KB (414 otherwise); a Transfer-Encoding
//    other than "chunked" alone answers 400 and ends the connection;
//  - the request line and headers: at most `header_bytes` and
//    `header_fields`, complete within `header_deadline` of the moment the
//    server starts waiting for them (idle keep-alive included);
//  - a body read whole: at most `body_bytes`, within `body_deadline`; the
//    bodies being read (and the first piece of each upload waiting for its
//    handler) hold at most `body_memory` together, so that many connections
//    trickling bodies cannot exhaust the memory; past it a request gets 503
//    and its connection closes;
//  - a streamed body: no size bound, but after `stream_grace` it must have
//    arrived at `stream_min_rate` bytes per second on average, so a trickled
//    upload is cut while a large one that moves goes on; its handler starts
//    once the first 64 KB (or the whole body, when smaller) have arrived;
//  - a reply: written within `write_deadline`.
// Deadlines are timers of the connection's own; one that expires closes the
// socket, and the pending read or write ends with it.
//
// Connections. Every client of a desktop service is 127.0.0.1 (the UI, its
// browser, the tests), so a limit per client address cannot tell the UI from
// a hostile local program: loopback peers share only the overall limit,
// `max_connections` (lowered to fit the open-file limit, which start-up
// raises to its hard limit on POSIX). When it is reached, a new connection
// is not refused while an older one is merely waiting: the one waiting
// longest for a request's first byte (an idle keep-alive connection, which a
// browser reopens at no cost) is closed, else the one trickling a request
// head longest. A connection whose request is being read, handled or
// answered is never closed for another, so a flood of connections cannot
// lock the UI out: its new connection is the newest and evicts the oldest.
// Only when every connection is busy is a new one refused. Peers on other
// addresses (a service bound beyond loopback) are also held to
// `max_connections_per_address` each.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::size_t body_memory = 64u << 20;
  std::chrono::milliseconds header_deadline{10'000};
  std::chrono::milliseconds body_deadline{30'000};
  std::chrono::milliseconds stream_grace{30'000};
  std::size_t stream_min_rate = 64 * 1024;
  std::chrono::milliseconds write_deadline{30'000};
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 256;  // peers other than loopback
  std::size_t io_threads = 2;
  std::size_t worker_threads = 8;  // handlers of routes that read their body whole
  std::size_t stream_workers = 4;  // handlers of streamed routes
};

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  using StreamHandler = std::function<void(const Request&, Response&, const BodyReader&)>;
  // Runs after the headers, before the body is read, on an I/O thread (it
  // must not block); true when it answered.
  using Guard = std::function<bool(const Request&, Response&)>;
  using ExceptionHandler = std::function<void(const Request&, Response&, std::exception_ptr)>;
  // Fills the reply of an error status that no handler gave a body; runs on
  // an I/O thread.
  using ErrorHandler = std::function<void(const Request&, Response&)>;

  explicit Server(ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` must match the whole decoded path; its groups become
  // Request::matches. HEAD requests are served by the GET routes. Routes,
  // the guard and the handlers are set before listen().
  void route(const std::string& method, const std::string& pattern, Handler handler);
  void route_stream(const std::string& method, const std::string& pattern,
                    StreamHandler handler);
  void set_guard(Guard guard);
  void set_exception_handler(ExceptionHandler handler);
  void set_error_handler(ErrorHandler handler);

  // Binds `host`:`port` (0 picks a free port) for exclusive use: a port in
  // use is an error, never shared. Raises the open-file limit first (once a
  // process). Returns the bound port, or -1.
  int bind(const std::string& host, int port);
  // Accepts connections until stop(); returns when every connection ended.
  void listen();
  // Thread-safe: ends the accepting, cuts connections waiting for a request
  // and lets the requests in progress finish (their replies close).
  void stop();
  bool is_running() const;
  // Serves an already connected stream socket (one end of a socket pair) as
  // if it had been accepted, taking it over; the caller keeps the other end.
  // Only while listen() runs; false (and the socket closed) otherwise.
  bool serve_connected(NativeSocket socket);
  // The connections open now (accepted and not yet closed).
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises this process's open-file soft limit to its hard limit (POSIX; a
// no-op elsewhere) and returns the soft limit then in force, or 0 when it is
// unknown or unlimited.
std::size_t raise_open_file_limit();

}  // namespace abacor::http
