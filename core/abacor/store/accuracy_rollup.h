#pragma once
// Three rollups for the accuracy audit, which asks of every event whether it
// carries tokens at all, which event type it has and to which session it
// belongs: questions the event rollup cannot answer.
//
//  - `token_class_rollup`: events summed per (source, model, event type,
//    cache class, token class). The cache class is 1 for a cache code above
//    0, 0 for 0 or null, -1 below 0; the token class is 1 for a valid event
//    (input_tokens > 0 or output_tokens > 0), 0 when both counts are exactly
//    0, -1 otherwise (a null or negative count without a positive one).
//    Token sums take null as 0. A few hundred rows on a heavy store.
//  - `valid_day_rollup`: valid events summed per calendar day (`date()` of
//    the timestamp, '' when the store cannot date the text).
//  - `session_token_rollup`: valid events per (session, source) with their
//    count, token sum and largest single event (input plus output tokens;
//    on a tie the earliest id) with that event's id and model. A null
//    session is '' with `session_null` 1.
//
// How they stay exact, as the analysis rollups do: reading first catches up
// with the events added since the last read (ids above the recorded largest
// id); a delete shows as a count that no longer adds up and an UPDATE of a
// column they read marks them stale through a trigger, and either rebuilds
// them from all events at the next read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

// Creates the tables and triggers when missing and brings the three rollups
// up to date. Runs its writes in an immediate transaction of its own when
// the caller holds none. Store errors are thrown.
void ensure_accuracy_rollups(Db& db);

struct TokenClassRow {
  std::string source;
  std::optional<std::string> model;  // nullopt for a null model
  std::string event_type;
  int cache_class = 0;  // 1, 0 or -1 (see above)
  int token_class = 0;  // 1 valid, 0 both counts 0, -1 otherwise
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;

  bool operator==(const TokenClassRow&) const = default;
};
// Every row of `token_class_rollup`; call ensure_accuracy_rollups first.
std::vector<TokenClassRow> read_token_class_rollup(Db& db);

struct ValidDay {
  std::string day;  // "YYYY-MM-DD", '' for events the store cannot date
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;

  bool operator==(const ValidDay&) const = default;
};
// The days with valid events, ascending ('' first).
std::vector<ValidDay> read_valid_days(Db& db);

// The valid events of one session (over every source), or of all events
// without a session.
struct SessionTotals {
  std::optional<std::string> session_id;  // nullopt: the events without a session
  std::int64_t events = 0;
  std::int64_t tokens = 0;
  std::int64_t max_event_tokens = 0;
  std::int64_t max_event_id = 0;
  std::optional<std::string> max_event_model;

  bool operator==(const SessionTotals&) const = default;
};
// One entry per session, in the store's order of session ids.
std::vector<SessionTotals> read_session_totals(Db& db);
// Per source, its distinct non-null sessions among valid events.
std::map<std::string, std::int64_t> read_source_session_counts(Db& db);

}  // namespace abacor
