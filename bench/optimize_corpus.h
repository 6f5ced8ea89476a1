#pragma once
// A store of tool outputs for the optimisation benchmarks: events of 8
// sources and about 20 models with raw_json of 0.5 to 1.5 KB, about half of
// which hold output that one of the compression rules matches (git, test
// runs, builds, file listings, tracebacks), a few above 3000 output tokens.

#include <cstddef>
#include <filesystem>

namespace abacor::bench {

// The data directory of a store with `events` events under the system's
// temporary folder, built once through insert_events and reused while its
// completion marker is present.
std::filesystem::path optimize_store(std::size_t events);

}  // namespace abacor::bench
