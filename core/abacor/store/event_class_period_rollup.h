#pragma once
// The figures of the event class rollup (store/analysis_rollup.h) that the
// waste diagnoses and the cache analysis read, with a time key, for a
// period: `event_class_day_rollup` per UTC day (date(timestamp)) and
// `event_class_hour_rollup` per UTC hour (strftime('%Y-%m-%d %H',
// timestamp)), each per (source, model) with the class rollup's conditions
// summed into columns, so a day holds one row per source and model. A
// period reads its whole UTC days from the day table and only the hours of
// its partial first and last UTC days from the hour table, as
// read_event_groups does with the event rollup. Undatable events are in
// neither.
//
// How they stay exact (as the hour rollup): reading first catches up with
// the events added since the last read (ids above the recorded largest id);
// DELETE and UPDATE triggers subtract deleted events and move updated ones
// that a table already holds; a recorded count that does not add up rebuilds
// a table from all events. Created on first use, so older stores gain them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abacor/store/analysis_rollup.h"
#include "abacor/store/connection.h"
#include "abacor/util/period.h"

namespace abacor {

// Brings the event rollup up to date (its state gives the event count),
// creates the tables and triggers when missing and brings both up to date,
// each in an immediate transaction of its own when it is behind (call it
// outside a transaction). Store errors are thrown.
void ensure_event_class_period_rollups(Db& db);

// Per (source, model; null model apart) the figures of its events. "Plain"
// is any type but composer_context; cache codes are exact (null is none).
struct ClassFigures {
  std::string source;
  std::optional<std::string> model;
  std::int64_t plain_events = 0;
  std::int64_t hit_events = 0;         // plain, code 1
  std::int64_t created_events = 0;     // plain, code 2
  std::int64_t miss_events = 0;        // plain, code 0, input above WASTE_INPUT_TOKENS
  std::int64_t miss_input_tokens = 0;  // their input tokens
  std::int64_t output_events = 0;      // output above WASTE_OUTPUT_TOKENS, any type
  std::int64_t output_tokens = 0;      // their output tokens
};

// The same figures summed from the class rollup's rows (all time), ordered
// by source, then model (null first).
std::vector<ClassFigures> class_figures(const std::vector<EventClassRow>& rows);

// The figures of the events inside `period`, exact to the UTC hour (in a
// zone with a half-hour offset each end moves to the start of the UTC hour
// holding it), in the same order; it brings the two tables up to date first
// (ensure_event_class_period_rollups). With a null period, class_figures of
// the class rollup, which the caller made current (ensure_analysis_rollups).
// Store errors are thrown.
std::vector<ClassFigures> read_class_figures(Db& db, const Period* period);

}  // namespace abacor
