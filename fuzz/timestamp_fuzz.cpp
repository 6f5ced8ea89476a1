// Timestamps as logs write them: text, and the same bytes as a JSON value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "abacor/ingest/parse_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)abacor::ingest::parse_timestamp(abacor::ingest::TimestampValue(std::string_view(text)));
  if (auto value = abacor::parse_json(text)) (void)abacor::ingest::parse_timestamp(*value);
  if (size >= 8) {
    std::int64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | data[i];
    (void)abacor::ingest::parse_timestamp(abacor::ingest::TimestampValue(n));
  }
  return 0;
}
