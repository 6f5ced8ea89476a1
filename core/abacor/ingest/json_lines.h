#pragma once
// Reading JSON Lines logs fast and exactly: a line reader that never holds
// more than the longest line, a log reader from a stored position that notes
// the lines it cannot read, a reader of byte ranges for a second pass, and
// helpers over simdjson's DOM that read fields the way the log formats are
// defined (the last of repeated keys wins; "else" chains take the first
// value that is present and not empty).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "abacor/ingest/growing_file.h"
#include "abacor/ingest/read_report.h"

namespace abacor::ingest {

using JsonElement = simdjson::dom::element;
using JsonObject = simdjson::dom::object;

struct JsonLine {
  // The line stripped of surrounding white space. SIMDJSON_PADDING readable
  // bytes follow it, so it can be handed to simdjson without a copy.
  std::string_view text;
  std::uint64_t number = 0;  // counted from 1, blank lines included
  std::uint64_t offset = 0;  // file offset of the first byte of `text`
  // File offset just after the line's "\n" (the end of the file for a last
  // line without one): where reading goes on after this line.
  std::uint64_t end = 0;
  // False only for a line that is not UTF-8, under
  // LineReaderOptions::flag_invalid_utf8.
  bool utf8 = true;
};

struct LineReaderOptions {
  // Reading starts at this file offset, which must be the start of a line,
  // and counts the lines before it as `lines_before`.
  std::uint64_t start_offset = 0;
  std::uint64_t lines_before = 0;
  // A last line without "\n" may still be being written. When set, it is
  // returned only when it is a whole JSON object (whole_json_object), with
  // `end` the file's end, which is no line start; otherwise it is not
  // returned, so that a later read takes it whole.
  bool complete_lines_only = false;
  // When set, a line that is not UTF-8 is returned with `utf8` false instead
  // of throwing ParseError.
  bool flag_invalid_utf8 = false;
};

// Reads a file line by line ("\n" ends a line; a last line without one
// counts). Memory: the longest line plus one read block. Not thread-safe.
// A file registered as growing (an upload as it arrives) is followed to
// its final end.
class LineReader {
 public:
  // Throws FileNotFoundError when `path` is not an existing file.
  explicit LineReader(const std::filesystem::path& path, const LineReaderOptions& options = {});

  // The next line that is not blank. False at the end of the file. Throws
  // ParseError ("第 N 行：不是 UTF-8 文本（file）") when the line is not UTF-8
  // (unless flag_invalid_utf8) and std::runtime_error on a read failure. The
  // view stays valid until the next call.
  bool next(JsonLine& line);

 private:
  void fill();
  std::filesystem::path path_;
  std::ifstream in_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;  // usable bytes; the padding follows
  std::size_t begin_ = 0, scan_ = 0, end_ = 0;
  std::uint64_t base_offset_ = 0;  // file offset of buf_[0]
  std::uint64_t line_no_ = 0;
  bool eof_ = false;
  bool complete_lines_only_ = false;
  bool flag_invalid_utf8_ = false;
  std::shared_ptr<GrowingFile::State> growing_;  // set while the file is being written
};

// Whether `line` (stripped of white space) is one whole JSON object: it
// opens with "{" and its brackets, outside strings, close for the first time
// at its last byte. A line cut short while being written never is; text that
// is not JSON may be (a structural check, not a validation).
bool whole_json_object(std::string_view line);

// The start of a line as a skip note shows it: up to 80 characters, bytes
// that are not UTF-8 replaced by U+FFFD.
std::string line_excerpt(std::string_view line);

// A parser for log lines, allocated once per reader: a line nesting deeper
// than MAX_JSON_DEPTH fails to parse with DEPTH_ERROR. Throws
// std::bad_alloc.
simdjson::dom::parser line_parser();

// Where a read of a log starts and how it treats lines it cannot read.
struct LogReadStart {
  // Lines numbered up to this one (counted from 1, blank lines included)
  // are passed over.
  std::uint64_t start_line = 0;
  // When above 0: the file offset just after line `start_line`'s line end,
  // where reading starts instead of counting lines from the first byte.
  std::uint64_t start_offset = 0;
  bool complete_lines_only = false;  // see LineReaderOptions
  // When set, lines that cannot be read are noted here and passed over.
  // Not owned.
  ReadReport* report = nullptr;
};

// The lines of a log after a start line, as the scanner reads them, with
// the position after the last one. Not thread-safe.
class LogLines {
 public:
  // Throws FileNotFoundError.
  LogLines(const std::filesystem::path& path, const LogReadStart& start);

  // The next line after the start line that is UTF-8. One that is not is
  // noted (not_utf8) and passed over when there is a report, and throws
  // ParseError when there is none. Throws std::runtime_error on a read
  // failure.
  bool next(JsonLine& line);
  // `line` parsed as a JSON object (valid until `parser` parses again), or
  // nothing. With a report, a line that is not JSON or no object
  // (not_json), or nests too deep (too_deep), is noted.
  std::optional<JsonElement> object(simdjson::dom::parser& parser, const JsonLine& line);

  // The number of the last non-blank line after the start line returned or
  // passed over (the start line when none).
  std::uint64_t last_line() const { return last_line_; }
  // The file offset just after that line's line end (the start offset when
  // none). After a last line without a line end, the file's end: no line
  // starts there, so it is no place to resume from with start_offset. A
  // caller tells by the byte before it, which is not "\n", and reads from
  // start_line alone, counting lines from the first byte, which gives the
  // same lines.
  std::uint64_t end_offset() const { return end_offset_; }

 private:
  std::filesystem::path path_;
  LineReader lines_;
  std::uint64_t start_line_;
  ReadReport* report_;
  std::uint64_t last_line_;
  std::uint64_t end_offset_;
};

// Reads byte ranges of a file through a window, so that neighbouring ranges
// cost one read. Not thread-safe.
class RangeReader {
 public:
  explicit RangeReader(const std::filesystem::path& path);
  // Whether the `length` bytes at `offset` are in the current window.
  bool holds(std::uint64_t offset, std::size_t length) const;
  // The `length` bytes at `offset`, followed by SIMDJSON_PADDING readable
  // bytes; valid until the next call. When they are not in the window, the
  // window becomes the bytes from `offset` to `window_end` (at least the
  // range itself). Nothing when the file is shorter.
  std::optional<std::string_view> read(std::uint64_t offset, std::size_t length,
                                       std::uint64_t window_end = 0);

 private:
  std::ifstream in_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::uint64_t window_offset_ = 0;
  std::size_t window_size_ = 0;
};

// ---- Fields ------------------------------------------------------------------

// The value of `key` (the last one when the key repeats), or nothing.
std::optional<JsonElement> field(JsonObject obj, std::string_view key);
// The field when it is an object.
std::optional<JsonObject> object_field(JsonObject obj, std::string_view key);
// False for null, false, 0, empty text, empty arrays and objects.
bool truthy(JsonElement value);
// The first of `keys` whose value is truthy, or nothing.
std::optional<JsonElement> first_truthy(JsonObject obj, std::initializer_list<std::string_view> keys);
// A text field's text; other values as their JSON text; nothing when absent
// or null.
std::optional<std::string> text_of(std::optional<JsonElement> value);

// The whole-number value of a token count: absent or null is 0, a number is
// cut toward zero, text holding a whole number (white space around it
// allowed) is converted. Throws ParseError naming `name` for anything else.
std::int64_t whole_number(std::optional<JsonElement> value, std::string_view name);
// The same, but 0 for what cannot be read.
std::int64_t lenient_whole_number(std::optional<JsonElement> value);

// detect_cache_hit over a usage object (absent: 0).
int detect_cache_hit(std::optional<JsonObject> usage);
// parse_timestamp over a field value (absent: now).
std::string parse_timestamp(std::optional<JsonElement> value);

// ---- Writing -----------------------------------------------------------------

inline constexpr std::size_t UNLIMITED_CHARS = static_cast<std::size_t>(-1);

// `value` as compact JSON text with non-ASCII characters written as
// themselves, cut after `max_chars` Unicode characters (not bytes). Only the
// part that is kept is serialised, so cutting a large entry is cheap.
std::string json_text(JsonElement value, std::size_t max_chars = UNLIMITED_CHARS);
std::string json_text(JsonObject value, std::size_t max_chars = UNLIMITED_CHARS);

// json_text(v, max_chars) without writing it, for `text` the JSON text of
// a value v that parsed: `text`'s first `max_chars` characters when they are
// already what json_text writes (compact, escapes as json_text writes them,
// whole numbers of up to 18 digits), else nothing. A log written by a JSON
// serialiser usually is.
std::optional<std::string_view> compact_json_prefix(std::string_view text, std::size_t max_chars);

// True unless the line provably carries no "usage" key: its text holds
// neither "usage" in quotes nor a \u escape that could spell one of its
// letters. Lines for which this is false need not be parsed.
bool may_carry_usage(std::string_view line);

}  // namespace abacor::ingest
