// Codeium, EchoBird and graphify usage files.
#include <gtest/gtest.h>

#include "abacor/ingest/codeium_reader.h"
#include "abacor/ingest/echobird_reader.h"
#include "abacor/ingest/graphify_reader.h"
#include "abacor/util/time.h"
#include "support/temp_env.h"

namespace abacor::ingest {
namespace {

namespace fs = std::filesystem;
using abacor::testing::TempEnv;
using abacor::testing::write_file;

class LooseReaders : public ::testing::Test {
 protected:
  // The readers look for their folders through these variables, so each test sees only what it
  // writes. The fixed clock gives records without a time a timestamp that can be compared.
  void SetUp() override {
    env_.set("HOME", (env_.dir() / "home").string());
    env_.set("APPDATA", (env_.dir() / "roaming").string());
    env_.set("LOCALAPPDATA", (env_.dir() / "local").string());
    set_clock_for_testing(parse_utc_text("2026-01-02T03:04:05Z"));
  }
  void TearDown() override { set_clock_for_testing(std::nullopt); }
  fs::path file(const std::string& rel, const std::string& text) {
    write_file(env_.dir() / rel, text);
    return env_.dir() / rel;
  }
  TempEnv env_;
};

TEST_F(LooseReaders, CodeiumLinesByNumber) {
  // The upper-case extension must still be read line by line. In the third line prompt_tokens is
  // 0, so the next spelling, promptTokens, supplies the 5.
  const fs::path path = file("c/usage.JSONL",
                             R"({"usage":{"inputTokens":100,"outputTokens":20},"timestamp":1718000000,"workspace":"/w"})" "\n"
                             "not json\n"
                             R"({"tokenUsage":{"prompt_tokens":0,"promptTokens":5},"model":"m","timestamp":1718000000000,"type":"chat"})" "\n"
                             R"({"metrics":7,"input_tokens":3,"date":"yesterday","project":"p"})" "\n"
                             "\n"
                             R"({"usage":{"inputTokens":1}})");  // no line end yet
  const auto read = parse_codeium_file(path);
  ASSERT_EQ(read.events.size(), 3u);
  EXPECT_EQ(read.position, 4u);
  const UsageEvent& first = read.events[0];
  EXPECT_EQ(first.source, "codeium");
  // The record names no model and no type, so the defaults "codeium" and "usage" are filled in.
  EXPECT_EQ(first.model, "codeium");
  EXPECT_EQ(first.event_type, "usage");
  // The id is made of the file name and the line number, so reading the file again gives the same
  // id.
  EXPECT_EQ(first.session_id, "codeium:usage.JSONL:1");
  EXPECT_EQ(first.project, "/w");
  EXPECT_EQ(first.timestamp, "2024-06-10T06:13:20+00:00");
  EXPECT_EQ(read.events[1].timestamp, first.timestamp);  // the same instant in milliseconds
  EXPECT_EQ(read.events[1].input_tokens, 5);
  EXPECT_EQ(read.events[1].event_type, "chat");
  EXPECT_EQ(read.events[2].input_tokens, 3);  // usage that is not an object: the record itself
  // A date that cannot be read is kept as it was written, not replaced by the current time.
  EXPECT_EQ(read.events[2].timestamp, "yesterday");
  EXPECT_EQ(read.events[2].project, "p");

  // From line 3: line 4 carries no tokens but is read, line 5 is blank.
  const std::string with_tokens = R"({"inputTokens":1})" "\n";
  // The 3 is the number of lines already read; the three lines with tokens must not come back as
  // events.
  const auto tail = parse_codeium_file(file("c/t.jsonl", with_tokens + with_tokens + with_tokens + "{\"a\":1}\n\n"), 3);
  EXPECT_TRUE(tail.events.empty());
  EXPECT_EQ(tail.position, 4u);
  // No value at all gives the current time, written with six fraction digits; whole numbers of
  // seconds below are written without any.
  EXPECT_EQ(codeium_time(nullptr), "2026-01-02T03:04:05.000000+00:00");
  // Dates reach from the first second of year 1 to the last of year 9999. One second beyond either
  // end, the number is kept as text instead of wrapping or failing.
  const std::pair<Json, std::string> times[] = {
      {Json(1718000000.5), "2024-06-10T06:13:20.500000+00:00"},
      {Json(253402300799), "9999-12-31T23:59:59+00:00"},
      {Json(-62135596800), "0001-01-01T00:00:00+00:00"},
      // Past the years four digits write: the number's text.
      {Json(253402300800), "253402300800"},
      {Json(-62135596801), "-62135596801"},
      {Json(1718000008000000000), "1718000008000000000"},  // milliseconds of the year 54 million
      {Json(-1e300), "-1e+300"},
  };
  for (const auto& [value, text] : times) EXPECT_EQ(codeium_time(&value), text) << value.dump();
}

TEST_F(LooseReaders, CodeiumDocumentsOfEveryShape) {
  // A document is read whole even with a start position of 9, since positions skip lines only in
  // line files.
  const auto history = parse_codeium_file(
      file("c/h.json", R"({"history":[{"inputTokens":1},{"note":"none"},{"outputTokens":2}],"entries":[5,{"promptTokens":4}]})"), 9);
  ASSERT_EQ(history.events.size(), 3u);
  // Numbers run on from history into entries and count objects only. The note without tokens uses
  // up 1, the bare 5 uses none, so the events get 0, 2 and 3.
  EXPECT_EQ(history.events[0].session_id, "codeium:h.json:0");
  EXPECT_EQ(history.events[1].session_id, "codeium:h.json:2");
  EXPECT_EQ(history.events[2].session_id, "codeium:h.json:3");
  EXPECT_EQ(history.position, 1u);

  const auto list = parse_codeium_file(file("c/l.json", R"([3,{"inputTokens":1},{"inputTokens":2}])"));
  ASSERT_EQ(list.events.size(), 2u);
  EXPECT_EQ(list.events[1].session_id, "codeium:l.json:1");  // positions count objects only

  const auto single = parse_codeium_file(file("c/s.json", R"({"usage":{"output_tokens":9},"modelName":"x"})"));
  ASSERT_EQ(single.events.size(), 1u);
  EXPECT_EQ(single.events[0].model, "x");

  // A document that cannot be parsed gives the position back as it came in, 6 here, instead of the
  // 1 of a document that was read.
  const auto broken = parse_codeium_file(file("c/b.json", "{oops"), 6);
  EXPECT_TRUE(broken.events.empty());
  EXPECT_EQ(broken.position, 6u);
  // An object without token counts leaves the position alone in the same way.
  EXPECT_EQ(parse_codeium_file(file("c/n.json", R"({"a":1})"), 2).position, 2u);
}

TEST_F(LooseReaders, CodeiumWatchList) {
  const fs::path root = env_.dir() / "roaming/Code - Insiders/User/globalStorage/codeium.codeium";
  // Both this and tsconfig.json are valid JSON below the storage folder and are still left out of
  // the list.
  file("roaming/Code - Insiders/User/globalStorage/codeium.codeium/package.json", R"({"name":"x"})");
  file("roaming/Code - Insiders/User/globalStorage/codeium.codeium/tsconfig.json", R"({"name":"x"})");
  file("roaming/Code - Insiders/User/globalStorage/codeium.codeium/empty.json", "{}");
  file("roaming/Code - Insiders/User/globalStorage/codeium.codeium/deep/a/u.jsonl", "{\"a\":1}\n");
  file("roaming/Code - Insiders/User/globalStorage/codeium.codeium/z.json", "[1,2]");
  // The same content as z.json, so only the extension keeps it out.
  file("roaming/Code - Insiders/User/globalStorage/codeium.codeium/z.txt", "[1,2]");
  EXPECT_EQ(codeium_storage_paths(), std::vector<fs::path>{root});
  EXPECT_EQ(codeium_watch_files(), (std::vector<fs::path>{root / "deep/a/u.jsonl", root / "z.json"}));
}

TEST_F(LooseReaders, EchoBirdRecords) {
  // Four entries: nested tokens, a text, nested usage with its own labels, and a count of zero,
  // which gives no event.
  const auto doc = parse_echobird_file(
      file("e/usage.json", R"([{"tokens":{"input":10,"output":5},"timestamp":1718000000},"x",{"usage":{"input_tokens":1},"model":"m","project":"p","type":"t"},{"input":0}])"));
  ASSERT_EQ(doc.events.size(), 2u);
  EXPECT_EQ(doc.events[0].input_tokens, 10);
  EXPECT_EQ(doc.events[0].output_tokens, 5);
  EXPECT_EQ(doc.events[0].model, "echobird");
  // Unlike the Codeium reader, this one keeps a numeric time as its digits and does not turn it
  // into a date.
  EXPECT_EQ(doc.events[0].timestamp, "1718000000");
  EXPECT_EQ(doc.events[0].session_id, "echobird:usage.json:0");
  EXPECT_EQ(doc.events[1].session_id, "echobird:usage.json:2");  // the text keeps its position
  EXPECT_EQ(doc.events[1].project, "p");
  EXPECT_EQ(doc.events[1].event_type, "t");

  const auto lines = parse_echobird_file(file("e/usage.jsonl", "{\"input\":1}\n[1]\n{\"output\":2}"));
  ASSERT_EQ(lines.events.size(), 1u);
  EXPECT_EQ(lines.events[0].timestamp, "2026-01-02T03:04:05.000000+00:00");
  EXPECT_EQ(lines.position, 2u);
  EXPECT_EQ(parse_echobird_file(file("e/tokens.json", R"({"input":3})")).events.at(0).session_id,
            "echobird:tokens.json:0");
}

TEST_F(LooseReaders, EchoBirdWatchList) {
  // Line files count directly in the root, with any ending between "usage" and the extension that
  // this name shows; usage.json is also found in subfolders.
  file("local/EchoBird/usage-1.jsonl", "{\"a\":1}\n");
  file("local/EchoBird/tokens.json", "[1,2]");
  file("local/EchoBird/sub/usage.json", "[1,2]");
  file("local/EchoBird/sub/tokens.json", "[1,2]");     // only directly in the root
  file("local/EchoBird/sub/usage.jsonl", "{\"a\":1}");  // only directly in the root
  file("local/EchoBird/usage.json", "{}");              // too small
  file("home/echo-bird/usage.json", "[1,2]");
  // An empty folder is still a root, which makes three roots although only two of them hold files
  // to watch.
  fs::create_directories(env_.dir() / "roaming/Echo-Bird");
  const auto roots = echobird_roots();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  // A case-insensitive file system finds the folder under the first spelling.
  const bool folds = fs::exists(env_.dir() / "HOME");
  const std::vector<fs::path> want{env_.dir() / "home" / (folds ? "Echo-Bird" : "echo-bird") / "usage.json", env_.dir() / "local/EchoBird/sub/usage.json",
                                   env_.dir() / "local/EchoBird/tokens.json", env_.dir() / "local/EchoBird/usage-1.jsonl"};
  EXPECT_EQ(echobird_watch_files(), want);
}

TEST_F(LooseReaders, EchoBirdFolderReachedUnderSeveralSpellingsIsReadOnce) {
  // A case-insensitive file system finds "EchoBird" under every spelling;
  // links to the folder stand in for that here.
  file("local/EchoBird/usage.json", "[1,2]");
  file("local/EchoBird/usage.jsonl", "{\"a\":1}\n");
  fs::create_directories(env_.dir() / "roaming");
  std::error_code link_error;
  // The two relative targets are resolved from the folder the link lies in, so both lead to
  // local/EchoBird.
  for (const auto& [target, link] : {std::pair{fs::path("EchoBird"), env_.dir() / "local/echobird"},
                                     {fs::path("EchoBird"), env_.dir() / "local/Echo-Bird"},
                                     {env_.dir() / "local/EchoBird", env_.dir() / "roaming/EchoBird"}}) {
    // Nothing more is tried after the first failure, and a spelling that already exists, as on a
    // case-insensitive file system, needs no link.
    if (!link_error && !fs::exists(link)) fs::create_directory_symlink(target, link, link_error);
  }
  // Windows makes links only with a privilege (or developer mode); Wine not
  // at all. The next case covers the case-insensitive file system itself.
  if (link_error) GTEST_SKIP() << "links cannot be made here: " << link_error.message();
  file("home/echobird/usage.json", "[3,4]");  // a folder of its own
  // The folder is listed once, under the spelling that sorts first: "-" comes before "B", so
  // Echo-Bird stands for EchoBird and for the link in roaming.
  const std::vector<fs::path> roots{env_.dir() / "home/echobird", env_.dir() / "local/Echo-Bird"};
  EXPECT_EQ(echobird_roots(), roots);
  const std::vector<fs::path> want{env_.dir() / "home/echobird/usage.json", env_.dir() / "local/Echo-Bird/usage.json",
                                   env_.dir() / "local/Echo-Bird/usage.jsonl"};
  EXPECT_EQ(echobird_watch_files(), want);
}

TEST_F(LooseReaders, EchoBirdOnACaseInsensitiveFileSystemIsReadOnce) {
  file("local/EchoBird/usage.jsonl", "{\"input\":1}\n");
  file("roaming/Echo-Bird/usage.json", "[{\"input\":2}]");
  // Written in lower case but expected back as "Echo-Bird", the first spelling that reaches it.
  file("home/echo-bird/usage.json", "[{\"input\":3}]");
  if (!fs::exists(env_.dir() / "local/ECHOBIRD")) GTEST_SKIP() << "this file system tells letter cases apart";
  // Every spelling reaches the same folder here, which counts once under the
  // first spelling in order ("Echo-Bird" before "echo-bird"), and the
  // folders of the three bases are never taken for each other.
  const std::vector<fs::path> roots{env_.dir() / "home/Echo-Bird", env_.dir() / "local/EchoBird",
                                    env_.dir() / "roaming/Echo-Bird"};
  // local stays "EchoBird": ignoring letter case does not make the spelling with a hyphen match.
  EXPECT_EQ(echobird_roots(), roots);
  const std::vector<fs::path> want{env_.dir() / "home/Echo-Bird/usage.json", env_.dir() / "local/EchoBird/usage.jsonl",
                                   env_.dir() / "roaming/Echo-Bird/usage.json"};
  EXPECT_EQ(echobird_watch_files(), want);
}

TEST_F(LooseReaders, GraphifyRunsAndTotals) {
  // The first run has no tokens and the 7 is not a run, which leaves the one at index 1. Since a
  // run gave an event, the totals of 500 and 100 are not added on top of it.
  const fs::path runs = file("home/graphify-out/cost.json",
                             R"({"runs":[{"input_tokens":0,"output_tokens":0},{"input_tokens":40,"output_tokens":2,"date":"2025-05-05"},7],)"
                             R"("total_input_tokens":500,"total_output_tokens":100})");
  const auto events = parse_graphify_cost(runs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, "graphify:cost.json:1");
  EXPECT_EQ(events[0].event_type, "graphify_run");
  EXPECT_EQ(events[0].model, "graphify-analysis");
  EXPECT_EQ(events[0].timestamp, "2025-05-05");
  EXPECT_EQ(events[0].project, "graphify-out");

  // With no runs the totals become a single event, whose id ends in "total" instead of an index.
  const auto totals = parse_graphify_cost(file("t/graphify-out/cost.json", R"({"runs":[],"total_input_tokens":500,"total_output_tokens":100})"));
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].session_id, "graphify:cost.json:total");
  EXPECT_EQ(totals[0].event_type, "graphify_total");
  EXPECT_EQ(totals[0].input_tokens, 500);
  // Only the two totals are kept as raw text; the empty runs list is dropped.
  EXPECT_EQ(totals[0].raw_json, R"({"total_input_tokens":500,"total_output_tokens":100})");
  EXPECT_TRUE(parse_graphify_cost(file("t/x.json", "[1]")).empty());
  // A missing file gives an empty result, not an exception.
  EXPECT_TRUE(parse_graphify_cost(env_.dir() / "none.json").empty());

  // The working directory is the home directory: one file, listed once.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before any check is
  // made.
  fs::current_path(env_.dir() / "home");
  const auto paths = graphify_cost_paths();
  fs::current_path(cwd);
  // equivalent compares the files themselves, so the same file listed under two spellings would
  // count as 2.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                          [&](const fs::path& p) { return fs::equivalent(p, runs); }),
            1);
}

TEST_F(LooseReaders, CountsOutOfRangeCountZero) {
  // Each count is unreadable: negative, past 10^12, past 2^63, or the
  // largest 64-bit numbers, whose sum would overflow.
  const std::string big = "9223372036854775807";
  // An unreadable count gives way to the next spelling: -4 to inputTokens 7, and 1e13 to
  // completion_tokens 2. With no other spelling it counts as zero, and a record left with two
  // zeros gives no event. 10^12 itself is still accepted, 3.5 is cut to 3 and -0.5 to 0.
  const struct {
    const char* file;
    std::string text;
    std::int64_t input, output;  // of the one event, or -1 for none
  } cases[] = {
      {"c/usage.json", R"({"input_tokens":-4,"inputTokens":7,"outputTokens":1e13,"completion_tokens":2})", 7, 2},
      {"c/big.json", R"({"input_tokens":)" + big + R"(,"output_tokens":)" + big + "}", -1, -1},
      {"c/huge.json", R"({"input_tokens":18446744073709551615,"output_tokens":3.5})", 0, 3},
      {"e/usage.json", R"({"input":-1,"output":)" + big + "}", -1, -1},
      {"e/usage2.json", R"({"tokens":{"input":1000000000000,"output":-0.5}})", 1000000000000, 0},
      {"g/graphify-out/cost.json", R"({"runs":[{"input_tokens":)" + big + R"(,"output_tokens":)" + big + "}]}", -1, -1},
  };
  for (const auto& c : cases) {
    const fs::path path = file(c.file, c.text);
    // The first letter of the path picks the reader: c for Codeium, e for EchoBird, anything else
    // for graphify.
    std::vector<UsageEvent> events = c.file[0] == 'c'   ? parse_codeium_file(path).events
                                     : c.file[0] == 'e' ? parse_echobird_file(path).events
                                                        : parse_graphify_cost(path);
    if (c.input < 0) {
      EXPECT_TRUE(events.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].input_tokens, c.input) << c.text;
    EXPECT_EQ(events[0].output_tokens, c.output) << c.text;
  }
}

TEST_F(LooseReaders, DeeplyNestedRecordsAreUnreadable) {
  // Far past the parse bound, and deep enough that writing the record out
  // recursively would end the process.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string line = R"({"inputTokens":1,"input_tokens":1})" "\n";
  const struct {
    const char* file;
    std::string text;
    // A function pointer does not carry default arguments, so the call below has to pass the start
    // position 0 itself.
    PositionedEvents (*read)(const fs::path&, std::uint64_t);
    std::size_t events;
    std::uint64_t position;
  } cases[] = {
      {"c/usage.jsonl", line + R"({"inputTokens":2,"x":)" + deep + "}\n" + deep + "\n" + line, &parse_codeium_file, 2, 4},
      {"c/usage.json", R"({"history":[{"inputTokens":2,"x":)" + deep + "}]}", &parse_codeium_file, 0, 0},
      {"e/usage.jsonl", line + R"({"input":2,"x":)" + deep + "}\n" + line, &parse_echobird_file, 2, 3},
      {"e/usage.json", R"([{"input":2},{"input":2,"x":)" + deep + "}]", &parse_echobird_file, 0, 0},
  };
  for (const auto& c : cases) {
    // In a line file only the deep lines are lost: 2 of 4 Codeium lines give events and the
    // position still reaches 4. A document is refused whole, so the good first record of
    // e/usage.json is lost too and the position stays 0.
    const auto read = c.read(file(c.file, c.text), 0);
    EXPECT_EQ(read.events.size(), c.events) << c.file;
    EXPECT_EQ(read.position, c.position) << c.file;
  }
  // The graphify file is one document as well, so its single deep run leaves nothing.
  EXPECT_TRUE(parse_graphify_cost(file("g/graphify-out/cost.json",
                                       R"({"runs":[{"input_tokens":2,"x":)" + deep + "}]}"))
                  .empty());
}

}  // namespace
}  // namespace abacor::ingest
