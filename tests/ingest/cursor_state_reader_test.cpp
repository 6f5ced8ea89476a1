/*
 * Tests how token events are read out of the editor's SQLite state databases, using small
 * databases built on disk for each case. StateDb writes the rows, the readers open the same file
 * by path, and the tests compare the events that come back. The fixture sets up the environment
 * and the event store before each test that needs them, because path discovery follows APPDATA and
 * the ingest functions leave out what the store already holds. Calls that ingest twice therefore
 * have to store the first result in between. The last tests fix the limits: missing tables,
 * damaged files, oversize values, generated columns and read-only access.
 */
#include "abacor/ingest/cursor_state_reader.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/parse_common.h"
#include "abacor/store/schema.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

namespace fs = std::filesystem;
using abacor::testing::scalar;
using abacor::testing::TempEnv;

// A state database as the editor creates it.
class StateDb {
 public:
  // The connection lives only as long as the constructor, so no handle stays open on the file when
  // a reader opens it. The parent directories come first because SQLite creates a database file
  // but not its folder.
  explicit StateDb(const fs::path& path) : path_(path) {
    fs::create_directories(path.parent_path());
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // ON CONFLICT REPLACE means that putting a key a second time overwrites its value instead of
    // failing, which the cache test relies on.
    db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  }
  // Each call opens its own connection and the insert commits by itself, so the row is on disk
  // when put returns. The value column has BLOB affinity and keeps whichever type was bound, so
  // as_blob decides whether a reader meets TEXT or a BLOB.
  void put(const std::string& key, const std::string& value, bool as_blob = false) {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)");
    q.bind(1, key);
    if (as_blob) {
      q.bind(2, value.data(), static_cast<int>(value.size()));
    } else {
      q.bind(2, value);
    }
    q.exec();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The extra text is spliced in after the tokenCount object, so it has to start with a comma:
// bubble(5, 0, ",\"type\":2") gives {"tokenCount":{"inputTokens":5,"outputTokens":0},"type":2}.
std::string bubble(int in, int out, const std::string& extra = "") {
  return R"({"tokenCount":{"inputTokens":)" + std::to_string(in) + R"(,"outputTokens":)" + std::to_string(out) +
         "}" + extra + "}";
}

// Puts composer_context rows straight into the event store, as if an earlier ingest had left them.
// An empty session or project is left unbound, which SQLite stores as NULL rather than as an empty
// string.
void store_events(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& rows) {
  Db db = get_db();
  for (const auto& [model, session, project, raw] : rows) {
    SQLite::Statement q(db,
                        "INSERT INTO events (source, timestamp, event_type, model, session_id, project, raw_json) "
                        "VALUES ('cursor', '2025-01-01T00:00:00', 'composer_context', ?, ?, ?, ?)");
    q.bind(1, model);
    if (!session.empty()) q.bind(2, session);
    if (!project.empty()) q.bind(3, project);
    q.bind(4, raw);
    q.exec();
  }
}

class CursorStateReader : public ::testing::Test {
 protected:
  // APPDATA has to name the same "roaming" directory that global_path() builds on; otherwise
  // discovery would look somewhere other than where the tests write.
  void SetUp() override {
    env_.set("APPDATA", (env_.dir() / "roaming").string());
    init_db();
  }
  fs::path global_path() const { return env_.dir() / "roaming/Cursor/User/globalStorage/state.vscdb"; }
  TempEnv env_;
};

TEST_F(CursorStateReader, LocationsGlobalFirstThenWorkspacesByName) {
  // With no editor directory at all, the result is an empty list and zero totals, not an error.
  EXPECT_TRUE(cursor_vscdb_paths().empty());
  EXPECT_EQ(summarize_cursor_vscdb().dump(), R"({"files":[],"total_bubbles":0,"file_count":0})");

  const fs::path ws = env_.dir() / "roaming/Cursor/User/workspaceStorage";
  // "bbb" is created before "aaa", so the expected order can't come from creation order.
  StateDb b(ws / "bbb/state.vscdb");
  StateDb a(ws / "aaa/state.vscdb");
  fs::create_directories(ws / "ccc");  // no database
  StateDb global(global_path());
  global.put("bubbleId:c1:b1", bubble(3, 4));
  const auto paths = cursor_vscdb_paths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], global_path());
  EXPECT_NE(paths[0].string().find("globalStorage"), std::string::npos);
  EXPECT_EQ(paths[1], a.path());
  EXPECT_EQ(paths[2], b.path());

  const Json summary = summarize_cursor_vscdb();
  EXPECT_EQ(summary["total_bubbles"], 1);
  EXPECT_EQ(summary["file_count"], 3);
  EXPECT_EQ(summary["files"][0]["bubble_events"], 1);
  EXPECT_GT(summary["files"][0]["size_bytes"].get<std::int64_t>(), 0);
}

// Nine rows give five events. The four left out are the bubble with both counts 0, the text that
// is not JSON, the null tokenCount and the key with another prefix.
TEST_F(CursorStateReader, BubblesWithTokensBecomeEventsOddValuesAreLeftOut) {
  StateDb db(global_path());
  // The model name carries its own pair of quotes inside the JSON string, and they are stripped to
  // give gpt-4o. The type 2 ends up in the event type as bubble_2; a bubble without a type becomes
  // bubble_message.
  db.put("bubbleId:comp1:b1",
         bubble(100, 20, R"(,"modelInfo":{"modelName":"\"gpt-4o\""},"createdAt":"2025-06-01T10:00:00Z","type":2)"));
  // The project is the part between the first and second colon, so the further colon in "b:2"
  // doesn't disturb it. The next key has no second colon and so gets no project.
  db.put("bubbleId:comp1:b:2", bubble(5, 0, R"(,"model":"claude-3.5","timestamp":"2025-06-01T09:00:00Z")"));
  db.put("bubbleId:only2", bubble(1, 1, R"(,"createdAt":"2025-06-01T08:00:00Z")"));
  db.put("bubbleId:comp1:zero", bubble(0, 0));
  db.put("bubbleId:comp1:blob", bubble(7, 7, R"(,"createdAt":"2025-06-01T07:00:00Z")"), true);
  db.put("bubbleId:comp1:bad", "{not json");
  db.put("bubbleId:comp1:textcount", R"({"tokenCount":{"inputTokens":"12","outputTokens":3}})");
  db.put("bubbleId:comp1:null", R"({"tokenCount":null})");
  db.put("checkpointId:x", bubble(9, 9));

  const auto events = parse_cursor_vscdb(db.path());
  // The expected order is both the insertion order and newest first, so this test alone doesn't
  // tell the two apart.
  ASSERT_EQ(events.size(), 5u);
  UsageEvent first;
  first.source = "cursor";
  first.timestamp = "2025-06-01T10:00:00Z";
  first.event_type = "bubble_2";
  first.model = "gpt-4o";
  first.input_tokens = 100;
  first.output_tokens = 20;
  // raw_json is a short record the reader builds from the key, the counts and the cleaned model
  // name, not the stored value itself.
  first.raw_json = R"({"key":"bubbleId:comp1:b1","inputTokens":100,"outputTokens":20,"model":"gpt-4o"})";
  first.session_id = "bubbleId:comp1:b1";
  first.project = "comp1";
  EXPECT_EQ(events[0], first);
  EXPECT_EQ(events[1].project, "comp1");
  EXPECT_EQ(events[1].event_type, "bubble_message");
  EXPECT_EQ(events[1].model, "claude-3.5");
  EXPECT_EQ(events[2].session_id, "bubbleId:only2");
  EXPECT_EQ(events[2].project, std::nullopt);
  EXPECT_EQ(events[2].model, "cursor-auto");
  EXPECT_EQ(events[3].input_tokens, 7);  // the BLOB value is read as text
  // A count that is not a number is 0; its bubble still counts by the other.
  EXPECT_EQ(events[4].session_id, "bubbleId:comp1:textcount");
  EXPECT_EQ(events[4].input_tokens, 0);
  EXPECT_EQ(events[4].output_tokens, 3);

  EXPECT_EQ(count_cursor_vscdb_events(db.path()), 5);
  // The second argument holds keys that are already known; two of the five events are named, so
  // three remain.
  EXPECT_TRUE(parse_cursor_vscdb(db.path(), {"bubbleId:comp1:b1", "bubbleId:only2"}).size() == 3u);
}

TEST_F(CursorStateReader, ComposersGiveContextSnapshots) {
  StateDb db(global_path());
  // contextTokensUsed is 0 here, so the total of 5000 from the breakdown is used. The ids "rules"
  // and " rules " are trimmed and summed to 1200, the empty id and the bare 7 are dropped, and
  // "tools" without an estimate counts 0. The URI's external form wins over fsPath, which is why
  // the project ends in "my app".
  db.put("composerData:c1",
         R"({"composerId":"c1","name":"修复登录","createdAt":"1718000000000","modelConfig":{"modelName":" \"claude-4-sonnet\" "},)"
         R"("contextTokensUsed":0,"promptTokenBreakdown":{"totalUsedTokens":5000,"categories":[{"id":"rules","estimatedTokens":1000},{"id":" rules ","estimatedTokens":200},{"id":"","estimatedTokens":5},7,{"id":"tools"}]},)"
         R"("totalLinesAdded":12,"totalLinesRemoved":"x",)"
         R"("workspaceIdentifier":{"id":"w","uri":{"$mid":1,"fsPath":"/home/u/app","external":"file:///home/u/my%20app","path":"/home/u/app","scheme":"file"}}})");
  // The categories sit one level deeper here, as an object that maps names to counts instead of a
  // list, and give the same kind of result. The encoded drive colon in the URI is decoded to
  // "d:/work/app".
  db.put("composerData:c2",
         R"({"contextTokensUsed":800,"createdAt":"2025-06-01T10:00:00Z","modelConfig":{"modelName":"Default"},)"
         R"("workspaceIdentifier":{"uri":"file:///d%3A/work/app"},"promptTokenBreakdown":{"categories":{"categories":{"rules":1200,"tools":300}}}})");
  db.put("composerData:c3", R"({"contextTokensUsed":900,"workspaceIdentifier":{"uri":{"fsPath":"/srv/x"}}})", true);
  // Subagent composers give no event, whether the flag is true, the text "true" or the number 1.
  // Only the row with false is kept.
  db.put("composerData:sub1", R"({"contextTokensUsed":900,"isSubagent":true})");
  db.put("composerData:sub2", R"({"contextTokensUsed":900,"isSubagent":"true"})");
  db.put("composerData:sub3", R"({"contextTokensUsed":900,"isSubagent":1})");
  db.put("composerData:notsub", R"({"contextTokensUsed":900,"isSubagent":false,"modelConfig":{"modelName":"auto"}})");
  // No context tokens and no breakdown to fall back on, so this composer gives no event.
  db.put("composerData:empty", R"({"contextTokensUsed":0})");
  db.put("composerData:bad", "[broken");
  db.put("bubbleId:c1:b1", bubble(0, 0));

  const auto events = parse_cursor_composers(db.path());
  ASSERT_EQ(events.size(), 4u);
  const UsageEvent& c1 = events[0];
  EXPECT_EQ(c1.session_id, "composer:c1");
  EXPECT_EQ(c1.event_type, "composer_context");
  EXPECT_EQ(c1.model, "claude-4-sonnet");
  EXPECT_EQ(c1.input_tokens, 5000);
  EXPECT_EQ(c1.output_tokens, 0);
  EXPECT_EQ(c1.project, "home/u/my app");
  // createdAt was stored as text made of digits, and is expected to read the same as the integer
  // in milliseconds.
  EXPECT_EQ(c1.timestamp, parse_timestamp(TimestampValue{std::int64_t{1718000000000}}));
  EXPECT_EQ(c1.raw_json,
            R"({"basis":"context_snapshot","composer_id":"c1","name":"修复登录","model":"claude-4-sonnet",)"
            R"("context_tokens":5000,"lines_added":12,"lines_removed":0,"categories":{"rules":1200,"tools":0}})");

  EXPECT_EQ(events[1].session_id, "composer:c2");
  EXPECT_EQ(events[1].model, "cursor-auto");
  EXPECT_EQ(events[1].timestamp, "2025-06-01T10:00:00Z");
  EXPECT_EQ(events[1].project, "d:/work/app");
  EXPECT_NE(events[1].raw_json->find(R"("categories":{"rules":1200,"tools":300})"), std::string::npos);
  EXPECT_EQ(events[2].project, "/srv/x");
  EXPECT_EQ(events[2].model, "cursor-auto");
  EXPECT_EQ(events[3].session_id, "composer:notsub");

  // Known by session id, by the bare id (a stored bubble's project) or by key.
  EXPECT_EQ(parse_cursor_composers(db.path(), {"composer:c1", "c2", "composerData:c3"}).size(), 1u);
}

TEST(CursorStateHelpers, ModelNamesLabelsAndBreakdowns) {
  const std::pair<std::string, std::string> models[] = {
      {"Default", "cursor-auto"}, {"  auto ", "cursor-auto"}, {"", "cursor-auto"},
      {"\"gpt-5\"", "gpt-5"},     {" o3 ", "o3"},
  };
  for (const auto& [raw, want] : models) EXPECT_EQ(cursor_model_name(raw), want) << raw;

  EXPECT_EQ(workspace_label(""), std::nullopt);
  EXPECT_EQ(workspace_label("file://"), std::nullopt);
  EXPECT_EQ(workspace_label("file://server/share"), "server/share");
  EXPECT_EQ(workspace_label("vscode-remote://x%2Fy"), "vscode-remote://x/y");
  // Labels are cut at 200 characters; 300 remain here once the scheme is removed.
  EXPECT_EQ(workspace_label("file:///" + std::string(300, 'a'))->size(), 200u);

  EXPECT_TRUE(categories_from_json(Json("not json")).empty());
  // An object has to hold its map under a "categories" key; category names at the top level are
  // not picked up.
  EXPECT_TRUE(categories_from_json(Json{{"rules", 3}}).empty());
  const auto from_text = categories_from_json(Json(R"([{"id":"a","estimatedTokens":2},{"id":"a","estimatedTokens":3}])"));
  EXPECT_EQ(from_text, (std::map<std::string, std::int64_t>{{"a", 5}}));

  // Out of range: counted 0, and repeated huge counts never overflow.
  const auto huge = categories_from_json(Json(
      R"([{"id":"a","estimatedTokens":9e18},{"id":"a","estimatedTokens":9e18},{"id":"b","estimatedTokens":-4},)"
      R"({"id":"c","estimatedTokens":1e12},{"id":"c","estimatedTokens":1e12}])"));
  // Each 9e18 is out of range and counts 0, so "a" stays 0. Each 1e12 is accepted, but their sum
  // is held at MAX_TOKEN_COUNT.
  EXPECT_EQ(huge, (std::map<std::string, std::int64_t>{{"a", 0}, {"b", 0}, {"c", MAX_TOKEN_COUNT}}));
  // A decoded URI that spells bytes no UTF-8 allows is mended.
  EXPECT_EQ(workspace_label("file:///x%FF"), "x\xEF\xBF\xBD");  // U+FFFD
}

TEST_F(CursorStateReader, BubbleCountsOutOfRangeCountZero) {
  StateDb db(env_.dir() / "range.vscdb");
  // The -5 counts 0, yet the 10 output tokens keep the bubble. In the next row 2e12 is over the
  // limit and also counts 0, which leaves both counts 0 and so no event.
  db.put("bubbleId:c:1", bubble(-5, 10));
  db.put("bubbleId:c:2", R"({"tokenCount":{"inputTokens":2e12,"outputTokens":0}})");
  const auto events = parse_cursor_vscdb(db.path());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].input_tokens, 0);
  EXPECT_EQ(events[0].output_tokens, 10);
}

TEST_F(CursorStateReader, IngestsSkipWhatIsStoredAndRepairOldRows) {
  StateDb db(global_path());
  db.put("composerData:c1", R"({"contextTokensUsed":700,"promptTokenBreakdown":{"categories":[{"id":"rules","estimatedTokens":70}]}})");
  db.put("composerData:c2", R"({"contextTokensUsed":800})");
  db.put("composerData:c3", R"({"contextTokensUsed":900})");
  db.put("bubbleId:c3:b1", bubble(10, 1));
  db.put("bubbleId:c9:b1", bubble(10, 1));
  // Three states from earlier ingests: c1 has no categories and needs them filled in, c2 has a
  // categories field that is empty, and c3 is known only as the project of a stored bubble.
  store_events({
      {"default", "composer:c1", "", R"({"basis":"context_snapshot"})"},
      {"default", "composer:c2", "", R"({"categories":{}})"},
      {"gpt-4o", "bubbleId:c3:b1", "c3", "{}"},
  });

  const auto light = ingest_cursor_composers_light(db.path());
  EXPECT_TRUE(light.empty());  // c1, c2 stored; c3 known through its bubble
  // The light ingest also repairs stored rows: both composers saved as "default" now read
  // cursor-auto. The gpt-4o bubble is untouched.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE model = 'cursor-auto'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE session_id = 'composer:c1' AND raw_json LIKE '%\"rules\":70%'"), 1);
  // An empty categories object counts as already filled in, so this row is left as it was.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE session_id = 'composer:c2' AND raw_json = '{\"categories\":{}}'"), 1);

  const auto full = ingest_cursor_vscdb_file(db.path());
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].session_id, "bubbleId:c9:b1");
  EXPECT_EQ(backfill_composer_categories(env_.dir() / "missing.vscdb"), 0);
}

TEST_F(CursorStateReader, BubbleCapTakesTheNewestNewBubbles) {
  StateDb db(global_path());
  {
    SQLite::Database conn(db.path(), SQLite::OPEN_READWRITE);
    // One transaction around the 3000 inserts spares a commit to disk for each row. Without the
    // commit below, the destructor would roll them all back.
    SQLite::Transaction tx(conn);
    SQLite::Statement q(conn, "INSERT INTO cursorDiskKV VALUES (?, ?)");
    for (int i = 0; i < 3000; ++i) {
      q.bind(1, "bubbleId:c:" + std::to_string(i));
      q.bind(2, bubble(1, 1, ",\"createdAt\":" + std::to_string(1700000000000LL + i * 1000LL)));
      q.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      q.reset();
    }
    tx.commit();
  }
  EXPECT_EQ(count_cursor_vscdb_events(db.path()), 3000);

  const auto first = ingest_cursor_vscdb_file(db.path());
  // One call returns at most 2500 bubbles, newest first: 2999 down to 500.
  ASSERT_EQ(first.size(), 2500u);
  EXPECT_EQ(first.front().session_id, "bubbleId:c:2999");
  EXPECT_EQ(first.back().session_id, "bubbleId:c:500");
  insert_events(first);
  // The cap is applied after stored bubbles are left out. If it came first, the same newest 2500
  // would be picked again and the older 500 would never be reached.
  const auto second = ingest_cursor_vscdb_file(db.path());
  ASSERT_EQ(second.size(), 500u);
  EXPECT_EQ(second.front().session_id, "bubbleId:c:499");
  insert_events(second);
  EXPECT_TRUE(ingest_cursor_vscdb_file(db.path()).empty());
}

TEST_F(CursorStateReader, CountIsCachedWhileTheFileIsUnchanged) {
  StateDb db(global_path());
  db.put("bubbleId:c:1", bubble(1, 0));
  EXPECT_EQ(count_cursor_vscdb_events(db.path()), 1);
  const auto mtime = fs::last_write_time(db.path());
  const auto size = fs::file_size(db.path());
  // Rewrite one value in place: same size and modification time read the cache.
  db.put("bubbleId:c:1", bubble(0, 0));
  fs::last_write_time(db.path(), mtime);
  // The cached count is only expected if the size is equal too, so the test stops here if the
  // rewrite changed it.
  ASSERT_EQ(fs::file_size(db.path()), size);
  EXPECT_EQ(count_cursor_vscdb_events(db.path()), 1);
  fs::last_write_time(db.path(), mtime + std::chrono::seconds(5));
  EXPECT_EQ(count_cursor_vscdb_events(db.path()), 0);
}

TEST_F(CursorStateReader, MissingTablesAndDamagedFiles) {
  const fs::path no_table = env_.dir() / "plain.vscdb";
  { SQLite::Database db(no_table, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); db.exec("CREATE TABLE ItemTable (key TEXT, value BLOB)"); }
  // A database without the cursorDiskKV table reads as empty, and so does a file that doesn't
  // exist. Only a file that is there but can't be read as a database raises an error.
  EXPECT_TRUE(parse_cursor_vscdb(no_table).empty());
  EXPECT_TRUE(parse_cursor_composers(no_table).empty());
  EXPECT_EQ(count_cursor_vscdb_events(no_table), 0);
  EXPECT_TRUE(parse_cursor_vscdb(env_.dir() / "absent.vscdb").empty());

  // Characters that mean something in a SQLite URI ('?' is not allowed in a
  // Windows file name; '%' stands in for it there).
#ifdef _WIN32
  const fs::path damaged = env_.dir() / "dam%aged#.vscdb";
#else
  const fs::path damaged = env_.dir() / "dam?aged#.vscdb";
#endif
  abacor::testing::write_file(damaged, std::string(4096, 'x'));
  try {
    parse_cursor_composers(damaged);
    FAIL() << "no error";
  } catch (const CursorStateError& e) {
    // The message has to carry the whole path, special characters included, so the error names the
    // file that was really asked for.
    EXPECT_NE(std::string(e.what()).find(damaged.string()), std::string::npos) << e.what();
  }
}

// Values are measured in SQL before they are read: a 150 MB value took the
// JSON functions to 2 GB, so one above the bound is passed over and noted,
// as text or as a BLOB, bubble or composer, and so is a huge key; the
// others are read as before.
TEST_F(CursorStateReader, OversizeValuesAreNotedAndNeverRead) {
  StateDb db(global_path());
  // The padding alone is as long as the limit, so the JSON around it pushes each value over.
  const std::string pad(static_cast<std::size_t>(MAX_CURSOR_VALUE_BYTES), ' ');
  db.put("composerData:big", R"({"contextTokensUsed":900,"x":")" + pad + "\"}");
  db.put("bubbleId:c:big", bubble(5, 5, R"(,"x":")" + pad + "\""), true);
  db.put("composerData:" + std::string(static_cast<std::size_t>(MAX_CURSOR_KEY_BYTES), 'k'),
         R"({"contextTokensUsed":800})");
  db.put("composerData:small", R"({"contextTokensUsed":700})");
  db.put("bubbleId:c:small", bubble(3, 4));

  const auto composers = parse_cursor_composers(db.path());
  ASSERT_EQ(composers.size(), 1u);
  EXPECT_EQ(composers[0].input_tokens, 700);
  EXPECT_EQ(parse_cursor_vscdb(db.path()).size(), 1u);
  EXPECT_EQ(count_cursor_vscdb_events(db.path()), 1);
  const ReadReport report = read_cursor_vscdb_file(db.path()).report;
  // The composer, the bubble and the huge key are folded into one entry with the reason too_large,
  // whose line count is 3.
  ASSERT_EQ(report.entries().size(), 1u);
  EXPECT_EQ(report.entries()[0].reason, SkipReason::too_large);
  EXPECT_EQ(report.entries()[0].lines, 3);
}

// No editor writes generated columns; one is computed, of any size, each
// time it is read (five rows of a 16 KB file gave 200 MB each). Such a
// file is refused whole, before any value is read.
TEST_F(CursorStateReader, AStateDatabaseWithGeneratedValuesIsRefused) {
  fs::create_directories(global_path().parent_path());
  {
    SQLite::Database db(global_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // For n = 700 the computed value is {"contextTokensUsed":700}, which would be a good composer
    // in an ordinary column. The refusal is therefore due to the column being generated, not to
    // its content.
    db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE, n INTEGER, "
            "value TEXT GENERATED ALWAYS AS ('{\"contextTokensUsed\":' || n || '}') VIRTUAL)");
    db.exec("INSERT INTO cursorDiskKV (key, n) VALUES ('composerData:c1', 700), ('bubbleId:c:b', 1)");
  }
  EXPECT_THROW(parse_cursor_composers(global_path()), CursorStateError);
  EXPECT_THROW(count_cursor_vscdb_events(global_path()), CursorStateError);
  EXPECT_THROW(read_cursor_vscdb_file(global_path()), CursorStateError);
}

TEST_F(CursorStateReader, ReadsNeverWriteTheEditorsFile) {
  StateDb db(global_path());
  db.put("composerData:c1", R"({"contextTokensUsed":700})");
  // Without write permission, an attempt to open the file for writing can fail; where the account
  // may write anyway, the byte comparison below still shows a change.
  fs::permissions(db.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto before = abacor::testing::read_file(db.path());
  EXPECT_EQ(ingest_cursor_vscdb_file(db.path()).size(), 1u);
  EXPECT_EQ(abacor::testing::read_file(db.path()), before);
  EXPECT_FALSE(fs::exists(db.path().string() + "-wal"));
}

}  // namespace
}  // namespace abacor::ingest
