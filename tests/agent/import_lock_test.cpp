// One importer per data folder: a second one (in this process or another)
// waits for the first, gives up with a message after its limit, and two
// processes on one folder never store a call twice.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "abacor/agent/claude_calls.h"
#include "abacor/agent/scan_lock.h"
#include "abacor/ingest/event_store.h"
#include "abacor/store/connection.h"
#include "abacor/store/import_lock.h"
#include "abacor/store/schema.h"
#include "abacor/util/file_lock.h"
#include "agent/scanner_fixture.h"
#include "support/import_process.h"
#include "support/store_queries.h"

namespace abacor::agent {
namespace {

namespace fs = std::filesystem;
using abacor::testing::LocalHome;
using abacor::testing::scalar;
using abacor::testing::write_file;
using namespace std::chrono_literals;

// `files` session logs of `calls` distinct calls each.
void write_logs(const fs::path& projects, int files, int calls) {
  for (int f = 0; f < files; ++f) {
    std::string text;
    for (int c = 0; c < calls; ++c) {
      const std::string id = std::to_string(f * calls + c);
      text += R"({"type":"assistant","timestamp":"2026-12-01T10:00:00Z","sessionId":"s","requestId":"r)" + id +
              R"(","message":{"id":"m)" + id +
              R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":100,"output_tokens":10}}})" "\n";
    }
    write_file(projects / ("p" + std::to_string(f % 5)) / ("s" + std::to_string(f) + ".jsonl"), text);
  }
}

std::int64_t stored_twice() {
  return scalar("SELECT (SELECT COUNT(*) FROM claude_calls) - (SELECT COUNT(DISTINCT call_key) FROM claude_calls)");
}

class ImportLock : public LocalHome {};

// Another process's hold is a lock of its own on the file.
std::optional<FileLock> other_process_lock() { return FileLock::try_lock(import_lock_path()); }

TEST_F(ImportLock, ASecondImporterWaitsForTheFirstAndGivesUpWithAMessage) {
  auto other = other_process_lock();
  ASSERT_TRUE(other);
  EXPECT_FALSE(try_import_lock());
  EXPECT_TRUE(import_in_progress());

  int reports = 0;
  try {
    ScanLock::take({}, [&](std::chrono::seconds) { ++reports; }, 1300ms);
    FAIL() << "the lock was taken while held";
  } catch (const ImportBusy& e) {
    EXPECT_NE(std::string(e.what()).find("另一个 Abacor 进程"), std::string::npos) << e.what();
  }
  EXPECT_GE(reports, 1);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ScanLock::take(stop.get_token(), {}, 10s));
  EXPECT_FALSE(ScanLock::try_take(200ms));
  EXPECT_FALSE(wait_for_import_lock(200ms));  // an upload gives up too

  other.reset();
  EXPECT_FALSE(import_in_progress());
  {
    const auto scan = ScanLock::try_take(200ms);
    ASSERT_TRUE(scan);
    // This process's own importers share the hold (an upload beside a
    // scan queues for the write lock, as before); other processes wait.
    EXPECT_TRUE(wait_for_import_lock(200ms));
    EXPECT_TRUE(import_in_progress());
    EXPECT_FALSE(other_process_lock());
  }
  EXPECT_TRUE(other_process_lock());
}

// The store's preparation runs from requests and timers: while an import
// holds the call-key indexes dropped it must leave them to it (building
// them meanwhile made the import fail with "database is locked").
TEST_F(ImportLock, PreparingTheStoreLeavesTheCallIndexesToARunningImport) {
  const auto key_index = [] {
    return scalar("SELECT COUNT(*) FROM pragma_index_list('claude_calls') WHERE name = 'idx_claude_calls_key'");
  };
  Db db = get_db();
  db.exec("DROP INDEX idx_claude_calls_key");
  {
    const auto held = other_process_lock();
    ASSERT_TRUE(held);
    init_db();
    EXPECT_EQ(key_index(), 0);
  }
  init_db();  // the import was killed: the next preparation builds them
  EXPECT_EQ(key_index(), 1);
}

TEST_F(ImportLock, ImportWaitsForAnotherHolderThenStoresEverything) {
  write_logs(projects(), 20, 10);
  auto held = other_process_lock();
  ASSERT_TRUE(held);
  std::string out;
  auto import = std::async(std::launch::async, [&] { return abacor::testing::run_import(-1, &out); });
  EXPECT_EQ(import.wait_for(2500ms), std::future_status::timeout);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 0);
  held.reset();
  ASSERT_EQ(import.get(), 0) << out;
  EXPECT_NE(out.find("等待另一个 Abacor 进程完成导入"), std::string::npos) << out;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), 200);
}

// The service's start-up catch-up and `abacor import` on one data folder,
// started together: each looked calls up in its own memory with the key
// indexes dropped, and thousands of calls were stored twice.
TEST_F(ImportLock, ServiceAndImportOnOneDataFolderStoreEachCallOnce) {
  constexpr int FILES = 60, CALLS = 400;
  write_logs(projects(), FILES, CALLS);
  env_.set("ABACOR_DISABLE_AUTOSCAN", std::nullopt);
  std::string out;
  auto import = std::async(std::launch::async, [&] { return abacor::testing::run_import(-1, &out); });
  {
    abacor::testing::ServeProcess service;
    ASSERT_EQ(import.get(), 0) << out;
    for (int i = 0; i < 600; ++i) {
      const auto [status, body] = service.get("/api/ingest/catch-up");
      if (status == 200 && body.find("\"running\"") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), FILES * CALLS);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claude_calls"), FILES * CALLS);
  EXPECT_EQ(stored_twice(), 0);
}

// The service's own catch-up runs for seconds: its UI's status requests
// answer at once meanwhile (they waited behind the import's write lock for
// the store's preparation, 3 s each), and those preparations leave the
// import's dropped indexes alone (building them under it failed the import
// with "database is locked").
TEST_F(ImportLock, TheServiceAnswersItsStatusWhileItsCatchUpRuns) {
  constexpr int FILES = 150, CALLS = 800;
  write_logs(projects(), FILES, CALLS);
  env_.set("ABACOR_DISABLE_AUTOSCAN", std::nullopt);
  abacor::testing::ServeProcess service;
  std::string progress;
  auto slowest = std::chrono::steady_clock::duration::zero();
  int while_running = 0;
  for (int i = 0; i < 1200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto [status, body] = service.get("/api/agent/status");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(status, 200) << body;
    progress = service.get("/api/ingest/catch-up").second;
    if (progress.find("\"running\"") == std::string::npos) break;
    ++while_running;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(while_running, 5) << "the catch-up ended too soon to show anything";
  EXPECT_LT(std::chrono::duration<double>(slowest).count(), 1.0);
  EXPECT_NE(progress.find("\"done\""), std::string::npos) << progress;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), FILES * CALLS);
  EXPECT_EQ(stored_twice(), 0);
}

}  // namespace
}  // namespace abacor::agent
