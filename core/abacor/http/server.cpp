#include "abacor/http/server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "abacor/http/route_pattern.h"
#include "abacor/util/text.h"
#include "abacor/util/url.h"

namespace abacor::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;

namespace {

#ifdef _WIN32
using RawSocket = SOCKET;
#else
using RawSocket = int;
#endif

// Ends a blocked read or write on `handle` from another thread; the owner
// still closes it.
void cut_socket(RawSocket handle) {
#ifdef _WIN32
  ::shutdown(handle, SD_BOTH);
#else
  ::shutdown(handle, SHUT_RDWR);
#endif
}

constexpr Clock::time_point NEVER = Clock::time_point::max();
// Streamed bodies reach the handler in pieces of up to this size.
constexpr std::size_t STREAM_PIECE = 1 << 20;

struct Route {
  std::string method;
  RoutePattern pattern;
  Server::Handler handler;
  Server::StreamHandler stream;
};

// The longest request target answered; a longer one gets 414.
constexpr std::size_t MAX_TARGET_BYTES = 8 * 1024;

// Whether a request's Transfer-Encoding frames it as HTTP/1.1 says a
// server may accept: absent, or exactly "chunked" (we apply no other
// coding). Anything else ("identity", "chunked, identity", "xchunked")
// cannot be framed safely and is refused, closing the connection, so that
// what follows is never read as another request.
bool acceptable_transfer_encoding(const Headers& headers) {
  const auto [first, last] = headers.equal_range("Transfer-Encoding");
  if (first == last) return true;
  std::string all;
  for (auto it = first; it != last; ++it) {
    if (!all.empty()) all += ',';
    all += it->second;
  }
  return to_lower(trim(all)) == "chunked";
}

bool is_known_method(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" ||
         m == "DELETE" || m == "OPTIONS";
}

}  // namespace

struct Server::Impl {
  // What the watchdog knows of one connection.
  struct Watch {
    RawSocket fd{};
    Clock::time_point deadline = NEVER;
    bool idle = true;  // waiting for a request: stop() may cut it
    bool cut = false;
  };

  explicit Impl(ServerLimits l) : limits(l) {}

  ServerLimits limits;
  std::vector<Route> routes;
  Guard guard;
  ExceptionHandler on_exception;
  ErrorHandler on_error;

  net::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint64_t, Watch> watches;
  std::size_t live = 0;  // connection threads not yet finished
  Clock::time_point wake = NEVER;  // when the watchdog looks next
  std::uint64_t next_id = 0;

  void watchdog();
  // Sets the connection's deadline; false when the server is stopping and
  // an idle connection should end instead.
  bool arm(std::uint64_t id, Clock::time_point deadline, bool idle);
  void serve(std::uint64_t id, tcp::socket& socket);
  const Route* find_route(Request& req) const;
  void finish(const Request& req, Response& res) const;
  void run_handler(const Request& req, Response& res, const std::function<void()>& call) const;
};

bool Server::Impl::arm(std::uint64_t id, Clock::time_point deadline, bool idle) {
  std::lock_guard lock(mu);
  Watch& w = watches[id];
  if (idle && stopping) return false;
  w.deadline = deadline;
  w.idle = idle;
  if (deadline < wake) changed.notify_all();
  return !w.cut;
}

void Server::Impl::watchdog() {
  std::unique_lock lock(mu);
  while (!(stopping && live == 0 && !running)) {
    const auto now = Clock::now();
    auto next = NEVER;
    for (auto& [id, w] : watches) {
      const bool expired = w.deadline <= now || (stopping && w.idle);
      if (expired && !w.cut) {
        cut_socket(w.fd);
        w.cut = true;
      } else if (!w.cut && w.deadline < next) {
        next = w.deadline;
      }
    }
    // Deadlines are checked to within a quarter of a second.
    const auto tick = now + std::chrono::milliseconds(250);
    wake = next == NEVER ? NEVER : std::max(next, tick);
    if (wake == NEVER) {
      changed.wait(lock);
    } else {
      changed.wait_until(lock, wake);
    }
    wake = Clock::now();
  }
}

const Route* Server::Impl::find_route(Request& req) const {
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const Route& route : routes) {
    if (route.method != method) continue;
    if (auto groups = route.pattern.match(req.path)) {
      req.matches = std::move(*groups);
      return &route;
    }
  }
  return nullptr;
}

void Server::Impl::run_handler(const Request& req, Response& res,
                               const std::function<void()>& call) const {
  try {
    call();
  } catch (...) {
    res = Response{};
    res.status = 500;
    if (on_exception) on_exception(req, res, std::current_exception());
  }
}

void Server::Impl::finish(const Request& req, Response& res) const {
  if (res.status >= 400 && res.body.empty() && on_error) on_error(req, res);
}

void Server::Impl::serve(std::uint64_t id, tcp::socket& socket) {
  // Beast reads as much as the buffer has room for, up to 64 KB a call: with
  // the room reserved, an upload takes one receive per 64 KB instead of one
  // per kilobyte or two.
  boost::beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  std::vector<char> piece;
  for (;;) {
    if (!arm(id, Clock::now() + limits.header_deadline, true)) return;
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    // Bodies are bounded while they are read (read_body below). (Boost 1.74
    // compares a length against an empty limit as exceeding it, so the
    // limit is the largest value rather than none.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    bhttp::read_header(socket, buffer, parser, ec);
    // Body bytes that came with the header wait for a body buffer.
    if (ec == bhttp::error::need_buffer && parser.is_header_done()) ec = {};

    Request req;
    Response res;
    bool keep_alive = false;
    auto reply_error = [&](int status) {
      res = Response{};
      res.status = status;
    };
    std::optional<bool> body_read;  // nullopt: the body was never touched

    if (ec == bhttp::error::end_of_stream) return;
    if (ec == bhttp::error::header_limit) {
      reply_error(431);
    } else if (ec) {
      // A connection cut while idle, or by its deadline, gets no answer;
      // a request that does not parse gets a 400.
      if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return;
      reply_error(400);
    } else {
      auto& head = parser.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      const std::size_t query = req.target.find('?');
      req.path = percent_decode(std::string_view(req.target).substr(0, query));
      if (query != std::string::npos) {
        req.params = parse_query(std::string_view(req.target).substr(query + 1));
      }
      std::size_t fields = 0;
      for (const auto& field : head) {
        req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
        ++fields;
      }
      keep_alive = head.keep_alive();
      arm(id, NEVER, false);

      if (fields > limits.header_fields) {
        reply_error(431);
      } else if (req.target.size() > MAX_TARGET_BYTES) {
        reply_error(414);
        keep_alive = false;
      } else if (!acceptable_transfer_encoding(req.headers)) {
        reply_error(400);
        keep_alive = false;
      } else if (!is_known_method(req.method) || req.path.empty() || req.path[0] != '/') {
        reply_error(400);
      } else if (!(guard && guard(req, res))) {
        const Route* route = find_route(req);
        if (!route) {
          reply_error(404);
        } else {
          if (!parser.is_done() && to_lower(req.get_header_value("Expect")) == "100-continue") {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            arm(id, Clock::now() + limits.write_deadline, false);
            net::write(socket, net::buffer(CONTINUE.data(), CONTINUE.size()), ec);
            if (ec) return;
          }
          // Reads the body into `sink`, bounded as the header comment says.
          auto read_body = [&](const ContentReceiver& sink, bool streamed) {
            if (body_read) return false;
            const auto start = Clock::now();
            std::uint64_t received = 0;
            if (piece.size() < STREAM_PIECE) piece.resize(STREAM_PIECE);
            auto deadline = [&] {
              if (!streamed) return start + limits.body_deadline;
              const auto earned = std::chrono::microseconds(
                  received * 1'000'000 / std::max<std::size_t>(limits.stream_min_rate, 1));
              return start + limits.stream_grace + earned;
            };
            bool ok = true;
            while (ok && !parser.is_done()) {
              auto& body = parser.get().body();
              std::size_t filled = 0;
              // Fill a whole piece before handing it on, unless the body ends.
              while (filled < piece.size() && !parser.is_done()) {
                if (!arm(id, deadline(), false)) {
                  ec = net::error::timed_out;
                  break;
                }
                body.data = piece.data() + filled;
                body.size = piece.size() - filled;
                bhttp::read_some(socket, buffer, parser, ec);
                if (ec == bhttp::error::need_buffer) ec = {};
                const std::size_t now_filled = piece.size() - body.size;
                received += now_filled - filled;
                filled = now_filled;
                if (ec) break;
              }
              if (filled > 0 && !sink(piece.data(), filled)) ok = false;
              if (ec) ok = false;
            }
            arm(id, NEVER, false);
            body_read = ok;
            return ok;
          };

          if (route->stream) {
            BodyReader reader([&](const ContentReceiver& sink) { return read_body(sink, true); },
                              req.get_header_value("Content-Type"));
            run_handler(req, res, [&] { route->stream(req, res, reader); });
          } else {
            bool too_large = false;
            const bool ok = parser.is_done() || read_body(
                                                    [&](const char* data, std::size_t size) {
                                                      if (req.body.size() + size > limits.body_bytes) {
                                                        too_large = true;
                                                        return false;
                                                      }
                                                      req.body.append(data, size);
                                                      return true;
                                                    },
                                                    false);
            if (too_large) {
              reply_error(413);
            } else if (!ok) {
              return;  // cut short: nobody is left to answer
            } else {
              run_handler(req, res, [&] { route->handler(req, res); });
            }
          }
        }
      }
      // A body left unread (refused, or not taken by its handler) cannot be
      // skipped safely: the connection ends after the reply.
      if (!parser.is_done() || (body_read && !*body_read)) keep_alive = false;
    }

    finish(req, res);
    bhttp::response<bhttp::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    if (!res.content_type.empty()) out.set(bhttp::field::content_type, res.content_type);
    out.keep_alive(keep_alive && !stopping);
    out.body() = std::move(res.body);
    out.prepare_payload();
    arm(id, Clock::now() + limits.write_deadline, false);
    if (req.method == "HEAD") {
      bhttp::response_serializer<bhttp::string_body> serializer(out);
      bhttp::write_header(socket, serializer, ec);
    } else {
      bhttp::write(socket, out, ec);
    }
    if (ec) return;
    if (!out.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      // A lingering close: closing with unread bytes (a refused body still
      // arriving) would reset the connection and could destroy the reply
      // before the client read it. What comes is read and dropped until the
      // client closes, for at most a second and 8 MB.
      if (!arm(id, Clock::now() + std::chrono::seconds(1), true)) return;
      char drop[16 * 1024];
      for (std::size_t drained = 0; drained < (8u << 20);) {
        drained += socket.read_some(net::buffer(drop), ec);
        if (ec) break;
      }
      return;
    }
  }
}

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
  stop();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->live == 0; });
}

void Server::route(const std::string& method, const std::string& pattern, Handler handler) {
  impl_->routes.push_back({method, RoutePattern(pattern), std::move(handler), nullptr});
}

void Server::route_stream(const std::string& method, const std::string& pattern,
                          StreamHandler handler) {
  impl_->routes.push_back({method, RoutePattern(pattern), nullptr, std::move(handler)});
}

void Server::set_guard(Guard guard) { impl_->guard = std::move(guard); }
void Server::set_exception_handler(ExceptionHandler handler) {
  impl_->on_exception = std::move(handler);
}
void Server::set_error_handler(ErrorHandler handler) { impl_->on_error = std::move(handler); }

int Server::bind(const std::string& host, int port) {
  error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return -1;
  for (const auto& entry : endpoints) {
    tcp::acceptor& acceptor = impl_->acceptor;
    if (acceptor.is_open()) acceptor.close(ec);
    const auto endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    // SO_REUSEADDR lets the service restart at once; the port-sharing option
    // (SO_REUSEPORT) is never set, so a second service cannot bind the port.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return acceptor.local_endpoint(ec).port();
  }
  if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
  return -1;
}

void Server::listen() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open() || s.stopping) return;
  s.running = true;
  std::thread watchdog([&s] { s.watchdog(); });
  while (!s.stopping) {
    error_code ec;
    tcp::socket socket = s.acceptor.accept(ec);
    if (ec) {
      if (s.stopping) break;
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    std::unique_lock lock(s.mu);
    if (s.live >= s.limits.max_connections) {
      lock.unlock();
      socket.close(ec);
      continue;
    }
    const std::uint64_t id = s.next_id++;
    s.watches[id].fd = socket.native_handle();
    ++s.live;
    lock.unlock();
    auto owned = std::make_unique<tcp::socket>(std::move(socket));
    std::thread([&s, id, owned = std::move(owned)]() mutable {
      try {
        s.serve(id, *owned);
      } catch (...) {
        // A failure of one connection ends that connection only.
      }
      {
        std::lock_guard lock(s.mu);
        s.watches.erase(id);
      }
      // Closed only once the watchdog can no longer shut the descriptor down.
      owned.reset();
      std::lock_guard lock(s.mu);
      --s.live;
      s.changed.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(s.mu);
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.live == 0; });
    s.running = false;
    s.changed.notify_all();
  }
  watchdog.join();
  std::lock_guard lock(s.mu);
  error_code ec;
  s.acceptor.close(ec);
}

void Server::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping.exchange(true)) return;
    s.changed.notify_all();
    // Shutting the listening socket down ends a blocked accept(); listen()
    // closes it under the same lock.
    if (s.acceptor.is_open()) cut_socket(s.acceptor.native_handle());
  }
}

bool Server::is_running() const { return impl_->running; }

}  // namespace abacor::http
