#pragma once
// The inside of http::Server, shared by server.cpp (accepting, the table of
// connections, limits, start and stop) and connection.cpp (one connection's
// reads, handler calls and writes). Not for use outside http/.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "abacor/http/route_pattern.h"
#include "abacor/http/server.h"

namespace abacor::http::detail {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;

struct Route {
  std::string method;
  RoutePattern pattern;
  Server::Handler handler;
  Server::StreamHandler stream;
};

// Where a connection stands; only the waiting phases may be closed for
// another connection or by stop().
enum class Phase : int {
  Idle,       // waiting for the first byte of a request
  Partial,    // a request head has begun and is not complete
  Busy,       // a request's body is read, its handler runs or its reply is written
  Lingering,  // answered and closing: what the client still sends is dropped
};

inline bool is_waiting(Phase p) { return p != Phase::Busy; }

class Connection;

struct ServerCore {
  explicit ServerCore(ServerLimits l) : limits(l) {}

  ServerLimits limits;
  std::vector<Route> routes;
  Server::Guard guard;
  Server::ExceptionHandler on_exception;
  Server::ErrorHandler on_error;
  std::atomic<bool> stopping{false};

  // The open connections. A connection enters on accept and leaves when it
  // closes its socket (Connection::close), so the count is of descriptors.
  mutable std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  std::unordered_map<std::string, std::size_t> per_address;  // non-loopback peers
  std::size_t evicting = 0;  // open connections told to close for a newer one
  std::atomic<std::uint64_t> wait_order{0};  // orders the waiting connections
  std::atomic<std::size_t> body_memory{0};   // held by bodies being read

  net::io_context io;
  std::optional<net::thread_pool> workers;
  std::optional<net::thread_pool> stream_workers;

  const Route* find_route(Request& req) const;
  // Runs a handler; an exception becomes a 500 filled by on_exception.
  void run_handler(const Request& req, Response& res, const std::function<void()>& call) const;
  // Fills the body of an error reply that has none.
  void finish(const Request& req, Response& res) const;
  // Takes `n` bytes of limits.body_memory; false when they are not left.
  bool hold_body(std::size_t n);
  void release_body(std::size_t n) { body_memory -= n; }
  // A connection chosen to make room that became busy first stays, and may
  // be chosen again later.
  void spare(Connection* c);
  // Removes a connection from the table once its socket is closed.
  void forget(Connection* c, const std::string& address);
};

// One accepted connection: a state machine over its socket, all of whose
// steps run on the socket's strand except the handler, which runs on a
// worker while no I/O of the connection is pending (a streamed handler asks
// the strand for each piece of its body and waits for it).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& s, tcp::socket socket, std::string address);
  // A connection dropped without close() (a step that threw) still leaves
  // the table.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void start();
  // Closes the connection if it is still waiting; from any thread.
  void close_if_waiting();
  Phase phase() const { return phase_.load(); }
  std::uint64_t waiting_since() const { return waiting_since_.load(); }
  // Set under ServerCore::mu when the connection is chosen to make room.
  bool evicted = false;

 private:
  using Done = std::function<void(error_code)>;
  void next_request();
  void read_head();
  void on_head();
  void route_request(const Route& route);
  void read_whole_body(const Route& route);
  void whole_body_piece(const Route& route, error_code ec);
  void start_stream(const Route& route);
  bool read_stream(const ContentReceiver& sink);
  void dispatch(net::thread_pool& pool, std::function<void()> call);
  void reply(int status);
  void respond();
  void on_written(error_code ec);
  void linger();
  void drop_rest(std::size_t dropped);
  // Fills piece_ from the body until it is full, the body ends, or the read
  // fails; `deadline` is asked before each read.
  void fill(std::function<Clock::time_point()> deadline, Done done);
  void fill_step();
  void arm(Clock::time_point when);
  void disarm();
  void set_phase(Phase p);
  // Gives back what the body of the request held of the shared budget.
  void release_body();
  void close();

  ServerCore& s_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::uint64_t timer_turn_ = 0;
  std::string address_;
  std::atomic<Phase> phase_{Phase::Idle};
  std::atomic<std::uint64_t> waiting_since_{0};
  bool closed_ = false;

  boost::beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Request req_;
  Response res_;
  bool keep_alive_ = false;
  bool body_failed_ = false;  // a body read that was cut or refused
  bool body_taken_ = false;   // the streamed body was offered to its handler

  std::vector<char> piece_;
  std::size_t held_ = 0;  // bytes of ServerCore::body_memory this request holds
  std::size_t filled_ = 0;
  std::uint64_t received_ = 0;
  Clock::time_point body_start_;
  std::function<Clock::time_point()> fill_deadline_;
  Done fill_done_;

  std::optional<bhttp::response<bhttp::string_body>> out_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> head_out_;
};

}  // namespace abacor::http::detail
