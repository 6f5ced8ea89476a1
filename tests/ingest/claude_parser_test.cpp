/*
 * Checks how Claude session logs, one JSON object a line, turn into usage events with each model
 * call counted once. Most tests build lines from an Assistant, join them and hand the text to
 * parse_text, which writes a file for parse_file. That reads the file with several copy limits and
 * piece sizes, requires equal results and returns one of them. The scan tests instead read a file
 * directly, let it grow and resume from the reported line and offset. The last tests offer entries
 * from several reads to one ClaudeCallIndex, where the order of the offers must not change which
 * figures are kept.
 */
#include "abacor/ingest/claude_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "abacor/util/time.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::write_file;

const std::filesystem::path FIXTURES = std::filesystem::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures";

// The events of a read in pieces as a consumer that keeps calls across
// pieces stores them: a call handed again replaces its first event when its
// new entry outranks the one stored.
std::vector<UsageEvent> folded_pieces(const std::filesystem::path& path, std::size_t piece_calls,
                                      ClaudeReadResult& result) {
  // The pieces are only collected while the file is read and are folded afterwards. Entries still
  // held at the end come back through rest and form the last piece, so all offers follow the order
  // of the read.
  std::vector<std::vector<ClaudeEntry>> pieces;
  std::vector<ClaudeEntry> rest;
  result = read_claude_pieces(path, {}, piece_calls,
                              [&](std::vector<ClaudeEntry>&& piece) { pieces.push_back(std::move(piece)); }, rest);
  pieces.push_back(std::move(rest));
  ClaudeCallIndex stored;
  std::vector<UsageEvent> events;
  for (std::vector<ClaudeEntry>& piece : pieces) {
    ClaudeCallIndex in_piece;  // a piece never holds a call twice
    for (ClaudeEntry& entry : piece) {
      // Entries without a key are left out of this check: each one counts as a call of its own, so
      // several may share a piece.
      if (!entry.call.key.empty()) {
        EXPECT_TRUE(in_piece.offer(entry.call).first) << entry.call.key;
      }
      // Each new call gets the next number and adds exactly one event, so verdict.call is also its
      // position in events. If a call comes with output 1 and later with 80, the second entry
      // overwrites the first in its old place; a weaker later entry changes nothing.
      const auto verdict = stored.offer(entry.call);
      if (verdict.first) {
        events.push_back(std::move(entry.event));
      } else if (verdict.keep) {
        events[verdict.call] = std::move(entry.event);
      }
    }
  }
  return events;
}

// Each parse runs three times: with copies of all kept lines (the usual way
// for small files), with room for a few copies, and with every kept line
// read from the file again; and in pieces of one and of three calls, which
// hand calls again when a better entry comes after them. All must give the
// same events.
std::vector<UsageEvent> parse_file(const std::filesystem::path& path) {
  // The clock is fixed for the whole process, so it must be released before returning. The checks
  // in between are EXPECTs, which do not leave the function when they fail.
  set_clock_for_testing(now_utc());  // entries without a time get the same "now"
  std::vector<UsageEvent> runs[3];
  const std::size_t copy_bytes[3] = {ClaudeReadOptions{}.kept_copy_bytes, 1500, 0};
  ClaudeReadResult whole;
  for (int i = 0; i < 3; ++i) {
    // whole is overwritten by each run; the pieces below are compared with the result of the last
    // one, which kept no copies.
    whole = read_claude_jsonl(path, {0, copy_bytes[i]}, [&](UsageEvent&& e) { runs[i].push_back(std::move(e)); });
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
  for (const std::size_t piece_calls : {1, 3}) {
    ClaudeReadResult in_pieces;
    EXPECT_EQ(folded_pieces(path, piece_calls, in_pieces), runs[0]) << piece_calls << " calls a piece";
    // The stopping point must match as well as the events, because a later read resumes from it.
    EXPECT_EQ(in_pieces.last_line, whole.last_line);
    EXPECT_EQ(in_pieces.end_offset, whole.end_offset);
  }
  set_clock_for_testing(std::nullopt);
  return runs[0];
}

// Takes the text through a real file because parse_file reads it several times. The temporary
// folder lives until parse_file has returned.
std::vector<UsageEvent> parse_text(const std::string& text) {
  TempEnv env;
  const auto path = env.dir() / "session.jsonl";
  write_file(path, text);
  return parse_file(path);
}

// Each string gets a newline, the last one too, so an empty string in the list stands for a blank
// line.
std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// An assistant transcript line shaped like Claude Code writes them.
struct Assistant {
  // The tests fill these fields by position, so their order matters: {"a1", "msg_01", "req_01",
  // false, 4, 250, 0, 0, "s1"} means input 4, output 250, no cache reads, no cache writes and
  // session s1. Trailing values left out take the defaults.
  std::string uuid;
  // With nullopt, line() leaves the id out of the JSON altogether rather than writing null; the
  // same holds for req.
  std::optional<std::string> msg = "msg_01";
  std::optional<std::string> req = "req_01";
  bool sidechain = false;
  int in = 4, out = 1, read = 0, created = 0;
  std::string session = "s1";
};

// Every line gets the same time and model, so entries differ only in what the Assistant sets, and
// a winner can't be picked by its timestamp.
std::string line(const Assistant& a) {
  Json message = {{"type", "message"}, {"role", "assistant"}, {"model", "claude-sonnet-4-20250514"}};
  if (a.msg) message["id"] = *a.msg;
  message["content"] = Json::array({Json{{"type", "text"}, {"text", "好的"}}});
  message["usage"] = {{"input_tokens", a.in},
                      {"cache_creation_input_tokens", a.created},
                      {"cache_read_input_tokens", a.read},
                      {"output_tokens", a.out}};
  Json entry = {{"parentUuid", nullptr}, {"isSidechain", a.sidechain}, {"cwd", "/home/dev/shop"},
                {"sessionId", a.session}, {"message", message}};
  if (a.req) entry["requestId"] = *a.req;
  entry["type"] = "assistant";
  entry["uuid"] = a.uuid;
  entry["timestamp"] = "2025-07-01T02:00:03.512Z";
  return dump_json(entry);
}

// Needs raw_json to be present and still valid JSON. That holds only for short lines, since
// raw_json is cut at 2000 characters. A line without a uuid gives an empty string.
std::string uuid_of(const UsageEvent& e) { return Json::parse(*e.raw_json).value("uuid", ""); }

std::vector<std::string> uuids(const std::vector<UsageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(uuid_of(e));
  return out;
}

TEST(ClaudeParser, FixtureSessionCountsEachCallOnce) {
  const auto events = parse_file(FIXTURES / "claude" / "session.jsonl");
  // Six token-bearing lines report two calls: msg_01 over three content
  // blocks plus a resumed-session copy, msg_02 plus a sidechain replay.
  ASSERT_EQ(events.size(), 2u);
  // The whole event is compared, so fields not set here must have their defaults in the parsed
  // event too.
  UsageEvent first;
  first.source = "claude";
  first.timestamp = "2025-07-01T02:00:04.250Z";
  first.event_type = "assistant";
  first.model = "claude-sonnet-4-20250514";
  first.input_tokens = 4;
  first.output_tokens = 187;
  // The tests expect 1 for a call with cache reads, 12000 here, and 2 for a call with cache writes
  // only, such as the 40 in the legacy test.
  first.cache_hit = 1;
  first.session_id = "s1";
  first.project = "/home/dev/shop";
  first.claude_cache = ClaudeCacheTokens{12000, 1800};
  // Parsing and dumping the expected line again gives it the form dump_json writes, so spacing in
  // this literal does not matter. The entry is a3, the one with the full output of 187.
  first.raw_json = dump_json(Json::parse(R"({"parentUuid":"a2","isSidechain":false,"userType":"external","cwd":"/home/dev/shop","sessionId":"s1","version":"1.0.51","gitBranch":"main","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"tool_use","id":"toolu_01","name":"Grep","input":{"pattern":"cache","path":"src"}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":1800,"cache_read_input_tokens":12000,"output_tokens":187,"service_tier":"standard"}},"requestId":"req_01","type":"assistant","uuid":"a3","timestamp":"2025-07-01T02:00:04.250Z"})"));
  EXPECT_EQ(events[0], first);
  EXPECT_EQ(uuid_of(events[1]), "a4");
  EXPECT_EQ(events[1].input_tokens, 6);
  EXPECT_EQ(events[1].output_tokens, 95);
  EXPECT_EQ(events[1].timestamp, "2025-07-01T02:00:09.031Z");
}

// The cases fix the ranking of entries for one call. The main chain beats a sidechain whatever the
// output, so 100 wins over 900; then the larger output wins; then the larger token sum, 4+50+900
// over 4+50+100; and in a full tie the first entry stays.
TEST(ClaudeParser, DeduplicationKeepsOneWholeEntryPerCall) {
  struct Case {
    const char* name;
    std::vector<Assistant> lines;
    std::vector<std::string> kept;  // uuids, in output order
  };
  // Which entries belong together depends on the chain. Two main-chain entries with msg_01 but
  // req_01 and req_02 are two calls, while a sidechain entry with msg_01 and req_77 joins the
  // main-chain call, whichever of the two comes first.
  const std::vector<Case> cases = {
      {"content blocks with placeholder outputs",
       {{"a1", "msg_01", "req_01", false, 4, 1}, {"a2", "msg_01", "req_01", false, 4, 2},
        {"a3", "msg_01", "req_01", false, 4, 250}},
       {"a3"}},
      {"resumed-session copy in the same file",
       {{"a1", "msg_01", "req_01", false, 4, 250, 0, 0, "s1"}, {"b1", "msg_02", "req_02", false, 3, 9},
        {"a1", "msg_01", "req_01", false, 4, 250, 0, 0, "s2"}},
       {"a1", "b1"}},
      {"sidechain replay under another request id loses to the main chain",
       {{"a1", "msg_01", "req_01", false, 4, 100}, {"r1", "msg_01", "req_77", true, 4, 900}},
       {"a1"}},
      {"main chain after its sidechain replay replaces it",
       {{"r1", "msg_01", "req_77", true, 4, 100}, {"a1", "msg_01", "req_01", false, 4, 100}},
       {"a1"}},
      {"same message id under two main-chain request ids stays two calls",
       {{"a1", "msg_01", "req_01", false, 4, 10}, {"a2", "msg_01", "req_02", false, 4, 10}},
       {"a1", "a2"}},
      {"no requestId: the message id alone is the key",
       {{"a1", "msg_01", std::nullopt, false, 4, 1}, {"a2", "msg_01", std::nullopt, false, 4, 30}},
       {"a2"}},
      {"no key parts at all: always kept",
       {{"a1", std::nullopt, std::nullopt, false, 4, 7}, {"a2", std::nullopt, std::nullopt, false, 4, 7}},
       {"a1", "a2"}},
      {"equal output: the larger token sum wins",
       {{"a1", "msg_01", "req_01", false, 4, 50, 100}, {"a2", "msg_01", "req_01", false, 4, 50, 900}},
       {"a2"}},
      {"full tie keeps the first",
       {{"a1", "msg_01", "req_01", false, 4, 50}, {"a2", "msg_01", "req_01", false, 4, 50}},
       {"a1"}},
      {"kept entry takes the place where its call first appeared",
       {{"a1", "msg_01", "req_01", false, 4, 1}, {"b1", "msg_02", "req_02", false, 4, 60},
        {"a2", "msg_01", "req_01", false, 4, 80}},
       {"a2", "b1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (const Assistant& a : c.lines) lines.push_back(line(a));
    EXPECT_EQ(uuids(parse_text(join(lines))), c.kept) << c.name;
  }
}

TEST(ClaudeParser, KeptEntryIsWholeNotMixed) {
  // The winner's own input and cache figures come with its output.
  const auto events = parse_text(join({line({"a1", "msg_01", "req_01", false, 9, 1, 0, 500}),
                                       line({"a2", "msg_01", "req_01", false, 4, 120, 300, 0})}));
  // Here a1 has the larger sum, 9+1+500 = 510 against 4+120+300 = 424, yet a2 wins because output
  // is compared first. Taking the maximum of each field would wrongly give input 9.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].input_tokens, 4);
  EXPECT_EQ(events[0].output_tokens, 120);
  EXPECT_EQ(events[0].cache_hit, 1);
}

TEST(ClaudeParser, LinesThatYieldNothingOrOneEvent) {
  struct Case {
    const char* name;
    std::string line;
    int events;
  };
  // Cache reads alone make no event: the first case has 500 of them but no input or output. The
  // key spelt with an escape does not contain the word usage as plain text, so a quick text search
  // for it must not drop the line.
  const std::vector<Case> cases = {
      {"zero input and output", line({"a1", "msg_01", "req_01", false, 0, 0, 500, 0}), 0},
      {"12 input and 0 output", line({"a1", "msg_01", "req_01", false, 12, 0}), 1},
      {"summary", R"({"type":"summary","summary":"修复缓存","leafUuid":"a3"})", 0},
      {"prompt history", R"({"display":"修一下登录","pastedContents":{},"timestamp":1719800000000,"project":"/p"})", 0},
      {"history line with usage counts",
       R"({"display":"x","usage":{"input":3,"output":4},"timestamp":"2025-07-01T00:00:00Z"})", 1},
      {"truncated line", R"({"message":{"id":"m","usage":{"input_tokens":9,)", 0},
      {"not JSON", "usage: 12 tokens", 0},
      {"JSON array", R"([{"usage":{"input_tokens":5}}])", 0},
      {"usage that is not an object", R"({"message":{"id":"m","usage":"many"}})", 0},
      {"key spelt with escapes", R"({"message":{"id":"m","us\u0061ge":{"input_tokens":5}}})", 1},
      {"legacy without ids", R"({"model":"claude-3-opus","usage":{"input_tokens":5,"output_tokens":6}})", 1},
  };
  for (const Case& c : cases) {
    // Broken JSON is passed over here without an exception, unlike invalid UTF-8 or a bad token
    // count, which refuse the whole file.
    EXPECT_EQ(parse_text(c.line + "\n").size(), static_cast<std::size_t>(c.events)) << c.name;
  }
}

// The first two lines have no id that could serve as a key, so they stay two calls although only
// output and cache writes differ. The last two share session and id, so four lines give three
// events.
TEST(ClaudeParser, LegacyEntriesReadTheirOwnFieldNames) {
  const auto events = parse_text(join({
      R"({"created_at":"2024-05-06 07:08:09","llm":"claude-3-opus","conversation_id":"c9","cwd":"/w","usage":{"input":7,"output":8,"cache_creation_input_tokens":40}})",
      R"({"created_at":"2024-05-06 07:08:09","llm":"claude-3-opus","conversation_id":"c9","cwd":"/w","usage":{"input":7,"output":9}})",
      R"({"sessionId":"s","id":"e1","type":"usage","usage":{"input_tokens":1,"output_tokens":1}})",
      R"({"sessionId":"s","id":"e1","type":"usage","usage":{"input_tokens":1,"output_tokens":5}})",
  }));
  ASSERT_EQ(events.size(), 3u);  // no ids: both kept; (s, e1): the larger one
  // The space between date and time becomes a T, and no zone is added, since the log names none.
  EXPECT_EQ(events[0].timestamp, "2024-05-06T07:08:09");
  // The line has no type, so the event gets "message"; the third event below takes its type from
  // the line.
  EXPECT_EQ(events[0].event_type, "message");
  EXPECT_EQ(events[0].model, "claude-3-opus");
  EXPECT_EQ(events[0].session_id, "c9");
  EXPECT_EQ(events[0].project, "/w");
  EXPECT_EQ(events[0].input_tokens, 7);
  EXPECT_EQ(events[0].output_tokens, 8);
  EXPECT_EQ(events[0].cache_hit, 2);
  EXPECT_EQ(events[1].output_tokens, 9);
  EXPECT_EQ(events[2].event_type, "usage");
  EXPECT_EQ(events[2].output_tokens, 5);
}

TEST(ClaudeParser, CacheReadsAndWritesWithTheirSplitWhenTheLogGivesIt) {
  struct Case {
    const char* name;
    const char* usage;  // beside input_tokens 5 and output_tokens 6
    // In order: reads, all writes, 5-minute writes, 1-hour writes. In {7, 300, 100, 200} the last
    // two add up to the second. Where they are left out, the defaults stand for a log that gives
    // no usable split.
    ClaudeCacheTokens tokens;
  };
  // Unreadable cache counts become 0 and the call still counts, whereas an unreadable input or
  // output count is an error. An all-zero split beside 40 writes is treated as no split, because
  // it contradicts the total.
  const Case cases[] = {
      {"none", "", {0, 0}},
      {"reads and writes without a split", R"(,"cache_read_input_tokens":12000,"cache_creation_input_tokens":1800)",
       {12000, 1800}},
      {"split into 5-minute and 1-hour writes",
       R"(,"cache_read_input_tokens":7,"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200})",
       {7, 300, 100, 200}},
      {"only 1-hour writes",
       R"(,"cache_creation_input_tokens":50,"cache_creation":{"ephemeral_1h_input_tokens":50})", {0, 50, 0, 50}},
      {"an all-zero split says nothing",
       R"(,"cache_creation_input_tokens":40,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0})",
       {0, 40}},
      {"unreadable counts count as 0",
       R"(,"cache_read_input_tokens":"many","cache_creation_input_tokens":-3,"cache_creation":{"ephemeral_5m_input_tokens":[1]})",
       {0, 0}},
  };
  for (const Case& c : cases) {
    // The usage text is spliced in directly after output_tokens, so it must be empty or begin with
    // a comma. Each case runs in both shapes, with usage inside message and with usage at the top
    // level.
    const std::string transcript = std::string(R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":5,"output_tokens":6)") +
                                   c.usage + R"(}},"requestId":"r"})";
    const std::string legacy = std::string(R"({"model":"claude-3-opus","usage":{"input_tokens":5,"output_tokens":6)") +
                               c.usage + "}}";
    for (const std::string& text : {transcript, legacy}) {
      const auto events = parse_text(text + "\n");
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].claude_cache, c.tokens) << c.name << ": " << text;
    }
  }
}

TEST(ClaudeParser, TimestampsKeepAnyFractionLength) {
  for (const char* ts : {"2025-07-01T02:00:03Z", "2025-07-01T02:00:03.5Z", "2025-07-01T02:00:03.512Z",
                         "2025-07-01T02:00:03.512345+08:00", "2025-07-01T02:00:03.123456789Z"}) {
    // Goes through the parsed line to replace only the time. The event must return it unchanged,
    // so +08:00 is not converted to UTC and nine fraction digits are not shortened.
    Json entry = Json::parse(line({"a1"}));
    entry["timestamp"] = ts;
    const auto events = parse_text(dump_json(entry) + "\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].timestamp, ts);
  }
}

TEST(ClaudeParser, RawJsonHoldsTheFirst2000Characters) {
  Json entry = Json::parse(line({"a1"}));
  std::string text;
  // Gives 3000 characters of three bytes each, so the limit falls inside this text and a limit in
  // bytes would give a different cut from one in characters.
  for (int i = 0; i < 1500; ++i) text += "缓存";
  entry["message"]["content"][0]["text"] = text;
  const auto events = parse_text(dump_json(entry) + "\n");
  ASSERT_EQ(events.size(), 1u);
  const std::string& raw = *events[0].raw_json;
  const std::string whole = dump_json(entry);
  EXPECT_EQ(whole.compare(0, raw.size(), raw), 0);
  std::size_t chars = 0;
  // In UTF-8 the bytes after the first of a character have the form 10xxxxxx. Counting all the
  // others counts characters.
  for (unsigned char c : raw) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 2000u);
  // The first byte left out must begin a character; otherwise the cut would have split one and
  // raw_json would end in invalid UTF-8.
  EXPECT_NE(static_cast<unsigned char>(whole[raw.size()]) & 0xC0, 0x80);
}

TEST(ClaudeParser, LongLinesAndMissingFinalNewline) {
  // A 3 MB tool result forces the line buffer to grow; the last line has no
  // newline at its end.
  const std::string big = R"({"type":"user","message":{"role":"user","content":")" +
                          std::string(3 << 20, 'x') + R"("}})";
  // The first newline after a1 ends its line and the next two make blank lines, which yield
  // nothing. The unfinished last line still counts because this read does not ask for complete
  // lines only.
  const auto events =
      parse_text(big + "\n" + line({"a1", "msg_01", "req_01", false, 4, 10}) + "\n\n\n" +
                 line({"a2", "msg_02", "req_02", false, 4, 11}));
  EXPECT_EQ(uuids(events), (std::vector<std::string>{"a1", "a2"}));
}

TEST(ClaudeParser, FailuresComeBeforeAnyEvent) {
  TempEnv env;
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text starts with a good call. Without it, a count of zero events would not show that the
  // callback is held back until the whole file has been checked.
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a line without usage",
       line({"a1"}) + "\n" + "{\"type\":\"user\",\"text\":\"\xff\xfe\"}\n"},
      {"token count with a fraction in text",
       line({"a1"}) + "\n" + R"({"message":{"id":"m2","usage":{"input_tokens":"12.5"}}})" + "\n"},
      {"token count that is a list",
       line({"a1"}) + "\n" + R"({"message":{"id":"m2","usage":{"output_tokens":[1]}}})" + "\n"},
  };
  for (const Case& c : cases) {
    const auto path = env.dir() / "bad.jsonl";
    write_file(path, c.text);
    int produced = 0;
    EXPECT_THROW(parse_claude_jsonl(path, [&](UsageEvent&&) { ++produced; }), ParseError) << c.name;
    EXPECT_EQ(produced, 0) << c.name;
  }
  const auto missing = env.dir() / "nope.jsonl";
  // The message is checked as well as the type, so the exception is caught by hand. FAIL is
  // reached only if nothing was thrown.
  try {
    parse_claude_jsonl(missing, [](UsageEvent&&) {});
    FAIL() << "no exception";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + missing.string());
  }
}

TEST(ClaudeParser, TokenCountsAsNumbersOrWholeNumberText) {
  const auto events = parse_text(
      R"({"message":{"id":"m","usage":{"input_tokens":" 12 ","output_tokens":7.9}},"requestId":"r"})"
      "\n");
  ASSERT_EQ(events.size(), 1u);
  // Text may have blanks around a whole number, and a JSON number loses its fraction, so 7.9
  // becomes 7. A fraction in text, such as "12.5", is refused instead.
  EXPECT_EQ(events[0].input_tokens, 12);
  EXPECT_EQ(events[0].output_tokens, 7);
}

TEST(ClaudeParser, ReadsFromAStartLineAndReportsTheLastLine) {
  TempEnv env;
  const auto path = env.dir() / "s.jsonl";
  write_file(path, join({line({"a1", "msg_01"}), line({"a2", "msg_02"}), "", line({"a3", "msg_03"}), ""}));
  std::vector<UsageEvent> events;
  const auto result =
      read_claude_jsonl(path, {2}, [&](UsageEvent&& e) { events.push_back(std::move(e)); });
  EXPECT_EQ(uuids(events), std::vector<std::string>{"a3"});
  // The blank line at the end is not counted, so the result is 4 and not 5. Starting at 4 then
  // finds nothing new and must report 4 again rather than fall back to 0.
  EXPECT_EQ(result.last_line, 4u);
  EXPECT_EQ(result.events, 1u);
  EXPECT_EQ(read_claude_jsonl(path, {4}, [](UsageEvent&&) {}).last_line, 4u);
}

// ---- Scans: the last line, unreadable lines -------------------------------

ClaudeReadResult scan(const std::filesystem::path& path, std::vector<std::string>& uuids_read,
                      ClaudeReadOptions options = {}) {
  // Set here whatever the caller passes, as this is what makes the read a scan. uuids_read is
  // added to and not cleared, so a vector passed to two scans shows any event read twice.
  options.complete_lines_only = true;
  return read_claude_jsonl(path, options, [&](UsageEvent&& e) { uuids_read.push_back(uuid_of(e)); });
}

// The scanner's next read: from the offset only where a line starts there.
ClaudeReadOptions resume_after(const ClaudeReadResult& r, const std::string& text) {
  // text is the file as it is now and must reach at least to end_offset. If the last scan took a
  // whole line without a line end, the byte before the offset is its closing brace, and only the
  // line number is used. If it stopped before a half-written line, that byte is a newline and the
  // offset is used.
  ClaudeReadOptions options;
  options.start_line = r.last_line;
  if (r.end_offset > 0 && text[r.end_offset - 1] == '\n') options.start_offset = r.end_offset;
  return options;
}

TEST(ClaudeParser, AScanReadsAWholeLastLineWithoutLineEndAndLeavesAHalfWrittenOne) {
  const std::string head = join({line({"a1", "msg_01", "req_01"}), R"({"type":"user","message":{"content":"ok"}})"});
  const std::string call = line({"a2", "msg_02", "req_02", false, 4, 30});
  const std::string user = R"({"type":"user","message":{"role":"user","content":"再试一次"}})";
  struct Case {
    const char* name;
    std::string tail;      // the last line as the first scan finds it, without a line end
    std::string finished;  // the same line when the log has grown
  };
  // Cutting one byte from call removes just its closing brace, the smallest way a line can be
  // unfinished.
  const std::vector<Case> cases = {
      {"a whole call", call, call},
      {"a whole line without usage", user, user},
      {"a call still being written", call.substr(0, call.size() - 1), call},
      {"a line without usage still being written", user.substr(0, 40), user},
  };
  TempEnv env;
  const auto path = env.dir() / "s.jsonl";
  for (const Case& c : cases) {
    const bool whole = c.tail == c.finished;
    write_file(path, head + c.tail);
    std::vector<std::string> read;
    const auto r = scan(path, read);
    const std::vector<std::string> first = {"a1", "a2"};
    // a2 is expected only if the last line is both whole and a call; otherwise the first scan
    // yields a1 alone.
    EXPECT_EQ(read, whole && c.tail == call ? first : std::vector<std::string>(first.begin(), first.begin() + 1))
        << c.name;
    // A line that is left for later must not be counted either, or the next scan would start
    // behind it and lose the call.
    EXPECT_EQ(r.last_line, whole ? 3u : 2u) << c.name;
    EXPECT_EQ(r.end_offset, whole ? head.size() + c.tail.size() : head.size()) << c.name;

    // The log grows: the next scan reads the rest, and nothing twice.
    const std::string grown = head + c.finished + "\n" + line({"a3", "msg_03", "req_03"}) + "\n";
    write_file(path, grown);
    // The same vector is passed on, so the check below covers both scans: a2 has to appear once,
    // whether the first or the second scan read it.
    const auto next = scan(path, read, resume_after(r, grown));
    const std::vector<std::string> all = {"a1", "a2", "a3"}, without_a2 = {"a1", "a3"};
    EXPECT_EQ(read, c.finished == call ? all : without_a2) << c.name;
    EXPECT_EQ(next.last_line, 4u) << c.name;
    EXPECT_EQ(next.end_offset, grown.size()) << c.name;
  }
}

TEST(ClaudeParser, AScanNotesUnreadableLinesAndReadsOn) {
  // The line is valid JSON with a usable count; only the 300 nested arrays make it unreadable for
  // the parser.
  const std::string deep =
      R"({"message":{"id":"m9","usage":{"input_tokens":1}},"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const std::string bad_count = R"({"message":{"id":"m7","usage":{"input_tokens":"12.5"}},"requestId":"r7"})";
  const std::string text = join({
      line({"a1", "msg_01", "req_01"}),
      "{\"type\":\"user\",\"message\":{\"content\":\"\xff\xfe\"}}",
      R"({"message":{"id":"m8","usage":{"input_tokens":9,)",
      deep,
      bad_count,
      "{\"message\":{\"id\":\"m6\",\"usage\":{\"input_tokens\":2}},\"text\":\"\xc3\x28\"}",
      line({"a2", "msg_02", "req_02"}),
  });
  TempEnv env;
  const auto path = env.dir() / "session.jsonl";
  write_file(path, text);

  ReadReport report;
  std::vector<std::string> read;
  const auto r = scan(path, read, {.report = &report});
  EXPECT_EQ(read, (std::vector<std::string>{"a1", "a2"}));
  // Unreadable lines count as read, so the next scan does not report them again.
  EXPECT_EQ(r.last_line, 7u);
  const std::vector<ReadReport::Entry> expected = {
      {SkipReason::not_utf8, 2, 2, "{\"type\":\"user\",\"message\":{\"content\":\"\xef\xbf\xbd\xef\xbf\xbd\"}}"},
      {SkipReason::not_json, 1, 3, R"({"message":{"id":"m8","usage":{"input_tokens":9,)"},
      {SkipReason::too_deep, 1, 4, line_excerpt(deep)},
      {SkipReason::bad_number, 1, 5, "input_tokens 不是整数：\"12.5\""},
  };
  EXPECT_EQ(report.entries(), expected);

  // An upload has no report: the file is refused, naming the line.
  struct Refusal {
    std::string text;
    std::string message;
  };
  const Refusal refusals[] = {
      {text, "第 2 行：不是 UTF-8 文本（session.jsonl）"},
      {join({line({"a1"}), deep, bad_count}), "第 3 行：input_tokens 不是整数：\"12.5\""},
  };
  for (const Refusal& c : refusals) {
    write_file(path, c.text);
    try {
      parse_claude_jsonl(path, [](UsageEvent&&) {});
      // ADD_FAILURE records the error and goes on, so the remaining refusals are still checked;
      // FAIL would leave the test.
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// ---- Sub-agents ---------------------------------------------------------------

// A parent session whose sub-agent streamed its calls into progress lines,
// and the sub-agent's own log beside it (2.1.x layout).
const std::filesystem::path SUBAGENT_PARENT =
    FIXTURES / "claude" / "subagent" / "4f1c2a9e-7d3b-4e51-9a0c-2b6d8e1f3a77.jsonl";
const std::filesystem::path SUBAGENT_LOG =
    FIXTURES / "claude" / "subagent" / "4f1c2a9e-7d3b-4e51-9a0c-2b6d8e1f3a77" / "subagents" / "agent-a2898e3.jsonl";

// Keeps the call reference beside each event, which the tests below need to compare calls and
// offer them to an index.
std::vector<ClaudeEntry> entries_of(const std::filesystem::path& path) {
  std::vector<ClaudeEntry> out;
  read_claude_entries(path, {}, [&](ClaudeEntry&& e) { out.push_back(std::move(e)); });
  return out;
}

// Lines are numbered from 1, as in the error messages and reports.
std::string line_of_file(const std::filesystem::path& path, int number) {
  std::istringstream in(abacor::testing::read_file(path));
  std::string text;
  for (int i = 0; i < number; ++i) std::getline(in, text);
  return text;
}

TEST(ClaudeParser, ASubAgentsCallsInProgressLinesCountWithoutItsOwnLog) {
  const auto events = parse_file(SUBAGENT_PARENT);
  // The main call, then the sub-agent's two calls; msg_01Sub1 streamed two
  // progress lines, of which the final one is kept.
  ASSERT_EQ(uuids(events), (std::vector<std::string>{"m-a1", "s-a2", "s-a3"}));
  // raw_json is the entry nested in the fifth line's data, not the whole progress line. With 13522
  // cache writes, all 5-minute ones, and no reads, cache_hit is 2. Designated initialisers must
  // keep the order in which UsageEvent declares its fields.
  const UsageEvent sub{
      .source = "claude",
      .timestamp = "2026-02-12T16:02:51.467Z",
      .event_type = "assistant",
      .model = "claude-sonnet-4-5-20250929",
      .input_tokens = 3,
      .output_tokens = 95,
      .cache_hit = 2,
      .raw_json = dump_json(Json::parse(line_of_file(SUBAGENT_PARENT, 5))["data"]["message"]),
      .session_id = "4f1c2a9e-7d3b-4e51-9a0c-2b6d8e1f3a77",  // the progress line's
      .project = "/home/dev/shop",
      .data_origin = "",
      .claude_cache = ClaudeCacheTokens{0, 13522, 13522, 0},
      .rule_text_mask = std::nullopt,
  };
  EXPECT_EQ(events[1], sub);
  EXPECT_EQ(events[2].output_tokens, 40);
}

TEST(ClaudeParser, ASubAgentsCallIsTheSameCallInItsOwnLogAndInItsParents) {
  const auto parent = entries_of(SUBAGENT_PARENT);
  const auto own = entries_of(SUBAGENT_LOG);
  ASSERT_EQ(parent.size(), 3u);
  ASSERT_EQ(own.size(), 2u);
  // Entry 0 of the parent is the main call, so the sub-agent's entries are shifted by one. Equal
  // references are what lets an index recognise the call across the two files.
  EXPECT_EQ(parent[1].call, own[0].call);
  EXPECT_EQ(parent[2].call, own[1].call);
  EXPECT_TRUE(own[0].call.sidechain);

  // The scanner offers every read's entries to one index. A parent that
  // stopped at the placeholder of msg_01Sub1 (output 3) must not keep it
  // over the sub-agent log's final entry, whichever is read first.
  TempEnv env;
  const auto cut = env.dir() / "cut.jsonl";
  // The parent's main call is copied along with the placeholder, so each pair of reads below
  // covers the same three calls and one expected list fits all cases.
  write_file(cut, join({line_of_file(SUBAGENT_PARENT, 2), line_of_file(SUBAGENT_PARENT, 4)}));
  const auto placeholder = entries_of(cut);
  struct Case {
    const char* name;
    std::vector<const std::vector<ClaudeEntry>*> reads;
  };
  const Case cases[] = {
      {"sub-agent log after its parent", {&parent, &own}},
      {"sub-agent log before its parent", {&own, &parent}},
      {"placeholder in the parent first", {&placeholder, &own}},
      {"placeholder in the parent last", {&own, &placeholder}},
  };
  for (const Case& c : cases) {
    ClaudeCallIndex index;
    std::vector<std::int64_t> outputs;  // of each call's kept entry
    for (const auto* read : c.reads) {
      for (const ClaudeEntry& e : *read) {
        // A first offer also reports keep, so the 0 pushed to make room is replaced at once. A
        // better entry from the second read writes to the same place; a weaker one leaves it
        // alone.
        const auto v = index.offer(e.call);
        if (v.first) outputs.push_back(0);
        if (v.keep) outputs[v.call] = e.event.output_tokens;
      }
    }
    // The order of the places depends on which file is read first: the sub-agent log first gives
    // 95, 40, 412. Sorting makes the cases comparable.
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::int64_t>{40, 95, 412})) << c.name;
  }
}

TEST(ClaudeCallIndex, SpansFilesWhenKeptAcrossCalls) {
  // The scanner keeps one index across reads; a call seen in an earlier read
  // is recognised, and a later better entry is reported as a replacement.
  ClaudeCallIndex index;
  // A hex escape takes in all hex digits that follow it. The plus sign after \x1f ends it here; a
  // digit or a letter from a to f in its place would change the key.
  ClaudeCallRef placeholder{"A+msg_01\x1f+req_01\x1f", "msg_01", false, 1, 5};
  ClaudeCallRef final_line = placeholder;
  final_line.output_tokens = 300;
  // Larger figures and another request id, but the same message id on a sidechain: it must be
  // matched to call 0, lose to the main chain and not add a second call.
  ClaudeCallRef replay{"A+msg_01\x1f+req_09\x1f", "msg_01", true, 999, 9999};
  auto v = index.offer(placeholder);
  EXPECT_TRUE(v.first);
  v = index.offer(final_line);
  EXPECT_FALSE(v.first);
  EXPECT_TRUE(v.keep);
  EXPECT_EQ(v.call, 0u);
  v = index.offer(replay);
  EXPECT_EQ(v.call, 0u);
  EXPECT_FALSE(v.keep);
  EXPECT_EQ(index.calls(), 1u);
}

}  // namespace
}  // namespace abacor::ingest
