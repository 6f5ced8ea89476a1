/*
 * Turns a named period or a pair of dates into calendar days and the UTC seconds that bound them
 * in a chosen time zone. resolve_period() first finds today's date in that zone, picks the first
 * and last day from it, and converts both to midnights. Days are handled as civil dates and become
 * seconds only at the end. A zone with offset_minutes uses plain arithmetic; without it, the
 * machine's own zone rules apply through the C library.
 */
#include "abacor/util/period.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "abacor/util/text.h"

namespace abacor {

namespace {

constexpr std::int64_t DAY = 86'400;

using Ymd = CivilDate;

unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

std::string date_text(const Ymd& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

std::optional<Ymd> parse_date(const std::string& text) {
  const std::string_view t = trim(text);
  // The length check makes leading zeros mandatory: "2024-3-5" is refused, "2024-03-05" passes. It
  // also keeps the fixed positions below in range.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  const int y = std::stoi(std::string(t.substr(0, 4)));
  const auto m = static_cast<unsigned>(std::stoi(std::string(t.substr(5, 2))));
  const auto d = static_cast<unsigned>(std::stoi(std::string(t.substr(8, 2))));
  // The month is tested before days_in_month() uses it as an array index.
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return Ymd{y, m, d};
}

Ymd add_days(const Ymd& d, std::int64_t n) { return civil_from_days(days_from_civil(d.year, d.month, d.day) + n); }

}  // namespace

std::int64_t TimeZone::midnight_utc(int year, unsigned month, unsigned day) const {
  // Local midnight comes earlier in UTC for zones east of it: at +08:00 (480 minutes), 1970-01-02
  // gives 86400 - 28800 = 57600.
  if (offset_minutes) return days_from_civil(year, month, day) * DAY - *offset_minutes * 60;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_isdst = -1;  // the zone's own rule for that day
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::string TimeZone::local_date(std::int64_t utc) const {
  if (offset_minutes) {
    const std::int64_t local = utc + *offset_minutes * 60;
    // Division rounds toward zero, so negative times are shifted to round down: -1 gives (-1 -
    // 86400 + 1) / 86400 = -1, the day before 1970-01-01.
    return date_text(civil_from_days(local >= 0 ? local / DAY : (local - DAY + 1) / DAY));
  }
  const std::time_t tt = static_cast<std::time_t>(utc);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return date_text(Ymd{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)});
}

std::string TimeZone::label() const {
  if (!offset_minutes) return "本机时区";
  const int m = *offset_minutes;
  char buf[32];
  // The sign is printed apart from the absolute value, so -30 reads UTC-00:30 rather than losing
  // its minus in a zero hour.
  std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
  return buf;
}

std::optional<TimeZone> parse_time_zone(const std::string& raw) {
  std::string t = to_lower(trim(raw));
  if (t.empty() || t == "local") return TimeZone{};
  // The prefix is optional but a sign must follow: "utc+8" gives 480 minutes and "-3:30" gives
  // -210, while "utc" alone is refused.
  if (t.rfind("utc", 0) == 0) t.erase(0, 3);
  if (t.empty() || (t[0] != '+' && t[0] != '-')) return std::nullopt;
  const int sign = t[0] == '-' ? -1 : 1;
  const std::string rest = t.substr(1);
  int hours = 0, minutes = 0;
  const auto colon = rest.find(':');
  const std::string h = colon == std::string::npos ? rest : rest.substr(0, colon);
  const std::string mm = colon == std::string::npos ? "0" : rest.substr(colon + 1);
  if (h.empty() || h.size() > 2 || mm.empty() || mm.size() > 2) return std::nullopt;
  for (char c : h + mm) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  hours = std::stoi(h);
  minutes = std::stoi(mm);
  // The bound applies to the total, so 14:00 passes and 14:01 does not, in either direction.
  if (minutes > 59 || hours * 60 + minutes > 14 * 60) return std::nullopt;
  return TimeZone{sign * (hours * 60 + minutes)};
}

std::string Period::label() const {
  static const std::pair<const char*, const char*> NAMES[] = {
      {"today", "今天"}, {"7d", "近 7 天"}, {"month", "本月"}, {"30d", "近 30 天"}, {"last_month", "上月"}};
  std::string name = "自定义";
  for (const auto& [k, n] : NAMES) {
    if (key == k) name = n;
  }
  // A period of one day shows its date once instead of as a range.
  return name + "（" + (since == until ? since : since + " 至 " + until) + "）";
}

std::optional<Period> resolve_period(const std::optional<std::string>& period_text,
                                     const std::optional<std::string>& since_text,
                                     const std::optional<std::string>& until_text, const TimeZone& zone,
                                     TimePoint now) {
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // parse_date() yields nothing before 1970, so `now` must fall in 1970 or later in this zone.
  const Ymd today = *parse_date(zone.local_date(now_s));
  auto make = [&](std::string key, const Ymd& first, const Ymd& last) {
    Period p;
    p.key = std::move(key);
    p.since = date_text(first);
    p.until = date_text(last);
    p.from_utc = zone.midnight_utc(first.year, first.month, first.day);
    // to_utc is the midnight after the last day, so that day is covered whole. Going through the
    // calendar rather than adding 86400 seconds keeps this right on days when clocks change and a
    // day has 23 or 25 hours.
    const Ymd after = add_days(last, 1);
    p.to_utc = zone.midnight_utc(after.year, after.month, after.day);
    p.zone = zone;
    return p;
  };
  // Blank texts count as not given, so an empty since or until does not clash with a period.
  const bool has_range = (since_text && !trim(*since_text).empty()) || (until_text && !trim(*until_text).empty());
  if (period_text && !trim(*period_text).empty()) {
    if (has_range) throw std::invalid_argument("period 与 since/until 只能二选一");
    const std::string key = to_lower(trim(*period_text));
    if (key == "all") return std::nullopt;
    if (key == "today") return make(key, today, today);
    // Today is one of the seven days, hence -6: on 10 March the period starts on 4 March.
    if (key == "7d") return make(key, add_days(today, -6), today);
    if (key == "30d") return make(key, add_days(today, -29), today);
    if (key == "month") return make(key, Ymd{today.year, today.month, 1}, today);
    if (key == "last_month") {
      // January steps back to December of the previous year. In March 2024 the result is
      // 2024-02-01 to 2024-02-29.
      const Ymd first = today.month == 1 ? Ymd{today.year - 1, 12, 1} : Ymd{today.year, today.month - 1, 1};
      return make(key, first, Ymd{first.year, first.month, days_in_month(first.year, first.month)});
    }
    throw std::invalid_argument("未知的时间段「" + std::string(trim(*period_text)) +
                                "」，可选 today、7d、month、30d、last_month、all");
  }
  // No selection at all gives the same nullopt as "all": no time limits.
  if (!has_range) return std::nullopt;
  auto day_of = [](const std::optional<std::string>& text, const char* what) -> std::optional<Ymd> {
    if (!text || trim(*text).empty()) return std::nullopt;
    const auto d = parse_date(*text);
    if (!d) throw std::invalid_argument(std::string(what) + "「" + *text + "」不是有效的日期（YYYY-MM-DD）");
    return d;
  };
  const auto since = day_of(since_text, "开始日期");
  const auto until = day_of(until_text, "结束日期");
  // Starting on 2 January keeps the default's midnight non-negative in UTC even at +14:00: 86400 -
  // 50400 = 36000.
  const Ymd first = since.value_or(Ymd{1970, 1, 2});
  const Ymd last = until.value_or(today);
  // An open end means today, so a start date in the future given alone is refused here too.
  if (days_from_civil(first.year, first.month, first.day) > days_from_civil(last.year, last.month, last.day)) {
    throw std::invalid_argument("开始日期晚于结束日期");
  }
  return make("custom", first, last);
}

}  // namespace abacor
