#pragma once
// The event class rollup (store/analysis_rollup.h) with a time key, for the
// waste diagnoses and the cache analysis of a period: `event_class_day_rollup`
// per UTC day (date(timestamp)) and `event_class_hour_rollup` per UTC hour
// (strftime('%Y-%m-%d %H', timestamp)), each over the class key (source,
// model, composer, cache code, large input, large output) with the same
// normalisation. A period reads its whole UTC days from the day table and
// only the hours of its partial first and last UTC days from the hour table,
// as read_event_groups does with the event rollup, so a long period reads
// about as many rows as all time. Undatable events are in neither.
//
// How they stay exact (as the hour rollup): reading first catches up with
// the events added since the last read (ids above the recorded largest id);
// DELETE and UPDATE triggers subtract deleted events and move updated ones
// that a table already holds; a recorded count that does not add up rebuilds
// a table from all events. Created on first use, so older stores gain them.

#include <cstdint>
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

// The event class rows (as read_event_class_rollup gives them) of the
// events inside `period`, exact to the UTC hour: in a zone with a half-hour
// offset each end moves to the start of the UTC hour holding it. Call
// ensure_event_class_period_rollups first. Store errors are thrown.
std::vector<EventClassRow> read_event_class_rows(Db& db, const Period& period);

}  // namespace abacor
