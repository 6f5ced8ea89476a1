/*
 * Starts and stops the server, picks the route for a request and keeps count of the open
 * connections. bind() opens the acceptor and listen() runs the I/O loop, where every accepted
 * socket passes through admit() to be registered or closed. The table of open connections, the
 * per-address counts and the number of evictions under way change together under `mu`, and chosen
 * victims are closed only after it is released. Routes and handlers must be in place before
 * listen(), since they are read without a lock.
 */
#include "abacor/http/server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "abacor/http/server_impl.h"

namespace abacor::http {

using namespace detail;

namespace {

// Descriptors kept for the store, its journal, logs and the files the
// readers open, when the open-file limit bounds the connections.
constexpr std::size_t SPARE_FILES = 128;

}  // namespace

std::size_t raise_open_file_limit() {
#ifdef _WIN32
  return 0;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // macOS refuses an unlimited soft limit; 10240 is its usual ceiling.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 10240);
    // Runs after either outcome above, setting the accepted value again or trying the lower one.
    // `limit` changes only on success, so the result is the limit really in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(limit.rlim_cur);
#endif
}

const Route* ServerCore::find_route(Request& req) const {
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const Route& route : routes) {
    if (route.method != method) continue;
    // The first match wins, so a fixed path such as "/files/new" must be registered before
    // "/files/([^/]+)".
    if (auto groups = route.pattern.match(req.path)) {
      req.matches = std::move(*groups);
      return &route;
    }
  }
  return nullptr;
}

void ServerCore::run_handler(const Request& req, Response& res,
                             const std::function<void()>& call) const {
  try {
    call();
  } catch (...) {
    // Drops whatever the handler had filled in before it threw, so no half-built reply goes out;
    // on_exception may replace the 500.
    res = Response{};
    res.status = 500;
    if (on_exception) on_exception(req, res, std::current_exception());
  }
}

void ServerCore::finish(const Request& req, Response& res) const {
  if (res.status >= 400 && res.body.empty() && on_error) on_error(req, res);
}

bool ServerCore::hold_body(std::size_t n) {
  std::size_t held = body_memory.load();
  do {
    // A failed exchange reloads `held`, so the limit is checked again against the new total. When
    // two requests compete for the last free megabyte, one gets it and the other is refused.
    if (held + n > limits.body_memory) return false;
  } while (!body_memory.compare_exchange_weak(held, held + n));
  return true;
}

void ServerCore::spare(Connection* c) {
  std::lock_guard lock(mu);
  // Undoes the mark of pick_victim(). A connection that forget() has removed was already taken off
  // `evicting` there, so it must not be subtracted twice.
  if (!c->evicted || !open.contains(c)) return;
  c->evicted = false;
  --evicting;
}

void ServerCore::forget(Connection* c, const std::string& address) {
  std::lock_guard lock(mu);
  const auto it = open.find(c);
  // Makes a second call for the same connection harmless: the counts go down once.
  if (it == open.end()) return;
  if (c->evicted) --evicting;
  if (!address.empty()) {
    const auto count = per_address.find(address);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
  }
  open.erase(it);
}

struct Server::Impl : ServerCore {
  explicit Impl(ServerLimits l) : ServerCore(l) {}

  tcp::acceptor acceptor{net::make_strand(io)};
  net::steady_timer accept_pause{acceptor.get_executor()};
  std::atomic<bool> running{false};
  std::condition_variable listened;  // running became false

  void accept_next();
  void on_accept(error_code ec, tcp::socket socket);
  // Opens a connection on `socket`, making room or refusing it as the
  // header comment says; `local` skips the per-address count.
  void admit(tcp::socket socket, bool local);
  // The waiting connection to close for a newer one, marked; under mu.
  std::shared_ptr<Connection> pick_victim();
};

void Server::Impl::accept_next() {
  // Each connection gets its own strand, so its steps never overlap while different connections
  // run in parallel on the I/O threads.
  acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void Server::Impl::on_accept(error_code ec, tcp::socket socket) {
  if (stopping || !acceptor.is_open()) return;
  if (ec) {
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      // Out of descriptors: a waiting connection gives its own back.
      std::shared_ptr<Connection> victim;
      {
        std::lock_guard lock(mu);
        victim = pick_victim();
      }
      if (victim) victim->close_if_waiting();
      // Accepting again at once would most likely fail the same way and spin; the pause gives the
      // victim time to release its descriptor.
      accept_pause.expires_after(std::chrono::milliseconds(10));
      accept_pause.async_wait([this](error_code) {
        if (!stopping) accept_next();
      });
      return;
    }
    return accept_next();
  }
  admit(std::move(socket), false);
  accept_next();
}

std::shared_ptr<Connection> Server::Impl::pick_victim() {
  // Idle and lingering connections go first (a browser reopens an idle
  // keep-alive connection without losing anything), then heads in progress;
  // within each, the one waiting longest.
  Connection* best = nullptr;
  bool best_idle = false;
  for (const auto& [c, weak] : open) {
    const Phase p = c->phase();
    // A connection already marked is skipped, so that each one makes room for a single newcomer.
    if (c->evicted || !is_waiting(p) || weak.expired()) continue;
    const bool idle = p != Phase::Partial;
    if (!best || (idle && !best_idle) ||
        (idle == best_idle && c->waiting_since() < best->waiting_since())) {
      best = c;
      best_idle = idle;
    }
  }
  if (!best) return nullptr;
  // The last owner may let go without holding `mu`, so the pointer can have expired since the loop
  // checked it.
  auto victim = open[best].lock();
  if (!victim) return nullptr;
  victim->evicted = true;
  ++evicting;
  return victim;
}

void Server::Impl::admit(tcp::socket socket, bool local) {
  std::string address;
  if (!local) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // Stays empty for loopback, local and unreadable peers, which exempts them from the
    // per-address limit.
    if (!ec && !peer.address().is_loopback()) address = peer.address().to_string();
  }
  std::shared_ptr<Connection> victim;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu);
    bool room = address.empty() || per_address[address] < limits.max_connections_per_address;
    // Marked connections count as gone although they are still in the table. With a limit of 4096,
    // 4097 open and 1 marked count as 4096, so the next newcomer needs a victim of its own.
    if (room && open.size() - evicting >= limits.max_connections) {
      victim = pick_victim();
      room = victim != nullptr;
    }
    if (room) {
      conn = std::make_shared<Connection>(*this, std::move(socket), address);
      // Registered before start(), so that forget() finds the entry however early the connection
      // ends. The table's reference is weak and does not keep the connection alive.
      open.emplace(conn.get(), conn);
      if (!address.empty()) ++per_address[address];
    } else if (!address.empty() && per_address[address] == 0) {
      // The lookup above created a zero entry; removing it keeps refused peers from growing the
      // map.
      per_address.erase(address);
    }
  }
  // Outside the lock, because spare() and forget() take `mu` themselves.
  if (victim) victim->close_if_waiting();
  if (conn) {
    conn->start();
  } else {
    error_code ec;
    socket.close(ec);
  }
}

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
  stop();
  std::unique_lock lock(impl_->mu);
  // listen() may still be using the members on another thread, so they must outlive it.
  impl_->listened.wait(lock, [&] { return !impl_->running; });
}

void Server::route(const std::string& method, const std::string& pattern, Handler handler) {
  // A malformed pattern throws here, at registration. The handler left null tells the plain routes
  // from the streamed ones.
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
  static const std::size_t open_files = raise_open_file_limit();
  std::size_t& most = impl_->limits.max_connections;
  // Above 256 files, 128 are set aside, so 1024 allows 896 connections; at or below that, half
  // are, so 200 allows 100.
  if (open_files > 0) most = std::min(most, open_files > 2 * SPARE_FILES ? open_files - SPARE_FILES : open_files / 2);
  error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return -1;
  tcp::acceptor& acceptor = impl_->acceptor;
  for (const auto& entry : endpoints) {
    // Clears what a failed attempt with the previous address left open.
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
    // Read back from the socket, since port 0 lets the system choose.
    return acceptor.local_endpoint(ec).port();
  }
  if (acceptor.is_open()) acceptor.close(ec);
  return -1;
}

void Server::listen() {
  Impl& s = *impl_;
  error_code ec;
  if (!s.acceptor.is_open() || s.stopping) {
    s.acceptor.close(ec);
    return;
  }
  s.running = true;
  s.workers.emplace(std::max<std::size_t>(s.limits.worker_threads, 1));
  s.stream_workers.emplace(std::max<std::size_t>(s.limits.stream_workers, 1));
  // Queued before run(), which returns as soon as it has no work; from then on the pending accept
  // keeps it going.
  net::post(s.acceptor.get_executor(), [&s] { s.accept_next(); });
  auto run = [&s] {
    for (;;) {
      try {
        // Asio allows run() to be called again after an exception without a restart().
        s.io.run();
        return;
      } catch (...) {
        // A step of one connection that threw drops that connection only.
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread serves as an I/O thread too.
  for (std::size_t i = 1; i < s.limits.io_threads; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  s.workers->join();
  s.stream_workers->join();
  s.acceptor.close(ec);
  {
    // Changed under `mu` so that the destructor cannot miss it between testing `running` and going
    // to sleep.
    std::lock_guard lock(s.mu);
    s.running = false;
  }
  s.listened.notify_all();
}

void Server::stop() {
  Impl& s = *impl_;
  // Only the first call acts, so the destructor can follow an explicit stop().
  if (s.stopping.exchange(true)) return;
  // The acceptor is not thread-safe, so it is closed on its own strand, where accepting and the
  // retry timer also run.
  net::post(s.acceptor.get_executor(), [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.accept_pause.cancel();
  });
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(s.mu);
    for (const auto& [c, weak] : s.open) {
      // Strong references keep the connections alive for the loop below, which runs without the
      // lock.
      if (auto conn = weak.lock()) all.push_back(std::move(conn));
    }
  }
  for (const auto& conn : all) conn->close_if_waiting();
}

bool Server::is_running() const { return impl_->running; }

bool Server::serve_connected(NativeSocket handle) {
  Impl& s = *impl_;
  tcp::socket socket(net::make_strand(s.io));
  error_code ec;
  socket.assign(tcp::v4(), handle, ec);
  // On failure the socket object did not take the handle over, so it has to be closed directly.
  if (ec) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(handle));
#else
    ::close(handle);
#endif
    return false;
  }
  if (!s.running || s.stopping) {
    socket.close(ec);
    return false;
  }
  s.admit(std::move(socket), true);
  return true;
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open.size();
}

}  // namespace abacor::http
