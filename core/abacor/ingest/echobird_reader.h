#pragma once
// The EchoBird desktop application's usage files to usage events of source
// "echobird". Only records with tokens count; the reader never consults
// the store.

#include <filesystem>
#include <vector>

#include "abacor/ingest/foreign_files.h"

namespace abacor::ingest {

// {roaming, local, home} x {EchoBird, echobird, echo-bird, Echo-Bird}
// folders that exist, sorted; a folder reached by several of these paths
// (spellings on a case-insensitive file system, links) only under the
// first.
std::vector<std::filesystem::path> echobird_roots();
// usage*.json, usage*.jsonl and tokens*.json directly in a root, and
// usage*.json at any depth; larger than 2 bytes; sorted.
std::vector<std::filesystem::path> echobird_watch_files();

PositionedEvents parse_echobird_file(const std::filesystem::path& path, std::uint64_t start_line = 0);

}  // namespace abacor::ingest
