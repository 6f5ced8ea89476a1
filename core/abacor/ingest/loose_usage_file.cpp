/*
 * Turns a usage file into events plus the position to store, leaving the choice and reading of
 * records to the format's two callbacks.
 */
#include "abacor/ingest/loose_usage_file.h"

#include "abacor/util/text.h"

namespace abacor::ingest {

PositionedEvents parse_loose_usage_file(const std::filesystem::path& path, std::uint64_t start_line,
                                        const LooseUsageFormat& format) {
  PositionedEvents out;
  out.position = start_line;
  if (to_lower(path.extension().string()) == ".jsonl") {
    for_each_finished_line(path, start_line, [&](std::uint64_t number, std::string_view text) {
      // Moved before parsing, so a line that is no JSON object is not read again.
      out.position = number;
      const std::optional<Json> value = parse_json(text);
      if (!value || !value->is_object()) return true;
      if (auto e = format.event_of(*value, std::to_string(number))) out.events.push_back(std::move(*e));
      return true;
    });
    return out;
  }
  const auto doc = read_json_file(path);
  // An unreadable document leaves the position at start_line.
  if (!doc) return out;
  for (const auto& [position, record] : format.records_of(*doc)) {
    if (auto e = format.event_of(*record, std::to_string(position))) out.events.push_back(std::move(*e));
  }
  if (!out.events.empty()) out.position = 1;
  return out;
}

}  // namespace abacor::ingest
