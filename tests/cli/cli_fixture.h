#pragma once
// The terminal commands' tests: the real `abacor` binary (ABACOR_BINARY) run
// as a child on the test's data folder, and a small store of known events.

#include <string>
#include <vector>

#include "abacor/util/process.h"

namespace abacor::testing {

// `abacor args...` with `input` on its standard input, in the test's
// environment (TempEnv), at most 120 s.
ProcessResult run_abacor(const std::vector<std::string>& args, const std::string& input = "");

// Prepares the store, sets the zone to +08:00 and stores six events of four
// tools between 2026-11-20 and 2027-01-06 (two Claude Code calls with cache
// reads and writes in session "s-a", one of them at 17:30 UTC on 2026-12-31,
// already 2027-01-01 in the zone; a Cursor, a Continue, a manual call
// without model or session; one Claude Code call in November outside
// FIXTURE_SINCE..FIXTURE_UNTIL).
void store_known_events();
inline constexpr const char* FIXTURE_SINCE = "2026-12-01";
inline constexpr const char* FIXTURE_UNTIL = "2027-01-31";

}  // namespace abacor::testing
