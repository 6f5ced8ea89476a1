#pragma once
// What a reader passed over, and why, so that the user can see it. A reader
// that meets a line it cannot read in a scan skips it, notes it here and
// reads on; the scanner stores the notes per file for 数据源 (see
// ingest/skipped_files.h). Uploads keep their all-or-nothing rule and throw
// ParseError with the line's reason instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace abacor::ingest {

// Stored codes: never renumber.
enum class SkipReason : std::uint8_t {
  not_utf8 = 0,    // bytes that are not UTF-8
  too_deep = 1,    // JSON nesting deeper than MAX_JSON_DEPTH
  bad_number = 2,  // a token count that is not a whole number in range
  not_json = 3,    // text that is not JSON (or not a JSON object)
  too_large = 4,   // a record larger than its reader reads (Cursor state values)
};

// "not_utf8", "too_deep", "bad_number", "not_json", "too_large": the
// reason's stored name.
std::string_view skip_reason_name(SkipReason reason);
// The reason of a stored name, or nothing.
std::optional<SkipReason> skip_reason_from_name(std::string_view name);
// The reason in the words 数据源 shows ("不是有效的 UTF-8 文本", ...).
std::string_view skip_reason_text(SkipReason reason);

// The lines one read passed over: per reason the number of lines and the
// first one's number and detail, in the order the reasons first occurred.
// A value type; not thread-safe.
class ReadReport {
 public:
  struct Entry {
    SkipReason reason = SkipReason::not_json;
    std::int64_t lines = 0;
    std::uint64_t first_line = 0;  // counted from 1 (0 when not line-based)
    std::string detail;            // what the first one held wrong, may be empty

    bool operator==(const Entry&) const = default;
  };

  void skip_line(std::uint64_t line, SkipReason reason, std::string detail = {});
  // Adds another read's notes (the first line of each reason is kept).
  void merge(const ReadReport& other);
  const std::vector<Entry>& entries() const { return entries_; }
  std::int64_t lines() const;
  bool empty() const { return entries_.empty(); }

  bool operator==(const ReadReport&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace abacor::ingest
