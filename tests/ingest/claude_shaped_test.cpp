/*
 * Runs read_claude_shaped over fixture logs of three tools, each under its own ClaudeShapeProfile,
 * and checks which session files are listed for those tools. The read() helper turns the reader's
 * callback into two parallel lists: flat Call rows, which compare as whole vectors, and the full
 * entries, from which keys, session ids and timestamps are checked. Lines the reader passes over
 * land in the ReadReport of the same result. The listing test builds its folders in a TempEnv
 * instead of using fixtures.
 */
#include "abacor/ingest/claude_shaped.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

namespace fs = std::filesystem;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

const fs::path SHAPED = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures" / "claude_shaped";

struct Call {
  // The expected rows below are positional braces, so the order source, model, input, output,
  // cache read, cache write is part of the contract: swapping two counts here would still compile
  // and change what the tables mean.
  std::string source, model;
  std::int64_t input, output, cache_read, cache_write;
  bool operator==(const Call&) const = default;
};

struct Read {
  std::vector<Call> calls;
  std::vector<ClaudeEntry> entries;
  ReadReport report;
};

Read read(const fs::path& path, const ClaudeShapeProfile& profile, std::uint64_t start_line = 0) {
  Read out;
  read_claude_shaped(path, profile, {start_line, 0, true, &out.report}, [&](ClaudeEntry&& e) {
    // An entry without cache counts becomes zeros, so a Call row cannot tell a missing cache from
    // an empty one.
    const ClaudeCacheTokens cache = e.event.claude_cache.value_or(ClaudeCacheTokens{});
    out.calls.push_back({e.event.source.value_or(""), e.event.model.value_or(""), e.event.input_tokens,
                         e.event.output_tokens, cache.cache_read_tokens, cache.cache_creation_tokens});
    // Moved last, because the row above still reads the strings and counts out of e.
    out.entries.push_back(std::move(e));
  });
  return out;
}

TEST(ClaudeShaped, EachToolsLogGivesOneEventPerCallAsItsProfileReadsIt) {
  struct Case {
    const char* file;
    const ClaudeShapeProfile& profile;
    std::vector<Call> want;
  };
  // For the first CodeBuddy row, 3000 input beside 6000 cache reads stands for a logged input of
  // 9000.
  const Case cases[] = {
      // The growing response keeps its largest line; the count out of range
      // is passed over.
      {"iflow.jsonl", IFLOW_PROFILE,
       {{"iflow", "glm-4.7", 5200, 340, 0, 0}, {"iflow", "Qwen3-Coder-Plus", 6100, 410, 0, 0}}},
      // The message and function_call lines of one response are one call;
      // the cached tokens are taken out of the input; providerData.usage is
      // not read a second time.
      {"codebuddy.jsonl", CODEBUDDY_PROFILE,
       {{"codebuddy", "glm-5.1", 3000, 180, 6000, 0}, {"codebuddy", "glm-5.1", 1000, 90, 11000, 0}}},
      // A managed model's turn has zero tokens: nothing to count.
      {"qoder.jsonl", QODER_PROFILE, {{"qoder", "claude-sonnet-4-6", 12, 620, 18000, 2400}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Read r = read(SHAPED / c.file, c.profile);
    EXPECT_EQ(r.calls, c.want);
    for (const ClaudeEntry& e : r.entries) EXPECT_TRUE(e.call.key.starts_with(std::string(c.profile.source) + ":"));
  }
  const Read iflow = read(SHAPED / "iflow.jsonl", IFLOW_PROFILE);
  EXPECT_EQ(iflow.entries.at(0).event.session_id, "session-5b0c9d2e-1f3a-4e6b-8c7d-9a0b1c2d3e4f");
  // ASSERT rather than EXPECT: the next two lines index entry 0.
  ASSERT_EQ(iflow.report.entries().size(), 1u);
  EXPECT_EQ(iflow.report.entries()[0].reason, SkipReason::bad_number);
  EXPECT_EQ(iflow.report.entries()[0].first_line, 6u);
  const Read buddy = read(SHAPED / "codebuddy.jsonl", CODEBUDDY_PROFILE);
  EXPECT_EQ(buddy.entries.at(0).event.session_id, "cb-3e9a7c");
  EXPECT_EQ(buddy.entries.at(0).event.timestamp, "2026-12-05T06:00:05.100000+00:00");  // the function_call line, kept; ms in UTC
  EXPECT_EQ(buddy.entries[0].call.key, "codebuddy:msg-a1");
}

TEST(ClaudeShaped, CodeBuddyUsageInsideAMessageObjectReadsTheSame) {
  TempEnv env;
  write_file(env.dir() / "s.jsonl",
             R"({"type":"message","sessionId":"s","timestamp":1796450405000,"message":{"role":"assistant","usage":{"input_tokens":900,"output_tokens":20,"cache_read_input_tokens":400}},"providerData":{"model":"kimi-k2.7","messageId":"m1","usage":{"inputTokens":900,"outputTokens":20}}})"
             "\n");
  // The logged 900 input includes 400 cache reads, leaving 500. The usage under providerData
  // repeats 900 and 20 and must not produce a second row.
  const Read r = read(env.dir() / "s.jsonl", CODEBUDDY_PROFILE);
  EXPECT_EQ(r.calls, (std::vector<Call>{{"codebuddy", "kimi-k2.7", 500, 20, 400, 0}}));
}

TEST(ClaudeShaped, AReadFromAStoredPositionGivesOnlyTheCallsAfterIt) {
  const Read rest = read(SHAPED / "iflow.jsonl", IFLOW_PROFILE, 4);
  EXPECT_EQ(rest.calls, (std::vector<Call>{{"iflow", "Qwen3-Coder-Plus", 6100, 410, 0, 0}}));
}

TEST(ClaudeShaped, HomesFromTheToolsVariablesAndBothQoderFolders) {
  TempEnv env;
  env.set("HOME", (env.dir() / "home").string());
  env.set("USERPROFILE", std::nullopt);
  env.set("IFLOW_HOME", (env.dir() / "iflow").string());
  env.set("CODEBUDDY_HOME", std::nullopt);
  write_file(env.dir() / "iflow" / "projects" / "-Users-dev-shop" / "session-1.jsonl", "{}\n");
  // A decoy: once IFLOW_HOME is set, it replaces the folder under HOME instead of adding to it, so
  // this file must stay out of the list.
  write_file(env.dir() / "home" / ".iflow" / "projects" / "p" / "session-2.jsonl", "{}\n");
  write_file(env.dir() / "home" / ".codebuddy" / "projects" / "p" / "s.jsonl", "{}\n");
  write_file(env.dir() / "home" / ".qoder" / "projects" / "p" / "a.jsonl", "{}\n");
  write_file(env.dir() / "home" / ".qoder-cn" / "projects" / "p" / "s" / "subagents" / "agent-1.jsonl", "{}\n");
  write_file(env.dir() / "home" / ".qoder" / "logs" / "x.jsonl", "{}\n");
  EXPECT_EQ(iflow_session_files(),
            std::vector<fs::path>{env.dir() / "iflow" / "projects" / "-Users-dev-shop" / "session-1.jsonl"});
  EXPECT_EQ(codebuddy_session_files().size(), 1u);
  // The subagent log lies deeper than a.jsonl and is still listed, while the file under logs is
  // not. The comparison is ordered, .qoder before .qoder-cn.
  const std::vector<fs::path> qoder = {env.dir() / "home" / ".qoder" / "projects" / "p" / "a.jsonl",
                                       env.dir() / "home" / ".qoder-cn" / "projects" / "p" / "s" / "subagents" /
                                           "agent-1.jsonl"};
  EXPECT_EQ(qoder_session_files(), qoder);
}

}  // namespace
}  // namespace abacor::ingest
