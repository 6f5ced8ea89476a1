/*
 * Places recorded Gemini and Qwen session logs in a temporary home, scans them into the events
 * table and compares the sums per model with known figures. Repeated scans must add nothing, while
 * lines appended to a log must add just their own calls. The remaining tests check which folders
 * the environment variables select and, without a home or a scan, which session documents the
 * parser refuses.
 */
#include "abacor/ingest/gemini_chats.h"

#include <gtest/gtest.h>

#include "abacor/ingest/parse_common.h"
#include "ingest/agent_tool_fixture.h"

namespace abacor::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* GEMINI_JSON = "session-2026-03-02T09-00-6a1f0c2e.json";
constexpr const char* GEMINI_JSONL = "session-2026-03-05T10-00-9c0e4b1a.jsonl";

class GeminiLineage : public AgentToolHome {
 protected:
  // The folder between tmp and chats can have another name: a later test uses "p" and its log is
  // found as well.
  fs::path gemini_chats() const { return home() / ".gemini" / "tmp" / "b3c1f9a0" / "chats"; }
  fs::path qwen_chats() const { return home() / ".qwen" / "projects" / "-home-dev-shop" / "chats"; }
};

TEST_F(GeminiLineage, BothGeminiFormatsGiveEachCallOnceWithoutCachedInputAndWithThoughtsAsOutput) {
  place(std::string("gemini-cli/") + GEMINI_JSON, gemini_chats() / GEMINI_JSON);
  place(std::string("gemini-cli/") + GEMINI_JSONL, gemini_chats() / GEMINI_JSONL);
  EXPECT_EQ(scan(), 4);
  // Each row gives the model, its events, input without the cached part, output and cached input.
  // The gemini-2.5-pro row can be traced through the converted line further down: 8200 - 6000
  // cached = 2200 input, and 410 + 120 thoughts = 530 output.
  EXPECT_EQ(model_sums("gemini-cli"),
            "gemini-2.5-flash|1|1030|95|8100|0|\n"  // 9100 - 8100 cached + 30 tool-use prompt
            "gemini-2.5-pro|1|2200|530|6000|0|\n"
            "gemini-3-pro-preview|2|16000|1350|11000|0|\n");
  EXPECT_EQ(skipped_lines("gemini-cli"), 2);  // a count that is text, a line cut short
  EXPECT_EQ(scan(), 0);

  // A call still being written waits; once whole it is read from where the
  // last scan stopped, still under the session of the header line.
  const fs::path log = gemini_chats() / GEMINI_JSONL;
  const std::string next =
      R"({"id":"c7e2a9b0-0005-4d3f-9a1b-2c3d4e5f6a7b","timestamp":"2026-03-05T10:01:00.000Z","type":"gemini","tokens":{"input":16000,"output":10,"cached":15000},"model":"gemini-3-pro-preview"})";
  // The first 60 characters end inside the object and without a line end, so the scan must leave
  // them unread and not move its position past them.
  append(log, next.substr(0, 60));
  EXPECT_EQ(scan(), 0);
  // The $set line that follows carries no tokens, so the two completed lines give one event.
  append(log,
         next.substr(60) + "\n" + R"({"$set":{"lastUpdated":"2026-03-05T10:01:00.000Z"}})" + "\n");
  EXPECT_EQ(scan(), 1);
  // The appended call names no session itself. Had the scan lost the header's session on resuming,
  // a second id would show up here.
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(DISTINCT session_id) FROM events WHERE source = 'gemini-cli' AND model = "
          "'gemini-3-pro-preview'"),
      1);
  // Two calls from the first scan and the appended one.
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM events WHERE session_id = '9c0e4b1a-2f6d-4e8a-b3c5-7d9e1f2a4b6c'"),
      3);

  // The old document converted to lines keeps its message ids: nothing new.
  std::string converted =
      R"({"sessionId":"6a1f0c2e-7d41-4b8e-9a55-0f3c2b1d9e77","startTime":"2026-03-02T09:00:00.000Z"})"
      "\n";
  converted +=
      R"({"id":"a1d4e5f6-0002-4c2b-8d9e-1f2a3b4c5d6e","timestamp":"2026-03-02T09:00:04.120Z","type":"gemini","tokens":{"input":8200,"output":410,"cached":6000,"thoughts":120},"model":"gemini-2.5-pro"})"
      "\n";
  // This is a new path with no earlier read position, so it is read from its start; only the
  // repeated ids keep its call from being counted twice.
  write(gemini_chats() / "session-2026-03-02T09-00-6a1f0c2e.jsonl", converted);
  EXPECT_EQ(scan(), 0);
}

TEST_F(GeminiLineage, QwenCountsAssistantLinesOnceAndNeverTheirTelemetryCopies) {
  place("qwen-code/69f0814a-8bfc-4c8e-93d3-05757f17b96f.jsonl",
        qwen_chats() / "69f0814a-8bfc-4c8e-93d3-05757f17b96f.jsonl");
  // A resumed session whose file begins with a copy of an earlier call.
  place("qwen-code/resumed-b71c.jsonl",
        qwen_chats() / "b71c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e.jsonl");
  // The copied call at the head of the resumed file adds nothing to the three.
  EXPECT_EQ(scan(), 3);
  EXPECT_EQ(model_sums("qwen-code"),
            "coder-model|2|1050|35|50|0|\n"
            "qwen3-coder-plus|1|500|40|1500|0|\n");
  EXPECT_EQ(skipped_lines("qwen-code"), 1);
  // The project is stored as a real path, not as the dashed folder name the log lies in.
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM events WHERE source = 'qwen-code' AND project = '/home/dev/shop'"),
      3);
  EXPECT_EQ(scan(), 0);
  append(
      qwen_chats() / "b71c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e.jsonl",
      R"({"uuid":"f1a2b3c4-0003-4d5e-8f9a-0b1c2d3e4f5a","sessionId":"b71c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e","timestamp":"2026-06-16T09:13:00.000Z","type":"assistant","model":"qwen3-coder-plus","usageMetadata":{"promptTokenCount":2100,"candidatesTokenCount":8,"cachedContentTokenCount":2000}})"
      "\n");
  EXPECT_EQ(scan(), 1);
  EXPECT_EQ(scan(), 0);
}

TEST_F(GeminiLineage, TheToolsOwnFolderVariablesComeFirst) {
  const fs::path elsewhere = env_.dir() / "elsewhere";
  // This folder decides the second case: a GEMINI_CLI_HOME that contains .gemini leads to that
  // subfolder, while "g", which has none, is taken as the home itself.
  fs::create_directories(elsewhere / ".gemini");
  struct Case {
    std::optional<std::string> gemini, qwen;
    fs::path gemini_home, qwen_home;
  };
  // No value leaves a variable unset. The empty QWEN_DATA_DIR of the last case must fall back to
  // the home directory just as an unset one does.
  const Case cases[] = {
      {std::nullopt, std::nullopt, home() / ".gemini", home() / ".qwen"},
      {elsewhere.string(), (elsewhere / "q").string(), elsewhere / ".gemini", elsewhere / "q"},
      {(elsewhere / "g").string(), std::string(), elsewhere / "g", home() / ".qwen"},
  };
  // The last case has to stay last: its GEMINI_CLI_HOME is still set when the log is placed and
  // scanned below.
  for (const Case& c : cases) {
    env_.set("GEMINI_CLI_HOME", c.gemini);
    env_.set("QWEN_DATA_DIR", c.qwen);
    EXPECT_EQ(ingest::gemini_cli_home(), c.gemini_home);
    EXPECT_EQ(ingest::qwen_code_home(), c.qwen_home);
  }
  place(std::string("gemini-cli/") + GEMINI_JSONL,
        elsewhere / "g" / "tmp" / "p" / "chats" / GEMINI_JSONL);
  EXPECT_EQ(ingest::gemini_session_logs(),
            std::vector<fs::path>{elsewhere / "g" / "tmp" / "p" / "chats" / GEMINI_JSONL});
  EXPECT_EQ(scan(), 2);
}

// No messages key, a list at the top, text cut short, and messages that are not a list: each must
// throw instead of passing for an empty session.
TEST(GeminiSessionDocument, ADocumentWithoutMessagesIsRefusedWhole) {
  for (const char* text :
       {R"({"sessionId":"s"})", "[]", R"({"messages":[)", R"({"messages":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ingest::parse_gemini_session_document(text), ingest::ParseError);
  }
  // Of the three messages, the second has no id and the third is the user's, so its 9 input tokens
  // are not counted.
  const auto read = ingest::parse_gemini_session_document(
      R"({"messages":[{"id":"m","type":"gemini","tokens":{"input":5,"output":1}},{"type":"gemini","tokens":{"input":5}},{"id":"u","type":"user","tokens":{"input":9}}]})");
  ASSERT_EQ(read.events.size(),
            1u);  // no id, no key: a call that cannot be told apart is not stored
  EXPECT_EQ(read.events[0].input_tokens, 5);
  EXPECT_FALSE(read.events[0].claude_cache.has_value());
}

}  // namespace
}  // namespace abacor::testing
