// A Cline-family task's ui_messages.json and a Cline CLI session's messages,
// read as the scanner reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "abacor/ingest/cline_tasks.h"
#include "abacor/ingest/parse_common.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  abacor::ingest::ClineTaskModels models;
  models.by_time = {{1767225600000.0, "claude-sonnet-4-5"}};
  try {
    const auto read = abacor::ingest::parse_cline_ui_messages(
        "cline", "task", std::string_view(reinterpret_cast<const char*>(data), size), models);
    abacor::fuzz::check_events(read.events);
    if (read.call_keys.size() != read.events.size()) __builtin_trap();
  } catch (const abacor::ingest::ParseError&) {
    // A document that is not a message list is refused whole.
  }
  try {
    const auto read = abacor::ingest::parse_cline_cli_messages(
        "session", std::string_view(reinterpret_cast<const char*>(data), size),
        "claude-sonnet-4-5");
    abacor::fuzz::check_events(read.events);
    if (read.call_keys.size() != read.events.size()) __builtin_trap();
  } catch (const abacor::ingest::ParseError&) {
    // Not a messages document.
  }
  return 0;
}
