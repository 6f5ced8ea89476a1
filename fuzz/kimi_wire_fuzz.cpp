// Kimi CLI and Kimi Code wire logs, read as the scanner reads them: from
// the start and from a later line.
#include <cstddef>
#include <cstdint>

#include "abacor/ingest/kimi_wires.h"
#include "abacor/ingest/parse_common.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace abacor::ingest;
  const auto path = abacor::fuzz::input_file("wire.jsonl", data, size);
  for (const auto read : {&read_kimi_wire, &read_kimi_code_wire}) {
    for (std::int64_t start : {0, 2}) {
      const FileRead r = read(FileReadRequest{path, start});
      abacor::fuzz::check_events(r.events);
      if (r.call_keys.size() != r.events.size() || r.position < 0) __builtin_trap();
    }
  }
  return 0;
}
