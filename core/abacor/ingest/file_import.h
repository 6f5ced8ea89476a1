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

// Parses `path` with `parser`, writes the events in chunks of 500 as they
// come (so memory stays bounded whatever the file's size), then rebuilds the
// whole daily summary, all in one write transaction: the file is stored
// whole or not at all. Any failure (parsing, writing) reaches the caller and
// leaves the store as it was; so does a process that ends half-way.
ImportResult import_file(const std::filesystem::path& path, FileParser parser);

// The folder of upload files while they are received and imported: "uploads"
// in the data folder. Nothing else lives there.
std::filesystem::path upload_dir();

// Removes what an earlier process left in upload_dir() (a service that ended
// during an upload). Run at start-up, before requests are served; errors are
// logged, never thrown.
void clear_upload_dir();

}  // namespace abacor::ingest
