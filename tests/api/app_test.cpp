/*
 * Runs the service over HTTP and checks its start-up, static pages, request guards, read-only mode
 * and shutdown. Each test owns a TempEnv and starts a TestServer inside it, then reads plain
 * status codes and bodies through the server's client. Variables, files and rows that start-up has
 * to see are put in place before the TestServer is constructed, because the store is created and
 * old agent runs are closed at that moment.
 */
#include "abacor/api/app.h"

#include <gtest/gtest.h>

#include "abacor/store/schema.h"
#include "abacor/store/connection.h"
#include "support/temp_env.h"
#include "support/test_server.h"

namespace abacor::api {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::TestServer;
using abacor::testing::write_file;

TEST(App, HealthProbeAndMissingInterface) {
  TempEnv env;
  env.set("ABACOR_ROOT", env.dir().string());  // no web/static/index.html here
  TestServer server;
  auto r = server.client().Get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The body is compared as text, so the order of the fields and the lack of spaces are part of
  // what is checked.
  EXPECT_EQ(r->body, R"({"status":"ok","version":"0.1.3","static_ok":false,"read_only":false})");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  auto page = server.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(TestServer::body(page)["detail"], "Not Found");
  // The start-up hook created the store.
  EXPECT_TRUE(std::filesystem::exists(env.dir() / "data" / "abacor.db"));
}

TEST(App, ServesTheInterfaceAndRefusesEscapes) {
  TempEnv env;
  env.set("ABACOR_ROOT", env.dir().string());
  write_file(env.dir() / "web" / "static" / "index.html", "<html>衡筹</html>");
  write_file(env.dir() / "web" / "static" / "js" / "app.js", "console.log(1)");
  // Placed one level above web/static, exactly where the paths below would land if their dots were
  // followed: /js/%2E%2E/../secret.txt goes from static/js to static and then to web.
  write_file(env.dir() / "web" / "secret.txt", "secret");
  TestServer server;
  EXPECT_EQ(TestServer::body(server.client().Get("/api/health"))["static_ok"], true);
  auto index = server.client().Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<html>衡筹</html>");
  auto js = server.client().Get("/js/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/js/%2E%2E/../secret.txt",
                           "/nothing.html", "/api/unknown"}) {
    auto r = server.client().Get(path);
    ASSERT_TRUE(r) << path;
    // Accepts either refusal: a 400 is compared with itself, and any other status has to be 404.
    EXPECT_EQ(r->status, r->status == 400 ? 400 : 404) << path;
    // Three of the paths contain the word themselves, so this also fails if an error reply echoes
    // the requested path.
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << path;
  }
}

TEST(App, RequestGuardsOnTheRealServer) {
  TempEnv env;
  TestServer server;
  // Carries the real port, so the host name is the part that differs from a normal request.
  httplib::Headers rebound{{"Host", "attacker.example:" + std::to_string(server.port())}};
  auto r = server.client().Get("/api/health", rebound);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  httplib::Headers foreign{{"Origin", "https://evil.example"}};
  r = server.client().Post("/api/ingest/manual", foreign, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = server.client().Post("/api/ingest/manual", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);  // passes the guards; the upload wants its file field
}

TEST(App, ReadOnlyInstanceRefusesWrites) {
  TempEnv env;
  // The spaces and the capital letter check that the value is trimmed and compared without regard
  // to case.
  env.set("ABACOR_READONLY", " Yes ");
  TestServer server;
  EXPECT_TRUE(server.app().read_only());
  auto r = server.client().Post("/api/ingest/manual", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"detail":"演示实例为只读模式，修改类接口已禁用"})");
  r = server.client().Delete("/api/ingest/demo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // This POST stays open in read-only mode, and the query string must not stop its path from being
  // recognised.
  r = server.client().Post("/api/alerts/check?x=1", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 403);
  EXPECT_EQ(TestServer::body(server.client().Get("/api/health"))["read_only"], true);
}

TEST(App, HealthAnswersWhileTheStoreIsLocked) {
  TempEnv env;
  TestServer server;
  // The lock is taken after the server is up, since start-up itself needs the store.
  Db holder = get_db();
  holder.exec("BEGIN EXCLUSIVE");
  auto r = server.client().Get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  holder.exec("ROLLBACK");
}

TEST(App, StartUpClearsStaleAgentRuns) {
  TempEnv env;
  // Creates the tables early so that rows can exist before the server starts; the inner scope then
  // closes the connection.
  init_db();
  {
    Db db = get_db();
    db.exec("INSERT INTO agent_runs (started_at, status) VALUES ('2026-01-01', 'running')");
    db.exec("INSERT INTO agent_runs (started_at, status) VALUES ('2026-01-01', 'ok')");
  }
  TestServer server;
  Db db = get_db();
  SQLite::Statement q(db, "SELECT status, error, finished_at IS NOT NULL FROM agent_runs ORDER BY id");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "error");
  EXPECT_EQ(q.getColumn(1).getString(), "interrupted");
  EXPECT_EQ(q.getColumn(2).getInt(), 1);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "ok");
}

TEST(App, StopsAndReleasesThePort) {
  TempEnv env;
  int port = 0;
  {
    TestServer server;
    port = server.port();
  }
  // The port number outlives the server's scope, so a failed request here means that the
  // destructor stopped listening.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(client.Get("/api/health"));
}

}  // namespace
}  // namespace abacor::api
