#include "abacor/ingest/codex_reader.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

namespace fs = std::filesystem;
using abacor::testing::read_file;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

const fs::path CODEX = fs::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures" / "codex";

struct Read {
  std::vector<ClaudeEntry> entries;
  RolloutReadResult result;
  ReadReport report;
};

Read read(const fs::path& path, std::uint64_t start_line = 0, std::string_view source = "codex") {
  Read out;
  LogReadStart start{start_line, 0, true, &out.report};
  out.result = read_rollout(path, source, start, [&](ClaudeEntry&& e) { out.entries.push_back(std::move(e)); });
  return out;
}

// The figures of one call as the store keeps them.
struct Call {
  std::string model;
  std::int64_t input, output, cache_read, cache_write;
  bool operator==(const Call&) const = default;
};

std::vector<Call> calls_of(const std::vector<ClaudeEntry>& entries) {
  std::vector<Call> out;
  for (const ClaudeEntry& e : entries) {
    const ClaudeCacheTokens cache = e.event.claude_cache.value_or(ClaudeCacheTokens{});
    out.push_back({e.event.model.value_or(""), e.event.input_tokens, e.event.output_tokens, cache.cache_read_tokens,
                   cache.cache_creation_tokens});
  }
  return out;
}

TEST(CodexReader, ASessionGivesOneEventPerCallWithInputWithoutItsCachedTokens) {
  const Read r = read(CODEX / "parent.jsonl");
  // Not counted: the rate-limit-only event (info null), the repeated
  // emission of the first totals, the unreadable count and the cut line.
  // The third call has no last_token_usage: it is the difference of the
  // cumulative totals, under the model of the newer turn_context.
  const std::vector<Call> want = {{"gpt-5.1-codex", 4000, 500, 8000, 0},
                                  {"gpt-5.1-codex", 2000, 800, 12000, 1000},
                                  {"gpt-5.2-codex", 2000, 200, 1000, 0}};
  EXPECT_EQ(calls_of(r.entries), want);
  const UsageEvent& first = r.entries.at(0).event;
  EXPECT_EQ(first.source, "codex");
  EXPECT_EQ(first.timestamp, "2026-12-01T10:00:09.000Z");
  EXPECT_EQ(first.session_id, "0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(first.project, "/home/dev/app");
  EXPECT_EQ(first.cache_hit, 1);
  std::set<std::string> keys;
  for (const auto& e : r.entries) keys.insert(e.call.key);
  EXPECT_EQ(keys.size(), 3u);

  ASSERT_EQ(r.report.entries().size(), 2u);
  EXPECT_EQ(r.report.entries()[0].reason, SkipReason::bad_number);
  EXPECT_EQ(r.report.entries()[0].first_line, 11u);
  EXPECT_EQ(r.report.entries()[1].reason, SkipReason::not_json);
  EXPECT_EQ(r.result.last_line, 12u);
}

TEST(CodexReader, AForkKeysItsReplayedCallsLikeItsParentsAndCountsOnlyItsOwn) {
  const Read parent = read(CODEX / "parent.jsonl");
  const Read fork = read(CODEX / "fork.jsonl");
  // The replayed events lie within 5 s of the fork's start: not counted.
  const std::vector<Call> want = {{"gpt-5.2-codex", 1000, 100, 3000, 0}};
  EXPECT_EQ(calls_of(fork.entries), want);
  EXPECT_EQ(fork.entries.at(0).event.session_id, "0199c3d4-5e6f-7a8b-9c0d-1e2f3a4b5c6d");
  // Its call is keyed under the parent session, whose keys are its own.
  EXPECT_TRUE(fork.entries[0].call.key.starts_with("codex:0199a1b2-3c4d-7e5f-8a9b-0c1d2e3f4a5b:"));
  for (const auto& p : parent.entries) EXPECT_NE(p.call.key, fork.entries[0].call.key);

  // A fork whose start cannot be dated (no time, or a year the clock cannot
  // hold) still gives its replays the parent's keys, so the call store
  // counts them once.
  std::set<std::string> parent_keys;
  for (const auto& p : parent.entries) parent_keys.insert(p.call.key);
  for (const std::string replacement : {"", "\"timestamp\":\"1027-12-02T09:00:00.000Z\","}) {
    SCOPED_TRACE(replacement);
    TempEnv env;
    std::string text = read_file(CODEX / "fork.jsonl");
    const std::string stamp = "\"timestamp\":\"2026-12-02T09:00:00.000Z\",";
    for (std::size_t at; (at = text.find(stamp)) != std::string::npos;) text.replace(at, stamp.size(), replacement);
    write_file(env.dir() / "f.jsonl", text);
    const Read undated = read(env.dir() / "f.jsonl");
    ASSERT_EQ(undated.entries.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(parent_keys.contains(undated.entries[i].call.key)) << i;
    EXPECT_EQ(undated.entries[3].call.key, fork.entries[0].call.key);
  }
}

TEST(CodexReader, AReadFromAStoredPositionKnowsTheSessionModelAndTotalsOfTheLinesBefore) {
  const Read whole = read(CODEX / "parent.jsonl");
  // Line 9 is the turn_context naming gpt-5.2-codex; line 10 has only the
  // cumulative totals, so its call needs the totals of line 8.
  const Read rest = read(CODEX / "parent.jsonl", 9);
  ASSERT_EQ(rest.entries.size(), 1u);
  EXPECT_EQ(calls_of(rest.entries), std::vector<Call>{calls_of(whole.entries).back()});
  EXPECT_EQ(rest.entries[0].call.key, whole.entries.back().call.key);
  EXPECT_EQ(rest.entries[0].event.session_id, whole.entries.back().event.session_id);
}

TEST(CodexReader, TraeCodeDisplayNamesAndEarlyLogsWithoutAModel) {
  const Read trae = read(CODEX / "traecode.jsonl", 0, "traecode");
  const std::vector<Call> want = {{"DeepSeek-V4-Flash", 1500, 300, 500, 0}};
  EXPECT_EQ(calls_of(trae.entries), want);
  EXPECT_EQ(trae.entries[0].event.source, "traecode");
  EXPECT_TRUE(trae.entries[0].call.key.starts_with("traecode:trae-7f3e-4c21:"));

  TempEnv env;
  write_file(env.dir() / "early.jsonl",
             R"({"timestamp":"2025-09-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":900,"cached_input_tokens":0,"output_tokens":40}}}})"
             "\n");
  const Read early = read(env.dir() / "early.jsonl");
  ASSERT_EQ(early.entries.size(), 1u);
  EXPECT_EQ(early.entries[0].event.model, std::string(CODEX_FALLBACK_MODEL));
  EXPECT_EQ(early.entries[0].event.input_tokens, 900);
  EXPECT_FALSE(early.entries[0].event.claude_cache.has_value());
}

TEST(CodexReader, WithoutAReportAnUnreadableCountRefusesTheFileNamingItsLine) {
  LogReadStart start;
  EXPECT_THROW(
      {
        try {
          read_rollout(CODEX / "parent.jsonl", "codex", start, [](ClaudeEntry&&) {});
        } catch (const ParseError& e) {
          EXPECT_TRUE(std::string(e.what()).starts_with("第 11 行：")) << e.what();
          throw;
        }
      },
      ParseError);
}

TEST(CodexReader, RolloutFilesOfSessionsAndArchiveActiveFirst) {
  TempEnv env;
  const fs::path home = env.dir() / "codex";
  write_file(home / "archived_sessions" / "rollout-a.jsonl", "{}\n");
  write_file(home / "archived_sessions" / "nested" / "rollout-b.jsonl", "{}\n");  // the archive is flat
  write_file(home / "sessions" / "2026" / "12" / "01" / "rollout-z.jsonl", "{}\n");
  write_file(home / "sessions" / "2026" / "12" / "01" / "notes.jsonl", "{}\n");
  const std::vector<fs::path> want = {home / "sessions" / "2026" / "12" / "01" / "rollout-z.jsonl",
                                      home / "archived_sessions" / "rollout-a.jsonl"};
  EXPECT_EQ(rollout_files(home), want);
}

}  // namespace
}  // namespace abacor::ingest
