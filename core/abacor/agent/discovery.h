#pragma once
// Where usage data lies on this machine and which of it can be read: a probe
// of a fixed set of conventional folders (never the whole disk), one finding
// per location. Reads only; not cached.

#include <cstddef>

#include "abacor/util/json.h"

namespace abacor::agent {

inline constexpr std::size_t MAX_CURSOR_TRANSCRIPT_SAMPLE = 5;
inline constexpr std::size_t MAX_CURSOR_TRANSCRIPT_COUNT = 500;

// `global_scan` false, `scope`, `findings` (each: `platform`, `kind`, `path`,
// `exists`, `supported`, `note`, some with `count`, `sample_paths`,
// `size_bytes`, `bubble_events`, `usage_events`), `vscode` (the VS Code
// probe's whole result).
Json probe_log_locations();

}  // namespace abacor::agent
