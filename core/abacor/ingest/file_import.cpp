#include "abacor/ingest/file_import.h"

#include <vector>

namespace abacor::ingest {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

ImportResult import_file(const std::filesystem::path& path, FileParser parser) {
  ImportResult result;
  std::vector<UsageEvent> chunk;
  chunk.reserve(INSERT_CHUNK_SIZE);
  parser(path, [&](UsageEvent&& e) {
    result.total_input = saturating_add(result.total_input, e.input_tokens);
    result.total_output = saturating_add(result.total_output, e.output_tokens);
    chunk.push_back(std::move(e));
    if (chunk.size() == INSERT_CHUNK_SIZE) {
      result.events_imported += insert_events(chunk);
      chunk.clear();
    }
  });
  result.events_imported += insert_events(chunk);
  regenerate_summary_public(true);
  return result;
}

}  // namespace abacor::ingest
