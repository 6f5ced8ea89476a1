#pragma once
// The graphify analysis tool's cost file (graphify-out/cost.json) to usage
// events of source "graphify": one per run with tokens, else one for the
// file's totals.

#include <filesystem>
#include <vector>

#include "abacor/ingest/event_store.h"

namespace abacor::ingest {

// graphify-out/cost.json under the core directory, the working directory
// and the home directory, in this order; a file reached by several of
// these paths (links, another spelling on a case-insensitive file system)
// only under the first.
std::vector<std::filesystem::path> graphify_cost_paths();

// Nothing for a missing file, invalid JSON or a document that is not an
// object.
std::vector<UsageEvent> parse_graphify_cost(const std::filesystem::path& path);

}  // namespace abacor::ingest
