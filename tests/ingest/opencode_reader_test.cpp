/*
 * Checks reading assistant messages out of an SQLite database into calls, along with the report of
 * skipped rows and the position from which a later read can go on. The fixture builds a database
 * from a shared SQL script, optionally with extra rows, and calls_of reduces the result to models
 * and token counts that can be compared whole. The last test needs no real database: it plants
 * files under redirected environment folders and checks which paths are found and in what order.
 */
#include "abacor/ingest/opencode_reader.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

namespace fs = std::filesystem;
using abacor::testing::read_file;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

const fs::path OPENCODE_SQL = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures" / "opencode" / "opencode.sql";

struct Call {
  std::string model;
  std::int64_t input, output, cache_read, cache_write;
  bool operator==(const Call&) const = default;
};

// A missing model becomes empty text and a missing cache record becomes zeros, so expected rows
// can be written as plain values.
std::vector<Call> calls_of(const OpenCodeRead& r) {
  std::vector<Call> out;
  for (const ClaudeEntry& e : r.calls) {
    const ClaudeCacheTokens cache = e.event.claude_cache.value_or(ClaudeCacheTokens{});
    out.push_back({e.event.model.value_or(""), e.event.input_tokens, e.event.output_tokens, cache.cache_read_tokens,
                   cache.cache_creation_tokens});
  }
  return out;
}

class OpenCodeReader : public ::testing::Test {
 protected:
  // The extra statements run after the script, so they can insert into the tables it creates. The
  // connection closes on return, before the reader opens the file. Call it once per test: a second
  // call would open the same file and run the script on it again.
  fs::path make_db(const std::string& extra_sql = "") {
    const fs::path path = env_.dir() / "opencode.db";
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(read_file(OPENCODE_SQL) + extra_sql);
    return path;
  }
  TempEnv env_;
};

TEST_F(OpenCodeReader, AssistantMessagesWithTokensAreCallsAndAForksCopiesAreOne) {
  const OpenCodeRead r = read_opencode_db(make_db(), "opencode");
  // Reasoning is billed as output; cache reads and writes stand apart from
  // the input; the message still streaming without tokens counts nothing.
  const std::vector<Call> want = {{"claude-sonnet-4-5", 1200, 300, 15000, 2000}, {"glm-4.7", 800, 210, 9000, 0}};
  EXPECT_EQ(calls_of(r), want);
  const UsageEvent& e = r.calls.at(0).event;
  EXPECT_EQ(e.source, "opencode");
  EXPECT_EQ(e.timestamp, "2026-12-04T16:00:02+00:00");
  EXPECT_EQ(e.session_id, "ses_root");
  EXPECT_EQ(e.project, "/home/dev/web");
  // The key holds the creation time in milliseconds and the provider with the model, but no
  // session or message id. 1796400002000 is the event's own 2026-12-04T16:00:02 UTC, so a copy
  // that keeps its time and model gets the same key under another id.
  EXPECT_EQ(r.calls[0].call.key, "opencode:1796400002000:anthropic/claude-sonnet-4-5");
  EXPECT_EQ(r.position, 1796400220000);
  // Rows that cannot be read are reported with a reason and do not stop the read: both calls above
  // are still returned.
  ASSERT_EQ(r.report.entries().size(), 2u);
  EXPECT_EQ(r.report.entries()[0].reason, SkipReason::bad_number);
  EXPECT_EQ(r.report.entries()[1].reason, SkipReason::not_json);
}

TEST_F(OpenCodeReader, AReadFromAPositionAsksOnlyForRowsUpdatedSince) {
  const fs::path db = make_db(
      "INSERT INTO message VALUES ('msg_a4', 'ses_root', 1796400300000, 1796400400000, "
      "'{\"role\":\"assistant\",\"time\":{\"created\":1796400300000},\"modelID\":\"kimi-k2.6\",\"providerID\":\"moonshot\","
      "\"tokens\":{\"input\":50,\"output\":5,\"cache\":{\"read\":0,\"write\":0}}}');");
  // The start lies above 1796400220000, where a full read of the script's rows ends, so only the
  // added row is left.
  const OpenCodeRead r = read_opencode_db(db, "kilo", 1796400300000);
  EXPECT_EQ(calls_of(r), (std::vector<Call>{{"kimi-k2.6", 50, 5, 0, 0}}));
  EXPECT_EQ(r.calls[0].event.source, "kilo");
  // The new position is the row's second time, 1796400400000, and not its creation time
  // 1796400300000. Taking the creation time would make the next read fetch the row again.
  EXPECT_EQ(r.position, 1796400400000);
}

TEST_F(OpenCodeReader, DatabasesWithoutMessagesAndFilesThatAreNoDatabase) {
  // The inner block closes the connection before the reader opens the file. A sound database that
  // lacks the message table is an empty result, not an error.
  const fs::path empty = env_.dir() / "kilo.db";
  { SQLite::Database db(empty.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); db.exec("CREATE TABLE t (x)"); }
  EXPECT_TRUE(read_opencode_db(empty, "kilo").calls.empty());
  // The bytes lack the SQLite file header, so this must raise OpenCodeDbError and not pass for a
  // database without messages.
  write_file(env_.dir() / "mimocode.db", std::string(4096, 'x'));
  EXPECT_THROW(read_opencode_db(env_.dir() / "mimocode.db", "mimocode"), OpenCodeDbError);
  const fs::path generated = env_.dir() / "g.db";
  {
    SQLite::Database db(generated.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A generated column is computed from other columns when it is read. A message table whose
    // data column is made that way is refused, even while it has no rows.
    db.exec("CREATE TABLE message (id text, raw text, data text GENERATED ALWAYS AS (raw) VIRTUAL)");
  }
  EXPECT_THROW(read_opencode_db(generated, "opencode"), OpenCodeDbError);
}

TEST_F(OpenCodeReader, DataFoldersOfEachToolAndChannelDatabases) {
  // Each variable is either pointed into the temporary folder or unset, so databases of the
  // machine running the test cannot enter the lists.
  env_.set("HOME", (env_.dir() / "home").string());
  env_.set("USERPROFILE", std::nullopt);
  env_.set("APPDATA", (env_.dir() / "roaming").string());
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("OPENCODE_DATA_DIR", (env_.dir() / "oc").string());
  for (const char* f : {"oc/opencode.db", "oc/opencode-beta.db", "oc/opencode.db-wal", "oc/other.db",
                        "home/.local/share/opencode/opencode.db", "roaming/kilo/kilo.db", "home/.local/share/mimocode/mimocode.db"}) {
    // The content is no database, and the files are still expected in the lists: they are found by
    // name without being opened as SQLite.
    write_file(env_.dir() / f, "x");
  }
  // The OPENCODE_DATA_DIR folder comes before the home folder. Within it the channel file
  // opencode-beta.db precedes opencode.db, as '-' sorts before '.', while the -wal file and
  // other.db are left out.
  const std::vector<fs::path> opencode = {env_.dir() / "oc/opencode-beta.db", env_.dir() / "oc/opencode.db",
                                          env_.dir() / "home/.local/share/opencode/opencode.db"};
  EXPECT_EQ(opencode_db_files(), opencode);
  EXPECT_EQ(kilo_db_files(), std::vector<fs::path>{env_.dir() / "roaming/kilo/kilo.db"});
  EXPECT_EQ(mimocode_db_files(), std::vector<fs::path>{env_.dir() / "home/.local/share/mimocode/mimocode.db"});
}

}  // namespace
}  // namespace abacor::ingest
