#pragma once
// The clock of the application and the time texts of the store and the API.
// Code that asks "what time is it?" asks now_utc(), so tests can pin the time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace abacor {

using TimePoint = std::chrono::system_clock::time_point;

// The current time: the pinned time when a test pinned one, else the system clock.
TimePoint now_utc();

// Pins now_utc() to `t` (or releases it with std::nullopt). Thread-safe.
void set_clock_for_testing(std::optional<TimePoint> t);

// "YYYY-MM-DD HH:MM:SS" in UTC: the store's default of now.
std::string utc_store_text(TimePoint t);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC: settings, alerts and audits.
std::string utc_z_text(TimePoint t);
// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00": agent runs.
std::string utc_iso_micro_text(TimePoint t);
// "YYYY-MM-DDTHH:MM:SS" (microseconds when non-zero) in local time without
// offset: connection test and sync times.
std::string local_naive_text(TimePoint t);
// "YYYY-MM-DD" of the UTC date.
std::string utc_date_text(TimePoint t);

inline std::string utc_now_store() { return utc_store_text(now_utc()); }
inline std::string utc_now_z() { return utc_z_text(now_utc()); }
inline std::string utc_now_iso_micro() { return utc_iso_micro_text(now_utc()); }
inline std::string local_now_naive() { return local_naive_text(now_utc()); }
inline std::string utc_today() { return utc_date_text(now_utc()); }

// Parses "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM]" as UTC
// (offsets applied). Returns nullopt for anything else.
std::optional<TimePoint> parse_utc_text(const std::string& text);

// parse_utc_text of a text that carries its zone: a trailing "Z" or an
// offset "+HH:MM" / "-HH:MM". A time without a zone is nullopt, since
// nothing says which clock it was read from.
std::optional<TimePoint> parse_zoned_time(const std::string& text);

// A proleptic Gregorian calendar day.
struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};
// Days since 1970-01-01 of a calendar day, and the calendar day of such a
// count (Howard Hinnant's algorithms; any year, no time zone).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// Whole days from `from` to `to`, rounded down (negative when `to` is earlier).
std::int64_t whole_days_between(TimePoint from, TimePoint to);

}  // namespace abacor
