// Discovery and coverage over real folder trees in a temporary home.
#include "abacor/agent/discovery.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "abacor/ingest/coverage.h"
#include "abacor/ingest/event_store.h"
#include "agent/scanner_fixture.h"

namespace abacor::agent {
namespace {

namespace fs = std::filesystem;
using abacor::testing::LocalHome;
using abacor::testing::write_file;

// Writes an editor state database with `bubbles_with_tokens` rows that carry usage, plus one row
// whose counts are both zero. The path must be new: the CREATE TABLE statements have no IF NOT
// EXISTS, so a second call on one file throws.
void make_state_db(const fs::path& path, int bubbles_with_tokens) {
  // SQLite creates a missing database file but not its folders, so without this the open would
  // throw.
  fs::create_directories(path.parent_path());
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  db.exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  for (int i = 0; i < bubbles_with_tokens; ++i) {
    // The index keeps the keys apart; with a repeated key, ON CONFLICT REPLACE would leave a
    // single row.
    db.exec("INSERT INTO cursorDiskKV VALUES ('bubbleId:c:" + std::to_string(i) +
            R"(', '{"tokenCount":{"inputTokens":5,"outputTokens":3}}'))");
  }
  // This row must not count as usage: a database made with 2 reports 2 `bubble_events`, not 3, and
  // one made with 0 has no usage at all.
  db.exec(R"(INSERT INTO cursorDiskKV VALUES ('bubbleId:c:zero', '{"tokenCount":{"inputTokens":0,"outputTokens":0}}'))");
}

// Returns a copy of the first finding of that kind, so for kinds that occur several times the
// order of the findings decides which one is checked.
Json find(const Json& findings, const std::string& kind) {
  for (const Json& f : findings) {
    if (f["kind"] == kind) return f;
  }
  return Json();
}

class Discovery : public LocalHome {};

TEST_F(Discovery, AMachineWithoutAnyToolHasTheFourStandingFindings) {
  const Json r = probe_log_locations();
  EXPECT_EQ(r["global_scan"], false);
  EXPECT_EQ(r["scope"], "仅探测 ~/.cursor、~/.claude、%APPDATA%/Code 等约定目录");
  const Json& f = r["findings"];
  // An ASSERT, because the lines below index f[0] to f[3] and also pin the order of the findings.
  ASSERT_EQ(f.size(), 4u) << f.dump();
  EXPECT_EQ(f[0]["kind"], "usage_jsonl");
  EXPECT_EQ(f[0]["exists"], false);
  EXPECT_EQ(f[1]["kind"], "session_jsonl");
  EXPECT_EQ(f[1]["count"], 0);
  EXPECT_EQ(f[1]["exists"], false);
  EXPECT_EQ(f[2]["kind"], "history_jsonl");
  EXPECT_EQ(f[3]["kind"], "sessions");
  EXPECT_EQ(f[3]["count"], 0);
  EXPECT_EQ(f[3]["exists"], false);
}

TEST_F(Discovery, DatabasesTranscriptsAndExtensions) {
  make_state_db(global_vscdb(), 2);
  for (int i = 0; i < 4; ++i) {
    // Each workspace database holds one usable bubble, so with the global one there are five
    // databases and 2 + 4 = 6 bubbles.
    make_state_db(roaming() / "Cursor/User/workspaceStorage" / ("w" + std::to_string(i)) / "state.vscdb", 1);
  }
  // The 800 transcripts spread over three project folders, more than the probe counts: it stops at
  // 500 and lists five sample paths.
  for (int i = 0; i < 800; ++i) {
    write_file(home() / ".cursor/projects" / ("p" + std::to_string(i % 3)) / "agent-transcripts" /
                   (std::to_string(i) + ".jsonl"),
               "{}\n");
  }
  write_file(roaming() / "Code/User/globalStorage/saoudrizwan.claude-dev/tasks/t1/x.json", "{}");
  write_file(roaming() / "Code/User/globalStorage/codeium.codeium/readme.txt", "x");
  write_file(projects() / "p" / "s.jsonl", "{}\n");

  const Json r = probe_log_locations();
  const Json& f = r["findings"];
  const Json transcripts = find(f, "agent_transcripts");
  EXPECT_EQ(transcripts["count"], 500);
  EXPECT_EQ(transcripts["sample_paths"].size(), 5u);
  EXPECT_EQ(transcripts["supported"], false);
  int vscdb = 0;
  for (const Json& x : f) vscdb += x["kind"] == "state_vscdb";
  // Three of the five databases get an entry of their own; the other two are folded into the "+2"
  // finding below.
  EXPECT_EQ(vscdb, 3);
  EXPECT_EQ(find(f, "state_vscdb")["bubble_events"], 2);  // the global database first
  const Json more = find(f, "state_vscdb_more");
  EXPECT_EQ(more["path"], "+2 个工作区库");
  // The 6 covers all five databases, not just the two folded ones, which hold 2 between them.
  EXPECT_EQ(more["note"], "合计约 6 条可导入 bubble 用量");
  EXPECT_EQ(find(f, "session_jsonl")["count"], 1);
  EXPECT_EQ(find(f, "vscode_install")["note"], "已安装 Visual Studio Code（Code）");
  int cline = 0, codeium = 0;
  for (const Json& x : f) {
    if (x["kind"] != "vscode_extension") continue;
    // Adds 1 only if the support flag is right too, so a total of 1 proves one such entry with the
    // expected flag.
    if (x["platform"] == "cline") cline += x["supported"] == true;
    if (x["platform"] == "codeium") codeium += x["supported"] == false;
  }
  EXPECT_EQ(cline, 1);
  EXPECT_EQ(codeium, 1);
}

class Coverage : public LocalHome {};

Json platform(const Json& coverage, const std::string& source) {
  for (const Json& p : coverage["platforms"]) {
    if (p["source"] == source) return p;
  }
  return Json();
}

TEST_F(Coverage, ClaudeEventsOnlyAndTheSidebar) {
  std::vector<ingest::UsageEvent> events;
  // Four models, one event each: 500 + 900 + 100 + 50 gives the 1550 tokens expected below, and
  // the fourth model shows that the preview stops at three.
  for (const auto& [model, tokens] : std::vector<std::pair<std::string, int>>{
           {"claude-sonnet-4-6", 500}, {"claude-opus-4-8", 900}, {"claude-haiku-4-5", 100}, {"custom-x", 50}}) {
    ingest::UsageEvent e;
    e.source = "claude";
    e.timestamp = "2026-12-01T00:00:00Z";
    e.event_type = "message";
    e.model = model;
    e.input_tokens = tokens;
    events.push_back(e);
  }
  // The events must be stored before coverage is first asked for, since that answer is cached.
  ingest::insert_events(events);
  write_file(roaming() / "Code/User/globalStorage/saoudrizwan.claude-dev/tasks/t1/x.json", "{}");
  write_file(roaming() / "Code/User/globalStorage/codeium.codeium/readme.txt", "x");
  // With 0 the database holds only the zero-count row: Cursor's file is there but yields no usage,
  // hence `no_token_usage` below.
  make_state_db(global_vscdb(), 0);

  const Json c = ingest::get_ingest_coverage();
  // Only stored events make a platform connected; Cline's task data on disk gets no further than
  // `log_ready`.
  EXPECT_EQ(c["connected_count"], 1);
  const Json claude = platform(c, "claude");
  EXPECT_EQ(claude["status"], "connected");
  EXPECT_EQ(claude["basis_label"], "逐条 token");
  EXPECT_EQ(claude["events"], 4);
  EXPECT_EQ(claude["tokens"], 1550);
  ASSERT_EQ(claude["models_preview"].size(), 3u);
  EXPECT_EQ(platform(c, "copilot")["status"], "manual_only");
  EXPECT_EQ(platform(c, "windsurf")["path_summary"], nullptr);
  EXPECT_EQ(platform(c, "graphify")["status"], "log_missing");
  EXPECT_EQ(platform(c, "graphify")["reason"], "未找到 graphify-out/cost.json");
  const Json cursor = platform(c, "cursor");
  EXPECT_EQ(cursor["status"], "no_token_usage");
  EXPECT_EQ(cursor["context_sessions"], 0);
  const Json cline = platform(c, "cline");
  EXPECT_EQ(cline["status"], "log_ready");
  EXPECT_EQ(cline["reason"], "已在 VS Code（Code）检测到 Cline (VS Code) 任务数据（1 项），请在 Agent 控制台点击「立即执行」");
  const Json codeium = platform(c, "codeium");
  EXPECT_EQ(codeium["status"], "extension_detected");
  EXPECT_EQ(codeium["reason"], "已安装 Codeium (VS Code) 插件（VS Code · Code），Abacor 暂不支持自动解析其用量");

  // Cached: events stored since do not show before the cache expires.
  ingest::UsageEvent later = events[0];
  // A copy of the first Claude event under another source, enough to make a second platform
  // connected once coverage is computed afresh.
  later.source = "copilot";
  ingest::insert_events({later});
  EXPECT_EQ(ingest::get_ingest_coverage(), c);

  const Json nav = ingest::build_nav_platforms();
  std::vector<std::string> keys;
  for (const Json& p : nav["platforms"]) keys.push_back(p["key"]);
  // The navigation is built from the same cached coverage, so copilot is still absent. Cursor
  // (`no_token_usage`) and graphify (`log_missing`) are left out, while a merely detected
  // extension such as codeium is listed.
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "cline", "codeium"}));
  EXPECT_EQ(nav["platforms"][0]["icon"], "CC");
  EXPECT_EQ(nav["platforms"][0]["status_label"], "已入库");
  EXPECT_EQ(nav["platforms"][2]["status_label"], "待接入");
  EXPECT_EQ(nav["total"], 3);

  // Without this the next call would reuse the cached coverage and copilot's event would stay
  // hidden.
  ingest::clear_coverage_cache();
  const Json nav2 = ingest::build_nav_platforms();
  EXPECT_EQ(nav2["platforms"][1]["key"], "copilot");  // connected, fewer events, still before log_ready
  EXPECT_EQ(ingest::platform_nav_icon("graphify"), "GR");
}

}  // namespace
}  // namespace abacor::agent
