// Stopping the HTTP server, with portable sockets (Boost.Asio) so that the
// same cases run on Windows, where a listening socket behaves differently:
// stop() must end listen() whether it waits for the first connection or
// holds idle keep-alive connections, and the port must then refuse.
#include "abacor/http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace abacor::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::endpoint loopback(int port) { return {net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}; }

// listen() on a thread of its own; ended() tells whether it returned in time.
struct Listening {
  Server server;
  int port = 0;
  std::future<void> done;
  void start() {
    port = server.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    done = std::async(std::launch::async, [this] { server.listen(); });
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!server.is_running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(server.is_running());
  }
  bool ended_within(std::chrono::milliseconds wait) { return done.wait_for(wait) == std::future_status::ready; }
  ~Listening() {
    server.stop();
    if (done.valid()) done.wait();
  }
};

TEST(ServerStop, EndsListenWaitingForItsFirstConnectionAndThePortRefuses) {
  Listening l;
  l.start();
  // Let the accept begin waiting before the stop.
  std::this_thread::sleep_for(100ms);
  l.server.stop();
  ASSERT_TRUE(l.ended_within(3s)) << "listen() still waits for a connection after stop()";
  EXPECT_FALSE(l.server.is_running());
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(loopback(l.port), ec);
  EXPECT_TRUE(ec) << "the stopped server still accepts on its port";
}

TEST(ServerStop, ClosesIdleKeepAliveConnectionsAndEndsListen) {
  Listening l;
  l.server.route("GET", "/ping", [](const Request&, Response& res) { res.set_content("pong", "text/plain"); });
  l.start();
  net::io_context io;
  tcp::socket s(io);
  s.connect(loopback(l.port));
  const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  net::write(s, net::buffer(req));
  std::string got(512, '\0');
  const std::size_t n = s.read_some(net::buffer(got));
  got.resize(n);
  ASSERT_NE(got.find("pong"), std::string::npos) << got;
  // The connection is kept alive and idle now.
  l.server.stop();
  ASSERT_TRUE(l.ended_within(3s)) << "listen() waits for an idle connection after stop()";
  boost::system::error_code ec;
  char more[64];
  s.read_some(net::buffer(more), ec);
  EXPECT_TRUE(ec) << "the idle connection was left open";
}

}  // namespace
}  // namespace abacor::http
