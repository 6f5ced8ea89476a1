#pragma once
// Files the user prepares by hand: JSON (an array of objects, or JSON
// Lines) and CSV with a header row, one usage event per entry or row.

#include <filesystem>

#include "abacor/ingest/parse_common.h"
#include "abacor/util/json.h"

namespace abacor::ingest {

// The event of one manual entry (a JSON object). `source` defaults to
// "manual", `event_type` to "message", a missing `model` to "unknown" (an
// explicit null stays null). Token counts and `cache_hit` are whole numbers:
// absent or null is 0, a number is cut toward zero, text holding a whole
// number is converted; anything else throws ParseError. `raw_json` holds
// the whole entry.
UsageEvent normalize_manual_entry(const Json& entry);

// A file whose stripped text begins with "[" is one JSON array (a syntax
// error throws ParseError); each element that is an object is an event.
// Otherwise each non-blank line that parses to an object is one, so an
// object spread over several lines yields nothing. The file is read whole.
// Throws FileNotFoundError, or ParseError before the first event.
void parse_manual_json(const std::filesystem::path& filepath, const EventSink& sink);

// CSV (comma, double quotes, an optional UTF-8 byte-order mark); the first
// row names the columns. Each data row is an event: `source` from a
// non-empty `source` cell else "manual", `timestamp` through
// parse_timestamp (empty: now), `event_type` else "message", `model` else
// "unknown"; token and `cache_hit` cells empty or absent count 0 and
// anything but a whole number throws ParseError. A column the header lacks
// or a cell a short row lacks is absent; `raw_json` maps each column to its
// cell text. Rows are streamed in two passes (check, then events), so
// ParseError comes before the first event.
void parse_manual_csv(const std::filesystem::path& filepath, const EventSink& sink);

}  // namespace abacor::ingest
