#include "abacor/store/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace abacor
