// A Continue session file, with its "index" member (when it has one) as the
// sessions index entry that gives its creation time.
#include <cstddef>
#include <cstdint>

#include "abacor/ingest/continue_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = abacor::fuzz::input_file("session.json", data, size);
  abacor::Json index_entry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = abacor::parse_json(text); doc && doc->is_object() && doc->contains("index")) {
    index_entry = (*doc)["index"];
  }
  abacor::fuzz::check_events(abacor::ingest::parse_continue_session(path, {}, index_entry));
  return 0;
}
