#pragma once
// The Cursor editor's usage log (JSON Lines) to usage events.

#include <filesystem>

#include "abacor/ingest/json_lines.h"
#include "abacor/ingest/parse_common.h"

namespace abacor::ingest {

// The event of one usage-log entry (a JSON object): every entry is one,
// zero tokens included. `raw_json` holds the whole entry.
UsageEvent cursor_usage_event(JsonElement entry);

// Hands `sink` one event per line that is a JSON object, in file order.
// Blank lines and lines that are not JSON objects are passed over. The
// whole file is checked to be UTF-8 first, so FileNotFoundError or
// ParseError come before the first event. Memory: the longest line.
void parse_cursor_jsonl(const std::filesystem::path& filepath, const EventSink& sink);

}  // namespace abacor::ingest
