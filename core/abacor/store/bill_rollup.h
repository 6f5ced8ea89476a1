#pragma once
// The bill rollup: `events` summed per (model, source, UTC hour, tier
// bracket of the call's whole prompt) together with the prompt-cache tokens
// kept beside them (claude_cache_tokens), so that the bill-level estimate
// can price every call at its own time and tier, with its cache reads and
// writes at their own rates, without reading a million events.
//
// How it stays exact: reading it first catches up with the events added
// since the last read (ids above the recorded largest id, with their cache
// rows); triggers move the share of an event it already holds when the event
// is deleted or updated (BEFORE triggers, which still see the event's cache
// row), and when its cache row is added, changed or removed while the event
// stays; when the recorded count does not add up with the table, it is
// rebuilt from all events under a new generation.
//
// Every change of the rollup is also written, as a signed share row, to the
// journal (bill_rollup_journal, numbered by `seq`), so that a reader that
// priced the rollup once can price only what changed since (see
// BillRollupMark); the journal keeps its last 100,000 rows at least.
//
// Keys: `model` '' for null (`model_null` 1); `source` '' for null; `hour` =
// strftime('%Y-%m-%d %H', timestamp) in UTC, '' when the store cannot date
// the text; `bracket` = tier_bracket(the call's whole prompt): its input as
// logged for the sources whose input already holds the cache
// (source_input_includes_cache), else input + cache reads + cache writes.
// Token sums count negative inputs and outputs as 0.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

// The input sizes at which some vendor's tier begins ("above 200K input
// tokens"). A tier of the price catalogue must start at one of these, since
// the rollup records per call which of them its prompt exceeded; changing
// the list needs the rollup rebuilt (drop bill_rollup_state for that).
inline constexpr std::int64_t TIER_THRESHOLDS[] = {32'000, 100'000, 128'000, 200'000, 256'000, 272'000};
inline constexpr std::size_t TIER_THRESHOLD_COUNT = std::size(TIER_THRESHOLDS);

// The number of thresholds `tokens` is strictly above (0 .. count).
constexpr int tier_bracket(std::int64_t tokens) {
  int b = 0;
  for (std::int64_t t : TIER_THRESHOLDS) b += tokens > t ? 1 : 0;
  return b;
}

// Sources whose logs count cached input inside their input count
// (OpenAI-style usage): Continue's promptTokens hold the cachedTokens it
// reports (its reader keeps cache tokens only for such usage). Here so that
// the rollup's bracket and the estimate's billed input agree.
inline constexpr std::array<std::string_view, 1> INPUT_WITH_CACHE_SOURCES = {"continue"};
bool source_input_includes_cache(std::string_view source);

// Creates the tables and triggers when missing and brings the rollup up to
// date, in an immediate transaction of its own when anything must be
// written (call it outside a transaction). Cheap when current: MAX(id) and
// COUNT(*) of `events` and the state row. Store errors are thrown.
void ensure_bill_rollup(Db& db);

// Whether the rollup's tables exist (ensure_bill_rollup has run on this store).
bool has_bill_rollup(Db& db);

struct BillRollupRow {
  std::optional<std::string> model;  // nullopt for a null model
  std::string source;
  std::string hour;                  // "YYYY-MM-DD HH", '' when undatable
  int bracket = 0;
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t write_5m_tokens = 0;  // writes without a split count as 5-minute writes
  std::int64_t write_1h_tokens = 0;

  bool operator==(const BillRollupRow&) const = default;
};

// Where the rollup stands: a reader that priced it at one mark can catch up
// to a later one by reading the journal after `last_seq`, unless the
// generation changed (rebuilt) or the journal was trimmed past its mark.
struct BillRollupMark {
  std::int64_t generation = 0;
  std::int64_t last_seq = 0;         // the last journal row written
  std::int64_t trimmed_through = 0;  // journal rows up to this one are gone
  bool operator==(const BillRollupMark&) const = default;
};
BillRollupMark read_bill_mark(Db& db);

// Every row holding events, ordered by model (null first), source, hour,
// bracket; after ensure_bill_rollup.
std::vector<BillRollupRow> read_bill_rollup(Db& db);
// The rows of one model (its key range), in the same order.
std::vector<BillRollupRow> read_bill_rollup_model(Db& db, const std::optional<std::string>& model);
// The rows of the hours from `from_hour` to before `to_hour` ("YYYY-MM-DD HH").
std::vector<BillRollupRow> read_bill_rollup_hours(Db& db, const std::string& from_hour, const std::string& to_hour);
// The journal's signed share rows after `seq`, in order.
std::vector<BillRollupRow> read_bill_journal(Db& db, std::int64_t after_seq);

// The same rows summed straight from `events` and claude_cache_tokens: what
// the rollup must equal (tests and checks).
std::vector<BillRollupRow> sum_bill_rows_from_events(Db& db);

// The rows of the events the rollup does not hold yet (ids above its
// recorded largest; all events before its first catch-up), summed from
// `events` by id range: what a reader that must not write (the status line)
// adds to the rollup's rows to see every stored event.
std::vector<BillRollupRow> sum_bill_rows_not_held(Db& db);

// The rows of one session's events, summed straight from `events` through
// its session index (with their cache rows): a session's bill without the
// rollup, which has no session key.
std::vector<BillRollupRow> sum_bill_rows_of_session(Db& db, const std::string& session_id);

// The rows of every session ('' for events without one) over the events of
// the UTC hours [from_hour, to_hour) ("YYYY-MM-DD HH"; every event when both
// are empty), summed from `events`: one pass over the events it covers.
struct SessionBillRow {
  std::string session_id;
  BillRollupRow row;
};
std::vector<SessionBillRow> sum_bill_rows_by_session(Db& db, const std::string& from_hour, const std::string& to_hour);

// One event with its share in the rollup's shape (its own hour, bracket and
// cache tokens): what an export prices per event.
struct EventBillRow {
  std::int64_t id = 0;
  std::string timestamp;  // as stored ('' for null)
  std::string event_type;
  std::string session_id;
  std::string project;
  std::string data_origin;
  std::int64_t cache_hit = 0;
  BillRollupRow row;  // events 1
};

// Hands `each` every event of the UTC hours [from_hour, to_hour) (every
// event when both are empty) in id order, one at a time, read in one pass.
void for_each_event_bill_row(Db& db, const std::string& from_hour, const std::string& to_hour,
                             const std::function<void(const EventBillRow&)>& each);

}  // namespace abacor
