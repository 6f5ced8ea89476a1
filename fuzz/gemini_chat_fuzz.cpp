// Gemini CLI session documents and session lines, and Qwen Code session
// lines, read as the scanner reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "abacor/ingest/gemini_chats.h"
#include "abacor/ingest/parse_common.h"
#include "fuzz_support.h"

namespace {

void check(const abacor::ingest::FileRead& read) {
  abacor::fuzz::check_events(read.events);
  if (read.call_keys.size() != read.events.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace abacor::ingest;
  try {
    check(
        parse_gemini_session_document(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const ParseError&) {
    // Not a session document: refused whole.
  }
  const auto path = abacor::fuzz::input_file("session.jsonl", data, size);
  for (const auto read : {&read_gemini_session_log, &read_qwen_session_log}) {
    try {
      check(read(FileReadRequest{path}));
      check(read(FileReadRequest{path, 1}));
    } catch (const ParseError&) {
      // Lines that are not UTF-8 without a report: never from the scanner.
    }
  }
  return 0;
}
