#pragma once
// Spans of the user's calendar days, as the views sum events over them
// ("today", "this month", a custom range), and the time zone those days are
// counted in. A day runs from its local midnight to the next one; a span is
// carried as the UTC instants of those midnights, so that readers of hourly
// rollups can take exactly its hours.

#include <cstdint>
#include <optional>
#include <string>

#include "abacor/util/time.h"

namespace abacor {

// The zone the user's days are counted in: a fixed offset from UTC
// ("+08:00", no summer time), or the machine's own zone.
struct TimeZone {
  std::optional<int> offset_minutes;  // nullopt: the machine's local zone

  // The UTC instant (Unix seconds) of the local midnight that starts the
  // calendar day y-m-d.
  std::int64_t midnight_utc(int year, unsigned month, unsigned day) const;
  // The local calendar day "YYYY-MM-DD" holding the instant `utc` (Unix seconds).
  std::string local_date(std::int64_t utc) const;
  // "UTC+08:00", or "本机时区" for the machine's zone.
  std::string label() const;
  bool operator==(const TimeZone&) const = default;
};

// "local" (or empty) is the machine's zone; "+08:00", "-05:30", "UTC+8",
// "+8" are fixed offsets (from -14:00 to +14:00). Nullopt for anything else.
std::optional<TimeZone> parse_time_zone(const std::string& text);

struct Period {
  std::string key;    // "today", "7d", "month", "30d", "last_month", "custom"
  std::string since;  // first local day, "YYYY-MM-DD"
  std::string until;  // last local day, inclusive
  std::int64_t from_utc = 0;  // Unix seconds of since's local midnight
  std::int64_t to_utc = 0;    // Unix seconds of the local midnight after until (exclusive)
  TimeZone zone;              // the zone its days are counted in

  // The caption of the period in Chinese: "本月（2027-01-01 至 2027-01-31）".
  std::string label() const;
  bool operator==(const Period&) const = default;
};

// The period a request names with `period` (today, 7d, month, 30d,
// last_month, all) or `since` / `until` (local calendar days, inclusive;
// either alone runs from the first or to the last day there is), counted in
// `zone` at `now`. Nullopt when none is given or the period is "all": the
// route answers its all-time figures. Throws std::invalid_argument with a
// Chinese message for a bad value (an unknown period, a date that is not a
// calendar day, since after until, a period beside since/until).
std::optional<Period> resolve_period(const std::optional<std::string>& period,
                                     const std::optional<std::string>& since,
                                     const std::optional<std::string>& until, const TimeZone& zone,
                                     TimePoint now);

}  // namespace abacor
