#pragma once
// What every usage-file reader shares: how events are handed over, how a
// parse fails, the timestamp normaliser and the cache-code detector.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "abacor/ingest/event_store.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

// Receives a reader's events one by one, in file order. An exception thrown
// by the sink ends the parse and reaches the reader's caller.
using EventSink = std::function<void(UsageEvent&&)>;

// The file cannot be read as a whole: bytes that are not UTF-8, a JSON array
// with a syntax error, a token count that is not a whole number. Every file
// parser throws it before producing its first event, so a caller that writes
// events as they come writes nothing for a file that fails.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest token count one event may carry. A count outside 0..10^12 is
// unreadable like text that is no number: no model call comes near it, and
// a million such events still sum within 64 bits.
inline constexpr std::int64_t MAX_TOKEN_COUNT = 1'000'000'000'000;

// The reason a token count is unreadable, in the words shown to the user:
// "input_tokens 不是整数：…" or "input_tokens 超出范围（0 到 10^12）：…".
// Empty when `value` is a count in range.
std::string token_count_problem(std::string_view name, std::optional<std::int64_t> value,
                                std::string_view text);

// "File not found: {path}", thrown before anything is read.
struct FileNotFoundError : std::runtime_error {
  explicit FileNotFoundError(const std::filesystem::path& path)
      : std::runtime_error("File not found: " + path.string()) {}
};

// Throws FileNotFoundError unless `path` names an existing file.
void require_file(const std::filesystem::path& path);

// Throws ParseError unless `text` is valid UTF-8.
void require_utf8(std::string_view text, const std::filesystem::path& path);

// A timestamp as a log wrote it: absent (or null), a whole number, a
// fraction, or text.
using TimestampValue = std::variant<std::monostate, std::int64_t, double, std::string_view>;

// Normalises a log's timestamp to ISO-8601 text:
//  - absent, empty text or the number 0: the current local time;
//  - text containing the letter "T": returned unchanged (any fraction
//    length, any offset suffix);
//  - a number: Unix time in seconds, or in milliseconds above 1e12, as
//    local time;
//  - text of the forms "Y-m-d H:M:S", "Y-m-d H:M:S.f" (1-6 fraction digits),
//    "Y/m/d H:M:S" or "m/d/Y H:M:S": that date and time;
//  - any other text: returned unchanged.
// Parsed and epoch times read "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only
// when the fraction is not zero, and no offset. Number-like text is text.
std::string parse_timestamp(const TimestampValue& ts);
// The same for a JSON value: strings, numbers and null as above; other
// values count by their JSON text.
std::string parse_timestamp(const Json& ts);

// The cache code of one call: 1 when it read from the prompt cache, else 2
// when it wrote the cache, else 0.
int detect_cache_hit(double cache_read_tokens, double cache_creation_tokens);
// The same from a usage object: `cache_read_input_tokens` and
// `cache_creation_input_tokens`, absent or unreadable counts as 0; 0 for
// anything that is not a non-empty object.
int detect_cache_hit(const Json& usage);

// Whole number written as text: optional surrounding white space, an
// optional sign and decimal digits. Nothing for anything else or overflow.
std::optional<std::int64_t> whole_number_text(std::string_view text);
// A JSON number cut toward zero; nothing when outside the 64-bit range.
std::optional<std::int64_t> whole_number_double(double value);

}  // namespace abacor::ingest
