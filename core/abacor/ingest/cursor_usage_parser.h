#pragma once
// The Cursor editor's usage log (JSON Lines) to usage events.

#include <filesystem>
#include <optional>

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

// Hands `sink` one event per line that is a JSON object, in file order.
// Blank lines and lines that are not JSON objects are passed over. The
// whole file is checked to be UTF-8 first, so FileNotFoundError or
// ParseError come before the first event. Memory: the longest line.
void parse_cursor_jsonl(const std::filesystem::path& filepath, const EventSink& sink);

}  // namespace abacor::ingest
