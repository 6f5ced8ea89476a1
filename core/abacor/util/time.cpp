/*
 * Writes time points as the text forms of the store and the API, reads such texts back, and
 * converts between calendar days and day counts. The writers split a time point into whole-second
 * calendar fields and a microsecond remainder, print the fields with strftime and append the
 * remainder where the form carries one. Reading goes the other way through a single parser, which
 * subtracts the zone offset to reach UTC. The pinned clock is the one piece of state kept between
 * calls, and a mutex guards it.
 */
#include "abacor/util/time.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace abacor {

namespace {

std::mutex g_clock_mutex;
std::optional<TimePoint> g_pinned;

struct Parts {
  std::tm tm{};
  long micros = 0;
};

// The C library's reentrant calendar conversions; Windows names them apart.
void utc_fields(const std::time_t& tt, std::tm& tm) {
#if defined(_WIN32)
  // Windows takes the result first, the reverse of gmtime_r.
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
}

void local_fields(const std::time_t& tt, std::tm& tm) {
#if defined(_WIN32)
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
}

// Reads the fields as UTC; mktime would take them as local time and shift the result by the
// machine's zone.
std::time_t utc_seconds(std::tm& tm) {
#if defined(_WIN32)
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

Parts split_utc(TimePoint t) {
  using namespace std::chrono;
  Parts p;
  // Floor, not truncation, keeps the remainder in 0..999999 before 1970 too: -0.25 s becomes
  // second -1 plus 750000 microseconds.
  const auto secs = floor<seconds>(t);
  p.micros = static_cast<long>(duration_cast<microseconds>(t - secs).count());
  const std::time_t tt = system_clock::to_time_t(secs);
  utc_fields(tt, p.tm);
  return p;
}

Parts split_local(TimePoint t) {
  using namespace std::chrono;
  Parts p;
  const auto secs = floor<seconds>(t);
  p.micros = static_cast<long>(duration_cast<microseconds>(t - secs).count());
  const std::time_t tt = system_clock::to_time_t(secs);
  local_fields(tt, p.tm);
  return p;
}

std::string format(const std::tm& tm, const char* fmt) {
  char buf[64];
  // strftime returns 0 when the result does not fit, which would give an empty string; the longest
  // form used here takes 20 characters for a four-digit year.
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

TimePoint now_utc() {
  std::lock_guard lock(g_clock_mutex);
  if (g_pinned) return *g_pinned;
  return std::chrono::system_clock::now();
}

void set_clock_for_testing(std::optional<TimePoint> t) {
  std::lock_guard lock(g_clock_mutex);
  g_pinned = t;
}

std::string utc_store_text(TimePoint t) { return format(split_utc(t).tm, "%Y-%m-%d %H:%M:%S"); }

std::string utc_z_text(TimePoint t) { return format(split_utc(t).tm, "%Y-%m-%dT%H:%M:%SZ"); }

std::string utc_iso_micro_text(TimePoint t) {
  const Parts p = split_utc(t);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06ld", p.micros);
  return format(p.tm, "%Y-%m-%dT%H:%M:%S") + frac + "+00:00";
}

std::string local_naive_text(TimePoint t) {
  const Parts p = split_local(t);
  std::string out = format(p.tm, "%Y-%m-%dT%H:%M:%S");
  if (p.micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", p.micros);
    out += frac;
  }
  return out;
}

std::string utc_date_text(TimePoint t) { return format(split_utc(t).tm, "%Y-%m-%d"); }

std::optional<TimePoint> parse_utc_text(const std::string& text) {
  int y, mo, d, h, mi, s;
  char sep;
  int consumed = 0;
  // %n is not counted in the return value, so 7 means that the six numbers and the separator were
  // read and `consumed` is set.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                  &consumed) != 7 ||
      (sep != 'T' && sep != ' ')) {
    return std::nullopt;
  }
  size_t pos = static_cast<size_t>(consumed);
  long micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    long scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".25" adds 2 x 100000 and 5 x 10000, giving 250000. From the seventh digit on the scale is
      // 0, so finer digits are dropped, not rounded.
      if (scale > 0) micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  long offset_seconds = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      ++pos;
    } else if ((text[pos] == '+' || text[pos] == '-') && text.size() - pos >= 6) {
      int oh, om;
      if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
      // The offset is how far the written clock runs ahead of UTC, so it is subtracted below:
      // 10:00:00+08:00 gives 28800 and becomes 02:00:00 UTC.
      offset_seconds = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
      pos += 6;
    }
  }
  // A zone in another form, such as "+0800", was not consumed above and is rejected here along
  // with other trailing text.
  if (pos != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t tt = utc_seconds(tm);
  return std::chrono::system_clock::from_time_t(tt - offset_seconds) +
         std::chrono::microseconds(micros);
}

std::optional<TimePoint> parse_zoned_time(const std::string& text) {
  const std::size_t n = text.size();
  const bool zulu = n > 0 && text[n - 1] == 'Z';
  // The colon tells an offset from a bare date: "2024-01-05" also has '-' six characters from its
  // end.
  const bool offset = n >= 6 && (text[n - 6] == '+' || text[n - 6] == '-') && text[n - 3] == ':';
  if (!zulu && !offset) return std::nullopt;
  return parse_utc_text(text);
}

std::int64_t whole_days_between(TimePoint from, TimePoint to) {
  return std::chrono::floor<std::chrono::days>(to - from).count();
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day of the March-based year: March 1 is 0, April 1 is 31. Adding -3 wraps in
  // unsigned arithmetic and still yields m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // The corrections take out leap days before dividing: day 1460, the last of the first four
  // years, gives 1459 / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2)), m, d};
}

}  // namespace abacor
