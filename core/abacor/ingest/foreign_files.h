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

#include "abacor/util/json.h"

namespace abacor::ingest {

inline constexpr std::size_t RAW_JSON_MAX_CHARS = 2000;

// `text` cut after `max_chars` Unicode characters (UTF-8 lead bytes).
std::string cut_chars(std::string text, std::size_t max_chars = RAW_JSON_MAX_CHARS);

// dump_json of `value` cut to RAW_JSON_MAX_CHARS characters.
std::string raw_json_text(const Json& value);

// The whole file parsed as JSON, or nothing when it is missing, unreadable
// or not valid JSON.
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

// A file's size in bytes, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace abacor::ingest
