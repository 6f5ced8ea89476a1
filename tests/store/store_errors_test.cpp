/*
 * Checks what known_store_failure makes of real SQLite errors, provoked with several connections
 * to one database file: a locked store and a read-only one give status 503 with a message for the
 * user, while a missing table is not recognised and keeps SQLite's text.
 */
#include "abacor/store/store_errors.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/temp_env.h"

namespace abacor {
namespace {

// What a write on `db` throws, as the user reads it.
std::optional<StoreFailure> failure_of(SQLite::Database& db) {
  try {
    db.exec("INSERT INTO t VALUES (1)");
  } catch (const std::exception& e) {
    return known_store_failure(e);
  }
  ADD_FAILURE() << "the write went through";
  return std::nullopt;
}

TEST(StoreErrors, BusyAndReadOnlyStoresSayWhatToDoOtherErrorsKeepTheirText) {
  testing::TempEnv env;
  const std::string path = (env.dir() / "s.db").string();
  SQLite::Database holder(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  holder.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER)");

  // Takes the write lock without writing a row, so the insert on the second connection fails as
  // busy once its 10 ms timeout runs out.
  holder.exec("BEGIN IMMEDIATE");
  SQLite::Database waiter(path, SQLite::OPEN_READWRITE);
  waiter.setBusyTimeout(10);
  const auto busy = failure_of(waiter);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->http_status, 503);
  EXPECT_EQ(busy->text, "数据库正忙：另一个导入或写入仍在进行，请稍后重试");
  // Frees the lock, so that the next failure comes from the read-only open and not from a busy
  // store.
  holder.exec("ROLLBACK");

  SQLite::Database reader(path, SQLite::OPEN_READONLY);
  const auto read_only = failure_of(reader);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->http_status, 503);
  EXPECT_NE(read_only->text.find("只读"), std::string::npos);

  try {
    holder.exec("SELECT * FROM no_such_table");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_FALSE(known_store_failure(e));
    EXPECT_EQ(store_error_text(e), e.what());
  }
}

}  // namespace
}  // namespace abacor
