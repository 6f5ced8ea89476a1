#pragma once
// The hour rollup: `events` summed per (UTC hour, source, model, origin,
// cache code), the event rollup's group key with the UTC hour in place of
// the day. A period of the user's days starts and ends at a local midnight,
// which in most zones falls inside a UTC day; the views take the whole UTC
// days of a period from the event rollup and only the hours of its partial
// first and last UTC days from here, so a long period reads no more rows
// than a short one.
//
// How it stays exact (as the time rollup): reading it first catches up with
// the events added since the last read (ids above the recorded largest id,
// read by rowid range); triggers subtract deleted events and move updated
// ones that it already holds; when the recorded count does not add up with
// the table (events written some other way), it is rebuilt from all events.
// Created on first use, so older stores gain it.
//
// Keys: `hour` = strftime('%Y-%m-%d %H', timestamp) (the UTC hour the store
// reads in the text; offsets in the text are applied as date() applies
// them), '' when the store cannot date it; the rest as in the event rollup
// (null model '' with model_null 1, null origin '', null cache code 0).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "abacor/store/connection.h"
#include "abacor/util/period.h"

namespace abacor {

// Creates the tables and triggers when missing and brings the rollup up to
// date, in an immediate transaction of its own when it is behind (call it
// outside a transaction). `events_total` is the event count as the caller
// just read it (the event rollup's state); when it and the largest id match
// what the rollup recorded, nothing else is read. Store errors are thrown.
void ensure_event_hour_rollup(Db& db, std::int64_t events_total);

// The hour key of the UTC instant `utc` (Unix seconds, floored to its hour):
// "YYYY-MM-DD HH".
std::string utc_hour_key(std::int64_t utc);

// The span [from_utc, to_utc) as a day rollup and an hour rollup read it:
// the whole UTC days inside it as day keys ["YYYY-MM-DD", "YYYY-MM-DD"), and
// the hours before the first and after the last of them as hour keys
// [from, to) (the whole span in hours when it holds no whole day). Each end
// is floored to its UTC hour.
struct UtcSpans {
  std::optional<std::pair<std::string, std::string>> days;
  std::vector<std::pair<std::string, std::string>> hours;
};
UtcSpans utc_spans(std::int64_t from_utc, std::int64_t to_utc);

}  // namespace abacor
