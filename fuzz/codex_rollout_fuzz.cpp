// A Codex rollout log, read whole and from its second line on (the head
// pass), with unreadable lines noted and without a report.
#include <cstddef>
#include <cstdint>

#include "abacor/ingest/codex_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = abacor::fuzz::input_file("rollout-fuzz.jsonl", data, size);
  for (std::uint64_t start : {0, 1}) {
    abacor::ingest::ReadReport report;
    std::vector<abacor::ingest::UsageEvent> events;
    abacor::ingest::read_rollout(path, "codex", {start, 0, true, &report},
                                 [&](abacor::ingest::ClaudeEntry&& e) { events.push_back(std::move(e.event)); });
    abacor::fuzz::check_events(events);
  }
  try {
    abacor::ingest::read_rollout(path, "codex", {}, [](abacor::ingest::ClaudeEntry&&) {});
  } catch (const abacor::ingest::ParseError&) {
  }
  return 0;
}
