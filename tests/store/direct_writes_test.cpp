#include "abacor/store/direct_writes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "abacor/paths.h"
#include "support/temp_env.h"

namespace abacor {
namespace {

using abacor::testing::TempEnv;

// The journal mode the store file itself says it is in: byte 18 of its
// header is 1 for a rollback journal, 2 for WAL.
int header_mode() {
  std::ifstream in(db_path(), std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return header[18];
}

std::string rows_sql(int rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO rows SELECT randomblob(10000) FROM n";
}

TEST(DirectWrites, AStoreWrittenAloneSkipsTheWalAndReturnsToIt) {
  TempEnv env;
  Db db = get_db();
  db.exec("CREATE TABLE rows (x BLOB)");
  {
    DirectWrites direct(db);
    ASSERT_TRUE(direct.active());
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
    EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
    WriteTransaction tx(db);
    db.exec(rows_sql(200));
    tx.commit();
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
    EXPECT_EQ(header_mode(), 1);
  }
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
  EXPECT_EQ(header_mode(), 2);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM rows").getInt(), 200);
}

TEST(DirectWrites, AnotherConnectionKeepsTheWriterInWalMode) {
  TempEnv env;
  Db db = get_db();
  Db other = get_db();
  other.exec("CREATE TABLE rows (x)");
  DirectWrites direct(db);
  EXPECT_FALSE(direct.active());
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  db.exec("INSERT INTO rows VALUES (1)");
  EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM rows").getInt(), 1);
}

// A writer killed inside a transaction leaves its journal; the next
// connection rolls the transaction back and goes on in WAL mode.
TEST(DirectWrites, AWriterKilledMidTransactionLeavesTheStoreAsItWas) {
  TempEnv env;
  {
    Db db = get_db();
    db.exec("CREATE TABLE rows (x BLOB); INSERT INTO rows VALUES (randomblob(100))");
  }
  const pid_t child = fork();
  if (child == 0) {
    Db db = get_db();
    DirectWrites direct(db);
    if (!direct.active()) _exit(3);
    db.exec("BEGIN IMMEDIATE");
    db.exec(rows_sql(5000));
    db.exec("DELETE FROM rows WHERE rowid = 1");
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(std::filesystem::exists(db_path().string() + "-journal"));
  Db db = get_db();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM rows").getInt(), 1);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// A statement left on its row holds the connection's read snapshot past
// every commit: a long writer's debug build refuses to commit beside one.
TEST(SteppedStatements, NamesAStatementLeftOnItsRowUntilItIsReset) {
  TempEnv env;
  Db db = get_db();
  db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
  SQLite::Statement q(db, "SELECT x FROM t");
  SQLite::Statement done(db, "SELECT x FROM t WHERE x = 2");
  ASSERT_TRUE(q.executeStep());
  ASSERT_TRUE(done.executeStep());
  ASSERT_FALSE(done.executeStep());  // ran to its end: holds nothing
  EXPECT_EQ(stepped_statements(db), std::vector<std::string>{"SELECT x FROM t"});
#ifndef NDEBUG
  EXPECT_THROW(check_nothing_stepped(db), std::logic_error);
#endif
  q.reset();
  EXPECT_TRUE(stepped_statements(db).empty());
  EXPECT_NO_THROW(check_nothing_stepped(db));
}

}  // namespace
}  // namespace abacor
