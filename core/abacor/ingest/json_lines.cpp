/*
 * Reads JSON Lines files by blocks and hands out one stripped line at a time as a view into a
 * padded buffer, which simdjson can parse in place. LogLines sits on LineReader: it drops lines
 * before the start position, notes damaged ones in a report and remembers how far it got, while
 * RangeReader fetches single byte ranges again through a cached window. The field helpers turn
 * parsed values into texts, counts and times with fixed rules for missing and odd ones. The writer
 * at the end gives compact JSON text, and compact_json_prefix and may_carry_usage work on the raw
 * line to spare a rewrite or a parse.
 */
#include "abacor/ingest/json_lines.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ABACOR_HAVE_SSE2 1
#endif

#include "abacor/ingest/parse_common.h"
#include "abacor/util/json.h"
#include "abacor/util/text.h"

namespace abacor::ingest {

namespace {

// The least free room fill() keeps behind the unfinished line, 1 MiB; the buffer starts at twice
// that.
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

// The characters str.strip() removes that can occur in UTF-8 as single bytes.
bool is_strip_space(unsigned char c) {
  // Besides the space, these are tab to carriage return (0x09 to 0x0d) and the four separator
  // control characters 0x1c to 0x1f.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string_view strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_strip_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_strip_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

ParseError not_utf8_error(std::uint64_t line, const std::filesystem::path& path) {
  return ParseError("第 " + std::to_string(line) + " 行：不是 UTF-8 文本（" + path.filename().string() + "）");
}

// Not zeroed: only the padding is, since reads fill the rest.
std::unique_ptr<char[]> padded_buffer(std::size_t capacity) {
  std::unique_ptr<char[]> buf(new char[capacity + simdjson::SIMDJSON_PADDING]);
  std::memset(buf.get() + capacity, 0, simdjson::SIMDJSON_PADDING);
  return buf;
}

// The end of the run of bytes from `i` that JSON text writes as they are:
// the position of the next control character, '"' or '\\' (or s.size()).
// Adds the number of Unicode characters in the run to `chars`.
std::size_t scan_run(std::string_view s, std::size_t i, std::size_t& chars) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const std::size_t start = i;
  std::size_t continuation = 0;
#ifdef ABACOR_HAVE_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i cont = _mm_set1_epi8(static_cast<char>(0x80));
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // SSE2 has no unsigned "less than" for bytes, so a control byte is found by its maximum with
    // 0x1f still being 0x1f. Bytes from 0x80 up count as large here and do not stop the run.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, slash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(b, control), control));
    const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(special));
    unsigned tail = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(b, top), cont)));
    if (stop != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stop));
      // Only continuation bytes before the stop belong to the run. For the bytes C3 A9 22 (é and a
      // quote) the stop is at 2 and one continuation byte lies below it, so the run has 2 - 1 = 1
      // character.
      tail &= (1u << at) - 1;
      continuation += static_cast<std::size_t>(__builtin_popcount(tail));
      chars += (i + at - start) - continuation;
      return i + at;
    }
    continuation += static_cast<std::size_t>(__builtin_popcount(tail));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    continuation += (c & 0xC0) == 0x80;
  }
  chars += (i - start) - continuation;
  return i;
}

}  // namespace

// ---- LineReader --------------------------------------------------------------

LineReader::LineReader(const std::filesystem::path& path, const LineReaderOptions& options)
    : path_(path),
      complete_lines_only_(options.complete_lines_only),
      flag_invalid_utf8_(options.flag_invalid_utf8) {
  require_file(path);
  in_.open(path, std::ios::binary);
  if (!in_) throw std::runtime_error("cannot open " + path.string());
  // The offset has to be the start of a line, because whatever begins there is returned as a line
  // of its own. lines_before only sets the numbering: with 10 lines before, the first line read is
  // number 11.
  if (options.start_offset > 0) {
    in_.seekg(static_cast<std::streamoff>(options.start_offset));
    if (!in_) throw std::runtime_error("cannot seek in " + path.string());
    base_offset_ = options.start_offset;
  }
  line_no_ = options.lines_before;
  growing_ = GrowingFile::find(path);
  capacity_ = 2 * READ_BLOCK;
  buf_ = padded_buffer(capacity_);
}

void LineReader::fill() {
  // Keep the unfinished line, move it to the front, and read behind it.
  if (begin_ > 0) {
    // All positions are relative to the buffer, so they move together with the bytes, and
    // base_offset_ takes up the difference to keep base_offset_ + index equal to the place in the
    // file. This overwrites the text of lines handed out before.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    base_offset_ += begin_;
    scan_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // A line longer than the buffer makes it grow until the line fits. With 1.5 MiB of an unfinished
  // line in 2 MiB, only 0.5 MiB is free, so the capacity becomes 4 MiB.
  if (capacity_ - end_ < READ_BLOCK) {
    const std::size_t grown = std::max(capacity_ * 2, end_ + READ_BLOCK);
    auto bigger = padded_buffer(grown);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  std::size_t want = capacity_ - end_;
  if (growing_) {
    // Only what is written is read; at the written end, wait for more.
    const std::uint64_t at = base_offset_ + end_;
    const std::uint64_t readable = growing_->wait_beyond(at);
    // Asking for more than is written would run the stream into its end and set its fail state,
    // after which later reads return nothing even though the file has grown. A want of 0 means
    // that the writer has completed the file at this position.
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, readable - at));
    if (want == 0) {
      eof_ = true;
      return;
    }
  }
  in_.read(buf_.get() + end_, static_cast<std::streamsize>(want));
  const auto got = static_cast<std::size_t>(in_.gcount());
  // A short read at the end of the file also sets the fail bit, so only the bad bit is taken as an
  // error. The end is noticed by the next read, which gets 0 bytes.
  if (in_.bad()) throw std::runtime_error("cannot read " + path_.string());
  end_ += got;
  if (got == 0) eof_ = true;
}

bool LineReader::next(JsonLine& line) {
  for (;;) {
    const char* base = buf_.get();
    // The search resumes at scan_, not at begin_, so a long line spread over several reads is not
    // searched again from its start.
    const void* nl = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
    std::size_t stop;
    if (nl) {
      stop = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    } else if (eof_ && begin_ < end_) {
      // Claude Code ends many logs without a final "\n": such a line is
      // taken once it is whole, and only a half-written one waits.
      if (complete_lines_only_ && !whole_json_object(strip(std::string_view(base + begin_, end_ - begin_)))) {
        // Nothing is consumed here: begin_ and the line number stay, and the end of the last
        // returned line remains the place to resume from.
        return false;
      }
      stop = end_;
    } else if (eof_) {
      return false;
    } else {
      scan_ = end_;
      fill();
      continue;
    }
    const std::string_view text = strip(std::string_view(base + begin_, stop - begin_));
    // A last line without a newline stops at end_, and the minimum keeps the position from going
    // one past the data. The number goes up before the test for an empty line, so blank lines are
    // counted though not returned.
    begin_ = scan_ = std::min(stop + 1, end_);
    ++line_no_;
    if (text.empty()) continue;
    // The view points into the buffer and holds only until the next call, which may move or
    // replace the bytes.
    line.text = text;
    line.utf8 = simdjson::validate_utf8(text.data(), text.size());
    if (!line.utf8 && !flag_invalid_utf8_) throw not_utf8_error(line_no_, path_);
    line.number = line_no_;
    // The offset is that of the stripped text, while the end lies behind the newline, where the
    // following line starts. For "  {}\n" at file position 100 they are 102 and 105.
    line.offset = base_offset_ + static_cast<std::uint64_t>(text.data() - base);
    line.end = base_offset_ + begin_;
    return true;
  }
}

// Tells by bracket depth alone whether an object opens at the first byte and closes at the last
// one. It does not parse: `{"a":1` and `{"a":1} x` give false, and an empty line does too.
bool whole_json_object(std::string_view line) {
  const char* p = line.data();
  const std::size_t n = line.size();
  if (n == 0 || p[0] != '{') return false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case '"':
        // Strings are skipped whole: brackets inside them do not count.
        for (++i;; ++i) {
          const void* q = i < n ? std::memchr(p + i, '"', n - i) : nullptr;
          if (!q) return false;
          i = static_cast<std::size_t>(static_cast<const char*>(q) - p);
          // A quote ends the string only after an even number of backslashes. In `"a\\"` two stand
          // before the last quote, so it closes; in `"a\"` there is one, so the search goes on.
          std::size_t slashes = 0;
          while (slashes < i && p[i - 1 - slashes] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
        }
        break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (--depth == 0) return i == n - 1;
        break;
      default: break;
    }
  }
  return false;
}

std::string line_excerpt(std::string_view line) {
  // A UTF-8 character takes at most four bytes, so 320 bytes are enough for 80 characters, and a
  // huge line is not repaired as a whole for a short excerpt.
  return std::string(utf8_prefix(utf8_replace_invalid(line.substr(0, 320)), 80));
}

// ---- LogLines ----------------------------------------------------------------

simdjson::dom::parser line_parser() {
  // The 64 KiB are only a first capacity, which simdjson raises for longer lines when it parses.
  // The depth limit set here is what makes object() report a line as too deep.
  simdjson::dom::parser parser;
  if (parser.allocate(1 << 16, MAX_JSON_DEPTH) != simdjson::SUCCESS) throw std::bad_alloc();
  return parser;
}

namespace {

LineReaderOptions reader_options(const LogReadStart& start) {
  LineReaderOptions options;
  // Without an offset the file is read from its top with numbers from 1, and LogLines::next drops
  // the lines up to start_line. With an offset the reader already stands behind them, so the
  // numbering goes on from start_line.
  if (start.start_offset > 0) {
    options.start_offset = start.start_offset;
    options.lines_before = start.start_line;
  }
  options.complete_lines_only = start.complete_lines_only;
  // Checked here, so that lines before the start line are never refused.
  options.flag_invalid_utf8 = true;
  return options;
}

}  // namespace

LogLines::LogLines(const std::filesystem::path& path, const LogReadStart& start)
    : path_(path),
      lines_(path, reader_options(start)),
      start_line_(start.start_line),
      report_(start.report),
      last_line_(start.start_line),
      end_offset_(start.start_offset) {}

bool LogLines::next(JsonLine& line) {
  while (lines_.next(line)) {
    // Lines before the start are counted, never looked at: a damaged one
    // was noted by the read that passed it.
    if (line.number <= start_line_) continue;
    // Without a report there is nowhere to note a damaged line, so the whole read fails instead of
    // losing it silently.
    if (!line.utf8 && !report_) throw not_utf8_error(line.number, path_);
    last_line_ = line.number;
    // The position is moved before the UTF-8 test, so a line that is skipped and reported also
    // counts as passed.
    end_offset_ = line.end;
    if (line.utf8) return true;
    report_->skip_line(line.number, SkipReason::not_utf8, line_excerpt(line.text));
  }
  return false;
}

std::optional<JsonElement> LogLines::object(simdjson::dom::parser& parser, const JsonLine& line) {
  JsonElement doc;
  // The last argument tells simdjson not to copy the text, which relies on the padding behind the
  // reader's buffer. The element belongs to the parser and is valid only until its next parse.
  const auto error = parser.parse(line.text.data(), line.text.size(), false).get(doc);
  if (error == simdjson::SUCCESS && doc.is_object()) return doc;
  // A valid JSON value that is not an object, such as `[1]`, is reported as not_json as well.
  // Without a report the caller just gets nothing.
  if (report_) {
    report_->skip_line(line.number, error == simdjson::DEPTH_ERROR ? SkipReason::too_deep : SkipReason::not_json,
                       line_excerpt(line.text));
  }
  return std::nullopt;
}

// ---- RangeReader -------------------------------------------------------------

RangeReader::RangeReader(const std::filesystem::path& path) {
  require_file(path);
  in_.open(path, std::ios::binary);
  if (!in_) throw std::runtime_error("cannot open " + path.string());
}

// Says whether the whole range lies in the bytes that were really read, which may be fewer than
// were asked for.
bool RangeReader::holds(std::uint64_t offset, std::size_t length) const {
  return offset >= window_offset_ && offset + length <= window_offset_ + window_size_;
}

std::optional<std::string_view> RangeReader::read(std::uint64_t offset, std::size_t length,
                                                  std::uint64_t window_end) {
  if (holds(offset, length)) {
    return std::string_view(buf_.get() + (offset - window_offset_), length);
  }
  // Reads ahead to window_end, so that later ranges come from memory. A request for 50 bytes at
  // 100 with window_end 1000 loads 900 bytes, and a following one for 200 bytes at 400 needs no
  // file access. A read that misses the window replaces it, and views given out earlier are then
  // no longer valid.
  const std::size_t want =
      std::max<std::size_t>(length, window_end > offset ? static_cast<std::size_t>(window_end - offset) : 0);
  if (want > capacity_) {
    buf_ = padded_buffer(want);
    capacity_ = want;
  }
  // An earlier read that met the end of the file leaves the stream failed, and seekg would then do
  // nothing.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(buf_.get(), static_cast<std::streamsize>(want));
  window_offset_ = offset;
  window_size_ = static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0));
  // After a short read the padding has to follow the bytes received, not the buffer's capacity, or
  // old data would stand there.
  std::memset(buf_.get() + window_size_, 0, simdjson::SIMDJSON_PADDING);
  if (window_size_ < length) return std::nullopt;
  return std::string_view(buf_.get(), length);
}

// ---- Fields ------------------------------------------------------------------

std::optional<JsonElement> field(JsonObject obj, std::string_view key) {
  // Goes through all members so that the last of several equal keys wins; simdjson's own lookup
  // would give the first.
  std::optional<JsonElement> found;
  for (auto kv : obj) {
    if (kv.key == key) found = kv.value;
  }
  return found;
}

std::optional<JsonObject> object_field(JsonObject obj, std::string_view key) {
  auto v = field(obj, key);
  if (!v || !v->is_object()) return std::nullopt;
  return JsonObject(*v);
}

// Follows Python's idea of truth: null, false, zero, the empty string and empty containers are
// false. The string "0" is true.
bool truthy(JsonElement v) {
  using T = simdjson::dom::element_type;
  switch (v.type()) {
    case T::NULL_VALUE: return false;
    case T::BOOL: return bool(v);
    case T::INT64: return int64_t(v) != 0;
    case T::UINT64: return uint64_t(v) != 0;
    case T::DOUBLE: return double(v) != 0.0;
    case T::STRING: return !std::string_view(v).empty();
    case T::ARRAY: return simdjson::dom::array(v).size() != 0;
    case T::OBJECT: return JsonObject(v).size() != 0;
  }
  return false;
}

// Zero and empty values do not end the search. With `{"a":"","b":"x"}` and the keys a, b the
// result is the value of b.
std::optional<JsonElement> first_truthy(JsonObject obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto v = field(obj, key);
    if (v && truthy(*v)) return v;
  }
  return std::nullopt;
}

// Missing and null give nothing, but an empty string gives an empty text. Numbers, booleans and
// containers come back as their JSON text.
std::optional<std::string> text_of(std::optional<JsonElement> value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return std::string(std::string_view(*value));
  return json_text(*value);
}

std::int64_t whole_number(std::optional<JsonElement> value, std::string_view name) {
  using T = simdjson::dom::element_type;
  if (!value) return 0;
  std::optional<std::int64_t> out;
  switch (value->type()) {
    case T::NULL_VALUE: return 0;
    case T::INT64: out = int64_t(*value); break;
    case T::UINT64: break;  // above the 64-bit signed range
    case T::DOUBLE: out = whole_number_double(double(*value)); break;
    case T::STRING: out = whole_number_text(std::string_view(*value)); break;
    default: break;
  }
  // The text of the value is only written out for the error message.
  if (out && *out >= 0 && *out <= MAX_TOKEN_COUNT) return *out;
  // Reached with an empty `out` for values that are no whole number, and with a filled one that is
  // out of range. The return below needs a value, so it depends on token_count_problem reporting a
  // problem whenever `out` is empty.
  const std::string problem = token_count_problem(name, out, json_text(*value, 80));
  if (!problem.empty()) throw ParseError(problem);
  return *out;
}

// For places where a bad count must not stop the reading: whatever whole_number refuses counts as
// 0. The name is empty because the message is thrown away.
std::int64_t lenient_whole_number(std::optional<JsonElement> value) {
  try {
    return whole_number(value, "");
  } catch (const ParseError&) {
    return 0;
  }
}

int detect_cache_hit(std::optional<JsonObject> usage) {
  if (!usage || usage->size() == 0) return 0;
  const auto count = [&](std::string_view key) -> double {
    auto v = field(*usage, key);
    if (!v) return 0;
    // Numbers are passed on as they are, without the range check of whole_number; only other types
    // go through the lenient reading.
    if (v->is_number()) return double(*v);
    return static_cast<double>(lenient_whole_number(v));
  };
  return detect_cache_hit(count("cache_read_input_tokens"), count("cache_creation_input_tokens"));
}

std::string parse_timestamp(std::optional<JsonElement> value) {
  using T = simdjson::dom::element_type;
  if (!value) return parse_timestamp(TimestampValue{});
  switch (value->type()) {
    case T::NULL_VALUE: return parse_timestamp(TimestampValue{});
    case T::INT64: return parse_timestamp(TimestampValue{int64_t(*value)});
    case T::UINT64: return parse_timestamp(TimestampValue{static_cast<double>(uint64_t(*value))});
    case T::DOUBLE: return parse_timestamp(TimestampValue{double(*value)});
    case T::STRING: return parse_timestamp(TimestampValue{std::string_view(*value)});
    default: {
      // The text needs a variable of its own, since TimestampValue is given a view of it that must
      // stay valid during the call.
      const std::string text = json_text(*value);
      return parse_timestamp(TimestampValue{std::string_view(text)});
    }
  }
}

// ---- Writing -----------------------------------------------------------------

namespace {

// Writes JSON without white space and stops after max_chars_ characters, counted as UTF-8
// characters and not as bytes. full_ is set once something had to be left out, and from then on
// the writing methods add nothing, so a limited text may end in the middle of a string or an
// escape.
class JsonWriter {
 public:
  JsonWriter(std::string& out, std::size_t max_chars) : out_(out), max_chars_(max_chars) {}
  bool full() const { return full_; }

  void raw(std::string_view s) {
    std::size_t chars = 0;
    for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    piece(s, chars);
  }

  // Appends `s`, which holds `chars` characters, or as much of it as the
  // limit leaves room for.
  void piece(std::string_view s, std::size_t chars) {
    if (full_) return;
    if (max_chars_ == UNLIMITED_CHARS || chars <= max_chars_ - chars_) {
      out_.append(s);
      chars_ += chars;
      return;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        // The cut is made only where a further character begins, so continuation bytes of the last
        // one stay with it. With room for one character, "éa" (three bytes) gives its first two.
        if (chars_ == max_chars_) {
          out_.append(s.substr(0, i));
          full_ = true;
          return;
        }
        ++chars_;
      }
    }
    out_.append(s);
  }

  void string(std::string_view s) {
    raw("\"");
    std::size_t i = 0;
    while (i < s.size() && !full_) {
      std::size_t chars = 0;
      // Bytes that need no escape are copied as one run, and only the byte that stopped the run is
      // handled singly.
      const std::size_t j = scan_run(s, i, chars);
      piece(s.substr(i, j - i), chars);
      if (j == s.size()) break;
      i = j + 1;
      const unsigned char c = static_cast<unsigned char>(s[j]);
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default: {
          static constexpr char HEX[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
          raw(std::string_view(esc, 6));
        }
      }
    }
    raw("\"");
  }

  // Recurses into containers, as deep as the parser's depth limit allowed the document to be.
  void value(JsonElement v) {
    using T = simdjson::dom::element_type;
    if (full_) return;
    switch (v.type()) {
      case T::NULL_VALUE: raw("null"); break;
      case T::BOOL: raw(bool(v) ? "true" : "false"); break;
      case T::INT64: integer(int64_t(v)); break;
      case T::UINT64: integer(uint64_t(v)); break;
      case T::DOUBLE: raw(dump_json(Json(double(v)))); break;
      case T::STRING: string(std::string_view(v)); break;
      case T::ARRAY: {
        raw("[");
        bool first = true;
        for (JsonElement item : simdjson::dom::array(v)) {
          if (full_) return;
          if (!first) raw(",");
          first = false;
          value(item);
        }
        raw("]");
        break;
      }
      case T::OBJECT: object(JsonObject(v)); break;
    }
  }

  void object(JsonObject o) {
    raw("{");
    bool first = true;
    for (auto kv : o) {
      if (full_) return;
      if (!first) raw(",");
      first = false;
      string(kv.key);
      raw(":");
      value(kv.value);
    }
    raw("}");
  }

 private:
  template <typename I>
  void integer(I n) {
    // The longest 64-bit numbers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }

  std::string& out_;
  std::size_t max_chars_;
  std::size_t chars_ = 0;
  bool full_ = false;
};

bool usage_at(const char* p, std::size_t rem) {
  if (rem >= 7 && std::memcmp(p, "\"usage\"", 7) == 0) return true;
  return rem >= 5 && p[0] == '\\' && p[1] == 'u' && p[2] == '0' && p[3] == '0' &&
         (p[4] == '6' || p[4] == '7');
}

template <typename Write>
std::string written(std::size_t max_chars, Write write) {
  std::string out;
  out.reserve(max_chars == UNLIMITED_CHARS ? 256 : 4096);
  JsonWriter w(out, max_chars);
  write(w);
  return out;
}

}  // namespace

std::string json_text(JsonElement value, std::size_t max_chars) {
  return written(max_chars, [&](JsonWriter& w) { w.value(value); });
}

std::string json_text(JsonObject value, std::size_t max_chars) {
  return written(max_chars, [&](JsonWriter& w) { w.object(value); });
}

namespace {

// The byte index just after the first `max_chars` characters of `s` (a
// character begins at every byte that is no UTF-8 continuation byte).
std::size_t char_cut(std::string_view s, std::size_t max_chars) {
  const char* p = s.data();
  const std::size_t n = s.size();
  // There are never more characters than bytes, so a limit of at least n keeps the whole text.
  if (max_chars >= n) return n;
  std::size_t i = 0, chars = 0;
#ifdef ABACOR_HAVE_SSE2
  const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i cont = _mm_set1_epi8(static_cast<char>(0x80));
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned tail = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(b, top), cont)));
    const std::size_t leads = 16 - static_cast<std::size_t>(__builtin_popcount(tail));
    // The block in which the limit is passed is left to the loop below, which finds the exact
    // byte. For "aéb" and a limit of 2 that loop returns 3, just before the b.
    if (chars + leads > max_chars) break;
    chars += leads;
  }
#endif
  for (; i < n; ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return i;
    ++chars;
  }
  return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Gives the start of the raw text when it is what json_text would write for the same value with
// this limit, which saves the rewriting. Anything that would be written differently gives nothing.
// Brackets, commas and colons are only stepped over, so the text has to be known as valid JSON
// already.
std::optional<std::string_view> compact_json_prefix(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = char_cut(text, max_chars);
  const std::size_t n = text.size();
  std::size_t i = 0;
  // A token that begins before the cut is checked to its own end, even beyond the cut, because its
  // later bytes can change how its first ones are written.
  while (i < cut) {
    const char c = text[i];
    if (c == '"') {
      for (++i;;) {
        std::size_t chars = 0;
        i = scan_run(text, i, chars);
        if (i >= n) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] != '\\' || i + 1 >= n) return std::nullopt;  // a control byte: not valid JSON anyway
        const char e = text[i + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i += 2;
          continue;
        }
        // json_text writes \u00xx (lower-case hex) only for the control
        // characters without a short form; any other escape it writes as
        // the character itself.
        if (e != 'u' || i + 6 > n || text.substr(i + 2, 2) != "00") return std::nullopt;
        const char h = text[i + 4], l = text[i + 5];
        const bool lower_hex = is_digit(l) || (l >= 'a' && l <= 'f');
        if ((h != '0' && h != '1') || !lower_hex) return std::nullopt;
        if (h == '0' && (l == '8' || l == '9' || l == 'a' || l == 'c' || l == 'd')) return std::nullopt;
        i += 6;
      }
      ++i;  // the closing quote
    } else if (c == '-' || is_digit(c)) {
      // Whole numbers that fit in 64 bits are written as they are read;
      // others (fractions, exponents, huge ones) are re-formatted.
      std::size_t j = i + (c == '-' ? 1 : 0);
      const std::size_t digits_at = j;
      while (j < n && is_digit(text[j])) ++j;
      const std::size_t digits = j - digits_at;
      // Numbers of up to 18 digits are below the signed 64-bit limit of about 9.2 * 10^18; longer
      // ones are left to json_text even if they would fit. "-0" is refused because an integer has
      // no negative zero and would be written as 0.
      if (digits == 0 || digits > 18 || (text[digits_at] == '0' && (digits > 1 || c == '-'))) return std::nullopt;
      if (j < n && (text[j] == '.' || text[j] == 'e' || text[j] == 'E')) return std::nullopt;
      i = j;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (text.substr(i, word.size()) != word) return std::nullopt;
      i += word.size();
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') {
      ++i;
    } else {
      return std::nullopt;  // white space between tokens
    }
  }
  return text.substr(0, cut);
}

// A SIMD pre-filter: a candidate position starts with '"' or '\\', has 'u'
// next and 'g' (for "usage") or '6'/'7' (for \u0061 and friends) three
// bytes later; only candidates are compared in full.
bool may_carry_usage(std::string_view line) {
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t i = 0;
#ifdef ABACOR_HAVE_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i u = _mm_set1_epi8('u');
  const __m128i g = _mm_set1_epi8('g');
  const __m128i six = _mm_set1_epi8('6');
  const __m128i seven = _mm_set1_epi8('7');
  // The third load covers the bytes i + 4 to i + 19, hence the 20; the last bytes of the line are
  // left to the plain loop.
  for (; i + 20 <= n; i += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i b4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 4));
    const __m128i word = _mm_and_si128(_mm_cmpeq_epi8(b0, quote), _mm_cmpeq_epi8(b4, g));
    const __m128i escape =
        _mm_and_si128(_mm_cmpeq_epi8(b0, slash),
                      _mm_or_si128(_mm_cmpeq_epi8(b4, six), _mm_cmpeq_epi8(b4, seven)));
    int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(b1, u), _mm_or_si128(word, escape)));
    while (mask != 0) {
      const int bit = __builtin_ctz(static_cast<unsigned>(mask));
      // A candidate may lie near the end of the line, so usage_at gets the number of bytes left
      // and checks it before comparing.
      if (usage_at(p + i + bit, n - i - bit)) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if ((p[i] == '"' || p[i] == '\\') && usage_at(p + i, n - i)) return true;
  }
  return false;
}

}  // namespace abacor::ingest
