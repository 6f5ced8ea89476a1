// The service under hostile input and a busy user: no input ends the
// process, concurrent writers queue instead of failing, an upload is stored
// whole or not at all (even when the process is killed), slow connections
// (over a thousand of them, in the real process) leave the service
// responsive, large bodies are refused, and one port serves one store.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "abacor/api/app.h"
#include "abacor/http/server.h"
#include "abacor/ingest/file_import.h"
#include "abacor/util/time.h"
#include "support/store_queries.h"
#include "support/temp_env.h"
#include "support/test_server.h"

namespace abacor::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using abacor::testing::scalar;
using abacor::testing::summary_rows;
using abacor::testing::TempEnv;
using abacor::testing::TestServer;

httplib::Result upload(httplib::Client& client, const std::string& path, const std::string& content,
                       const std::string& filename) {
  httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
  return client.Post(path.c_str(), items);
}

// A Claude Code log of `calls` distinct model calls (10 input, 20 output
// tokens each) of today, `tag` keeping the ids of two logs apart.
std::string claude_log(int calls, const std::string& tag) {
  const std::string ts = utc_today() + "T02:00:00.000Z";
  std::string out;
  for (int i = 0; i < calls; ++i) {
    const std::string id = tag + "-" + std::to_string(i);
    out += R"({"type":"assistant","sessionId":"s-)" + tag + R"(","timestamp":")" + ts + R"(",)"
           R"("requestId":"req-)" + id + R"(","message":{"id":"msg-)" + id +
           R"(","role":"assistant","model":"claude-sonnet-4-6","usage":{"input_tokens":10,)"
           R"("output_tokens":20}}})" "\n";
  }
  return out;
}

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

// The status line of a request sent as raw bytes.
std::string raw_status_line(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buf[512];
  ssize_t n;
  while (answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Reliability, DeeplyNestedJsonIsRefusedNotFatal) {
  TempEnv env;
  TestServer server;
  // A budgets body 60,000 levels deep: refused as no JSON object.
  const std::string deep_body = R"({"vendor_budgets":)" + nested(60000) + "}";
  auto r = server.client().Patch("/api/settings/budgets", deep_body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422) << r->body;
  // 255 levels inside the object are still a JSON object (a wrong one).
  r = server.client().Patch("/api/settings/budgets",
                            R"({"vendor_budgets":)" + nested(255) + "}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 500);

  // A manual file of the same depth fails its parse, naming the line.
  r = upload(server.client(), "/api/ingest/manual", "[\n" + nested(60000) + "\n]", "deep.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(TestServer::body(r)["detail"].get<std::string>().find("第 2 行：JSON 嵌套超过 256 层"),
            std::string::npos)
      << r->body;
  // A JSON Lines line that deep is unreadable and passed over; so is a
  // Claude Code line.
  r = upload(server.client(), "/api/ingest/manual",
             "{\"a\":" + nested(60000) + "}\n{\"model\":\"a\"}\n", "d.jsonl");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(TestServer::body(r)["events_imported"], 1);
  r = upload(server.client(), "/api/ingest/claude",
             R"({"message":{"usage":)" + nested(60000) + "}}\n" + claude_log(1, "x"), "c.jsonl");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(TestServer::body(r)["events_imported"], 1);
  // Header blocks are bounded in size and in fields, before anything is kept.
  std::string many_fields;
  for (int i = 0; i < 5000; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(raw_status_line(server.port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                               std::to_string(server.port()) + "\r\n" + many_fields +
                                               "\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(server.client().Get("/api/health")->status, 200);
}

TEST(Reliability, UnreadableFilesSayWhyAndStoreNothing) {
  TempEnv env;
  TestServer server;
  const struct {
    const char* path;
    std::string content;
    const char* filename;
    const char* detail;  // part of the answer's detail
  } cases[] = {
      {"/api/ingest/manual", "[{\"model\":\"a\"},\n{\"input_tokens\":\"x1\"}]", "m.json",
       "第 2 行：input_tokens 不是整数"},
      {"/api/ingest/manual", "[{\"input_tokens\":9223372036854775807}]", "m.json",
       "第 1 行：input_tokens 超出范围"},
      {"/api/ingest/manual", "{\"output_tokens\":-5}\n", "m.jsonl", "第 1 行：output_tokens 超出范围"},
      {"/api/ingest/manual", "model,input_tokens\na,1\nb,1000000000001\n", "m.csv",
       "第 3 行：input_tokens 超出范围"},
      {"/api/ingest/manual", "[{\"model\":\"a\"} {\"model\":\"b\"}]", "m.json", "JSON 语法错误"},
      {"/api/ingest/claude", claude_log(2, "u") + "{\"x\":\"\xff\"}\n", "c.jsonl",
       "第 3 行：不是 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    auto r = upload(server.client(), c.path, c.content, c.filename);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << c.filename;
    const Json detail = TestServer::body(r)["detail"];
    ASSERT_TRUE(detail.is_string()) << r->body;
    EXPECT_NE(detail.get<std::string>().find(c.detail), std::string::npos) << r->body;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);

  // An out-of-range count in a Claude Code entry fails the file like any
  // unreadable count; in the Cursor usage log it counts 0.
  auto r = upload(server.client(), "/api/ingest/claude",
                  claude_log(1, "ok") +
                      R"({"type":"assistant","timestamp":"2025-07-01T00:00:00Z","requestId":"q",)"
                      R"("message":{"id":"m","model":"m","usage":{"input_tokens":-1,"output_tokens":1}}})"
                      "\n",
                  "c.jsonl");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("第 2 行：input_tokens 超出范围"), std::string::npos) << r->body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
  r = upload(server.client(), "/api/ingest/cursor",
             R"({"timestamp":"2025-07-01T00:00:00Z","model":"m","usage":{"input_tokens":9223372036854775807,"output_tokens":-3}})"
             "\n", "u.jsonl");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor' AND input_tokens = 0 "
                   "AND output_tokens = 0"),
            1);
  EXPECT_EQ(server.client().Get("/api/ledger/insights")->status, 200);

  // A byte-order mark before JSON or JSON Lines is passed over.
  for (const char* name : {"bom.json", "bom.jsonl"}) {
    const std::string body = std::string(name) == "bom.json" ? "[{\"model\":\"b\"}]" : "{\"model\":\"b\"}\n";
    r = upload(server.client(), "/api/ingest/manual", "\xEF\xBB\xBF" + body, name);
    ASSERT_TRUE(r);
    EXPECT_EQ(TestServer::body(r)["events_imported"], 1) << name << " " << r->body;
  }
}

TEST(Reliability, ConcurrentWritersQueueAndCountEverythingOnce) {
  TempEnv env;
  TestServer server;
  constexpr int UPLOADS = 8;
  constexpr int CALLS = 3000;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < UPLOADS; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(120s);
      auto r = upload(client, "/api/ingest/claude", claude_log(CALLS, "t" + std::to_string(i)), "c.jsonl");
      if (!r || r->status != 200) {
        ++failures;
        ADD_FAILURE() << (r ? r->body : "no answer");
      }
    });
  }
  // Settings writes, archiving and readers at the same time.
  std::vector<std::thread> others;
  const auto keep_going = [&](auto&& step) {
    return std::thread([&, step] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(120s);
      while (writing) {
        auto r = step(client);
        if (!r || r->status != 200) {
          ++failures;
          ADD_FAILURE() << (r ? r->body : "no answer");
          return;
        }
      }
    });
  };
  others.push_back(keep_going([](httplib::Client& c) {
    return c.Put("/api/settings/exchange-rate", R"({"rate":7.1})", "application/json");
  }));
  others.push_back(keep_going([](httplib::Client& c) {
    return c.Patch("/api/settings/budgets", R"({"vendor_budgets":{"Anthropic":300}})", "application/json");
  }));
  others.push_back(keep_going([](httplib::Client& c) { return c.Post("/api/settings/archive?retention_days=30"); }));
  for (int i = 0; i < 4; ++i) {
    others.push_back(keep_going([](httplib::Client& c) { return c.Get("/api/dashboard/summary"); }));
  }
  for (auto& t : threads) t.join();
  writing = false;
  for (auto& t : others) t.join();
  EXPECT_EQ(failures, 0);
  // Archiving keeps today's events: every call counted exactly once, and
  // every view agrees.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), UPLOADS * CALLS);
  EXPECT_EQ(scalar("SELECT IFNULL(SUM(total_events), 0) FROM daily_summary"), UPLOADS * CALLS);
  EXPECT_EQ(scalar("SELECT IFNULL(SUM(events), 0) FROM event_rollup"), UPLOADS * CALLS);
}

TEST(Reliability, OversizeBodiesAndEncodedNulAreRefused) {
  TempEnv env;
  TestServer server;
  // Refused on its headers, before any of the body is read.
  EXPECT_EQ(raw_status_line(server.port(), "PUT /api/settings/exchange-rate HTTP/1.1\r\nHost: 127.0.0.1:" +
                                               std::to_string(server.port()) +
                                               "\r\nContent-Length: 2097152\r\n"
                                               "Content-Type: application/json\r\n\r\n{"),
            "HTTP/1.1 413 Payload Too Large");
  // Without a length the body is not read at all.
  EXPECT_EQ(raw_status_line(server.port(), "PUT /api/settings/exchange-rate HTTP/1.1\r\nHost: 127.0.0.1:" +
                                               std::to_string(server.port()) +
                                               "\r\nTransfer-Encoding: chunked\r\n"
                                               "Content-Type: application/json\r\n\r\n"
                                               "a\r\n{\"rate\":7}\r\n0\r\n\r\n"),
            "HTTP/1.1 411 Length Required");
  // Uploads stream their body and take more than the JSON limit.
  auto r = upload(server.client(), "/api/ingest/claude", claude_log(8000, "big"), "c.jsonl");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(raw_status_line(server.port(), "GET /api/health%00x HTTP/1.1\r\nHost: 127.0.0.1:" +
                                               std::to_string(server.port()) +
                                               "\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(server.client().Get("/api/health")->status, 200);
}


TEST(Reliability, AnUploadCutShortStoresNothing) {
  TempEnv env;
  TestServer server;
  // The import reads the file as it arrives; the client goes away half-way.
  const std::string log = claude_log(4000, "cut");
  const std::string boundary = "b0undary";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.jsonl\"\r\n\r\n";
  const std::string request = "POST /api/ingest/claude HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) +
                              "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(head.size() + log.size() + 100) +
                              "\r\n\r\n" + head + log.substr(0, log.size() / 2);
  const int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(300ms);
  ::close(fd);
  // The handler is done once its temporary file is gone.
  for (int i = 0; i < 500 && !(fs::exists(ingest::upload_dir()) && fs::is_empty(ingest::upload_dir())); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
  // The same log sent whole afterwards counts every call once.
  auto r = upload(server.client(), "/api/ingest/claude", log, "c.jsonl");
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r)["events_imported"], 4000) << r->body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 4000);
  EXPECT_TRUE(fs::is_empty(ingest::upload_dir()));
}

TEST(Reliability, SlowConnectionsLeaveTheServiceResponsive) {
  TempEnv env;
  TestServer server;
  std::vector<int> sockets;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // Half send nothing, half an unfinished request.
    if (i % 2) {
      const std::string head = "POST /api/settings/exchange-rate HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(server.port()) + "\r\nContent-Length: 100\r\n\r\n{";
      ASSERT_GT(::send(fd, head.data(), head.size(), 0), 0);
    }
    sockets.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  httplib::Client client("127.0.0.1", server.port());
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Get("/api/health");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The goal is 100 ms; the bound here only tells an answer from a wait for
  // the stalled connections' deadlines.
  EXPECT_LT(took, 2s);
  for (int fd : sockets) ::close(fd);
}

// `abacor serve` as a child process on a data folder; with `soft_files`,
// started with that open-file soft limit.
class ServeProcess {
 public:
  explicit ServeProcess(int port, rlim_t soft_files = 0) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      rlimit files{};
      if (soft_files > 0 && getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = soft_files;
        setrlimit(RLIMIT_NOFILE, &files);
      }
      const std::string p = std::to_string(port);
      execl(ABACOR_BINARY, ABACOR_BINARY, "serve", "--port", p.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    stream_ = fdopen(out[0], "r");
    char line[512] = {0};
    if (fgets(line, sizeof line, stream_)) first_line_ = line;
    const std::string prefix = "Abacor listening on http://127.0.0.1:";
    if (first_line_.rfind(prefix, 0) == 0) port_ = std::stoi(first_line_.substr(prefix.size()));
  }
  ~ServeProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    if (stream_) fclose(stream_);
  }
  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  void kill_now() {
    kill(pid_, SIGKILL);
    wait_exit();
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
  std::string first_line_;
  int port_ = 0;
  bool reaped_ = false;
};

TEST(Reliability, AnImportKilledHalfWayLeavesNothingAfterRestart) {
  TempEnv env;
  // About 65 MB: more than the writer's 64 MB page cache holds, so the
  // import's pages reach the WAL well before its commit.
  const std::string log = claude_log(250000, "k");
  {
    ServeProcess service(0);
    ASSERT_GT(service.port(), 0) << service.first_line();
    bool answered = false;
    std::thread sender([&] {
      httplib::Client client("127.0.0.1", service.port());
      client.set_read_timeout(120s);
      answered = static_cast<bool>(upload(client, "/api/ingest/claude", log, "c.jsonl"));
    });
    // Kill the service once it is writing the import (the WAL grows).
    const fs::path wal = env.dir() / "data" / "abacor.db-wal";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(wal, ec) || fs::file_size(wal, ec) < (4u << 20))) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(fs::file_size(wal, ec), 4u << 20) << "the import never started writing";
    service.kill_now();
    sender.join();
    ASSERT_FALSE(answered) << "the import ended before the service was killed";
  }
  // Left behind: the upload file.
  EXPECT_FALSE(fs::is_empty(env.dir() / "data" / "uploads"));
  ServeProcess restarted(0);
  ASSERT_GT(restarted.port(), 0) << restarted.first_line();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM daily_summary"), 0);
  EXPECT_EQ(scalar("SELECT IFNULL(SUM(events), 0) FROM event_rollup"), 0);
  EXPECT_TRUE(fs::is_empty(env.dir() / "data" / "uploads"));
  httplib::Client client("127.0.0.1", restarted.port());
  EXPECT_EQ(TestServer::body(client.Get("/api/dashboard/summary"))["total_events"], 0);
}

TEST(Reliability, HealthAnswersBesideAThousandIdleAndThreeHundredTrickledConnections) {
  TempEnv env;
  http::raise_open_file_limit();  // this process holds the 1,300 sockets too
  // Started with room for 1,024 files, the service must raise its own limit
  // to hold every connection without dropping any.
  ServeProcess service(0, 1024);
  ASSERT_GT(service.port(), 0) << service.first_line();
  std::vector<int> idle;
  std::vector<int> trickled;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(connect_loopback(service.port()));
    ASSERT_GE(idle.back(), 0) << i;
  }
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(service.port()) + "\r\nX-Slow: ";
  for (int i = 0; i < 300; ++i) {
    trickled.push_back(connect_loopback(service.port()));
    ASSERT_GE(trickled.back(), 0) << i;
    ASSERT_GT(::send(trickled.back(), head.data(), head.size(), MSG_NOSIGNAL), 0);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : trickled) ::send(fd, "a", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  httplib::Client client("127.0.0.1", service.port());
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Get("/api/health");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    // The goal is 100 ms (bench_connections); the bound tells an answer
    // from one that waited for the stalled connections.
    EXPECT_LT(took, 2s) << i;
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  trickle.join();
  // None of them was closed to make room.
  int closed = 0;
  for (const auto* fds : {&idle, &trickled}) {
    for (int fd : *fds) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
      ::close(fd);
    }
  }
  EXPECT_EQ(closed, 0);
}

TEST(Reliability, OnePortServesOneStore) {
  TempEnv env;
  ServeProcess first(0);
  ASSERT_GT(first.port(), 0) << first.first_line();
  ServeProcess second(first.port());
  EXPECT_EQ(second.port(), 0);
  EXPECT_NE(second.first_line().find("cannot bind"), std::string::npos) << second.first_line();
  EXPECT_EQ(second.wait_exit(), 1);
}

}  // namespace
}  // namespace abacor::api
