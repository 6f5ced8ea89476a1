#pragma once
// The bill rollup: `events` summed per (UTC hour, source, model, the tier
// brackets of the call's input) together with the prompt-cache tokens kept
// beside them (claude_cache_tokens), so that the bill-level estimate can
// price every call at its own time, with its own tier and its cache reads
// and writes at their own rates, from a few thousand rows instead of a
// million events.
//
// How it stays exact, as the time rollup does: reading it first catches up
// with the events added since the last read (ids above the recorded largest
// id, with their cache rows); triggers move the share of an event it already
// holds when the event is deleted or updated (BEFORE triggers, which still
// see the event's cache row), and when its cache row is added, changed or
// removed while the event stays; when the recorded count does not add up
// with the table, it is rebuilt from all events. Created on first use.
//
// Keys: `hour` = strftime('%Y-%m-%d %H', timestamp) in UTC, '' when the store
// cannot date the text; `source` and `model` '' for null (`model_null` 1 for
// a null model); `bracket_in` = tier_bracket(input tokens) and `bracket_all`
// = tier_bracket(input + cache reads + cache writes), input counted from 0.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

// The input sizes at which some vendor's tier begins ("above 200K input
// tokens"). A tier of the price catalogue must start at one of these, since
// the rollup records per call which of them its input exceeded; changing
// the list needs the rollup rebuilt (its state table is dropped for that).
inline constexpr std::int64_t TIER_THRESHOLDS[] = {32'000, 100'000, 128'000, 200'000, 256'000, 272'000};
inline constexpr std::size_t TIER_THRESHOLD_COUNT = std::size(TIER_THRESHOLDS);

// The number of thresholds `tokens` is strictly above (0 .. count).
constexpr int tier_bracket(std::int64_t tokens) {
  int b = 0;
  for (std::int64_t t : TIER_THRESHOLDS) b += tokens > t ? 1 : 0;
  return b;
}

// Creates the tables and triggers when missing and brings the rollup up to
// date, in an immediate transaction of its own when anything must be
// written (call it outside a transaction). Cheap when current: two reads of
// `events` (MAX(id) and COUNT(*)) and one of the state. Store errors are thrown.
void ensure_bill_rollup(Db& db);

struct BillRollupRow {
  std::string hour;                  // "YYYY-MM-DD HH", '' when undatable
  std::string source;
  std::optional<std::string> model;  // nullopt for a null model
  int bracket_in = 0;
  int bracket_all = 0;
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t write_5m_tokens = 0;  // writes without a split count as 5-minute writes
  std::int64_t write_1h_tokens = 0;

  bool operator==(const BillRollupRow&) const = default;
};

// Every row holding events, ordered by hour, source, model (null first),
// brackets; after ensure_bill_rollup.
std::vector<BillRollupRow> read_bill_rollup(Db& db);

// The same rows summed straight from `events` and claude_cache_tokens: what
// the rollup must equal (tests and checks).
std::vector<BillRollupRow> sum_bill_rows_from_events(Db& db);

}  // namespace abacor
