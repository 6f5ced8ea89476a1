/*
 * Checks how hand-kept usage files in JSON, JSON Lines and CSV form become UsageEvents, and what
 * is skipped, defaulted or refused on the way. For the successful cases, json_text and csv_text
 * write the given text to a temporary file and pass it through run, which collects what the parser
 * hands to its sink. The failure cases call the parser directly with a counting sink, because they
 * must see that no event left the parser before ParseError. CSV cases with a pinned clock also set
 * TZ, since a missing timestamp is filled in as local time.
 */
#include "abacor/ingest/manual_parser.h"

#include <gtest/gtest.h>

#include "abacor/util/time.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::write_file;

const std::filesystem::path FIXTURES = std::filesystem::path(ABACOR_SOURCE_DIR) / "tests" / "fixtures";

// Adapts the parser's callback style to a vector. The sink holds out by reference, which is enough
// because the parser is called and finished within this function. If the parser throws, the vector
// is lost with the stack frame, so tests that look at events before a failure pass their own sink.
std::vector<UsageEvent> run(void (*parser)(const std::filesystem::path&, const EventSink&),
                            const std::filesystem::path& path) {
  std::vector<UsageEvent> out;
  parser(path, [&](UsageEvent&& e) { out.push_back(std::move(e)); });
  return out;
}

std::vector<UsageEvent> json_text(const std::string& text) {
  TempEnv env;
  write_file(env.dir() / "data.json", text);
  return run(&parse_manual_json, env.dir() / "data.json");
}

std::vector<UsageEvent> csv_text(const std::string& text) {
  TempEnv env;
  write_file(env.dir() / "data.csv", text);
  return run(&parse_manual_csv, env.dir() / "data.csv");
}

TEST(ManualJson, ArrayOfObjects) {
  const auto events = json_text(R"(
  [
    {"timestamp": "2024/05/06 07:08:09", "model": "deepseek-chat", "input_tokens": 100,
     "output_tokens": "  20 ", "cache_hit": 1, "session_id": "s", "project": "项目"},
    42,
    {"source": "windsurf", "model": null, "input_tokens": 7.9, "event_type": "chat"},
    "text",
    {"timestamp": "2025-01-01T00:00:00Z"}
  ]
  )");
  // Five elements give three events: the bare 42 and "text" are passed over without failing the
  // parse.
  ASSERT_EQ(events.size(), 3u);
  UsageEvent first;
  first.source = "manual";
  first.timestamp = "2024-05-06T07:08:09";
  first.event_type = "message";
  first.model = "deepseek-chat";
  first.input_tokens = 100;
  first.output_tokens = 20;
  first.cache_hit = 1;
  // The raw text is the element written compactly with its keys in their own order and its values
  // untouched. output_tokens therefore stays the padded text "  20 " here although the event's
  // field holds 20.
  first.raw_json =
      R"({"timestamp":"2024/05/06 07:08:09","model":"deepseek-chat","input_tokens":100,"output_tokens":"  20 ","cache_hit":1,"session_id":"s","project":"项目"})";
  first.session_id = "s";
  first.project = "项目";
  EXPECT_EQ(events[0], first);
  EXPECT_EQ(events[1].source, "windsurf");
  EXPECT_EQ(events[1].model, std::nullopt);  // an explicit null stays null
  // A fraction written as a JSON number is cut to its whole part, 7.9 to 7. The same kind of value
  // written as text, such as "12.5", fails the parse instead.
  EXPECT_EQ(events[1].input_tokens, 7);
  EXPECT_EQ(events[1].event_type, "chat");
  // An absent model key gives "unknown", unlike the explicit null above.
  EXPECT_EQ(events[2].model, "unknown");
  EXPECT_EQ(events[2].session_id, std::nullopt);
}

TEST(ManualJson, JsonLinesNeedOneObjectPerLine) {
  const std::string one_line = R"({"model": "glm-4", "input_tokens": 5, "output_tokens": 6})";
  EXPECT_EQ(json_text(one_line + "\n").size(), 1u);
  // The object is valid JSON as a whole, but it does not open with an array, so each line is read
  // alone and none of the four is an object.
  EXPECT_EQ(json_text("{\n  \"model\": \"glm-4\",\n  \"input_tokens\": 5\n}\n").size(), 0u);
  // Five lines hold two events: the non-JSON line, the blank line and the array are skipped, and
  // the carriage return after the second object does no harm.
  EXPECT_EQ(json_text(one_line + "\nnot json\n\n" + one_line + "\r\n[1]\n").size(), 2u);
  EXPECT_EQ(json_text("").size(), 0u);
}

TEST(ManualJson, FailuresComeBeforeAnyEvent) {
  // In the first five texts a good entry comes before the bad one, so a parser that handed out
  // events while still reading would make produced 1. In the JSON Lines text the bad line is
  // itself valid JSON; it is the token value that fails it, where a line that is not JSON would be
  // skipped. The last text holds a byte that cannot occur in UTF-8.
  const char* cases[] = {
      R"([{"model": "a"}, {"model": "b",}])",
      R"([{"model": "a"}, {"input_tokens": "12.5"}])",
      R"([{"model": "a"}, {"output_tokens": true}])",
      R"([{"model": "a"}, {"cache_hit": [1]}])",
      "{\"model\": \"a\"}\n{\"input_tokens\": \"x\"}\n",
      "[{\"model\": \"\xff\"}]",
  };
  for (const char* text : cases) {
    TempEnv env;
    write_file(env.dir() / "data.json", text);
    int produced = 0;
    EXPECT_THROW(parse_manual_json(env.dir() / "data.json", [&](UsageEvent&&) { ++produced; }),
                 ParseError)
        << text;
    EXPECT_EQ(produced, 0) << text;
  }
}

TEST(ManualJson, NestingPastTheBoundIsUnreadable) {
  // Gives levels opening brackets followed by as many closing ones, so nested(3) is "[[[]]]".
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string entry = R"({"model": "a"})";
  // In an array the element is refused with its line, before any event.
  const std::string too_deep[] = {nested(100000), nested(MAX_JSON_DEPTH + 1),
                                  R"({"x":)" + nested(MAX_JSON_DEPTH) + "}"};
  // The third text wraps MAX_JSON_DEPTH arrays in an object, which makes it one level too deep as
  // well. The bound is counted inside the element: the accepted text further down has
  // MAX_JSON_DEPTH levels of its own and still sits in an outer array.
  for (const std::string& deep : too_deep) {
    TempEnv env;
    write_file(env.dir() / "data.json", "[" + entry + ",\n" + deep + "]");
    int produced = 0;
    try {
      parse_manual_json(env.dir() / "data.json", [&](UsageEvent&&) { ++produced; });
      ADD_FAILURE() << "no ParseError for " << deep.size() << " bytes";
    } catch (const ParseError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("第 2 行")) << e.what();
    }
    EXPECT_EQ(produced, 0);
  }
  // As deep as the bound allows is read.
  EXPECT_EQ(json_text("[" + entry + R"(, {"x":)" + nested(MAX_JSON_DEPTH - 1) + "}]").size(), 2u);
  // A JSON Lines line that nests too deep is passed over like any line that is not JSON.
  EXPECT_EQ(json_text(entry + "\n" + R"({"x":)" + nested(100000) + "}\n" + entry + "\n").size(), 2u);
}

TEST(ManualCsv, FixtureWithBomShortRowsAndQuotes) {
  set_clock_for_testing(parse_utc_text("2026-03-01T00:00:00Z"));
  setenv("TZ", "UTC", 1);
  tzset();
  const auto events = run(&parse_manual_csv, FIXTURES / "manual" / "usage.csv");
  // The clock is released before the assertions because a failing ASSERT_EQ returns from the test
  // at once and would leave it pinned.
  set_clock_for_testing(std::nullopt);
  ASSERT_EQ(events.size(), 4u);  // the blank row is passed over

  UsageEvent first;
  first.source = "windsurf";
  first.timestamp = "2024-05-06T07:08:09";
  first.event_type = "message";
  first.model = "deepseek-chat";
  first.input_tokens = 1200;
  first.output_tokens = 300;
  first.cache_hit = 1;
  // CSV cells have no types, so the raw text keeps the numbers as strings ("1200") while the
  // event's fields hold integers.
  first.raw_json =
      R"({"timestamp":"2024/05/06 07:08:09","model":"deepseek-chat","input_tokens":"1200","output_tokens":"300","cache_hit":"1","source":"windsurf","project":"/home/dev/a,b"})";
  first.project = "/home/dev/a,b";
  EXPECT_EQ(events[0], first);

  // Empty cells: tokens 0, source "manual", model and project empty text.
  EXPECT_EQ(events[1].source, "manual");
  // An empty cell counts as given, so the model is empty text here and not the "unknown" of a
  // missing JSON key.
  EXPECT_EQ(events[1].model, "");
  EXPECT_EQ(events[1].input_tokens, 0);
  EXPECT_EQ(events[1].output_tokens, 15);
  EXPECT_EQ(events[1].project, "");

  // A short row: the cells it lacks are absent.
  EXPECT_EQ(events[2].model, "gpt-4o \"mini\"");
  EXPECT_EQ(events[2].input_tokens, 42);
  EXPECT_EQ(events[2].output_tokens, 0);
  EXPECT_EQ(events[2].source, "manual");
  EXPECT_EQ(events[2].project, std::nullopt);
  EXPECT_EQ(Json::parse(*events[2].raw_json)["project"], nullptr);

  // A line break inside a quoted cell belongs to the cell, and its CRLF is kept as written.
  EXPECT_EQ(events[3].project, "多行\r\n项目");
  EXPECT_EQ(events[3].input_tokens, 7);
}

TEST(ManualCsv, ColumnsAndCells) {
  set_clock_for_testing(parse_utc_text("2026-03-01T00:00:00Z"));
  setenv("TZ", "UTC", 1);
  tzset();
  const auto events = csv_text("model,input_tokens\nglm-4,5\n");
  set_clock_for_testing(std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "manual");
  EXPECT_EQ(events[0].timestamp, "2026-03-01T00:00:00");  // no timestamp column: now
  EXPECT_EQ(events[0].event_type, "message");
  EXPECT_EQ(events[0].session_id, std::nullopt);
  // A header without rows gives no events and is no error, and neither is an empty file.
  EXPECT_EQ(csv_text("timestamp,model\n").size(), 0u);
  EXPECT_EQ(csv_text("").size(), 0u);
}

TEST(ManualCsv, AFractionAnywhereFailsTheWholeParse) {
  // The first three texts have a good row before the bad one, so a count of 0 shows that rows are
  // checked before the first is handed out. Text must be a plain integer: "1.0" is refused
  // although its value is whole. The last text fails on a byte that is not UTF-8.
  for (const char* text : {"model,input_tokens\na,1\nb,12.5\n", "model,output_tokens\na,1\nb, x\n",
                           "model,cache_hit\na,1\nb,1.0\n", "model\n\xff\n"}) {
    TempEnv env;
    write_file(env.dir() / "d.csv", text);
    int produced = 0;
    EXPECT_THROW(parse_manual_csv(env.dir() / "d.csv", [&](UsageEvent&&) { ++produced; }), ParseError)
        << text;
    EXPECT_EQ(produced, 0) << text;
  }
}

}  // namespace
}  // namespace abacor::ingest
