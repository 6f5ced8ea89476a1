#pragma once
// Reading the usage files of tools without a documented format (Codeium,
// EchoBird): JSON Lines by line number, or a whole JSON document whose
// records are found by the tool's own rule.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "abacor/ingest/foreign_files.h"

namespace abacor::ingest {

struct LooseUsageFormat {
  // The event of one record, with the session id ending in `position` (a
  // line number, or a position in the record list), or nothing when the
  // record carries no tokens.
  std::function<std::optional<UsageEvent>(const Json& record, const std::string& position)> event_of;
  // The whole document's records with their positions.
  std::function<std::vector<std::pair<std::size_t, const Json*>>(const Json& document)> records_of;
};

// ".jsonl" (any case): the finished lines after `start_line`; every line
// read moves the position. Any other extension: the whole document; the
// position is 1 when an event came out, else `start_line`.
PositionedEvents parse_loose_usage_file(const std::filesystem::path& path, std::uint64_t start_line,
                                        const LooseUsageFormat& format);

}  // namespace abacor::ingest
