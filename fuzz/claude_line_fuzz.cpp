// One Claude Code log line: parsed as the reader parses it, its call key
// taken and its entry read. Unreadable lines and counts are ParseErrors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "abacor/ingest/claude_dedupe.h"
#include "abacor/ingest/claude_parser.h"
#include "abacor/ingest/parse_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static simdjson::dom::parser parser = abacor::ingest::line_parser();
  const std::string line(reinterpret_cast<const char*>(data), size);
  simdjson::dom::element doc;
  if (parser.parse(line).get(doc) != simdjson::SUCCESS || !doc.is_object()) return 0;
  try {
    (void)abacor::ingest::claude_call_ref(abacor::ingest::JsonObject(doc));
    (void)abacor::ingest::parse_claude_entry(doc);
  } catch (const abacor::ingest::ParseError&) {
  }
  return 0;
}
