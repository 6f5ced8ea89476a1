// A graphify cost file (graphify-out/cost.json).
#include <cstddef>
#include <cstdint>

#include "abacor/ingest/graphify_reader.h"
#include "fuzz_support.h"

// The reader's call has no try around it, so an exception it lets out ends the fuzz run as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  abacor::fuzz::check_events(abacor::ingest::parse_graphify_cost(abacor::fuzz::input_file("cost.json", data, size)));
  return 0;
}
