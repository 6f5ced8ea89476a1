#pragma once
// The time rollup: `events` counted per (first ten characters of the
// timestamp text, calendar day, hour of day), with their token sums. The
// event rollup has no hour and keys days by date(), while the ledger's
// insights need the hour of every event and a recent window chosen by
// comparing the timestamp text with a date; both come from here in a few
// thousand rows instead of a scan of a million events.
//
// How it stays exact: reading it first catches up with the events added
// since the last read (ids above the recorded largest id, read by rowid
// range); triggers subtract deleted events and move updated ones that it
// already holds; when the recorded count does not add up with the table
// (events written some other way), it is rebuilt from all events. The
// tables and triggers are created on first use, so older stores gain them.
//
// Keys: `prefix` = substr(timestamp, 1, 10) (the text `timestamp >= 'D'`
// compares for a ten-character date D), `day` = date(timestamp) or '' when
// the store cannot date the text, `hour` = the UTC hour 0..23, or -1 when
// the timestamp has no readable hour.

#include <cstdint>
#include <string>
#include <vector>

#include "abacor/store/connection.h"

namespace abacor {

inline constexpr std::int64_t UNKNOWN_HOUR = -1;

// Creates the tables and triggers when missing and brings the rollup up to
// date. `events_total` is the number of events as the caller just read it
// from the event rollup; when it and the largest id match what the rollup
// recorded, nothing else is read (counting a million events takes longer
// than everything else the views read). Otherwise the rollup is checked
// against the table and caught up, or rebuilt, in an immediate transaction
// of its own, so call it outside a transaction. Store errors are thrown.
void ensure_event_time_rollup(Db& db, std::int64_t events_total);

struct DayUsage {
  std::string day;  // '' for timestamps without a calendar day
  std::int64_t tokens = 0;  // input plus output
  std::int64_t events = 0;
};
// The events whose timestamp text is not less than `since` (a "YYYY-MM-DD"
// date), per calendar day, days ascending ('' first).
std::vector<DayUsage> read_days_since(Db& db, const std::string& since);

struct HourCount {
  std::int64_t hour = 0;  // UNKNOWN_HOUR when unreadable
  std::int64_t events = 0;
};
// Every hour that has events, most events first (earlier hour on a tie).
std::vector<HourCount> read_hour_counts(Db& db);
// The same over the UTC hours starting in [from_utc, to_utc) (Unix seconds)
// only; events without a readable hour are in none.
std::vector<HourCount> read_hour_counts(Db& db, std::int64_t from_utc, std::int64_t to_utc);

}  // namespace abacor
