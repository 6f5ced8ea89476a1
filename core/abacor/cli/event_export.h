#pragma once
// The stored events with their bill-level cost, as CSV or JSON Lines: what
// `abacor export` writes.

#include <ostream>
#include <optional>
#include <string_view>

#include "abacor/util/period.h"

namespace abacor::cli {

enum class ExportFormat { csv, jsonl };

// Writes the events of `period` (every stored event when null; by the UTC
// hour, as the reports cut it) in id order to `out`, one line each, each
// priced alone as the bill-level estimate prices it (cost_cny and cost_usd
// with 6 decimals). CSV starts with a header line of the JSON Lines keys:
// id, timestamp, source, model, event_type, session_id, project,
// input_tokens, output_tokens, cache_read_tokens, cache_write_tokens,
// cache_hit, data_origin, cost_cny, cost_usd. Answers the number of events
// written. Store errors are thrown.
std::int64_t export_events(std::ostream& out, ExportFormat format, const Period* period);

}  // namespace abacor::cli
