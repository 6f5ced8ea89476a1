// A log of a tool that writes Claude Code's transcript shape, read with
// each tool's profile, with unreadable lines noted and without a report.
#include <cstddef>
#include <cstdint>

#include "abacor/ingest/claude_shaped.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace abacor::ingest;
  const auto path = abacor::fuzz::input_file("session-fuzz.jsonl", data, size);
  for (const ClaudeShapeProfile* profile : {&IFLOW_PROFILE, &CODEBUDDY_PROFILE, &QODER_PROFILE}) {
    ReadReport report;
    std::vector<UsageEvent> events;
    read_claude_shaped(path, *profile, {0, 0, true, &report}, [&](ClaudeEntry&& e) { events.push_back(std::move(e.event)); });
    abacor::fuzz::check_events(events);
  }
  try {
    read_claude_shaped(path, CODEBUDDY_PROFILE, {}, [](ClaudeEntry&&) {});
  } catch (const ParseError&) {
  }
  return 0;
}
