// GET /api/health of a real `abacor serve` (a new connection each time, as
// a page's first request), first alone, then beside 1,000 idle connections
// and 300 clients trickling a header byte every 2 s: 200 requests with that
// load in place (within the 10 s the trickled heads are given), and the
// first request of each of three rounds sent just after the load's 1,300
// connects, while the kernel is still setting up the ones it has not handed
// over (that cost, some 30-60 us a connection, falls on whoever comes
// next). Target under load: every answer below 100 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "abacor/http/server.h"
#include "bench_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds of `n` health requests, 20 ms apart; -1 for one unanswered.
std::vector<double> probe(int port, int n) {
  std::vector<double> ms;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10s);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto r = client.Get("/api/health");
    const bool ok = r && r->status == 200;
    ms.push_back(ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1);
    std::this_thread::sleep_for(20ms);
  }
  return ms;
}

void report(const char* what, std::vector<double> ms) {
  const auto failed = std::count(ms.begin(), ms.end(), -1.0);
  std::erase(ms, -1.0);
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%-44s no answer\n", what);
    return;
  }
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-44s median %.2f ms  p99 %.2f ms  max %.2f ms  unanswered %ld\n", what, at(0.5), at(0.99),
              ms.back(), static_cast<long>(failed));
}

// Whether the server has closed `fd`.
bool closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

int main() {
  abacor::http::raise_open_file_limit();
  const fs::path dir = fs::temp_directory_path() / "abacor-bench-connections";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const abacor::bench::ServeChild child = abacor::bench::spawn_serve(ABACOR_BINARY, dir);
  if (child.port <= 0) {
    std::fprintf(stderr, "abacor serve did not start\n");
    return 1;
  }
  probe(child.port, 10);  // the store opened, the page cache warm
  report("/api/health alone", probe(child.port, 200));

  // Three rounds: the load opened, one request at once (the kernel still
  // setting up the connections it has not yet handed over), then, in the
  // last round, 200 requests with the load in place.
  const long rss_before = abacor::bench::status_kb(child.pid, "VmRSS:");
  std::vector<double> first;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> idle;
    std::vector<int> trickled;
    for (int i = 0; i < 1000; ++i) idle.push_back(connect_loopback(child.port));
    const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(child.port) +
                             "\r\nX-Slow: ";
    for (int i = 0; i < 300; ++i) {
      trickled.push_back(connect_loopback(child.port));
      ::send(trickled.back(), head.data(), head.size(), MSG_NOSIGNAL);
    }
    const auto refused = std::count(idle.begin(), idle.end(), -1) + std::count(trickled.begin(), trickled.end(), -1);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done) {
        for (int fd : trickled) ::send(fd, "a", 1, MSG_NOSIGNAL);
        for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    first.push_back(probe(child.port, 1).front());
    if (round == 2) {
      std::this_thread::sleep_for(300ms);
      report("/api/health beside 1,000 idle + 300 trickling", probe(child.port, 200));
      std::printf("service resident memory: %ld kB with the load, %ld kB before it\n",
                  abacor::bench::status_kb(child.pid, "VmRSS:"), rss_before);
    }
    done = true;
    trickle.join();
    long still_open = 0;
    for (const auto* fds : {&idle, &trickled}) {
      for (int fd : *fds) {
        if (fd >= 0 && !closed(fd)) ++still_open;
        if (fd >= 0) ::close(fd);
      }
    }
    std::printf("round %d: %ld of 1300 refused at connect, %ld still open at the end\n", round + 1,
                static_cast<long>(refused), still_open);
    std::this_thread::sleep_for(500ms);
  }
  report("first request just after opening the 1,300", first);
  std::printf("target: every answer under load below 100 ms\n");
  abacor::bench::stop_serve(child);
  fs::remove_all(dir);
  return 0;
}
