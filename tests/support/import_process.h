#pragma once
// The real `abacor import` (ABACOR_BINARY) run on the test's store and home.

#include <string>

namespace abacor::testing {

// Runs `abacor import` with the test's environment and returns its exit
// code, with its standard output and error in `output`; with `kill_after`,
// kills it with SIGKILL once it reports that many files stored and returns
// -9 (-2 when it ended before).
int run_import(int kill_after = -1, std::string* output = nullptr);

}  // namespace abacor::testing
