/*
 * Covers the path from a task's ui_messages.json to stored usage events for the Cline family of
 * editor extensions, and the separate session format of the Cline CLI. The first tests feed JSON
 * text straight to parse_cline_ui_messages and look at events, keys and skipped entries. Those on
 * the ClineFamily fixture place task folders in a temporary home, call scan() and compare sums
 * read back from the store. Scans are repeated on purpose: keys made of tool, task and request
 * time have to keep known requests from being counted again.
 */
#include "abacor/ingest/cline_tasks.h"

#include <gtest/gtest.h>

#include "abacor/ingest/coverage.h"
#include "abacor/ingest/parse_common.h"
#include "ingest/agent_tool_fixture.h"

namespace abacor::testing {
namespace {

namespace fs = std::filesystem;
using ingest::ClineTaskModels;
using ingest::parse_cline_ui_messages;

constexpr const char* CLINE_TASK = "1767225600000";
constexpr const char* ROO_TASK = "9f365349-84f2-4a9a-b470-f94910583293";

// Builds one api_req_started message. Its text field is a JSON object stored as a string, so the
// fields are wrapped in braces and escaped before being embedded: "tokensIn":4 ends up as
// "text":"{\"tokensIn\":4}".
std::string request(const std::string& fields, long long ts = 1000) {
  std::string text = "{" + fields + "}";
  std::string escaped;
  for (char c : text) {
    // Only quotes are escaped, so callers must pass fields without backslashes or control
    // characters, or the message would no longer decode to the intended object.
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return R"({"ts":)" + std::to_string(ts) + R"(,"type":"say","say":"api_req_started","text":")" +
         escaped + "\"}";
}

TEST(ClineUiMessages, CountsEachFinishedRequestWithItsCacheAndTakesCacheOutOfOpenAiInput) {
  struct Case {
    const char* name;
    std::string messages;
    std::int64_t events, input, output, cache_read, cache_write, skipped;
  };
  // The input column shows when cache is taken out. With the openai protocol, 1000 - 800 - 50
  // leaves 150, and 10 - 80 stops at 0 instead of going negative. Without a protocol, 800 + 200
  // equals the whole prompt of 1000, so 0 is left, while 10 beside 100 cache reads cannot contain
  // them and stays 10.
  const Case cases[] = {
      {"anthropic counts apart",
       "[" + request(R"("tokensIn":10,"tokensOut":5,"cacheReads":100,"cacheWrites":7)") + "]", 1,
       10, 5, 100, 7, 0},
      {"openai input holds the cache",
       "[" +
           request(
               R"("apiProtocol":"openai","tokensIn":1000,"tokensOut":5,"cacheReads":800,"cacheWrites":50)") +
           "]",
       1, 150, 5, 800, 50, 0},
      {"no protocol, the prompt as hits plus misses",
       "[" + request(R"("tokensIn":1000,"tokensOut":5,"cacheReads":800,"cacheWrites":200)") + "]",
       1, 0, 5, 800, 200, 0},
      {"openai cache above input",
       "[" + request(R"("apiProtocol":"openai","tokensIn":10,"cacheReads":80)") + "]", 1, 0, 0, 80,
       0, 0},
      {"still running", "[" + request(R"("request":"...")") + "]", 0, 0, 0, 0, 0, 0},
      {"other messages",
       R"([{"ts":1,"type":"say","say":"text","text":"{\"tokensIn\":5}"},{"ts":2,"type":"ask","ask":"api_req_started","text":"{\"tokensIn\":5}"},7])",
       0, 0, 0, 0, 0, 0},
      {"text not json",
       R"([{"ts":1,"type":"say","say":"api_req_started","text":"{\"tokensIn\":"}])", 0, 0, 0, 0, 0,
       1},
      {"count not a number",
       "[" + request(R"("tokensIn":"many")") + "," + request(R"("tokensIn":4)", 2000) + "]", 1, 4,
       0, 0, 0, 1},
      {"count out of range", "[" + request(R"("tokensIn":-3)") + "]", 0, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_cline_ui_messages("roo-code", "t1", c.messages, ClineTaskModels{});
    ASSERT_EQ(static_cast<std::int64_t>(read.events.size()), c.events);
    // Keys and events are parallel lists: the key at an index belongs to the event at that index.
    ASSERT_EQ(read.call_keys.size(), read.events.size());
    // A bad entry costs only itself. In the case with "many", that request is reported as skipped
    // and the one after it still contributes its 4 input tokens.
    EXPECT_EQ(read.report.lines(), c.skipped);
    std::int64_t input = 0, output = 0, reads = 0, writes = 0;
    for (const auto& e : read.events) {
      EXPECT_EQ(e.source, "roo-code");
      EXPECT_EQ(e.session_id, "t1");
      input += e.input_tokens;
      output += e.output_tokens;
      // The cache part is optional; where it is absent the sums stay 0, which is what the table
      // expects.
      if (e.claude_cache) {
        reads += e.claude_cache->cache_read_tokens;
        writes += e.claude_cache->cache_creation_tokens;
      }
    }
    EXPECT_EQ(input, c.input);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(reads, c.cache_read);
    EXPECT_EQ(writes, c.cache_write);
  }
  // Damage to the document as a whole is refused, unlike a bad entry inside it: the first text is
  // an object where an array is required, the second an array cut off after its comma.
  EXPECT_THROW(parse_cline_ui_messages("cline", "t", R"({"ts":1})", {}), ingest::ParseError);
  EXPECT_THROW(parse_cline_ui_messages("cline", "t", R"([{"ts":1},)", {}), ingest::ParseError);
}

TEST(ClineUiMessages, KeysNameTheToolTaskAndRequestTimeSoADeletedMessageShiftsNoKey) {
  const std::string a = request(R"("tokensIn":1)", 1767225601000),
                    b = request(R"("tokensIn":2)", 1767225602000);
  const auto both = parse_cline_ui_messages("cline", "t1", "[" + a + "," + b + "]", {});
  // Without message a, message b moves from index 1 to index 0. Its key must not change, so a key
  // built from the position would fail here and make stored requests look new.
  const auto later = parse_cline_ui_messages("cline", "t1", "[" + b + "]", {});
  ASSERT_EQ(both.call_keys.size(), 2u);
  EXPECT_NE(both.call_keys[0], both.call_keys[1]);
  EXPECT_EQ(later.call_keys.at(0), both.call_keys[1]);
  // The tool and the task id are both part of the key, so the same request time under another
  // source or another task stays a separate call.
  EXPECT_NE(parse_cline_ui_messages("roo-code", "t1", "[" + b + "]", {}).call_keys.at(0),
            both.call_keys[1]);
  EXPECT_NE(parse_cline_ui_messages("cline", "t2", "[" + b + "]", {}).call_keys.at(0),
            both.call_keys[1]);
  EXPECT_EQ(both.events[1].timestamp, "2026-01-01T00:00:02+00:00");
}

TEST(ClineUiMessages, TheModelIsTheOneChosenLastBeforeTheRequest) {
  ClineTaskModels models;
  // A choice takes effect at its own time: a request at 200 already gets b, one at 150 still gets
  // a.
  models.by_time = {{100, "a"}, {200, "b"}};
  EXPECT_EQ(models.at(50), "a");  // before any choice: the first one
  EXPECT_EQ(models.at(150), "a");
  EXPECT_EQ(models.at(200), "b");
  EXPECT_EQ(ClineTaskModels{}.at(1), std::nullopt);
  // With an empty timeline the second member is the fallback; with neither, as in the line above,
  // there is no model at all.
  EXPECT_EQ((ClineTaskModels{{}, "c"}).at(1), "c");
}

class ClineFamily : public AgentToolHome {
 protected:
  // Path of an extension's tasks folder inside one editor's user data. It only builds the path and
  // creates nothing.
  fs::path storage(const std::string& app, const std::string& extension) const {
    return roaming() / app / "User" / "globalStorage" / extension / "tasks";
  }
};

TEST_F(ClineFamily, TasksOfEveryEditorAreReadOnceWithModelsCacheAndSkippedEntries) {
  const fs::path code = storage("Code", "saoudrizwan.claude-dev") / CLINE_TASK;
  place(std::string("cline/") + CLINE_TASK, code);
  // The same task synchronised into another editor's folder.
  place(std::string("cline/") + CLINE_TASK,
        storage("Cursor", "saoudrizwan.claude-dev") / CLINE_TASK);
  place(std::string("roo-code/") + ROO_TASK, home() / ".vscode-server" / "data" / "User" /
                                                 "globalStorage" / "rooveterinaryinc.roo-cline" /
                                                 "tasks" / ROO_TASK);

  // Listing does not merge copies: both editors' files are returned. The duplicate requests are
  // dropped later, when the scan compares keys.
  EXPECT_EQ(ingest::cline_task_files(ingest::CLINE_FAMILY[0]).size(), 2u);
  // Two Cline requests and two Roo requests; the Cursor copy adds none.
  EXPECT_EQ(scan(), 4);
  // The columns are model, calls, input, output, cache reads and cache writes.
  EXPECT_EQ(model_sums("cline"),
            "claude-haiku-4-5|1|150|80|5000|200|\n"
            "claude-sonnet-4-5-20250929|1|1200|300|0|5000|\n");
  // Each Roo request is priced with the model its environment details named
  // at that time; the OpenAI-protocol request's input loses its cache reads.
  EXPECT_EQ(model_sums("roo-code"),
            "deepseek-chat|1|2000|500|8000|0|\n"
            "deepseek-reasoner|1|300|700|11000|0|\n");
  EXPECT_EQ(skipped_lines("cline"), 2);  // the cut entry, in each copy
  EXPECT_EQ(skipped_lines("roo-code"), 1);
  // Both copies give the same session id, so the task does not appear as two sessions.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT session_id) FROM events WHERE source = 'cline'"), 1);

  EXPECT_EQ(scan(), 0);

  // The running request finished and another began: only those two are new,
  // and the copy in the other editor adds nothing when it catches up.
  std::ifstream in(code / "ui_messages.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // These are the characters as they stand in the file, where the request object sits inside a
  // JSON string; that is why the backslashes belong to the search text.
  const std::string running = R"(\"request\":\"[write_to_file for 'README.md'] Result:\"})";
  // Must stop the test here if the fixture changes: replace() with npos as its position would
  // throw.
  ASSERT_NE(text.find(running), std::string::npos);
  text.replace(
      text.find(running), running.size(),
      R"(\"request\":\"[write_to_file for 'README.md'] Result:\",\"tokensIn\":90,\"tokensOut\":40,\"cacheReads\":5200})");
  // The last bracket closes the message array. Searching from the front would hit brackets inside
  // message texts, such as the one before write_to_file.
  text.replace(
      text.rfind(']'), 1,
      ",\n" + request(R"("tokensIn":60,"tokensOut":20,"cacheReads":5300)", 1767225620000) + "]");
  write(code / "ui_messages.json", text);
  write(storage("Cursor", "saoudrizwan.claude-dev") / CLINE_TASK / "ui_messages.json", text);
  EXPECT_EQ(scan(), 2);
  // The haiku row grows by both requests: input 150 + 90 + 60 = 300, output 80 + 40 + 20 = 140,
  // cache reads 5000 + 5200 + 5300 = 15500.
  EXPECT_EQ(model_sums("cline"),
            "claude-haiku-4-5|3|300|140|15500|200|\n"
            "claude-sonnet-4-5-20250929|1|1200|300|0|5000|\n");
  EXPECT_EQ(scan(), 0);
}

TEST_F(ClineFamily, EachToolIsItsOwnSourceOnTheSourcesPageAndInTheSidebar) {
  place(std::string("roo-code/") + ROO_TASK,
        storage("Windsurf", "rooveterinaryinc.roo-cline") / ROO_TASK);
  place(std::string("cline/") + CLINE_TASK, home() / ".cline" / "data" / "tasks" / CLINE_TASK);
  // The Cline fixture is reused under Kilo's folder with the same task id. Since the source is
  // part of the key, its two requests count again, which gives 6 new events for three tools.
  place(std::string("cline/") + CLINE_TASK,
        storage("CodeBuddy", "kilocode.kilo-code") / CLINE_TASK);
  ingest::clear_coverage_cache();
  // Returns a null Json when no element matches, which the last check relies on to show that
  // zoo-code is absent.
  auto find = [](const Json& list, const std::string& key, const char* field) -> Json {
    for (const Json& p : list) {
      if (p[field] == key) return p;
    }
    return Json();
  };
  Json coverage = ingest::get_ingest_coverage();
  EXPECT_EQ(find(coverage["platforms"], "roo-code", "source")["status"], "log_ready");
  EXPECT_EQ(find(coverage["platforms"], "zoo-code", "source")["status"], "log_missing");
  EXPECT_EQ(find(coverage["platforms"], "kilo-code", "source")["log_online"], 1);

  EXPECT_EQ(scan(), 6);
  // Coverage is cached, so it has to be cleared after the scan before the change from log_ready to
  // connected can be relied on.
  ingest::clear_coverage_cache();
  coverage = ingest::get_ingest_coverage();
  for (const char* source : {"cline", "roo-code", "kilo-code"}) {
    SCOPED_TRACE(source);
    const Json p = find(coverage["platforms"], source, "source");
    EXPECT_EQ(p["status"], "connected");
    EXPECT_EQ(p["events"], 2);
  }
  const Json nav = ingest::build_nav_platforms();
  EXPECT_EQ(find(nav["platforms"], "roo-code", "key")["icon"], "RC");
  // Coverage lists zoo-code as log_missing, but the sidebar leaves it out.
  EXPECT_TRUE(find(nav["platforms"], "zoo-code", "key").is_null());
}

TEST_F(ClineFamily, TheEditorsUserDataFolderIsAppDataWhereItIsSet) {
  // %APPDATA% on Windows; the same variable wins on every system.
  const fs::path appdata = env_.dir() / "Roaming";
  env_.set("APPDATA", appdata.string());
  for (const char* app : {"Code - Insiders", "VSCodium", "CodeBuddy"}) {
    fs::create_directories(appdata / app / "User" / "globalStorage" / "kilocode.kilo-code" / "tasks");
  }
  fs::create_directories(storage("Code", "kilocode.kilo-code"));  // ~/.config is not looked at now
  const std::vector<fs::path> want{
      appdata / "Code - Insiders" / "User" / "globalStorage" / "kilocode.kilo-code" / "tasks",
      appdata / "VSCodium" / "User" / "globalStorage" / "kilocode.kilo-code" / "tasks",
      appdata / "CodeBuddy" / "User" / "globalStorage" / "kilocode.kilo-code" / "tasks",
  };
  // The comparison is ordered, so it also fixes the order in which the editors are searched. The
  // index 3 must keep selecting the kilocode.kilo-code extension if the family table is edited.
  EXPECT_EQ(ingest::cline_task_folders(ingest::CLINE_FAMILY[3]), want);
}

TEST_F(ClineFamily, ClineCliSessionsCountTheirMessagesNeverTheRollup) {
  const fs::path sessions = home() / ".cline" / "data" / "sessions";
  place("cline-cli/sess_01j9k2", sessions / "sess_01j9k2");
  EXPECT_EQ(scan(), 2);
  // The first message names its model; the second takes the session's. The
  // cache reads and writes are taken out of inputTokens.
  EXPECT_EQ(model_sums("cline"),
            "anthropic/claude-sonnet-4.5|1|1000|400|9000|2000|\n"
            "claude-sonnet-4-5|1|500|250|11000|1500|\n");
  EXPECT_EQ(skipped_lines("cline"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE session_id = 'sess_01j9k2' AND project = "
                   "'/home/dev/api'"),
            2);
  EXPECT_EQ(scan(), 0);

  // The variables that move the sessions, most specific first.
  const fs::path moved = env_.dir() / "moved";
  struct Case {
    const char* variable;
    fs::path sessions;
  } cases[] = {{"CLINE_DIR", moved / "data" / "sessions"},
               {"CLINE_DATA_DIR", moved / "sessions"},
               {"CLINE_SESSION_DATA_DIR", moved}};
  // No variable is unset between rounds, so each later case also proves that its variable outranks
  // the ones set before it. Reversing the cases would leave CLINE_SESSION_DATA_DIR in force and
  // break the other two.
  for (const Case& c : cases) {
    env_.set(c.variable, moved.string());
    EXPECT_EQ(ingest::cline_cli_sessions_dir(), c.sessions) << c.variable;
  }
  // A bare array is refused here, whereas parse_cline_ui_messages requires one.
  EXPECT_THROW(ingest::parse_cline_cli_messages("s", "[]", std::nullopt), ingest::ParseError);
}

}  // namespace
}  // namespace abacor::testing
