// The ingest maintenance endpoints through the real service: demonstration
// data, the resyncs and the coverage routes over a temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/scanner_fixture.h"
#include "abacor/store/connection.h"
#include "support/store_queries.h"
#include "support/view_fixture.h"

namespace abacor::api {
namespace {

using abacor::testing::get_ok;
using abacor::testing::scalar;
using abacor::testing::store_usage;
using abacor::testing::TestServer;
using abacor::testing::write_file;

// Fixture that starts its server on first use, so a test can still write log files or set an
// environment variable before the service is built. projects() and env_ come from the LocalHome
// side.
class IngestMaintenance : public abacor::testing::LocalHome {
 protected:
  // Uses EXPECT rather than ASSERT because the function returns a value and gtest's fatal checks
  // work only in void functions. A failed transport gives a null Json. A status other than 200 is
  // recorded as a failure with the body as its message, and that body is still returned.
  Json post_ok(const char* path) {
    auto r = server().client().Post(path, "", "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return TestServer::body(r);
  }
  // The first call builds the server and later calls return the same one, so environment changes
  // meant for its construction must come before that first call.
  TestServer& server() {
    if (!server_) server_ = std::make_unique<TestServer>();
    return *server_;
  }
  // Members of a derived class are destroyed before its base, so the server is gone before env_
  // and the rest of the base are torn down.
  std::unique_ptr<TestServer> server_;
};

TEST_F(IngestMaintenance, DemoDataLoadsOnceAndClearsWithoutTouchingCollectedEvents) {
  EXPECT_EQ(get_ok(server(), "/api/ingest/demo"), (Json{{"loaded", false}, {"events", 0}, {"tokens", 0}}));
  // One collected event with 100 input tokens. It must survive the clearing below, where the
  // remaining count of 1 and the sum of 100 both refer to it.
  store_usage({{"claude", "2026-12-01T10:00:00Z", "claude-sonnet-4-6", 100, 10}});

  const Json first = post_ok("/api/ingest/demo");
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["note"], "演示数据已标记 data_origin=demo，可随时清除");
  const std::int64_t n = first["events_imported"];
  // Fatal, because with n at zero the comparisons that follow would pass without proving anything.
  ASSERT_GT(n, 0);
  EXPECT_EQ(scalar("SELECT SUM(input_tokens) FROM events WHERE data_origin = 'demo'"), first["total_input"].get<std::int64_t>());
  // A second load reports the same n while the table still holds n demo rows, so loading again
  // does not add up.
  const Json second = post_ok("/api/ingest/demo");
  EXPECT_EQ(second["events_imported"], n);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE data_origin = 'demo'"), n);
  const Json status = get_ok(server(), "/api/ingest/demo");
  EXPECT_EQ(status["loaded"], true);
  EXPECT_EQ(status["events"], n);
  EXPECT_EQ(status["tokens"], first["total_input"].get<std::int64_t>() + first["total_output"].get<std::int64_t>());

  {
    // The block ends the connection's life before the delete request is sent. The inserted row
    // refers to a demo event, so clearing has to cope with a reference to a row it removes.
    Db db = get_db();
    db.exec("INSERT INTO optimizations (event_id, rule_id) SELECT MAX(id), 'r' FROM events WHERE data_origin = 'demo'");
  }
  auto r = server().client().Delete("/api/ingest/demo");
  ASSERT_TRUE(r);
  EXPECT_EQ(TestServer::body(r), (Json{{"status", "ok"}, {"events_removed", n}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 1);
  // The referring row is kept and only its event_id becomes null.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM optimizations WHERE event_id IS NULL"), 1);
  // The summary again covers the collected event alone, so clearing takes the demo figures out of
  // it as well.
  EXPECT_EQ(scalar("SELECT SUM(total_events) FROM daily_summary"), 1);
  EXPECT_EQ(scalar("SELECT SUM(total_input) FROM daily_summary"), 100);
  EXPECT_EQ(TestServer::body(server().client().Delete("/api/ingest/demo"))["events_removed"], 0);
}

TEST_F(IngestMaintenance, ResyncsDiscoveryAndCoverageRoutes) {
  const Json cursor = post_ok("/api/ingest/resync-cursor");
  EXPECT_EQ(cursor, (Json{{"status", "ok"}, {"source", "cursor"}, {"events_imported", 0}, {"files", Json::array()}}));

  write_file(projects() / "p" / "s.jsonl",
             R"({"requestId":"r","message":{"id":"m","model":"claude-sonnet-4-6","usage":{"input_tokens":5,"output_tokens":2}},"timestamp":"2026-12-01T00:00:00Z"})"
             "\n");
  const Json claude = post_ok("/api/ingest/resync-claude");
  EXPECT_EQ(claude["deleted_zero_token_events"], 0);
  EXPECT_EQ(claude["ingested"], 1);
  EXPECT_EQ(claude["files"][0]["source"], "claude");
  // The same file read again yields nothing new, as its one call is already stored.
  EXPECT_EQ(post_ok("/api/ingest/resync-claude")["ingested"], 0);

  const Json cont = post_ok("/api/ingest/resync-continue");
  std::vector<std::string> keys;
  for (const auto& [k, v] : cont.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys too; sorted keys would begin with events_found.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "source", "ingested", "files", "events_found"}));

  EXPECT_EQ(get_ok(server(), "/api/ingest/coverage")["connected_count"], 1);
  const Json nav = get_ok(server(), "/api/ingest/nav-platforms");
  EXPECT_EQ(nav["platforms"][0]["key"], "claude");
  EXPECT_EQ(nav["scan_scope"], "仅探测 ~/.cursor、~/.claude、%APPDATA%/Cursor 等约定目录（轻量模式）");
  EXPECT_EQ(get_ok(server(), "/api/ingest/discover")["findings"][1]["count"], 1);
}

TEST_F(IngestMaintenance, CatchUpRunsInTheBackgroundAndReportsProgress) {
  EXPECT_EQ(get_ok(server(), "/api/ingest/catch-up")["state"], "idle");
  // Twenty files with one call each and distinct request and message ids, so files and events both
  // count to 20 and no call is dropped as a duplicate.
  for (int f = 0; f < 20; ++f) {
    write_file(projects() / "p" / ("s" + std::to_string(f) + ".jsonl"),
               R"({"type":"assistant","timestamp":"2026-12-01T10:00:00Z","requestId":"r)" + std::to_string(f) +
                   R"(","message":{"id":"m)" + std::to_string(f) +
                   R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":10,"output_tokens":1}}})" "\n");
  }
  EXPECT_EQ(post_ok("/api/ingest/catch-up")["status"], "started");
  Json p;
  // At most 600 waits of 50 ms, about 30 seconds plus the requests. A run that never ends leaves
  // the state at running and fails the check below instead of hanging.
  for (int i = 0; i < 600; ++i) {
    p = get_ok(server(), "/api/ingest/catch-up");
    if (p["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(p["state"], "done");
  EXPECT_EQ(p["files_total"], 20);
  EXPECT_EQ(p["files_done"], 20);
  EXPECT_EQ(p["events_imported"], 20);
  EXPECT_EQ(p["bytes_done"], p["bytes_total"]);
  EXPECT_FALSE(p["finished_at"].is_null());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 20);
}

TEST_F(IngestMaintenance, ReadOnlyRefusesEveryChange) {
  // Set before the first server() call, so the service is built with read-only mode already on.
  env_.set("ABACOR_READONLY", "1");
  for (const char* path : {"/api/ingest/resync-cursor", "/api/ingest/resync-claude", "/api/ingest/resync-continue",
                           "/api/ingest/demo", "/api/ingest/catch-up"}) {
    auto r = server().client().Post(path, "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
  }
  auto r = server().client().Delete("/api/ingest/demo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // Reading still works in this mode, and shows that the refused demo load stored nothing.
  EXPECT_EQ(get_ok(server(), "/api/ingest/demo")["events"], 0);
}

}  // namespace
}  // namespace abacor::api
