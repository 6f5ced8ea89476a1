// A Codeium storage file, read as a whole document and as JSON Lines.
#include <cstddef>
#include <cstdint>

#include "abacor/ingest/codeium_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* name : {"usage.json", "usage.jsonl"}) {
    abacor::fuzz::check_events(abacor::ingest::parse_codeium_file(abacor::fuzz::input_file(name, data, size)).events);
  }
  return 0;
}
