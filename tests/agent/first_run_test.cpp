// A first run on a home that holds several tools' data, some of it damaged:
// `abacor import` and the service's start-up catch-up both read every file
// they can, note the ones they cannot, and end in seconds with the totals
// that scans reach.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <string>
#include <thread>

#include "abacor/agent/scanner.h"
#include "abacor/ingest/event_store.h"
#include "abacor/store/connection.h"
#include "abacor/store/schema.h"
#include "agent/scanner_fixture.h"
#include "support/import_process.h"
#include "support/store_queries.h"
#include "support/test_server.h"

namespace abacor::agent {
namespace {

namespace fs = std::filesystem;
using abacor::testing::LocalHome;
using abacor::testing::scalar;
using abacor::testing::write_file;

constexpr int CLAUDE_FILES = 24;
constexpr int CALLS = 6;

void write_cursor_db(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& rows) {
  fs::create_directories(path.parent_path());
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  SQLite::Statement q(db, "INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)");
  for (const auto& [key, value] : rows) {
    q.reset();
    q.bind(1, key);
    q.bind(2, value);
    q.exec();
  }
}

class FirstRun : public LocalHome {
 protected:
  void SetUp() override {
    LocalHome::SetUp();
    for (int f = 0; f < CLAUDE_FILES; ++f) {
      std::string text;
      for (int c = 0; c < CALLS; ++c) {
        const int id = f * CALLS + c;
        text += R"({"type":"assistant","timestamp":"2026-12-01T10:00:00Z","sessionId":"s)" + std::to_string(f) +
                R"(","requestId":"r)" + std::to_string(id) + R"(","message":{"id":"m)" + std::to_string(id) +
                R"(","model":"claude-opus-4-5","usage":{"input_tokens":10,"output_tokens":2}}})" "\n";
      }
      write_file(projects() / ("p" + std::to_string(f % 4)) / ("s" + std::to_string(f) + ".jsonl"), text);
    }
    write_cursor_db(global_vscdb(), {{"composerData:c1", R"({"contextTokensUsed":700,"modelConfig":{"modelName":"default"}})"},
                                     {"composerData:c2", R"({"contextTokensUsed":800})"}});
    // A workspace database that is no database.
    write_file(home() / ".config" / "Cursor" / "User" / "workspaceStorage" / "w1" / "state.vscdb",
               std::string(8192, 'z'));
    write_file(home() / ".continue" / "sessions" / "a.json",
               R"({"history":[{"message":{"role":"assistant","usage":{"promptTokens":50,"completionTokens":5}}}]})");
    // Development data with one line nested 200,000 deep (400 KB), which
    // overflowed the stack of every import, before a line that reads.
    write_file(home() / ".continue" / "dev_data" / "0.2.0" / "tokensGenerated.jsonl",
               std::string(200000, '[') + std::string(200000, ']') + "\n" +
                   R"({"model":"gpt-4o","promptTokens":30,"generatedTokens":3})" "\n");
    // An event stored by an older version under the editor's old model name:
    // the Cursor reader asks for its repair while the import writes.
    ingest::UsageEvent old;
    old.source = "cursor";
    old.timestamp = "2026-11-01T00:00:00Z";
    old.event_type = "composer_context";
    old.model = "default";
    old.input_tokens = 1;
    ingest::insert_events({old});
  }

  void expect_everything_read() {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'claude'"), CLAUDE_FILES * CALLS);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'cursor' AND event_type = 'composer_context'"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE model = 'default'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE source = 'continue'"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingest_skips WHERE reason = 'unreadable' AND path LIKE '%w1%'"), 1);
    EXPECT_EQ(scalar("SELECT lines FROM ingest_skips WHERE reason = 'not_json' AND kind = 'continue_dev_jsonl'"), 1);
  }
};

TEST_F(FirstRun, ImportReadsEveryToolNotesTheDamagedFileAndNeverWaitsOnItsOwnLock) {
  // A reader that wrote on a connection of its own waited 30 s on the
  // import's lock and then failed it.
  std::string out;
  ASSERT_EQ(abacor::testing::run_import(-1, &out), 0) << out;
  EXPECT_NE(out.find("1 个文件无法读取"), std::string::npos) << out;
  EXPECT_EQ(out.find("database is locked"), std::string::npos) << out;
  expect_everything_read();
  // The next import finds nothing new but tries the damaged file again.
  out.clear();
  ASSERT_EQ(abacor::testing::run_import(-1, &out), 0) << out;
  EXPECT_NE(out.find("新增 0 条事件"), std::string::npos) << out;
  expect_everything_read();
}

TEST_F(FirstRun, TheServicesStartUpCatchUpEndsDoneWithTheSameFigures) {
  env_.set("ABACOR_DISABLE_AUTOSCAN", std::nullopt);
  abacor::testing::TestServer server;
  Json progress;
  for (int i = 0; i < 200; ++i) {
    progress = abacor::testing::TestServer::body(server.client().Get("/api/ingest/catch-up"));
    if (progress.value("state", "") != "running" && progress.value("files_total", 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(progress["state"], "done") << progress.dump();
  EXPECT_EQ(progress["files_unreadable"], 1) << progress.dump();
  EXPECT_TRUE(progress["error"].is_null()) << progress.dump();
  expect_everything_read();

  const Json skipped = abacor::testing::TestServer::body(server.client().Get("/api/ingest/skipped"));
  // In the platforms' order: Cursor's damaged database, then Continue's line.
  ASSERT_EQ(skipped["sources"].size(), 2u) << skipped.dump();
  EXPECT_EQ(skipped["sources"][0]["label"], "Cursor");
  EXPECT_EQ(skipped["sources"][0]["items"][0]["kind_label"], "Cursor 状态库 state.vscdb");
  EXPECT_EQ(skipped["total_files"], 1);
  const std::string why = skipped["sources"][0]["items"][0]["detail"];
  EXPECT_NE(why.find("Cursor 状态库无法打开"), std::string::npos) << why;
  EXPECT_EQ(skipped["sources"][1]["label"], "Continue (VS Code)");
  EXPECT_EQ(skipped["sources"][1]["items"][0]["reason_text"], "不是有效的 JSON 对象");
  EXPECT_EQ(skipped["sources"][1]["items"][0]["first_line"], 1);
  EXPECT_EQ(skipped["total_lines"], 1);

  // The damaged database does not take 数据源 down with it.
  const auto coverage = server.client().Get("/api/ingest/coverage");
  ASSERT_TRUE(coverage);
  EXPECT_EQ(coverage->status, 200) << coverage->body;
  const Json platforms = abacor::testing::TestServer::body(coverage)["platforms"];
  for (const Json& p : platforms) {
    if (p["source"] == "cursor") {
      EXPECT_EQ(p["skipped_files"], 1);
    }
  }
  EXPECT_EQ(server.client().Get("/api/ingest/discover")->status, 200);
}

}  // namespace
}  // namespace abacor::agent
