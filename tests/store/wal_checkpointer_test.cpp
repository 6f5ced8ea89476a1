#include "abacor/store/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "abacor/store/deferred_checkpoint.h"

#include "abacor/paths.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

// Each commit writes about three 16 KB pages.
void write_commits(Db& db, int commits) {
  for (int i = 0; i < commits; ++i) {
    db.exec("INSERT INTO blobs (x) VALUES (randomblob(12000)), (randomblob(12000)), "
            "(randomblob(12000))");
  }
}

std::uintmax_t wal_size() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db_path().string() + "-wal", ec);
  return ec ? 0 : size;
}

TEST(BackgroundCheckpointer, KeepsTheWalBoundedAndHandsCheckpointsBack) {
  TempEnv env;
  Db writer = get_db();
  writer.exec("CREATE TABLE blobs (x BLOB)");
  writer.exec("PRAGMA wal_autocheckpoint=777");
  const BackgroundCheckpointer::Limits limits{8, 32};
  std::int64_t passes = 0;
  {
    BackgroundCheckpointer checkpointer(writer, limits);
    write_commits(writer, 300);
    passes = checkpointer.passes();
  }
  EXPECT_GT(passes, 0);
  // 300 commits of ~3 pages would make a WAL of about 15 MB (nearly 1000
  // pages) if it never started over; it may only pass the hard limit by the
  // pages of one commit.
  const std::uintmax_t frame = 16384 + 24;
  EXPECT_LT(wal_size(), (limits.hard_frames + 16) * frame) << wal_size();
  EXPECT_EQ(writer.execAndGet("SELECT COUNT(*) FROM blobs").getInt(), 900);
  EXPECT_EQ(writer.execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_EQ(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt(), 777);
}

TEST(BackgroundCheckpointer, AReaderHoldingItsSnapshotDoesNotStopTheWriter) {
  TempEnv env;
  Db writer = get_db();
  writer.exec("CREATE TABLE blobs (x BLOB)");
  Db reader = get_db();
  reader.exec("BEGIN");
  EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM blobs").getInt(), 0);
  {
    BackgroundCheckpointer checkpointer(writer, {4, 16});
    write_commits(writer, 40);
    // Past the hard limit every commit waits for a pass, which cannot catch
    // up while the reader holds the first snapshot, and then goes on.
    EXPECT_GT(checkpointer.writer_waits(), 0);
  }
  EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM blobs").getInt(), 0);
  reader.exec("COMMIT");
  EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM blobs").getInt(), 120);
}

// The rows of `blobs` in the database file alone, as a checkpoint left it
// (a copy opened without its WAL); -1 while the copy caught a pass half-way.
std::int64_t rows_in_file_alone() {
  const std::string copy = db_path().string() + ".copy";
  try {
    // Removed first: MinGW's copy_file refuses overwrite_existing on an existing file.
    std::filesystem::remove(copy);
    std::filesystem::copy_file(db_path(), copy);
    // A URI path has forward slashes, and one before a drive letter.
    std::string uri = std::filesystem::path(copy).generic_string();
    if (uri.front() != '/') uri.insert(0, "/");
    SQLite::Database db("file:" + uri + "?immutable=1", SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    return db.execAndGet("SELECT COUNT(*) FROM blobs").getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(CheckpointService, ABulkWriterCommitsWithoutTheCopyAndTheServiceMakesItAfter) {
  TempEnv env;
  {
    Db setup = get_db();
    setup.exec("CREATE TABLE blobs (x BLOB)");
  }
  {
    // Without a service, writers keep their automatic checkpoints.
    Db writer = get_db();
    EXPECT_FALSE(defer_checkpoints(writer));
    EXPECT_EQ(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt(), 1000);
  }
  StoreKeeper keeper;  // as in the service: no close is the last one
  CheckpointService service;
  Db writer = get_db();
  ASSERT_TRUE(defer_checkpoints(writer));
  {
    // About 1,500 pages: past the automatic checkpoint's 1,000.
    WriteTransaction tx(writer);
    write_commits(writer, 500);
    tx.commit();
  }
  EXPECT_EQ(rows_in_file_alone(), 0);
  request_checkpoint();
  std::int64_t rows = 0;
  for (int i = 0; i < 500 && rows != 1500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rows = rows_in_file_alone();
  }
  EXPECT_EQ(rows, 1500);
}

}  // namespace
}  // namespace abacor
