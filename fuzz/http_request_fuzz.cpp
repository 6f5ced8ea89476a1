// Whole requests (request lines, headers, bodies, several in a row) fed to
// the real HTTP server, guards included, over one end of a socket pair; the
// other end sends the input, closes its sending side and reads every reply.
// The server must never crash, must end the connection once the client's
// input has ended (long before any deadline), must answer only whole,
// well-formed replies and nothing after one that closes, and must hold a
// body read whole to its bound. Replies carry what the handlers saw in
// headers, never a body, so HEAD and the rest read alike.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "abacor/http/guards.h"
#include "abacor/http/server.h"

namespace {

using namespace abacor::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The port the seeds' Host headers name.
constexpr int PORT = 8765;
constexpr std::size_t BODY_BYTES = 4096;

ServerLimits fuzz_limits() {
  ServerLimits l;
  l.header_bytes = 8192;
  l.header_fields = 20;
  l.body_bytes = BODY_BYTES;
  // Far beyond the time an input may take: a connection still open then
  // waited for a deadline instead of ending with its input.
  l.header_deadline = l.body_deadline = l.stream_grace = l.write_deadline = 60s;
  l.worker_threads = 2;
  l.stream_workers = 1;
  return l;
}

struct Service {
  Server server{fuzz_limits()};
  std::set<std::string> streamed{"/up", "/form"};
  std::thread thread;

  Service() {
    std::signal(SIGPIPE, SIG_IGN);
    server.set_guard([this](const Request& req, Response& res) {
      const auto refusal = check_request(req, {PORT, false, &streamed});
      if (refusal) res.status = refusal->status;
      return refusal.has_value();
    });
    server.route("GET", "/x", [](const Request&, Response&) {});
    server.route("GET", R"(/m/(.+))", [](const Request& req, Response& res) {
      res.headers.emplace("X-Match", std::to_string(req.matches.at(1).size()));
      res.headers.emplace("X-Params", std::to_string(req.params.size()));
    });
    server.route("GET", "/throw", [](const Request&, Response&) { throw std::runtime_error("thrown"); });
    server.route("POST", "/whole", [](const Request& req, Response& res) {
      if (req.body.size() > BODY_BYTES) std::abort();
      res.headers.emplace("X-Body", std::to_string(req.body.size()));
    });
    server.route_stream("POST", "/up", [](const Request&, Response& res, const BodyReader& read) {
      std::size_t n = 0;
      const bool ok = read([&](const char*, std::size_t size) {
        n += size;
        return true;
      });
      if (read([](const char*, std::size_t) { return true; })) std::abort();  // read once only
      res.headers.emplace("X-Body", std::to_string(n) + (ok ? " read" : " cut"));
    });
    server.route_stream("POST", "/form", [](const Request&, Response& res, const BodyReader& read) {
      std::size_t parts = 0;
      const bool ok = read([&](const MultipartHeader&) { return ++parts < 8; },
                           [](const char*, std::size_t) { return true; });
      res.headers.emplace("X-Parts", std::to_string(parts) + (ok ? " read" : " cut"));
    });
    // Bound only because listen() serves a bound server; the inputs arrive
    // through serve_connected.
    if (server.bind("127.0.0.1", 0) <= 0) std::abort();
    thread = std::thread([this] { server.listen(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
};

// Every reply whole and well formed, none after one that closes.
void check_replies(std::string_view out) {
  bool closed = false;
  while (!out.empty()) {
    if (closed) std::abort();
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 13) std::abort();
    for (std::size_t i = 9; i < 12; ++i) {
      if (head[i] < '0' || head[i] > '9') std::abort();
    }
    if (head.substr(9, 3) == "100") continue;
    if (head.find("\r\nContent-Length: 0\r\n") == std::string_view::npos) std::abort();
    if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) closed = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: the process ends with the service running.
  static Service& service = *new Service;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  if (!service.server.serve_connected(ends[0])) std::abort();
  const int client = ends[1];
  // A refused request may be closed on before the rest is read: a failed
  // send ends the sending, not the input.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(client, SHUT_WR);
  std::string out;
  const auto give_up = Clock::now() + 20s;
  for (;;) {
    if (Clock::now() > give_up) std::abort();  // the connection outlived its input
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  while (service.server.open_connections() > 0) {
    if (Clock::now() > give_up) std::abort();
    std::this_thread::yield();
  }
  check_replies(out);
  return 0;
}
