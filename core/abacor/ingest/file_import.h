#pragma once
// Importing one usage file: parse, write, rebuild the daily summary.

#include <cstdint>
#include <filesystem>

#include "abacor/ingest/parse_common.h"

namespace abacor::ingest {

// A file parser: hands the sink its events, throwing before the first one
// when the file cannot be parsed.
using FileParser = void (*)(const std::filesystem::path&, const EventSink&);

struct ImportResult {
  std::int64_t events_imported = 0;  // rows insert_events wrote
  std::int64_t total_input = 0;      // over every parsed event, written or skipped
  std::int64_t total_output = 0;
  bool operator==(const ImportResult&) const = default;
};

// Parses `path` with `parser`, writes the events through insert_events in
// chunks of 500 as they come (so memory stays bounded whatever the file's
// size), then rebuilds the whole daily summary. A file that fails to parse
// writes nothing: the parsers fail before their first event, and the
// exception reaches the caller without the summary being rebuilt. A failure
// while writing also reaches the caller; chunks written before it stay.
ImportResult import_file(const std::filesystem::path& path, FileParser parser);

}  // namespace abacor::ingest
