#pragma once
// Reading JSON Lines logs fast and exactly: a line reader that never holds
// more than the longest line, a reader of byte ranges for a second pass, and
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
};

struct LineReaderOptions {
  // Reading starts at this file offset, which must be the start of a line,
  // and counts the lines before it as `lines_before`.
  std::uint64_t start_offset = 0;
  std::uint64_t lines_before = 0;
  // A last line without "\n" may still be being written: when set, it is
  // not returned, so that a later read takes it whole.
  bool complete_lines_only = false;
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
  // ParseError when the line is not UTF-8 and std::runtime_error on a read
  // failure. The view stays valid until the next call.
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
  std::shared_ptr<GrowingFile::State> growing_;  // set while the file is being written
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

// True unless the line provably carries no "usage" key: its text holds
// neither "usage" in quotes nor a \u escape that could spell one of its
// letters. Lines for which this is false need not be parsed.
bool may_carry_usage(std::string_view line);

}  // namespace abacor::ingest
