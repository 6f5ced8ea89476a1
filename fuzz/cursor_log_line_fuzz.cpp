// One line of the Cursor usage log, parsed as its readers parse it and read
// by the scanner's rule and the upload's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "abacor/ingest/cursor_usage_parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static simdjson::dom::parser parser = abacor::ingest::line_parser();
  const std::string line(reinterpret_cast<const char*>(data), size);
  abacor::ingest::JsonElement doc;
  if (parser.parse(line).get(doc) != simdjson::SUCCESS) return 0;
  if (const auto e = abacor::ingest::cursor_log_event(doc)) {
    abacor::fuzz::check_event(*e);
    abacor::fuzz::check_counts(*e);
  }
  // An upload keeps the whole entry as raw_json.
  if (doc.is_object()) abacor::fuzz::check_texts(abacor::ingest::cursor_usage_event(doc));
  return 0;
}
