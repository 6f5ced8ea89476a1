#include "abacor/optimizer/executor.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "abacor/ingest/event_store.h"
#include "abacor/optimizer/token_counter.h"
#include "abacor/store/schema.h"
#include "support/rtk_stand_in.h"
#include "support/store_queries.h"
#include "support/temp_env.h"

namespace abacor::optimizer {
namespace {

using namespace std::chrono_literals;
using abacor::testing::TempEnv;
namespace fs = std::filesystem;

using abacor::testing::RTK_FILE_NAME;
using abacor::testing::RTK_STAND_IN;

// A data folder, an empty home, and a PATH with the system tools only; with
// `tool`, the stand-in rtk is on PATH.
struct ToolEnv {
  // Tests reach the temporary folder through this member, for instance to plant files in the empty
  // home.
  TempEnv env;
  explicit ToolEnv(bool tool) {
    fs::create_directories(env.dir() / "home");
    env.set("HOME", (env.dir() / "home").string());
    std::string path = abacor::testing::SYSTEM_PATH;
    if (tool) {
      fs::create_directories(env.dir() / "bin");
      fs::copy_file(RTK_STAND_IN, env.dir() / "bin" / RTK_FILE_NAME);
      path = (env.dir() / "bin").string() + abacor::testing::PATH_LIST_SEPARATOR + path;
    }
    env.set("PATH", path);
    init_db();
  }
};

TEST(Executor, ToolStatusAndSearchOrder) {
  ToolEnv none(false);
  Json status = rtk_status();
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["install_url"], std::string(RTK_INSTALL_URL));
  EXPECT_EQ(status["message"],
            "未检测到 rtk 命令。现在只能看估算；要看真实压完多少，需要先安装 RTK。");

  // Found in ~/.cargo/bin although not on PATH; a folder of that name is no tool.
  fs::create_directories(none.env.dir() / "home" / ".local" / "bin" / "rtk");
  EXPECT_FALSE(rtk_available());
  const fs::path cargo = none.env.dir() / "home" / ".cargo" / "bin";
  fs::create_directories(cargo);
#ifndef _WIN32
  // A file that may not be run is not an installed tool (Windows has no
  // such permission).
  abacor::testing::write_file(cargo / "rtk", "#!/bin/sh\n");
  fs::permissions(cargo / "rtk", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(rtk_available());
  fs::remove(cargo / "rtk");
#endif
  fs::copy_file(RTK_STAND_IN, cargo / RTK_FILE_NAME);
  // The environment has not changed since the failed lookups above, only the files have, so an
  // earlier miss must not be remembered.
  EXPECT_EQ(rtk_executable(), cargo / RTK_FILE_NAME);
  status = rtk_status();
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["message"], "本机已安装 RTK，应用时会压缩最长的约 10 段历史输出。");
}

TEST(Executor, ExtractsTheTextOfAStoredEvent) {
  // A JSON string gives its value. In an object, content wins over output even when written later,
  // and blank or non-string values are passed over. JSON with no usable field comes back whole,
  // written without spaces, and text that does not parse comes back as it is.
  const struct {
    std::optional<std::string> raw;
    std::string text;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"not json at all", "not json at all"},
      {R"("a JSON string")", "a JSON string"},
      {R"({"content": "   ", "stdout": "build failed"})", "build failed"},
      {R"({"text": 5, "output": "out", "content": "first"})", "first"},
      {R"({"message": {"x": 1}, "result": "r"})", "r"},
      {R"({"a": "中文", "b": [1, 2]})", R"({"a":"中文","b":[1,2]})"},
      {"[1, 2]", "[1,2]"},
      {"42", "42"},
      // A byte that is not UTF-8 reads as U+FFFD; the JSON around it still counts.
      {"{\"content\": \"ok\xff\"}", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text(c.raw), c.text) << c.raw.value_or("<null>");
  // At most 8000 characters, cut between characters.
  std::string long_text;
  for (int i = 0; i < 9000; ++i) long_text += "中";
  const std::string cut = extract_text("\"" + long_text + "\"");
  // substr counts bytes and this character takes three in UTF-8, so 8000 characters are 24,000 of
  // the 27,000 bytes.
  EXPECT_EQ(cut, long_text.substr(0, 3 * MAX_TEXT_CHARS));
  // Without the quotes the text is not JSON, yet the same limit applies.
  EXPECT_EQ(extract_text(long_text), cut);
  // A huge stored output is read whole and cut like any other.
  const std::string huge(3 << 20, 'a');
  EXPECT_EQ(extract_text(Json{{"stdout", huge}}.dump()), std::string(MAX_TEXT_CHARS, 'a'));
  const std::string broken = "{\"stdout\": \"" + huge;  // cut short: not JSON
  // The unparsed text keeps its 12 characters of JSON opening, so only 7,988 of the letters fit
  // under the limit.
  EXPECT_EQ(extract_text(broken), broken.substr(0, MAX_TEXT_CHARS));
}

TEST(Executor, MatchesRulesByKeywordsAndSize) {
  using V = std::vector<std::string>;
  // Keywords match in either case, and the ids come in catalogue order. Text without a keyword
  // still gets one rule by size: dedup_output at 900, large_output_truncate at 2500. An output of
  // 3001 adds large_output_truncate to the keyword matches, while 1000 does not.
  const struct {
    const char* text;
    std::int64_t output;
    V rules;
  } cases[] = {
      {"nothing to see here", 2500, {"large_output_truncate"}},
      {"nothing to see here", 900, {"dedup_output"}},
      {"git status\nTraceback (most recent call last)", 1000, {"git_output_compress", "error_only"}},
      {"plain words", 3001, {"large_output_truncate"}},
      {"PYTEST Warning", 3001,
       {"test_output_filter", "build_log_compress", "large_output_truncate"}},
      {"also matches inside words: tools", 100, {"file_listing_compact"}},
  };
  for (const auto& c : cases) EXPECT_EQ(matching_rule_ids(c.text, c.output), c.rules) << c.text;
}

TEST(Executor, PipesThroughEachFilterInTurn) {
  ToolEnv tool(true);
  const std::string text = "git status\nTraceback (most recent call last)\nmore";
  EXPECT_EQ(rtk_pipe(text, "pytest"), "pytest:git status");
  // Each stage takes the previous stage's output.
  EXPECT_EQ(apply_rtk_rules(text, {"git_output_compress", "error_only"}),
            "log:git-log:git status");
  // Both rules use the log filter, and it runs once for each of them.
  EXPECT_EQ(apply_rtk_rules(text, {"dedup_output", "large_output_truncate"}), "log:log:git status");
  EXPECT_EQ(apply_rtk_rules(text, {}), text);
  EXPECT_EQ(apply_rtk_rules("", {"error_only"}), "");
}

TEST(Executor, FailingSilentOrHangingToolLeavesTheText) {
  ToolEnv tool(true);
  for (const std::string text : {"STANDIN_EXIT1 output", "STANDIN_SILENT output"}) {
    EXPECT_EQ(rtk_pipe(text, "log"), text);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rtk_pipe("STANDIN_HANG output", "log", 300ms), "STANDIN_HANG output");
  // The limit is 300 ms. The wide bound leaves room for a slow machine but still catches a call
  // that waits for the tool to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Executor, WithoutTheToolNothingIsClaimed) {
  ToolEnv none(false);
  Db db = get_db();
  // An earlier measurement, planted so that the count at the end proves the table is emptied even
  // when no tool is found.
  db.exec("INSERT INTO optimizations (rule_id, before_tokens, after_tokens) VALUES ('x', 10, 5)");
  EXPECT_EQ(apply_rtk_rules("git status text", {"git_output_compress"}), "git status text");
  const Json run = apply_real_optimizations(db);
  EXPECT_EQ(run["mode"], "rtk_unavailable");
  EXPECT_EQ(run["events_processed"], 0);
  EXPECT_EQ(run["savings_pct"], 0.0);
  EXPECT_EQ(run["applied"], Json::array());
  EXPECT_EQ(run["hint"], "未检测到 rtk CLI，无法执行真实压缩；估算请查看「运行分析」");
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM optimizations"), 0);
}

// The output count is set independently of the text, so a short text can pose as a large output.
ingest::UsageEvent stored(std::int64_t output, std::string raw, const char* model = "gpt-4o") {
  ingest::UsageEvent e;
  e.source = "claude";
  e.timestamp = "2026-12-01T10:00:00Z";
  e.event_type = "tool_result";
  e.model = model;
  e.output_tokens = output;
  e.raw_json = std::move(raw);
  return e;
}

TEST(Executor, MeasuringRunReplacesTheMeasurements) {
  ToolEnv tool(true);
  const std::string git = "git status\nOn branch main\nnothing to commit, working copy clean\n" +
                          std::string(200, '.') + "\nTraceback (most recent call last)";
  ingest::insert_events({
      stored(4000, Json{{"content", git}}.dump()),               // id 1: measured first
      stored(600, Json{{"stdout", std::string(39, 'x')}}.dump()), // id 2: 39 characters, skipped
      stored(500, Json{{"stdout", git}}.dump()),                  // id 3: not above 500
      stored(700, "STANDIN_EXIT1 " + std::string(60, 'y')),       // id 4: not JSON, tool fails
  });
  Db db = get_db();
  db.exec("INSERT INTO optimizations (rule_id, before_tokens, after_tokens) VALUES ('old', 1, 1)");
  const Json run = apply_real_optimizations(db, TOP_N_EVENTS, 2s);
  EXPECT_EQ(run["mode"], "rtk_real");
  // An assertion that stops the test, because the entries at 0 and 1 are read below.
  ASSERT_EQ(run["events_processed"], 2);
  const Json& first = run["applied"][0];
  EXPECT_EQ(first["event_id"], 1);
  EXPECT_EQ(first["rule_id"], "git_output_compress");
  // The size of 4000 puts large_output_truncate between the two keyword rules. The entry's own
  // rule_id is the first of the list.
  EXPECT_EQ(first["rules"], Json::parse(R"(["git_output_compress", "large_output_truncate",
                                           "error_only"])"));
  // The measured count comes from the extracted text, not from the 4000 stored with the event.
  const auto before = static_cast<std::int64_t>(count_tokens(git));
  const auto after = static_cast<std::int64_t>(count_tokens("log:log:git-log:git status"));
  EXPECT_EQ(first["before_tokens"], before);
  EXPECT_EQ(first["after_tokens"], after);
  EXPECT_EQ(first["model"], "gpt-4o");
  EXPECT_EQ(first["rtk_used"], true);
  // A failed tool leaves the text as it was, so the event still counts as processed but saves
  // nothing.
  const Json& failed = run["applied"][1];
  EXPECT_EQ(failed["event_id"], 4);
  EXPECT_EQ(failed["before_tokens"], failed["after_tokens"]);
  EXPECT_EQ(failed["savings_pct"], 0.0);
  EXPECT_EQ(run["savings_tokens"], before - after);
  // One row per event, although event 1 went through three rules, and the planted row is gone.
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM optimizations"), 2);
  EXPECT_EQ(testing::scalar(db, "SELECT SUM(before_tokens) FROM optimizations"),
            run["total_before"].get<std::int64_t>());
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM optimizations WHERE event_id = 1 AND "
                                "rule_id = 'git_output_compress'"),
            1);

  // No usable text left: still a real run, with an emptied table.
  db.exec("DELETE FROM events");
  const Json empty = apply_real_optimizations(db);
  EXPECT_EQ(empty["mode"], "rtk_real");
  EXPECT_EQ(empty["events_processed"], 0);
  EXPECT_EQ(testing::scalar(db, "SELECT COUNT(*) FROM optimizations"), 0);
}

}  // namespace
}  // namespace abacor::optimizer
