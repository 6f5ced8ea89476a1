/*
 * Checks the helpers that parsers share: timestamp normalising, cache-hit codes, whole-number
 * conversion and compact JSON text with a character limit. The timestamp cases run in a fixture
 * with a fixed time zone, because times without an offset come out as local time. The JSON cases
 * are comparisons: json_text must match dump_json, and compact_json_prefix, which may answer from
 * the source text alone, must match json_text wherever it answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "abacor/ingest/json_lines.h"
#include "abacor/ingest/parse_common.h"
#include "abacor/util/time.h"

namespace abacor::ingest {
namespace {

// Local time is pinned to UTC+8 (no daylight saving) for these cases.
class ParseTimestamp : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX form of UTC+8, which the Windows C runtime also reads (it has no
    // zone names).
    setenv("TZ", "CST-8", 1);
    // The C library may keep the zone it read earlier, so the change to TZ is applied explicitly.
    tzset();
  }
  // Only the clock is put back; TZ keeps its value for whatever runs later in the process.
  void TearDown() override { set_clock_for_testing(std::nullopt); }
};

TEST_F(ParseTimestamp, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first four texts contain a capital T and come back unchanged, even "Tuesday". The next
  // group is rewritten with a T, padded fields and a fraction of six digits, so .5 becomes .500000
  // and an all-zero fraction disappears. Slashes with the year last are read month first:
  // 05/06/2024 is May 6. In the last group, dates and times that do not exist, a seventh fraction
  // digit or a leading space mean no form fits.
  const Case cases[] = {
      {"2025-07-01T02:00:03.512Z", "2025-07-01T02:00:03.512Z"},
      {"2025-07-01T02:00:03.123456789+08:00", "2025-07-01T02:00:03.123456789+08:00"},
      {"2025-07-01T02:00:03", "2025-07-01T02:00:03"},
      {"Tuesday", "Tuesday"},
      {"2024-05-06 07:08:09", "2024-05-06T07:08:09"},
      {"2024-05-06   07:08:09", "2024-05-06T07:08:09"},
      {"2024-05-06 07:08:09.5", "2024-05-06T07:08:09.500000"},
      {"2024-05-06 07:08:09.000123", "2024-05-06T07:08:09.000123"},
      {"2024-05-06 07:08:09.000000", "2024-05-06T07:08:09"},
      {"2024/05/06 07:08:09", "2024-05-06T07:08:09"},
      {"05/06/2024 07:08:09", "2024-05-06T07:08:09"},
      {"2024-5-6 7:08:09", "2024-05-06T07:08:09"},
      {"2024-02-29 23:59:59", "2024-02-29T23:59:59"},
      // No form fits: returned as written.
      {"May 6", "May 6"},
      {"2023-02-29 10:00:00", "2023-02-29 10:00:00"},
      {"2024-05-06 24:00:00", "2024-05-06 24:00:00"},
      {"2024-05-06 07:08:60", "2024-05-06 07:08:60"},
      {"2024-05-06 07:08:09.1234567", "2024-05-06 07:08:09.1234567"},
      {" 2024-05-06 07:08:09", " 2024-05-06 07:08:09"},
      {"2024-05-06", "2024-05-06"},
      {"1700000000", "1700000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_timestamp(Json(c.in)), c.out) << c.in;
  }
}

TEST_F(ParseTimestamp, UnixTimesInSecondsAndMilliseconds) {
  // 1700000000 is 2023-11-14T22:13:20Z, 06:13:20 the next day in UTC+8.
  EXPECT_EQ(parse_timestamp(Json(1700000000)), "2023-11-15T06:13:20");
  // The size of the number decides the unit: this value is a thousand times the one above and
  // gives the same moment.
  EXPECT_EQ(parse_timestamp(Json(1700000000000)), "2023-11-15T06:13:20");
  EXPECT_EQ(parse_timestamp(Json(1700000000123)), "2023-11-15T06:13:20.123000");
  EXPECT_EQ(parse_timestamp(Json(1700000000.25)), "2023-11-15T06:13:20.250000");
  EXPECT_EQ(parse_timestamp(Json(1700000000123.0)), "2023-11-15T06:13:20.123000");
  // Past the reach of a time point (here the year 2514): kept as the number.
  for (const Json& v : {Json(17180001000), Json(17180001000000), Json(-17180001000), Json(17180001000.5)}) {
    // The expected text is the number as JSON writes it, so an unusable time stays visible in the
    // event and is not replaced by now.
    EXPECT_EQ(parse_timestamp(v), dump_json(v)) << v.dump();
  }
}

TEST_F(ParseTimestamp, MissingEmptyOrZeroIsNow) {
  // 16:30 UTC is 00:30 the next day in UTC+8, so the results show both the pinned clock and the
  // local zone. A numeric 0 counts as missing and does not become 1970.
  set_clock_for_testing(parse_utc_text("2026-03-01T16:30:00.25Z"));
  for (const Json& v : {Json(nullptr), Json(""), Json(0), Json(0.0)}) {
    EXPECT_EQ(parse_timestamp(v), "2026-03-02T00:30:00.250000") << v.dump();
  }
  EXPECT_EQ(parse_timestamp(TimestampValue{}), "2026-03-02T00:30:00.250000");
}

TEST(DetectCacheHit, Codes) {
  struct Case {
    const char* usage;
    int code;
  };
  // Code 1 means some cache was read, 2 that cache was only written, 0 neither; a read wins when
  // both are present. Numeric text counts, and 0.5 is compared as it is, since cutting it to 0
  // first would lose the code 2. A usage value that is not an object gives 0.
  const Case cases[] = {
      {R"({})", 0},
      {R"(null)", 0},
      {R"("x")", 0},
      {R"({"input_tokens":5})", 0},
      {R"({"cache_read_input_tokens":10,"cache_creation_input_tokens":500})", 1},
      {R"({"cache_read_input_tokens":0,"cache_creation_input_tokens":500})", 2},
      {R"({"cache_read_input_tokens":null,"cache_creation_input_tokens":null})", 0},
      {R"({"cache_read_input_tokens":"7"})", 1},
      {R"({"cache_creation_input_tokens":0.5})", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_cache_hit(Json::parse(c.usage)), c.code) << c.usage;
  }
}

TEST(WholeNumber, TextAndFractions) {
  EXPECT_EQ(whole_number_text("12"), 12);
  EXPECT_EQ(whole_number_text("  -7 \t"), -7);
  EXPECT_EQ(whole_number_text("+3"), 3);
  EXPECT_EQ(whole_number_text("9223372036854775807"), INT64_MAX);
  // The next integer after INT64_MAX is refused and not clamped, and so are forms that other
  // number readers accept, such as an exponent or a hex prefix.
  for (const char* bad : {"", " ", "12.5", "1e3", "0x10", "+", "9223372036854775808", "1 2"}) {
    EXPECT_EQ(whole_number_text(bad), std::nullopt) << bad;
  }
  // Fractions are cut toward zero, so -12.9 gives -12 and not -13. A double beyond the 64-bit
  // range has no result.
  EXPECT_EQ(whole_number_double(12.9), 12);
  EXPECT_EQ(whole_number_double(-12.9), -12);
  EXPECT_EQ(whole_number_double(1e300), std::nullopt);
}

// The first `n` Unicode characters of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut comes at the
    // first byte of character n + 1: for "éa" and n = 1, the two bytes of é pass and the text is
    // cut before the a.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

TEST(JsonText, MatchesTheStoreSerialisationAndCutsOnCharacters) {
  // Pieces that need escaping, multi-byte characters and plain runs, mixed
  // so that they fall on every position of the 16-byte blocks the writer
  // scans.
  const std::vector<std::string> pieces = {"a", "lorem ipsum ", "\"", "\\", "\n", "\t", "\x01", "\x1f",
                                           "\x7f", "缓存", "é", "😀", "/", "\r\n", std::string(17, 'x')};
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  simdjson::dom::parser parser;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const Json doc = {{"k\"ey", text}, {"n", round}, {"f", 0.5}, {"list", {true, nullptr, -3, text}}};
    const std::string expected = dump_json(doc);
    JsonElement element;
    // The element points into the parser's document, which the next parse overwrites, so it is
    // used only within its own round.
    ASSERT_EQ(parser.parse(expected).get(element), simdjson::SUCCESS);
    ASSERT_EQ(json_text(element), expected) << text;
    // Limits count characters, not bytes. The small ones cut inside the key, and the others can
    // fall next to an escape or a multi-byte character in longer texts.
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{40}, std::size_t{97}}) {
      ASSERT_EQ(json_text(element, limit), first_chars(expected, limit)) << text << " " << limit;
      // Wherever the text itself answers, it is what json_text writes.
      const auto own = compact_json_prefix(expected, limit);
      if (own) {
        ASSERT_EQ(*own, json_text(element, limit)) << text << " " << limit;
      }
    }
  }
}

// A log line's own text stands in for its serialisation only where the two
// are the same, at every cut.
TEST(CompactJsonPrefix, StandsInForJsonTextOnlyWhereItIsTheSame) {
  struct Case {
    std::string text;
    bool compact;  // json_text writes it unchanged
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x\"y\\z\n\t\r\b\f","c":[true,false,null,-12,0,{}],"d":{"e":[]}})", true},
      {R"({"缓存":"\u0001\u001f 缓存 😀 é","n":123456789012345678})", true},
      {R"({"a": 1})", false},
      {"{\"a\":1}\t", false},
      {R"({"a":"\/"})", false},
      {R"({"a":"\u00e9"})", false},
      {R"({"a":"\u0008"})", false},
      {R"({"a":"\u001F"})", false},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":-0})", false},
      {R"({"a":1234567890123456789})", false},
  };
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    JsonElement element;
    ASSERT_EQ(parser.parse(c.text).get(element), simdjson::SUCCESS) << c.text;
    // A text never has more characters than bytes, so these limits cover each possible cut and one
    // past the end.
    for (std::size_t limit = 0; limit <= c.text.size() + 1; ++limit) {
      const auto own = compact_json_prefix(c.text, limit);
      if (own) {
        EXPECT_EQ(*own, json_text(element, limit)) << c.text << " " << limit;
      }
      // A declined text may still be answered at a short cut, which the check above compares. A
      // compact one must be answered at each limit, otherwise the shortcut would give up where it
      // is meant to work.
      if (c.compact) {
        EXPECT_TRUE(own) << c.text << " " << limit;
      }
    }
    EXPECT_EQ(compact_json_prefix(c.text, UNLIMITED_CHARS).has_value(), c.compact) << c.text;
  }
}

}  // namespace
}  // namespace abacor::ingest
