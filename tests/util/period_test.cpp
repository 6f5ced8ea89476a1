/*
 * Pins down how resolve_period turns a named period or a pair of dates into calendar days of a
 * time zone and the matching span of Unix seconds, how it words its refusals, and which texts
 * parse_time_zone reads. The period tests pass in both the clock and the zone, so their results
 * don't depend on when or where they run.
 */
#include "abacor/util/period.h"

#include <gtest/gtest.h>

#include <chrono>

namespace abacor {
namespace {

// Unix seconds of a UTC instant.
std::int64_t utc(int y, unsigned m, unsigned d, int h = 0) {
  using namespace std::chrono;
  return duration_cast<seconds>((sys_days{year{y} / month{m} / day{d}} + hours{h}).time_since_epoch()).count();
}

TEST(Period, NamedPeriodsAreTheUsersCalendarDays) {
  // 20:00 UTC on 15 January is already the 16th in Beijing.
  const TimePoint now = std::chrono::sys_days{std::chrono::year{2027} / 1 / 15} + std::chrono::hours{20};
  const TimeZone beijing{8 * 60};
  struct Case {
    const char* period;
    const char* since;
    const char* until;
    std::int64_t from, to;
  };
  // Both dates are included, and the span runs from local midnight of the first day to local
  // midnight after the last. Beijing midnight is 16:00 UTC on the day before, so "7d" covers 10 to
  // 16 January, seven days, from 16:00 UTC on the 9th to 16:00 UTC on the 16th.
  const Case cases[] = {
      {"today", "2027-01-16", "2027-01-16", utc(2027, 1, 15, 16), utc(2027, 1, 16, 16)},
      {"7d", "2027-01-10", "2027-01-16", utc(2027, 1, 9, 16), utc(2027, 1, 16, 16)},
      {"month", "2027-01-01", "2027-01-16", utc(2026, 12, 31, 16), utc(2027, 1, 16, 16)},
      {"30d", "2026-12-18", "2027-01-16", utc(2026, 12, 17, 16), utc(2027, 1, 16, 16)},
      {"last_month", "2026-12-01", "2026-12-31", utc(2026, 11, 30, 16), utc(2026, 12, 31, 16)},
  };
  for (const Case& c : cases) {
    const auto p = resolve_period(std::string(c.period), std::nullopt, std::nullopt, beijing, now);
    ASSERT_TRUE(p) << c.period;
    EXPECT_EQ(p->since, c.since) << c.period;
    EXPECT_EQ(p->until, c.until) << c.period;
    EXPECT_EQ(p->from_utc, c.from) << c.period;
    EXPECT_EQ(p->to_utc, c.to) << c.period;
  }
  EXPECT_EQ(resolve_period(std::string("month"), std::nullopt, std::nullopt, beijing, now)->label(),
            "本月（2027-01-01 至 2027-01-16）");
  // A range across a month boundary, in UTC-05:00.
  const auto range = resolve_period(std::nullopt, std::string("2026-11-30"), std::string("2026-12-01"),
                                    TimeZone{-5 * 60}, now);
  ASSERT_TRUE(range);
  // Midnight at UTC-05:00 is 05:00 UTC on the same date, and the end lies one day past `until`:
  // two days, 48 hours.
  EXPECT_EQ(range->from_utc, utc(2026, 11, 30, 5));
  EXPECT_EQ(range->to_utc, utc(2026, 12, 2, 5));
  // Nothing named, or "all": the all-time figures.
  EXPECT_FALSE(resolve_period(std::nullopt, std::nullopt, std::nullopt, beijing, now));
  EXPECT_FALSE(resolve_period(std::string("all"), std::nullopt, std::nullopt, beijing, now));
}

TEST(Period, BadValuesAreRefusedInWords) {
  const TimePoint now = std::chrono::sys_days{std::chrono::year{2027} / 1 / 15};
  const TimeZone z{0};
  struct Case {
    std::optional<std::string> period, since, until;
    const char* says;
  };
  const Case cases[] = {
      {"year", std::nullopt, std::nullopt, "未知的时间段"},
      {std::nullopt, "2027-02-30", std::nullopt, "不是有效的日期"},
      {std::nullopt, "2027/01/01", std::nullopt, "不是有效的日期"},
      {std::nullopt, "2027-01-10", "2027-01-01", "开始日期晚于结束日期"},
      {"month", "2027-01-01", std::nullopt, "只能二选一"},
  };
  for (const Case& c : cases) {
    try {
      resolve_period(c.period, c.since, c.until, z, now);
      // Reached only when nothing was thrown. An exception of another type isn't caught here and
      // fails the test by itself.
      ADD_FAILURE() << c.says;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Period, TimeZonesAreFixedOffsetsOrTheMachines) {
  EXPECT_EQ(parse_time_zone("+08:00"), TimeZone{480});
  EXPECT_EQ(parse_time_zone("UTC+8"), TimeZone{480});
  EXPECT_EQ(parse_time_zone("-05:30"), TimeZone{-330});
  EXPECT_EQ(parse_time_zone("local"), TimeZone{});
  EXPECT_EQ(parse_time_zone(""), TimeZone{});
  // Refused are an offset of 15 hours, a zone name, 60 minutes and a number without a sign.
  for (const char* bad : {"+15:00", "Asia/Shanghai", "+8:60", "8"}) EXPECT_FALSE(parse_time_zone(bad)) << bad;
  EXPECT_EQ(TimeZone{480}.label(), "UTC+08:00");
  EXPECT_EQ(TimeZone{480}.local_date(utc(2027, 1, 15, 16)), "2027-01-16");
  // 15:59:59 UTC is 23:59:59 at UTC+08:00, the last second of the 15th.
  EXPECT_EQ(TimeZone{480}.local_date(utc(2027, 1, 15, 15) + 3599), "2027-01-15");
}

}  // namespace
}  // namespace abacor
