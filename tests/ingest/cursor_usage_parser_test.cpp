/*
 * Tests the two ways of reading a JSONL usage log. parse_cursor_jsonl hands each event to a
 * callback and fails as a whole on text that is not UTF-8. read_cursor_log returns the events
 * together with the last line and end offset it reached, which the caller passes back to continue
 * after the file has grown. With a ReadReport it notes unreadable lines and goes on; without one
 * it throws at the first line that is not UTF-8.
 */
#include "abacor/ingest/cursor_usage_parser.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::write_file;

// The temporary directory only lives until the return, so the events are moved out of the callback
// into a vector that outlives it.
std::vector<UsageEvent> parse_text(const std::string& text) {
  TempEnv env;
  const auto path = env.dir() / "usage.jsonl";
  write_file(path, text);
  std::vector<UsageEvent> out;
  parse_cursor_jsonl(path, [&](UsageEvent&& e) { out.push_back(std::move(e)); });
  return out;
}

TEST(CursorUsageParser, EveryObjectLineIsAnEvent) {
  const std::string long_prompt(3000, 'p');
  const std::string text =
      R"({"timestamp":"2025-07-01T08:00:00.123456","type":"completion","model":"gpt-4o","usage":{"input_tokens":120,"output_tokens":30,"cache_read_input_tokens":64},"session_id":"c1","project":"/w","note":"中文"})"
      "\n"
      "\n"
      R"({"created_at":"2025-07-01 09:00:00","llm":"cursor-small","conversation_id":"c2"})"
      "\n"
      "not json\n"
      "[1,2]\n"
      R"({"timestamp":"2025-07-01T10:00:00Z","usage":{"input_tokens":0,"output_tokens":0},"prompt":")" +
      long_prompt + R"("})" + "\n";
  const auto events = parse_text(text);
  // Three of the lines are JSON objects. The blank line, the text and the array give no event and
  // raise no error.
  ASSERT_EQ(events.size(), 3u);

  UsageEvent first;
  first.source = "cursor";
  first.timestamp = "2025-07-01T08:00:00.123456";
  first.event_type = "completion";
  first.model = "gpt-4o";
  first.input_tokens = 120;
  first.output_tokens = 30;
  // The 64 cached tokens set the cache flag and are kept separately; input_tokens stays at the 120
  // that was logged.
  first.cache_hit = 1;
  first.claude_cache = ClaudeCacheTokens{64, 0};  // the reads, kept beside the event
  first.raw_json =
      R"({"timestamp":"2025-07-01T08:00:00.123456","type":"completion","model":"gpt-4o","usage":{"input_tokens":120,"output_tokens":30,"cache_read_input_tokens":64},"session_id":"c1","project":"/w","note":"中文"})";
  first.session_id = "c1";
  first.project = "/w";
  EXPECT_EQ(events[0], first);

  // No usage: an event with 0 tokens; the timestamp text is kept as written.
  EXPECT_EQ(events[1].timestamp, "2025-07-01 09:00:00");
  EXPECT_EQ(events[1].event_type, "message");
  // "llm" serves as the model and "conversation_id" as the session when the usual fields are
  // absent.
  EXPECT_EQ(events[1].model, "cursor-small");
  EXPECT_EQ(events[1].session_id, "c2");
  EXPECT_EQ(events[1].project, std::nullopt);
  EXPECT_EQ(events[1].input_tokens, 0);
  EXPECT_EQ(events[1].output_tokens, 0);

  // Zero tokens are still an event, and raw_json is not cut.
  EXPECT_GT(events[2].raw_json->size(), 3000u);
}

TEST(CursorUsageParser, NonUtf8FailsBeforeAnyEvent) {
  TempEnv env;
  const auto path = env.dir() / "usage.jsonl";
  // 0xC3 opens a two-byte sequence that "(" can't complete. The two good lines before it must not
  // reach the callback either.
  write_file(path, "{\"model\":\"a\"}\n{\"model\":\"b\"}\n{\"model\":\"\xc3\x28\"}\n");
  int produced = 0;
  EXPECT_THROW(parse_cursor_jsonl(path, [&](UsageEvent&&) { ++produced; }), ParseError);
  EXPECT_EQ(produced, 0);
}

// ---- The scanner's reading ----------------------------------------------------

std::string log_line(const std::string& model) {
  // No line end is added, so callers can write a last line that lacks one.
  return R"({"timestamp":"2025-07-01T08:00:00Z","model":")" + model +
         R"(","usage":{"inputTokens":120,"outputTokens":30},"composerId":"c1"})";
}

std::vector<std::string> models(const CursorLogRead& read) {
  std::vector<std::string> out;
  for (const auto& e : read.events) out.push_back(e.model.value_or(""));
  return out;
}

TEST(CursorUsageLog, AScanReadsAfterItsPositionAndAWholeLastLineWithoutLineEnd) {
  TempEnv env;
  const auto path = env.dir() / "usage.jsonl";
  const std::string head = log_line("m1") + "\n" + log_line("m2") + "\n";
  const std::string grown = head + log_line("m3") + "\n" + log_line("m4") + "\n";

  write_file(path, head + log_line("m3"));
  auto r = read_cursor_log(path, {0, 0, true, nullptr});
  EXPECT_EQ(models(r), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(r.last_line, 3u);
  // The unfinished line end matters: this offset falls on the "\n" of the grown file, not on the
  // start of m4.
  EXPECT_EQ(r.end_offset, head.size() + log_line("m3").size());
  // No line starts at that offset: the next read counts lines instead.
  write_file(path, grown);
  EXPECT_EQ(models(read_cursor_log(path, {3, 0, true, nullptr})), std::vector<std::string>{"m4"});

  write_file(path, head + log_line("m3").substr(0, 50));
  r = read_cursor_log(path, {0, 0, true, nullptr});
  EXPECT_EQ(models(r), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.last_line, 2u);
  EXPECT_EQ(r.end_offset, head.size());
  write_file(path, grown);
  r = read_cursor_log(path, {r.last_line, r.end_offset, true, nullptr});
  EXPECT_EQ(models(r), (std::vector<std::string>{"m3", "m4"}));
  // Lines are counted on from the number passed in: 2 plus the two new ones.
  EXPECT_EQ(r.last_line, 4u);
  EXPECT_EQ(r.end_offset, grown.size());
}

TEST(CursorUsageLog, AScanNotesUnreadableLinesAndReadsOn) {
  TempEnv env;
  const auto path = env.dir() / "usage.jsonl";
  const std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
  write_file(path, log_line("m1") + "\n{\"model\":\"\xc3\x28\"}\n" + deep + "\nnot json\n[1,2]\n" + log_line("m2") + "\n");
  ReadReport report;
  const auto r = read_cursor_log(path, {0, 0, true, &report});
  EXPECT_EQ(models(r), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.last_line, 6u);
  const std::vector<ReadReport::Entry> expected = {
      {SkipReason::not_utf8, 1, 2, "{\"model\":\"\xef\xbf\xbd(\"}"},
      {SkipReason::too_deep, 1, 3, line_excerpt(deep)},
      {SkipReason::not_json, 2, 4, "not json"},
  };
  EXPECT_EQ(report.entries(), expected);
  try {
    read_cursor_log(path, {0, 0, true, nullptr});
    FAIL() << "no exception";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "第 2 行：不是 UTF-8 文本（usage.jsonl）");
  }
}

}  // namespace
}  // namespace abacor::ingest
