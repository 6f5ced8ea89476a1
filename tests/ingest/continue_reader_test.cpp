/*
 * Exercises the reader of Continue's data folder, which has two sources of usage: session JSON
 * files and line-based development data. The tests write small files under a temporary
 * CONTINUE_GLOBAL_DIR, read them, and check ids, counts, models, times and resume positions. The
 * ingest functions return only events that are not stored yet, so several tests call insert_events
 * and then read again. Session events are identified by session and message index, development
 * events by file name and line number.
 */
#include "abacor/ingest/continue_reader.h"

#include <gtest/gtest.h>

#include "abacor/ingest/parse_common.h"
#include "abacor/store/schema.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

namespace fs = std::filesystem;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

// Gives each test its own temporary data folder and database, so events stored by one test cannot
// hide those of another.
class ContinueReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any reader runs, so that lookups go to the temporary folder and not to the user's
    // own data.
    env_.set("CONTINUE_GLOBAL_DIR", global().string());
    init_db();
  }
  // Only a path; the folder comes into being when a test writes its first file.
  fs::path global() const { return env_.dir() / "cont"; }
  fs::path session(const std::string& name, const std::string& text) {
    write_file(global() / "sessions" / name, text);
    return global() / "sessions" / name;
  }
  TempEnv env_;
};

// Brackets nested `levels` deep: far past the parse bound, and deep enough
// that copying or writing the value out recursively would end the process.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Makes n complete lines with the same count for prompt and generated tokens. Passing 0 gives
// well-formed lines that carry no usage.
std::string lines(int n, int tokens = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += R"({"promptTokens":)" + std::to_string(tokens) + R"(,"generatedTokens":)" + std::to_string(tokens) + "}\n";
  }
  return out;
}

TEST_F(ContinueReader, LocationsHonourTheOverride) {
  session("sessions.json", "[]");
  session("b.json", "{}");
  session("a.json", "{}");
  session("notes.txt", "x");
  write_file(global() / "dev_data/0.2.0/tokensGenerated.jsonl", "");
  write_file(global() / "dev_data/chatInteraction.jsonl", "");
  write_file(global() / "dev_data/other.jsonl", "");
  // The index sessions.json is not a session, and notes.txt has the wrong extension. The result is
  // sorted by path although b.json was written first.
  const std::vector<fs::path> sessions{global() / "sessions/a.json", global() / "sessions/b.json"};
  EXPECT_EQ(continue_session_files(), sessions);
  const std::vector<fs::path> dev{global() / "dev_data/0.2.0/tokensGenerated.jsonl",
                                  global() / "dev_data/chatInteraction.jsonl"};
  EXPECT_EQ(continue_dev_jsonl_files(), dev);

  // A relative override is resolved against the working directory, which belongs to the whole
  // process. It is put back at the end, and the checks in between are EXPECTs so that a failure
  // cannot skip that step.
  const fs::path cwd = fs::current_path();
  fs::current_path(env_.dir());
  env_.set("CONTINUE_GLOBAL_DIR", "rel");
  EXPECT_EQ(continue_global_dir(), env_.dir() / "rel");
  env_.set("CONTINUE_GLOBAL_DIR", "");
  env_.set("HOME", (env_.dir() / "home").string());
  EXPECT_EQ(continue_global_dir(), env_.dir() / "home/.continue");
  fs::current_path(cwd);
}

TEST_F(ContinueReader, AssistantMessagesWithUsage) {
  // Entries without an id and entries that are not objects must not spoil the usable one beside
  // them.
  session("sessions.json",
          R"([{"sessionId":"s1","title":"登录","dateCreated":1718000000000},{"title":"no id"},3])");
  const fs::path path = session("s1.json", R"({
    "workspaceDirectory": "/w/app",
    "history": [
      {"message": {"role": "user", "usage": {"promptTokens": 9}}},
      {"message": {"role": "assistant"}},
      {"message": {"role": "assistant", "usage": {"promptTokens": 0, "prompt_tokens": 120, "completionTokens": 30,
                   "promptTokensDetails": {"cachedTokens": 50}}},
       "promptLogs": [{"modelTitle": "Claude 4"}]},
      {"message": {"role": "assistant", "usage": {"input_tokens": 5, "promptTokensDetails": {"cacheWriteTokens": 80}},
                   "metadata": {"modelName": "gpt-4o", "createdAt": "2025-06-01T10:00:00Z"}}},
      "junk",
      {"message": {"role": "assistant", "usage": {"generatedTokens": 7}}, "reasoning": {"startAt": 1718000100000}}
    ],
    "usage": {"promptTokens": 1000}
  })");
  const auto events = ingest_continue_session_file(path);
  // Three of the six history items count: the user message, the assistant message without usage
  // and the plain string drop out. The session total of 1000 is ignored because messages carry
  // their own usage.
  ASSERT_EQ(events.size(), 3u);
  // The number is the item's place in history, not among the counted messages, so the three events
  // have indexes 2, 3 and 5.
  EXPECT_EQ(events[0].session_id, "continue:s1:2");
  // A promptTokens of 0 does not win over another spelling that has a count: prompt_tokens
  // supplies the 120.
  EXPECT_EQ(events[0].input_tokens, 120);
  EXPECT_EQ(events[0].output_tokens, 30);
  EXPECT_EQ(events[0].cache_hit, 1);
  EXPECT_EQ(events[0].model, "Claude 4");
  EXPECT_EQ(events[0].project, "/w/app");
  EXPECT_EQ(events[0].event_type, "assistant_message");
  // The message has no time of its own, so it gets the session's creation time plus one second per
  // history index: 1718000000000 + 2 * 1000.
  EXPECT_EQ(events[0].timestamp, parse_timestamp(TimestampValue{std::int64_t{1718000002000}}));
  EXPECT_EQ(events[0].raw_json,
            R"({"sessionId":"s1","messageIndex":2,"usage":{"promptTokens":0,"prompt_tokens":120,"completionTokens":30,"promptTokensDetails":{"cachedTokens":50}},"model":"Claude 4"})");
  // Cache writes without any reads give 2, where the cached reads of the first event gave 1.
  EXPECT_EQ(events[1].cache_hit, 2);
  EXPECT_EQ(events[1].model, "gpt-4o");
  EXPECT_EQ(events[1].timestamp, "2025-06-01T10:00:00Z");
  EXPECT_EQ(events[2].session_id, "continue:s1:5");
  EXPECT_EQ(events[2].model, "continue-unknown");
  EXPECT_EQ(events[2].timestamp, parse_timestamp(TimestampValue{std::int64_t{1718000100000}}));

  // Stored messages: nothing again, and no session total in their place.
  insert_events(events);
  EXPECT_TRUE(ingest_continue_session_file(path).empty());
  EXPECT_EQ(summarize_continue()["files"][0]["title"], "登录");
}

TEST_F(ContinueReader, SessionTotalOnlyWithoutMessageUsage) {
  session("sessions.json", R"([{"sessionId":"t1","dateCreated":"1718000000000"}])");
  const fs::path path = session("t1.json",
                                R"({"chatModelTitle":"DeepSeek","history":[{"message":{"role":"assistant"}}],)"
                                R"("usage":{"promptTokens":1000}})");
  // No message has usage, so the session's own usage becomes a single event. Its time comes from
  // dateCreated, which is accepted here as a string of digits.
  const auto events = ingest_continue_session_file(path);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, "continue:t1:session_total");
  EXPECT_EQ(events[0].event_type, "session_usage");
  EXPECT_EQ(events[0].model, "DeepSeek");
  EXPECT_EQ(events[0].input_tokens, 1000);
  EXPECT_EQ(events[0].timestamp, parse_timestamp(TimestampValue{std::int64_t{1718000000000}}));
  EXPECT_EQ(events[0].raw_json, R"({"sessionId":"t1","usage":{"promptTokens":1000}})");
  insert_events(events);
  EXPECT_TRUE(ingest_continue_session_file(path).empty());

  // Unreadable sessions yield nothing and do not stop the others.
  session("broken.json", "{");
  session("list.json", "[1]");
  const fs::path other = session("u1.json", R"({"history":[{"message":{"role":"assistant","usage":{"completion_tokens":4}}}]})");
  const auto all = ingest_continue_all();
  // Only u1 is left: t1 is already stored, broken.json is not valid JSON and list.json holds an
  // array instead of an object.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].session_id, "continue:u1:0");
  // Nothing from u1 has been stored, so this count comes from the file itself.
  EXPECT_EQ(count_continue_session_events(other), 1);
  EXPECT_EQ(count_continue_session_events(global() / "sessions/missing.json"), 0);
}

TEST_F(ContinueReader, DevelopmentDataLines) {
  const fs::path path = global() / "dev_data/0.2.0/tokensGenerated.jsonl";
  write_file(path,
             R"({"name":"tokensGenerated","data":{"model":"m1","provider":"acme","promptTokens":10,"generatedTokens":2,"sessionId":"s9","timestamp":"2025-06-01T10:00:00Z"}})" "\n"
             R"({"name":"chatFeedback","data":{"promptTokens":10}})" "\n"
             "not json\n"
             "\n"
             R"({"data":{"provider":"acme","prompt_tokens":3}})" "\n"
             R"({"eventName":"tokensGenerated","data":null})" "\n"
             R"({"modelTitle":"GPT","completionTokens":4,"promptTokens":"x"})" "\n"
             R"({"promptTokens":0,"generatedTokens":0})" "\n"
             R"({"promptTokens":1,"generatedTokens":1})");  // still being written
  const auto read = ingest_continue_dev_file(path);
  ASSERT_EQ(read.events.size(), 3u);
  EXPECT_EQ(read.position, 7u);
  EXPECT_FALSE(read.capped);
  const UsageEvent& first = read.events[0];
  EXPECT_EQ(first.session_id, "continue:dev:tokensGenerated.jsonl:1");
  EXPECT_EQ(first.model, "acme/m1");
  EXPECT_EQ(first.project, "s9");
  EXPECT_EQ(first.event_type, "tokens_generated");
  EXPECT_EQ(first.input_tokens, 10);
  EXPECT_EQ(first.timestamp, "2025-06-01T10:00:00Z");
  EXPECT_EQ(first.raw_json,
            R"({"model":"m1","provider":"acme","promptTokens":10,"generatedTokens":2,"sessionId":"s9","timestamp":"2025-06-01T10:00:00Z"})");
  // A provider without a model is not enough to name one.
  EXPECT_EQ(read.events[1].model, "continue-unknown");
  EXPECT_EQ(read.events[1].project, std::nullopt);
  EXPECT_EQ(read.events[2].model, "GPT");
  EXPECT_EQ(read.events[2].input_tokens, 0);

  // The half-written line is read once it is finished.
  write_file(path, abacor::testing::read_file(path) + "\n");
  const auto next = ingest_continue_dev_file(path, read.position);
  ASSERT_EQ(next.events.size(), 1u);
  // Line numbers count from the start of the file even in a resumed read; otherwise this id would
  // clash with an earlier line's.
  EXPECT_EQ(next.events[0].session_id, "continue:dev:tokensGenerated.jsonl:9");
  EXPECT_EQ(next.position, 9u);

  write_file(path, lines(10) + lines(2, 0));
  // Lines 11 and 12 carry no tokens: nothing, the position stays.
  const auto none = ingest_continue_dev_file(path, 10);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.position, 10u);

  // Counts out of range count 0: negative, or so large that a sum overflows.
  write_file(path, R"({"promptTokens":-4,"generatedTokens":9223372036854775807})" "\n"
                   R"({"promptTokens":-4,"generatedTokens":3})" "\n");
  const auto odd = ingest_continue_dev_file(path);
  // On the first line both counts fall to 0, which leaves no usage and no event. The second loses
  // only its negative prompt count and keeps the 3.
  ASSERT_EQ(odd.events.size(), 1u);
  EXPECT_EQ(odd.events[0].input_tokens, 0);
  EXPECT_EQ(odd.events[0].output_tokens, 3);
}

TEST_F(ContinueReader, CappedReadsResumeAndSameNamesShareIds) {
  const fs::path path = global() / "dev_data/a/tokensGenerated.jsonl";
  write_file(path, lines(3000));
  const auto first = ingest_continue_dev_file(path);
  // One call returns at most 2500 events. The capped flag tells the caller to go on from the
  // position, and the second call fetches the remaining 500.
  EXPECT_EQ(first.events.size(), 2500u);
  EXPECT_EQ(first.position, 2500u);
  EXPECT_TRUE(first.capped);
  // The count stops at the same limit, although the file has 3000 lines.
  EXPECT_EQ(count_continue_dev_events(path), 2500);
  const auto second = ingest_continue_dev_file(path, first.position);
  EXPECT_EQ(second.events.size(), 500u);
  EXPECT_EQ(second.position, 3000u);
  EXPECT_FALSE(second.capped);

  const fs::path twin = global() / "dev_data/b/tokensGenerated.jsonl";
  write_file(twin, lines(3));
  insert_events(std::vector<UsageEvent>(first.events.begin(), first.events.begin() + 2));
  const auto twin_read = ingest_continue_dev_file(twin);
  ASSERT_EQ(twin_read.events.size(), 1u);
  EXPECT_EQ(twin_read.events[0].session_id, "continue:dev:tokensGenerated.jsonl:3");

  const Json summary = summarize_continue();
  EXPECT_EQ(summary["dev_files"], 2);
  EXPECT_EQ(summary["session_files"], 0);
  // 2500 from the capped file plus 3 from its twin; events already stored are not subtracted here.
  EXPECT_EQ(summary["total_events"], 2503);
  EXPECT_EQ(summary["files"][0]["kind"], "dev_jsonl");
}

TEST_F(ContinueReader, DeeplyNestedSessionFilesAreUnreadable) {
  const std::string deep = nested(100000);
  // An unreadable index gives no creation times; the sessions still count.
  session("sessions.json", R"([{"sessionId":"ok","dateCreated":1718000000000,"x":)" + deep + "}]");
  session("deep.json",
          R"({"history":[{"message":{"role":"assistant","usage":{"promptTokens":3,"x":)" + deep + "}}}]}");
  session("list.json", R"({"history":)" + deep + "}");
  session("ok.json", R"({"history":[{"message":{"role":"assistant","usage":{"promptTokens":4}}}]})");
  // The index holds a usable entry for ok, yet the nesting beside it makes the whole file
  // unreadable, so that entry is lost too.
  EXPECT_TRUE(load_continue_sessions_index().empty());
  const auto all = ingest_continue_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].session_id, "continue:ok:0");
  EXPECT_EQ(summarize_continue()["total_events"], 1);
}

TEST_F(ContinueReader, DeeplyNestedDevelopmentDataLinesAreSkipped) {
  const fs::path path = global() / "dev_data/tokensGenerated.jsonl";
  write_file(path, lines(1) + R"({"promptTokens":5,"generatedTokens":1,"x":)" + nested(100000) + "}\n" +
                       R"({"name":"tokensGenerated","data":)" + nested(100000) + "}\n" + lines(1, 2));
  const auto read = ingest_continue_dev_file(path);
  ASSERT_EQ(read.events.size(), 2u);
  EXPECT_EQ(read.events[0].session_id, "continue:dev:tokensGenerated.jsonl:1");
  EXPECT_EQ(read.events[1].session_id, "continue:dev:tokensGenerated.jsonl:4");
  EXPECT_EQ(read.position, 4u);
}

}  // namespace
}  // namespace abacor::ingest
