// The HTTP server on a real loopback socket, driven with raw bytes: its
// bounds on headers, its deadlines for trickled requests, the parts of
// HTTP/1.1 that clients use (keep-alive, HEAD, 100-continue, chunked bodies),
// which connections make room for new ones, and handlers that block without
// stopping the rest.
#include "abacor/http/server.h"
#include "abacor/http/route_pattern.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace abacor::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server with the given limits on a free port, listening on a thread.
class Running {
 public:
  explicit Running(ServerLimits limits = {}) : server(limits) {}
  void start(const std::string& host = "127.0.0.1") {
    port = server.bind(host, 0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen(); });
  }
  ~Running() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  Server server;
  int port = 0;
  std::thread thread;
};

class Socket {
 public:
  explicit Socket(int port, in_addr_t to = htonl(INADDR_LOOPBACK)) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = to;
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives within `wait` or until the peer closes; `until` ends the
  // reading early once seen.
  std::string receive(std::chrono::milliseconds wait, const std::string& until = "") {
    std::string got;
    const auto end = Clock::now() + wait;
    while (Clock::now() < end && (until.empty() || got.find(until) == std::string::npos)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }
  // Whether the peer closed, looking for at most `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    receive(wait);
    return closed_;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A handler that holds its worker until released.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Opens the gate when the test ends, however it ends, before the server
  // (declared earlier) waits for its handlers.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  };
  void await_waiting(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Waits until the server holds `n` connections.
bool open_count_reaches(const Server& server, std::size_t n) {
  const auto end = Clock::now() + 5s;
  while (server.open_connections() != n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Server, BoundsTheHeaderBlock) {
  Running r;
  r.server.route("GET", "/x", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
  r.start();
  struct Case {
    const char* name;
    std::string extra_headers;
    const char* status;
  } cases[] = {
      {"plain", "", "HTTP/1.1 200 OK"},
      {"one 70 KB field", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"150 small fields", [] {
         std::string h;
         for (int i = 0; i < 150; ++i) h += "X-F" + std::to_string(i) + ": v\r\n";
         return h;
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"malformed", "no colon here\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    Socket s(r.port);
    ASSERT_TRUE(s.connected());
    s.send("GET /x HTTP/1.1\r\nHost: h\r\n" + c.extra_headers + "\r\n");
    EXPECT_EQ(status_line(s.receive(2s, "\r\n")), c.status) << c.name;
  }
}

TEST(Server, CutsTrickledRequestsButNotMovingUploads) {
  ServerLimits limits;
  limits.header_deadline = 400ms;
  limits.body_deadline = 400ms;
  limits.stream_grace = 400ms;
  limits.stream_min_rate = 1 << 20;
  Running r(limits);
  std::atomic<int> whole_calls{0};
  std::atomic<std::size_t> streamed{0};
  std::atomic<int> stream_complete{-1};
  r.server.route("POST", "/whole", [&](const Request&, Response&) { ++whole_calls; });
  r.server.route_stream("POST", "/stream", [&](const Request&, Response&, const BodyReader& read) {
    std::size_t n = 0;
    stream_complete = read([&](const char*, std::size_t size) {
      n += size;
      return true;
    });
    streamed = n;
  });
  r.start();

  // Each trickles a byte every 50 ms for far longer than its deadline allows.
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"header", "GET /whole HTTP/1.1\r\nHost: h\r\nX-Slow: "},
      {"whole body", "POST /whole HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n"},
      {"streamed body", "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Socket s(r.port);
    ASSERT_TRUE(s.send(c.head));
    const auto start = Clock::now();
    while (!s.closed() && Clock::now() - start < 5s) {
      if (!s.send("a")) break;
      s.receive(50ms);
    }
    EXPECT_LT(Clock::now() - start, 2s) << c.name << " was not cut";
  }
  // The handler learns of the cut just after the client does.
  for (int i = 0; i < 100 && stream_complete == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(whole_calls, 0);
  EXPECT_EQ(stream_complete, 0);

  // A body that moves is taken whole, however long past the grace it runs.
  Socket s(r.port);
  const std::size_t size = 8 << 20;
  ASSERT_TRUE(s.send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) +
                     "\r\n\r\n"));
  const std::string mb(1 << 20, 'b');
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(s.send(mb));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status_line(s.receive(2s, "\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(stream_complete, 1);
  EXPECT_EQ(streamed, size);
}

TEST(Server, KeepAliveHeadContinueChunkedAndDecodedPaths) {
  Running r;
  r.server.route("GET", R"(/m/(.+))", [](const Request& req, Response& res) {
    res.set_content(req.matches[1] + "|" + req.get_param_value("q"), "text/plain");
  });
  std::string received;
  r.server.route_stream("POST", "/up", [&](const Request&, Response& res, const BodyReader& read) {
    const bool ok = read([&](const char* data, std::size_t n) {
      received.append(data, n);
      return true;
    });
    res.set_content(ok ? "read" : "cut", "text/plain");
  });
  r.start();

  Socket s(r.port);
  // Two requests on one connection; the path and the query are decoded.
  s.send("GET /m/a%20b%2Fc?q=x+y%21 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = s.receive(2s, "a b/c|x y!");
  EXPECT_NE(a.find("a b/c|x y!"), std::string::npos) << a;
  s.send("HEAD /m/z HTTP/1.1\r\nHost: h\r\n\r\n");
  a = s.receive(500ms);
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_NE(a.find("Content-Length: 2\r\n"), std::string::npos) << a;
  EXPECT_TRUE(a.ends_with("\r\n\r\n")) << "HEAD answered with a body: " << a;
  EXPECT_FALSE(s.closed());

  // 100-continue comes before the body is sent; a chunked body arrives whole.
  s.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(status_line(s.receive(2s, "\r\n\r\n")), "HTTP/1.1 100 Continue");
  s.send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  a = s.receive(2s, "read");
  EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(received, "hello world");

  // No route: 404; an unknown method: 400.
  s.send("GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(s.receive(2s, "\r\n")), "HTTP/1.1 404 Not Found");
  Socket t(r.port);
  t.send("BREW /m/x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(t.receive(2s, "\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST(Server, ARefusedBodyStillGetsItsAnswer) {
  Running r;
  r.server.route("POST", "/json", [](const Request&, Response& res) { res.set_content("{}", "application/json"); });
  r.start();
  // Refused after its first megabyte; the client sends the rest before it
  // reads. Closing on the unread rest would reset the connection and drop
  // the answer.
  const std::size_t size = 7 << 20;
  Socket s(r.port);
  ASSERT_TRUE(s.send("POST /json HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) +
                     "\r\n\r\n"));
  const std::string mb(1 << 20, 'x');
  for (std::size_t sent = 0; sent < size; sent += mb.size()) ASSERT_TRUE(s.send(mb));
  EXPECT_EQ(status_line(s.receive(2s, "\r\n")), "HTTP/1.1 413 Payload Too Large");
}

TEST(Server, BodiesBeingReadShareOneMemoryBudget) {
  ServerLimits limits;
  limits.body_memory = 150 * 1024;
  Running r(limits);
  r.server.route("POST", "/json", [](const Request& req, Response& res) {
    res.set_content("got " + std::to_string(req.body.size()), "text/plain");
  });
  r.start();
  const std::string head = "POST /json HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  {
    // The first holds 128 KB of the budget while it waits for the rest.
    Socket first(r.port);
    first.send(head + "500000\r\n\r\n" + std::string(130 * 1024, 'a'));
    std::this_thread::sleep_for(200ms);
    Socket second(r.port);
    second.send(head + "500000\r\n\r\n" + std::string(130 * 1024, 'b'));
    EXPECT_EQ(status_line(second.receive(2s, "\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_FALSE(first.closed_within(50ms));
  }
  // Once the first has gone, its share is free again.
  ASSERT_TRUE(open_count_reaches(r.server, 0));
  Socket third(r.port);
  third.send(head + "100000\r\n\r\n" + std::string(100000, 'c'));
  EXPECT_NE(third.receive(2s, "got").find("got 100000"), std::string::npos);
}

TEST(Server, StopCutsIdleConnectionsAndLetsRequestsFinish) {
  Running r;
  std::atomic<bool> in_handler{false};
  r.server.route("GET", "/slow", [&](const Request&, Response& res) {
    in_handler = true;
    std::this_thread::sleep_for(300ms);
    res.set_content("done", "text/plain");
  });
  r.start();
  Socket idle(r.port);
  Socket busy(r.port);
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!in_handler) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  r.server.stop();
  r.thread.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(busy.receive(1s, "done").find("done"), std::string::npos);
  idle.receive(500ms);
  EXPECT_TRUE(idle.closed());
  EXPECT_FALSE(r.server.is_running());
}

TEST(Server, AFullServerClosesWaitingConnectionsOldestIdleFirstNeverBusyOnes) {
  ServerLimits limits;
  limits.max_connections = 3;
  Gate gate;
  Running r(limits);
  Gate::OpenAtEnd open_at_end{gate};
  r.server.route("GET", "/x", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
  r.server.route("GET", "/block", [&](const Request&, Response& res) {
    gate.wait();
    res.set_content("done", "text/plain");
  });
  r.start();
  const std::string close_x = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string block = "GET /block HTTP/1.1\r\nHost: h\r\n\r\n";

  // The oldest is a head in progress, then an idle one, then a busy one.
  Socket partial(r.port);
  partial.send("GET /x HTTP/1.1\r\nHo");
  ASSERT_TRUE(open_count_reaches(r.server, 1));
  Socket idle(r.port);
  ASSERT_TRUE(open_count_reaches(r.server, 2));
  Socket busy(r.port);
  busy.send(block);
  gate.await_waiting(1);
  ASSERT_EQ(r.server.open_connections(), 3u);

  // Each newcomer is answered; the idle connection goes first though newer,
  // then the head in progress; a busy connection takes the freed place.
  std::vector<std::unique_ptr<Socket>> busy_ones;
  struct Step {
    const char* name;
    Socket* closed;
  } steps[] = {{"idle first", &idle}, {"then the head in progress", &partial}};
  for (const Step& step : steps) {
    {
      Socket fresh(r.port);
      fresh.send(close_x);
      EXPECT_EQ(status_line(fresh.receive(2s, "\r\n")), "HTTP/1.1 200 OK") << step.name;
      EXPECT_TRUE(step.closed->closed_within(2s)) << step.name;
    }
    ASSERT_TRUE(open_count_reaches(r.server, 2)) << step.name;
    busy_ones.push_back(std::make_unique<Socket>(r.port));
    busy_ones.back()->send(block);
    gate.await_waiting(static_cast<int>(busy_ones.size()) + 1);
    ASSERT_EQ(r.server.open_connections(), 3u) << step.name;
  }
  EXPECT_FALSE(busy.closed_within(50ms));

  // With every connection busy, a newcomer is refused instead.
  gate.await_waiting(3);
  Socket refused(r.port);
  refused.send(close_x);
  EXPECT_EQ(refused.receive(2s), "");
  EXPECT_TRUE(refused.closed());
  gate.open();
  EXPECT_EQ(status_line(busy.receive(2s, "done")), "HTTP/1.1 200 OK");
  for (auto& s : busy_ones) EXPECT_EQ(status_line(s->receive(2s, "done")), "HTTP/1.1 200 OK");
}

// An IPv4 address of this machine other than loopback, or none.
std::optional<in_addr_t> outside_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<in_addr_t> found;
  for (const ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const in_addr_t ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(ip) >> 24) != 127) found = ip;
  }
  ::freeifaddrs(all);
  return found;
}

TEST(Server, PeersBeyondLoopbackAreHeldToTheirOwnLimit) {
  const auto outside = outside_address();
  if (!outside) GTEST_SKIP() << "no address but loopback";
  ServerLimits limits;
  limits.max_connections_per_address = 2;
  Running r(limits);
  r.server.route("GET", "/x", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
  r.start("0.0.0.0");
  Socket a(r.port, *outside);
  Socket b(r.port, *outside);
  ASSERT_TRUE(open_count_reaches(r.server, 2));
  Socket c(r.port, *outside);
  EXPECT_TRUE(c.closed_within(2s)) << "a third connection from the same address";
  EXPECT_FALSE(a.closed() || b.closed());
  // Loopback peers count only towards the overall limit.
  std::vector<std::unique_ptr<Socket>> local;
  for (int i = 0; i < 3; ++i) local.push_back(std::make_unique<Socket>(r.port));
  ASSERT_TRUE(open_count_reaches(r.server, 5));
  local.back()->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(local.back()->receive(2s, "ok")), "HTTP/1.1 200 OK");
}

TEST(Server, BlockedHandlersAndSlowUploadsLeaveOtherRequestsAnswered) {
  ServerLimits limits;
  limits.worker_threads = 1;
  limits.stream_workers = 1;
  Gate gate;
  Running r(limits);
  Gate::OpenAtEnd open_at_end{gate};
  r.server.route("GET", "/x", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
  r.server.route("GET", "/block", [&](const Request&, Response&) { gate.wait(); });
  r.server.route_stream("POST", "/up", [](const Request&, Response& res, const BodyReader& read) {
    std::size_t n = 0;
    const bool ok = read([&](const char*, std::size_t size) {
      n += size;
      return true;
    });
    res.set_content(std::to_string(n) + (ok ? " read" : " cut"), "text/plain");
  });
  r.start();
  const std::string up = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: ";

  // A head with no body after it holds no upload worker.
  Socket silent(r.port);
  silent.send(up + "100000\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  Socket small(r.port);
  small.send(up + "3\r\n\r\nabc");
  EXPECT_NE(small.receive(2s, "read").find("3 read"), std::string::npos);

  // An upload that stalls after its first megabyte holds the only upload
  // worker; the pages' worker still answers.
  Socket stalled(r.port);
  stalled.send(up + std::to_string(3 << 20) + "\r\n\r\n" + std::string((1 << 20) + 10, 'u'));
  std::this_thread::sleep_for(100ms);
  Socket page(r.port);
  page.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(page.receive(2s, "ok")), "HTTP/1.1 200 OK");

  // With the pages' worker blocked, what needs no handler is still answered.
  Socket blocked(r.port);
  blocked.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  gate.await_waiting(1);
  Socket missing(r.port);
  missing.send("GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(missing.receive(2s, "\r\n")), "HTTP/1.1 404 Not Found");
  gate.open();
  EXPECT_EQ(status_line(blocked.receive(2s, "\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace abacor::http

namespace abacor::http {
namespace {

TEST(RoutePattern, MatchesTheRoutesSyntaxWholeAndRefusesTheRest) {
  struct Case {
    const char* pattern;
    const char* path;
    std::vector<std::string> groups;  // empty: no match
  } cases[] = {
      {"/api/x", "/api/x", {"/api/x"}},
      {"/api/x", "/api/xy", {}},
      {R"(/(\d+)/test)", "/12/test", {"/12/test", "12"}},
      {R"(/(\d+)/test)", "/1a/test", {}},
      {R"(/pricing/([^/]+))", "/pricing/gpt-5", {"/pricing/gpt-5", "gpt-5"}},
      {R"(/pricing/([^/]+))", "/pricing/a/b", {}},
      {R"(/(.+)/trend)", "/a/trend/b/trend", {"/a/trend/b/trend", "a/trend/b"}},
      {R"(/(.+)/trend)", "//trend", {}},
      {R"(/(.+))", "/x", {"/x", "x"}},
      {R"(/.*)", "/", {"/"}},
  };
  for (const Case& c : cases) {
    const auto m = RoutePattern(c.pattern).match(c.path);
    EXPECT_EQ(m.value_or(std::vector<std::string>{}), c.groups) << c.pattern << " " << c.path;
  }
  for (const char* bad : {"/a|b", R"(/(\w+))", "/(.+)/(.+)", R"(/(\d+)7)", "/.*/x"}) {
    EXPECT_THROW(RoutePattern{bad}, std::invalid_argument) << bad;
  }
  // Long paths cost time linear in their length and no stack.
  const std::string long_path = "/" + std::string(1 << 20, 'a') + "/trend";
  EXPECT_TRUE(RoutePattern(R"(/(.+)/trend)").match(long_path));
  EXPECT_TRUE(RoutePattern(R"(/.*)").match(long_path));
}

TEST(Server, LongTargetsAnswer414AndStrayTransferEncodingsCloseWith400) {
  Running r;
  std::atomic<int> puts{0};
  r.server.route("GET", R"(/.*)", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
  r.server.route("PUT", "/p", [&](const Request&, Response& res) {
    ++puts;
    res.set_content("put", "text/plain");
  });
  r.start();
  {
    // A page's <img> with a 26,000-character path once ended the process.
    Socket s(r.port);
    s.send("GET /" + std::string(26000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(status_line(s.receive(2s, "\r\n")), "HTTP/1.1 414 URI Too Long");
    Socket t(r.port);
    t.send("GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(status_line(t.receive(2s, "\r\n")), "HTTP/1.1 200 OK");
  }
  for (const char* te : {"identity", "chunked, identity", "xchunked", "gzip, chunked"}) {
    // What follows the refused request is never run as a request of its own.
    Socket s(r.port);
    s.send(std::string("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 36\r\nTransfer-Encoding: ") + te +
           "\r\n\r\nPUT /p HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string answer = s.receive(1s);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << te;
    EXPECT_EQ(answer.find("put"), std::string::npos) << te << ": " << answer;
    EXPECT_TRUE(s.closed()) << te;
  }
  EXPECT_EQ(puts, 0);
}

}  // namespace
}  // namespace abacor::http
