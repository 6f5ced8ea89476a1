#pragma once
// Two rollups for the waste diagnostics, the alerts and the model views,
// which ask what the event rollup cannot answer: per event conditions (a
// large input that missed the cache, a large output, the exact cache code
// with null apart, composer context) and per model the first and last
// timestamp text and the distinct sessions.
//
//  - `event_class_rollup`: events summed per (source, model, composer,
//    cache code, large input, large output). `cache_hit` is the stored code
//    with null as 0 and `cache_null` 1; `large_input` is input_tokens above
//    WASTE_INPUT_TOKENS, `large_output` output_tokens above
//    WASTE_OUTPUT_TOKENS (nulls as 0).
//  - `model_session_rollup`: events of a non-null model per (model, session),
//    with their count and smallest and greatest timestamp text. A null
//    session is '' with `session_null` 1. Read per model only (distinct
//    sessions): a heavy store holds hundreds of thousands of sessions.
//  - `model_span_rollup`: per non-null model its event count and smallest and
//    greatest timestamp text: one row per model for the lists.
//
// How they stay exact: reading first catches up with the events added since
// the last read (ids above the recorded largest id, by rowid range); any
// delete shows as a count that no longer adds up, and an UPDATE of a column
// they read marks them stale through a trigger, and either rebuilds them
// from all events at the next read. Deletes and updates of events are rare
// (archiving, clearing demonstration data, renaming Cursor's "default"
// model), and a smallest or greatest timestamp cannot be subtracted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

inline constexpr std::int64_t WASTE_INPUT_TOKENS = 5000;
inline constexpr std::int64_t WASTE_OUTPUT_TOKENS = 2000;

// Creates the tables and triggers when missing and brings both rollups up
// to date. Runs its writes in an immediate transaction of its own when the
// caller holds none. Store errors are thrown.
void ensure_analysis_rollups(Db& db);

struct EventClassRow {
  std::string source;
  std::optional<std::string> model;  // nullopt for a null model
  bool composer = false;             // event_type 'composer_context'
  std::optional<std::int64_t> cache_hit;  // nullopt for a null code
  bool large_input = false;
  bool large_output = false;
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};
// Every row of `event_class_rollup`; call ensure_analysis_rollups first.
std::vector<EventClassRow> read_event_class_rollup(Db& db);

struct ModelSpan {
  std::string model;
  std::string first_seen;  // smallest timestamp text
  std::string last_seen;   // greatest timestamp text
  std::int64_t events = 0;
};
// Per non-null model (the empty name included), ordered by model as the
// store orders text; with `model`, only that one. Call
// ensure_analysis_rollups first.
std::vector<ModelSpan> read_model_spans(Db& db, const std::optional<std::string>& model = {});
// The distinct non-null session ids of the model's events.
std::int64_t count_model_sessions(Db& db, const std::string& model);

// The model names that contain `text` by the store's LIKE (case-insensitive
// for ASCII letters; % and _ in `text` keep their pattern meaning).
std::vector<std::string> model_names_like(Db& db, const std::string& text);

// --- read from the event rollup (event_rollup.h), which must be current ---

struct ModelDays {
  std::string model;
  std::optional<std::string> first_day;  // smallest calendar day; nullopt when none
  std::optional<std::string> last_day;   // greatest calendar day
};
// Per non-null model (the empty name included), ordered by model.
std::vector<ModelDays> read_model_days(Db& db);
// The distinct calendar days of the model's events.
std::int64_t count_model_active_days(Db& db, const std::string& model);

struct DayFigures {
  std::string day;
  std::int64_t events = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_hit_events = 0;  // cache code above 0
};
// Per calendar day of the model's events, the `limit` latest days that have
// events, oldest first. Undatable events belong to no day.
std::vector<DayFigures> read_model_trend(Db& db, const std::string& model, std::int64_t limit);
// The events of one calendar day ("YYYY-MM-DD") summed over everything.
DayFigures read_day_totals(Db& db, const std::string& day);

}  // namespace abacor
