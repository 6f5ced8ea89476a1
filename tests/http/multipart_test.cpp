/*
 * Feeds multipart/form-data bodies to the parser in many piece sizes and checks that headers,
 * contents and final state do not depend on where the cuts fall. parse() runs one list of sizes
 * and collects what the callbacks receive; parse_every_way() holds the splits from every_split()
 * against the body fed whole. Two signals are read: feed() turns false on a broken body, while
 * done() tells whether the closing delimiter was reached, so a body cut short shows only in
 * done(). Further tests cover limits, header syntax, hold-back, refusing callbacks and the
 * boundary taken from a Content-Type.
 */
#include "abacor/http/multipart.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace abacor::http {
namespace {

using namespace std::string_literals;

const std::string BOUNDARY = "AaB03x";

// headers[i] and contents[i] belong to the same part. The defaulted comparison includes fed and
// done, so two splits must agree on failure as well as on data.
struct Parsed {
  std::vector<MultipartHeader> headers;
  std::vector<std::string> contents;
  bool fed = true;  // every feed returned true
  bool done = false;
  bool operator==(const Parsed&) const = default;
};

// The body fed in pieces of the given sizes (the last piece takes the rest).
Parsed parse(std::string_view body, const std::vector<std::size_t>& sizes,
             const std::string& boundary = BOUNDARY) {
  Parsed out;
  MultipartParser parser(
      boundary,
      [&](const MultipartHeader& h) {
        out.headers.push_back(h);
        // Opening the entry with the header gives a part without data its own empty string and
        // keeps the two vectors the same length.
        out.contents.emplace_back();
        return true;
      },
      [&](const char* data, std::size_t size) {
        // The parser must not report empty chunks; a part without data gets no content call.
        EXPECT_GT(size, 0u);
        // back() on an empty vector is undefined, so content that comes too early is recorded as a
        // failure and refused.
        if (out.contents.empty()) {
          ADD_FAILURE() << "content before any header";
          return false;
        }
        out.contents.back().append(data, size);
        return true;
      });
  std::size_t at = 0;
  // With sizes {3} and a body of 10 bytes, the pieces are 3 and 7. An empty body is never fed at
  // all, so fed stays true and only done() can tell that it is incomplete.
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t n =
        i < sizes.size() ? std::min(sizes[i], body.size() - at) : body.size() - at;
    // feed() stands first so that it also runs after an earlier failure. A later true cannot hide
    // that failure, because fed never returns to true.
    out.fed = parser.feed(body.data() + at, n) && out.fed;
    at += n;
  }
  out.done = parser.done();
  return out;
}

// Whole, one byte at a time, every split in two, and random piece sizes.
std::vector<std::vector<std::size_t>> every_split(std::size_t n) {
  std::vector<std::vector<std::size_t>> splits = {{n}, std::vector<std::size_t>(n, 1)};
  // For n = 100 this adds 99 splits to the two above, and the random rounds below add 30 more, 131
  // in all.
  for (std::size_t k = 1; k < n; ++k) splits.push_back({k, n - k});
  // The fixed seed makes a failing split come back on the next run.
  std::mt19937 rng(7);
  // "\r\n--AaB03x" is 10 bytes long. Pieces of at most 3 cut it several times, those of up to 11
  // can just hold it, and those of up to 64 can span several lines.
  for (std::size_t max_piece : {3u, 11u, 64u}) {
    for (int round = 0; round < 10; ++round) {
      std::vector<std::size_t> sizes;
      for (std::size_t at = 0; at < n;) {
        // The last size may run past n; parse() trims it to what is left of the body.
        sizes.push_back(std::uniform_int_distribution<std::size_t>(1, max_piece)(rng));
        at += sizes.back();
      }
      splits.push_back(sizes);
    }
  }
  return splits;
}

// Parses the body in every split; all must agree. Returns the whole-body result.
Parsed parse_every_way(const std::string& body, const std::string& boundary = BOUNDARY) {
  const Parsed whole = parse(body, {body.size()}, boundary);
  for (const auto& sizes : every_split(body.size())) {
    const Parsed split = parse(body, sizes, boundary);
    if (!(split == whole)) {
      ADD_FAILURE() << "split into " << sizes.size() << " pieces, first " << sizes[0]
                    << ", differs from the whole body";
      // One differing split is enough to report; going on could repeat the same failure for
      // hundreds of others.
      break;
    }
  }
  return whole;
}

// Ends the header line but not the header block, so callers add one more "\r\n" before the
// content. The name goes in without escaping.
std::string disposition(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
}

TEST(MultipartParser, SameHeadersAndContentsInEverySplit) {
  // The s suffix keeps the bytes after the first NUL, which a plain C string would drop. The 10
  // bytes include line ends and a final "\r\r\n-" that start like a delimiter but do not become
  // one.
  const std::string binary = "\x00\xFF\r\n\x00"s + "\xFF\r\r\n-";
  // A delimiter counts only at the start of the body or after CR LF, and that CR LF belongs to it.
  // So "\r\r\n" followed by "\r\n--AaB03x" leaves "\r\r\n" as content. Anything after the closing
  // delimiter is ignored, even another delimiter line.
  const struct {
    const char* label;
    std::string body;
    std::vector<MultipartHeader> headers;
    std::vector<std::string> contents;
  } cases[] = {
      {"near-delimiters, empty part, binary file, preamble and epilogue",
       "preamble --AaB03x\r\n--AaB03\r\n\r\n--AaB03x\r\n" + disposition("text") +
           "\r\nline\r\n--AaB03 --AaB03x\r\n-\r\n--AaB03y\r\r\n--\r\n--AaB03x\r\n" +
           disposition("empty") + "\r\n\r\n--AaB03x\r\n" +
           "content-disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
           "CONTENT-TYPE: application/octet-stream\r\n\r\n" +
           binary + "\r\n--AaB03x--\r\nepilogue\r\n--AaB03x\r\nno headers here",
       {{"text", "", ""}, {"empty", "", ""}, {"file", "a.bin", "application/octet-stream"}},
       {"line\r\n--AaB03 --AaB03x\r\n-\r\n--AaB03y\r\r\n--", "", binary}},
      {"no preamble; content ends in CR and LF",
       "--AaB03x\r\n" + disposition("a") + "\r\n\r\r\n\r\n--AaB03x\r\n" + disposition("b") +
           "\r\n\n\r\n--AaB03x--",
       {{"a", "", ""}, {"b", "", ""}},
       {"\r\r\n", "\n"}},
      {"blanks after a delimiter, no line end after the closing one",
       "--AaB03x \t\r\n" + disposition("a") + "\r\nx\r\n--AaB03x\t\r\n" + disposition("b") +
           "\r\n\r\n--AaB03x--",
       {{"a", "", ""}, {"b", "", ""}},
       {"x", ""}},
      {"a delimiter-like line in the preamble that is not at a line start",
       "x--AaB03x--\r\n--AaB03x\r\n" + disposition("a") + "\r\nv\r\n--AaB03x--\r\n",
       {{"a", "", ""}},
       {"v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed p = parse_every_way(c.body);
    EXPECT_TRUE(p.fed);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.headers, c.headers);
    EXPECT_EQ(p.contents, c.contents);
  }
}

TEST(MultipartParser, MalformedBodiesFailInEverySplit) {
  // Stops right after the content with no line end, so that each case can choose how the body goes
  // on or breaks off.
  const std::string part = "--AaB03x\r\n" + disposition("a") + "\r\nvalue";
  // The padding alone is as long as the limit, so together with the disposition line the block
  // must exceed it.
  const std::string pad(MAX_MULTIPART_HEADER_BLOCK, 'p');
  // The fed column separates bodies that more bytes could still complete from those already wrong:
  // "--AaB03x-" may yet become a closing delimiter, "--AaB03x-x" cannot.
  const struct {
    const char* label;
    std::string body;
    bool fed;  // feeding goes on without complaint; done() stays false regardless
  } cases[] = {
      {"empty body", "", true},
      {"only a preamble", "preamble\r\n--AaB03", true},
      {"no closing delimiter", part + "\r\n", true},
      {"closing delimiter cut short", part + "\r\n--AaB03x-", true},
      {"header block not ended", "--AaB03x\r\n" + disposition("a"), true},
      {"header block too long", "--AaB03x\r\n" + disposition("a") + "X: " + pad + "\r\n\r\n",
       false},
      {"no empty line after the headers",
       "--AaB03x\r\n" + disposition("a") + "value\r\n--AaB03x\r\n" + disposition("b") +
           "\r\nv\r\n--AaB03x--",
       false},
      {"garbage after a delimiter", part + "\r\n--AaB03xyz\r\n", false},
      {"garbage after the first delimiter", "--AaB03x!\r\n", false},
      {"one dash after a delimiter", part + "\r\n--AaB03x-x", false},
      {"CR without LF after a delimiter", "--AaB03x\r" + disposition("a"), false},
      {"bare LF after a delimiter", "--AaB03x\n" + disposition("a") + "\n\n--AaB03x--", false},
      {"header line without a name", "--AaB03x\r\n: x\r\n" + disposition("a") + "\r\n", false},
      {"no Content-Disposition", "--AaB03x\r\nContent-Type: text/plain\r\n\r\nx\r\n--AaB03x--",
       false},
      {"disposition other than form-data",
       "--AaB03x\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n--AaB03x--", false},
      {"unterminated quote", "--AaB03x\r\nContent-Disposition: form-data; name=\"a\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The comparison covers headers and contents too, so the parts reported before the error must
    // also be the same in every split.
    const Parsed p = parse_every_way(c.body);
    EXPECT_EQ(p.fed, c.fed);
    EXPECT_FALSE(p.done);
  }
}

TEST(MultipartParser, HeaderBlockOfExactlyTheLimitPasses) {
  const std::string head = "--AaB03x\r\n" + disposition("a") + "X-Pad: ";
  // The limit covers the block from the first header byte through the empty line. Here that is 42
  // bytes of disposition and 11 of "X-Pad: " with its line ends, 53 in all, and the padding fills
  // up the rest.
  const std::size_t fixed = disposition("a").size() + std::string("X-Pad: \r\n\r\n").size();
  // With 0 the block is exactly at the limit and passes; with 1 it is a single byte too long.
  for (const std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const std::string body = head + std::string(MAX_MULTIPART_HEADER_BLOCK - fixed + extra, 'p') +
                             "\r\n\r\nv\r\n--AaB03x--";
    // The second list cuts after 100, 16100 and 16400 bytes: the limit applies to the block as a
    // whole, not to one piece of it.
    for (const auto& sizes :
         std::vector<std::vector<std::size_t>>{{body.size()}, {100, 16000, 300}}) {
      const Parsed p = parse(body, sizes);
      EXPECT_EQ(p.done, extra == 0);
      // A block that is too long is refused before the header callback runs, so not even an empty
      // content entry exists.
      EXPECT_EQ(p.contents,
                extra == 0 ? std::vector<std::string>{"v"} : std::vector<std::string>{});
    }
  }
}

TEST(MultipartParser, ContentDispositionAndContentType) {
  // Parameters may come in any order, and the first of two equal names wins. A valid UTF-8
  // filename* beats filename on either side of it, but another charset or a cut-off percent escape
  // falls back to filename. A part without a name is accepted with an empty one, whereas a
  // parameter without a value is refused.
  const struct {
    const char* headers;
    std::optional<MultipartHeader> expected;  // nullopt: the part is refused
  } cases[] = {
      {"Content-Disposition: form-data; name=\"field\"", MultipartHeader{"field", "", ""}},
      {"Content-Disposition: form-data; name=\"filename\"", MultipartHeader{"filename", "", ""}},
      {"Content-Disposition: form-data; filename=\"name.txt\"; name=upload",
       MultipartHeader{"upload", "name.txt", ""}},
      {"Content-Disposition: form-data; name=\"a;b\"; filename=\"x \\\"y\\\" \\\\z.csv\"",
       MultipartHeader{"a;b", "x \"y\" \\z.csv", ""}},
      {"content-disposition: FORM-DATA ;NAME = n ; FileName=\"f.txt\"\r\ncontent-type:  image/png ",
       MultipartHeader{"n", "f.txt", "image/png"}},
      {"Content-Disposition: form-data; name=n; filename=\"fallback.csv\"; "
       "filename*=UTF-8''%E6%8A%A5%e5%91%8A.csv",
       MultipartHeader{"n", "\xE6\x8A\xA5\xE5\x91\x8A.csv", ""}},
      {"Content-Disposition: form-data; filename*=utf-8'zh'%E6%8A%A5.csv; "
       "filename=\"fallback.csv\"",
       MultipartHeader{"", "\xE6\x8A\xA5.csv", ""}},
      {"Content-Disposition: form-data; name=n; filename=\"f.csv\"; filename*=ISO-8859-1''x.csv",
       MultipartHeader{"n", "f.csv", ""}},
      {"Content-Disposition: form-data; name=n; filename=\"f.csv\"; filename*=UTF-8''%E6%8",
       MultipartHeader{"n", "f.csv", ""}},
      {"X-Other: 1\r\nContent-Type: text/csv\r\nContent-Disposition: form-data; name=\"a\"; "
       "name=\"b\"",
       MultipartHeader{"a", "", "text/csv"}},
      {"Content-Disposition: form-data; name", std::nullopt},
      {"Content-Disposition: form-data; =x", std::nullopt},
      {"Content-Disposition: form-data; name=\"a\"b", std::nullopt},
      {"Content-Disposition: form-data; name=\"a\"\r\nno colon", std::nullopt},
      {"Content-Disposition: form-data; name=\"a\"\r\nBad Name: x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // The header text has no line end of its own: the first "\r\n" ends its last line and the
    // second ends the block.
    const std::string body = "--AaB03x\r\n"s + c.headers + "\r\n\r\ndata\r\n--AaB03x--";
    const Parsed p = parse(body, {body.size()});
    if (c.expected) {
      EXPECT_TRUE(p.done);
      EXPECT_EQ(p.headers, std::vector<MultipartHeader>{*c.expected});
      EXPECT_EQ(p.contents, std::vector<std::string>{"data"});
    } else {
      EXPECT_FALSE(p.fed);
      // A refused part must fail before its header callback, so a receiver never sees
      // half-understood headers.
      EXPECT_TRUE(p.headers.empty());
    }
  }
}

// Large content in large pieces: few on_data calls, and never more than a
// delimiter's length of it held back.
TEST(MultipartParser, StreamsLargeContentWithBoundedHoldBack) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string content;
  std::mt19937 rng(1);
  // About a quarter of the 1048576 bytes are CR, so possible delimiter starts are everywhere. A
  // parser that gave up its chunk at each of them would break the call limit below.
  for (int i = 0; i < 1 << 20; ++i) content += static_cast<char>(rng() % 4 == 0 ? '\r' : rng());
  const std::string head = "--" + boundary + "\r\n" + disposition("file") + "\r\n";
  const std::string body = head + content + "\r\n--" + boundary + "--\r\n";

  // Pieces of 65536 bytes test what is held back between feeds; the whole body tests that content
  // in one piece is not broken up.
  for (const std::size_t piece : {std::size_t{65536}, body.size()}) {
    SCOPED_TRACE(piece);
    std::size_t delivered = 0;
    std::size_t calls = 0;
    MultipartParser parser(
        boundary, [](const MultipartHeader&) { return true; },
        [&](const char* data, std::size_t size) {
          // Comparing each chunk at its own offset finds lost, repeated or reordered bytes without
          // collecting the content again.
          EXPECT_EQ(std::string_view(data, size),
                    std::string_view(content).substr(delivered, size));
          delivered += size;
          ++calls;
          return true;
        });
    std::size_t pieces = 0;
    for (std::size_t at = 0; at < body.size(); at += piece, ++pieces) {
      const std::size_t n = std::min(piece, body.size() - at);
      ASSERT_TRUE(parser.feed(body.data() + at, n));
      // Content bytes fed so far: those past the head, at most the full content. The inner min
      // keeps the unsigned subtraction from wrapping while still inside the head. After the first
      // 65536 bytes and a head of 88, this is 65448.
      const std::size_t content_fed =
          std::min(at + n - std::min(at + n, head.size()), content.size());
      // The 4 is for "\r\n--" before the boundary. With 37 boundary characters at most 41 bytes
      // may be held back, so at least 65407 must be delivered after that first piece.
      EXPECT_GE(delivered + boundary.size() + 4, content_fed);
    }
    EXPECT_TRUE(parser.done());
    EXPECT_EQ(delivered, content.size());
    // A piece may need two calls: one for held-back bytes that turned out to be content, one for
    // its own. The 17 pieces of 65536 bytes thus allow 34 calls.
    EXPECT_LE(calls, 2 * pieces);
    if (pieces == 1) {
      EXPECT_EQ(calls, 1u);
    }
  }
}

TEST(MultipartParser, CallbackRefusalStopsParsing) {
  const std::string body = "--AaB03x\r\n" + disposition("a") + "\r\nfirst\r\n--AaB03x\r\n" +
                           disposition("b") + "\r\nsecond\r\n--AaB03x--";
  // The first round refuses the header of part b, the second the first content chunk.
  for (const bool refuse_header : {true, false}) {
    SCOPED_TRACE(refuse_header);
    std::vector<std::string> seen;
    MultipartParser parser(
        BOUNDARY,
        [&](const MultipartHeader& h) {
          seen.push_back("header " + h.name);
          return !(refuse_header && h.name == "b");
        },
        [&](const char* data, std::size_t size) {
          seen.emplace_back(data, size);
          // True in the header round, so content gets through to part b; false in the other, which
          // stops at "first".
          return refuse_header;
        });
    EXPECT_FALSE(parser.feed(body.data(), body.size()));
    // A refusal is final: later bytes fail as well, and done() stays false.
    EXPECT_FALSE(parser.feed("x", 1));
    EXPECT_FALSE(parser.done());
    // The body is fed whole, so "first" arrives as one chunk. Nothing may be reported after the
    // refused call.
    const std::vector<std::string> expected =
        refuse_header ? std::vector<std::string>{"header a", "first", "header b"}
                      : std::vector<std::string>{"header a", "first"};
    EXPECT_EQ(seen, expected);
  }
}

TEST(MultipartParser, InvalidBoundaryFailsEveryFeed) {
  // One boundary is empty and one is a single character over the maximum.
  for (const std::string& boundary : {""s, std::string(MAX_MULTIPART_BOUNDARY + 1, 'b')}) {
    // The body is well formed for its boundary, so only the boundary itself can make it fail.
    const std::string body =
        "--" + boundary + "\r\n" + disposition("a") + "\r\nx\r\n--" + boundary + "--";
    const Parsed p = parse(body, {body.size()}, boundary);
    EXPECT_FALSE(p.fed);
    EXPECT_FALSE(p.done);
    EXPECT_TRUE(p.headers.empty());
  }
}

TEST(MultipartBoundary, FromContentType) {
  // Exactly the maximum length, which is accepted; the case with one more "b" is not.
  const std::string longest(MAX_MULTIPART_BOUNDARY, 'b');
  // Quotes allow a colon and inner spaces but not a space at the end. The first of two boundaries
  // wins, the name must match in full, so xboundary does not count, and other multipart types give
  // nothing even with a valid boundary.
  const struct {
    std::string content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=AaB03x", "AaB03x"},
      {"multipart/form-data; boundary=\"quoted: with space\"", "quoted: with space"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;charset=utf-8;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW;",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=a; boundary=b", "a"},
      {"multipart/form-data; boundary=" + longest, longest},
      {"multipart/form-data; boundary=" + longest + "b", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data; boundary=a<b", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; xboundary=abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

}  // namespace
}  // namespace abacor::http
