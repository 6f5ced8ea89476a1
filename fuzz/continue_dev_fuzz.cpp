// A Continue development-data file (JSON Lines), read from its first line.
#include <cstddef>
#include <cstdint>

#include "abacor/ingest/continue_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = abacor::fuzz::input_file("tokensGenerated.jsonl", data, size);
  for (const auto& d : abacor::ingest::parse_continue_dev_jsonl(path)) {
    abacor::fuzz::check_event(d.event);
    abacor::fuzz::check_counts(d.event);
  }
  return 0;
}
