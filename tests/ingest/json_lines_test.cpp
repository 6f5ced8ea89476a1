/*
 * Writes small log files and checks which lines the readers hand out, where they stop and what
 * they say about lines they cannot use. LineReader is tested on an unfinished last line and on
 * invalid UTF-8. LogLines is tested on starting after a given line and on collecting unreadable
 * lines in a report, or throwing when it has none.
 */
#include "abacor/ingest/json_lines.h"

#include <gtest/gtest.h>

#include "abacor/ingest/parse_common.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

using abacor::testing::TempEnv;
using abacor::testing::write_file;

// texts and utf8 run in parallel, one entry per line handed out; last_end stays 0 when there was
// none.
struct Read {
  std::vector<std::string> texts;
  std::vector<bool> utf8;
  std::uint64_t last_end = 0;
};

Read read_all(const std::filesystem::path& path, const LineReaderOptions& options) {
  Read out;
  LineReader reader(path, options);
  JsonLine line;
  while (reader.next(line)) {
    out.texts.emplace_back(line.text);
    out.utf8.push_back(line.utf8);
    out.last_end = line.end;
  }
  return out;
}

TEST(LineReader, ALastLineWithoutLineEndIsReadOnceItIsAWholeObject) {
  struct Case {
    const char* name;
    std::string tail;  // after "{\"a\":0}\n", without a line end
    bool read;
  };
  // A closing brace at the end proves little: several refused tails have one. The object must
  // close outside any string, and at the end of the text rather than before it, as {"a":1} {"b":2}
  // does.
  const Case cases[] = {
      {"whole object", R"({"type":"assistant","message":{"usage":{"output_tokens":5}}})", true},
      {"white space after it", "{\"a\":[1,{\"b\":2}]} \t\r", true},
      {"escaped backslash before the closing quote", R"({"a":"x\\"})", true},
      {"cut in the middle", R"({"message":{"id":"m","usage":{"input_tokens":9,)", false},
      {"cut before the last brace", R"({"message":{"usage":{"input_tokens":9}})", false},
      {"cut after a brace inside a string", "{\"type\":\"user\",\"text\":\"if (x) {}", false},
      {"escaped quote keeps the string open", R"({"a":"x\"}")", false},
      {"closes before its end", R"({"a":1} {"b":2})", false},
      {"an array", "[1,2]", false},
      {"a number", "12", false},
      {"white space only", "   ", false},
  };
  TempEnv env;
  const auto path = env.dir() / "log.jsonl";
  for (const Case& c : cases) {
    const std::string text = "{\"a\":0}\n" + c.tail;
    write_file(path, text);
    LineReaderOptions scan;
    scan.complete_lines_only = true;
    const Read got = read_all(path, scan);
    EXPECT_EQ(got.texts.size(), c.read ? 2u : 1u) << c.name;
    // The first line is 7 characters and a line end, so 8 means that the tail was left for a later
    // read to take up again.
    EXPECT_EQ(got.last_end, c.read ? text.size() : 8u) << c.name;
    // Without complete_lines_only every non-blank last line is a line.
    const bool blank = c.tail.find_first_not_of(" \t\r") == std::string::npos;
    EXPECT_EQ(read_all(path, {}).texts.size(), blank ? 1u : 2u) << c.name;
  }
}

TEST(LineReader, ALineThatIsNotUtf8ThrowsOrIsHandedOverFlagged) {
  TempEnv env;
  const auto path = env.dir() / "log.jsonl";
  write_file(path, "{\"a\":1}\n{\"b\":\"\xff\xfe\"}\n{\"c\":3}\n");
  try {
    read_all(path, {});
    FAIL() << "no exception";
  } catch (const ParseError& e) {
    // The message gives the line number, says the line is not UTF-8 text and names the file
    // without its folder.
    EXPECT_EQ(std::string(e.what()), "第 2 行：不是 UTF-8 文本（log.jsonl）");
  }
  LineReaderOptions flag;
  flag.flag_invalid_utf8 = true;
  const Read got = read_all(path, flag);
  EXPECT_EQ(got.texts.size(), 3u);
  EXPECT_EQ(got.utf8, (std::vector<bool>{true, false, true}));
}

TEST(LogLines, LinesAfterTheStartWithTheirPositionAndNotesOnWhatCannotBeRead) {
  TempEnv env;
  const auto path = env.dir() / "log.jsonl";
  // 300 lists inside one object: well-formed JSON that only its depth makes unreadable.
  const std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
  const std::string lines[] = {"{\"x\":\"\xff\"}", "{\"a\":1}", "", "{\"b\":\"\xc3\x28\"}", deep, "not json", "[1]",
                               "{\"c\":3}"};
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_file(path, text);

  ReadReport report;
  LogLines log(path, {1, 0, false, &report});
  simdjson::dom::parser parser = line_parser();
  std::vector<std::uint64_t> objects;
  JsonLine line;
  while (log.next(line)) {
    if (log.object(parser, line)) objects.push_back(line.number);
  }
  EXPECT_EQ(objects, (std::vector<std::uint64_t>{2, 8}));
  EXPECT_EQ(log.last_line(), 8u);
  // Lines that could not be used are passed too, so a read that goes on from here does not meet
  // them again.
  EXPECT_EQ(log.end_offset(), text.size());
  // Line 1 lies before the start and is never looked at.
  const std::vector<ReadReport::Entry> expected = {
      {SkipReason::not_utf8, 1, 4, "{\"b\":\"\xef\xbf\xbd(\"}"},
      {SkipReason::too_deep, 1, 5, line_excerpt(deep)},
      {SkipReason::not_json, 2, 6, "not json"},
  };
  EXPECT_EQ(report.entries(), expected);
  EXPECT_EQ(line_excerpt(deep).size(), 80u);

  // Without a report the first line after the start that is not UTF-8 ends
  // the read.
  LogLines strict(path, {1, 0, false, nullptr});
  try {
    while (strict.next(line)) {
    }
    FAIL() << "no exception";
  } catch (const ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "第 4 行：不是 UTF-8 文本（log.jsonl）");
  }
}

}  // namespace
}  // namespace abacor::ingest
