#pragma once
// The Cursor editor's usage log (JSON Lines) to usage events.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "abacor/ingest/json_lines.h"
#include "abacor/ingest/parse_common.h"

namespace abacor::ingest {

// The event of one usage-log entry (a JSON object): every entry is one,
// zero tokens included. `raw_json` holds the whole entry.
UsageEvent cursor_usage_event(JsonElement entry);

// The scanner's reading of one line of {home}/.cursor/usage.jsonl: the
// usage object is `usage`, else `tokenUsage`; counts `input_tokens` else
// `inputTokens`, `output_tokens` else `outputTokens` (unreadable as 0);
// nothing when the value is not an object or input plus output is 0.
// `timestamp` else `date`; `type` (default "usage"); `model` else
// `modelName`; `sessionId` else `composerId`; `project`; cache_hit 0;
// raw_json the entry cut to 2000 characters.
std::optional<UsageEvent> cursor_log_event(JsonElement entry);

// Lines after options.start_line (a whole last line without a line end
// too, with complete_lines_only); with options.report, lines that are not
// UTF-8, nest deeper than MAX_JSON_DEPTH or are not JSON objects are noted
// there and passed over.
using CursorLogReadOptions = LogReadStart;

struct CursorLogRead {
  std::vector<UsageEvent> events;  // cursor_log_event of each line, in file order
  std::vector<std::uint64_t> line_keys;  // cursor_log_line_key of each event's line
  // As LogLines::last_line and LogLines::end_offset: the position after the
  // last line read (an end offset that is the file's end after a last line
  // without a line end).
  std::uint64_t last_line = 0;
  std::uint64_t end_offset = 0;
};

// The scanner's reading of {home}/.cursor/usage.jsonl from a position: the
// events of the lines after it. Memory: the longest line and the events.
// Throws FileNotFoundError, and without a report ParseError at a line that
// is not UTF-8 (other unreadable lines are passed over unnoted).
CursorLogRead read_cursor_log(const std::filesystem::path& path, const CursorLogReadOptions& options);

// The key a usage-log line is stored under: the stable_hash of its text
// without surrounding blanks (a line read again gives the same key).
std::uint64_t cursor_log_line_key(std::string_view line);

// Hands `sink` one event per line that is a JSON object, in file order.
// Blank lines and lines that are not JSON objects are passed over. The
// whole file is checked to be UTF-8 first, so FileNotFoundError or
// ParseError come before the first event. Memory: the longest line.
void parse_cursor_jsonl(const std::filesystem::path& filepath, const EventSink& sink);

}  // namespace abacor::ingest
