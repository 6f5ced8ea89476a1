#pragma once
// What the readers of other tools' files share: reading a JSON document or
// the finished lines of a JSON Lines file, and the raw_json text limit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

#include "abacor/ingest/event_store.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

inline constexpr std::size_t RAW_JSON_MAX_CHARS = 2000;

// What a read from a line position returns: the events and the position to
// resume from.
struct PositionedEvents {
  std::vector<UsageEvent> events;
  std::uint64_t position = 0;
};

// `text` cut after `max_chars` Unicode characters (UTF-8 lead bytes).
std::string cut_chars(std::string text, std::size_t max_chars = RAW_JSON_MAX_CHARS);

// dump_json of `value` cut to RAW_JSON_MAX_CHARS characters.
std::string raw_json_text(const Json& value);

// The whole file parsed as JSON (parse_json: nesting at most MAX_JSON_DEPTH),
// or nothing when it is missing, unreadable, not valid JSON or nested
// deeper.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Calls `visit(number, text)` for every line of the file after line
// `start_line` that ends in "\n" (numbers count from 1, blank lines
// included; `text` is trimmed and never blank). A last line without a line
// end is still being written by its tool: it is not visited, so that a
// position kept from the visits stays before it. `visit` returns false to
// stop. Nothing happens when the file cannot be opened.
void for_each_finished_line(const std::filesystem::path& path, std::uint64_t start_line,
                            const std::function<bool(std::uint64_t, std::string_view)>& visit);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string utc_now_iso();

// Epoch seconds as UTC ISO text with offset: "YYYY-MM-DDTHH:MM:SS+00:00",
// ".ffffff" before the offset when the fraction is not zero; nothing
// outside the years 1 to 9999.
std::optional<std::string> utc_iso_from_epoch(double seconds);

// Members of a JSON object as the tools' loose formats are read: a member
// counts when present and not null, false, 0 or empty.
const Json* truthy_member(const Json& obj, std::string_view key);
// Text of a value: a string as it is, anything else as its JSON text.
std::string json_value_text(const Json& value);
// A token count: a number cut toward zero, when it is from 0 to
// MAX_TOKEN_COUNT; anything else (a negative or larger count too) counts 0.
std::int64_t token_count(const Json* value);
// The first of `keys` in `obj` whose token count is not 0, else 0.
std::int64_t first_token_count(const Json& obj, std::initializer_list<std::string_view> keys);

// Files under `root` (at any depth when `recursive`) larger than 2 bytes
// whose names `accept` takes.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& root, bool recursive,
                                               const std::function<bool(const std::string&)>& accept);

// The paths that exist, in order, leaving out each one that names the same
// file or folder as an earlier one (std::filesystem::equivalent): another
// spelling on a case-insensitive file system (Windows, macOS), or a link.
std::vector<std::filesystem::path> without_equivalents(std::vector<std::filesystem::path> paths);

// A file's size in bytes, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace abacor::ingest
