/*
 * Checks the conversions between time points and the text forms used for the store, the API and
 * local time, and the replaceable clock behind the "now" functions. Expected texts are fixed, so
 * most cases need no real clock.
 */
#include "abacor/util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace abacor {
namespace {

// Dereferences the parsed optional unchecked, so use it only with text that parse_utc_text
// accepts.
TimePoint at(const char* text) { return *parse_utc_text(text); }

TEST(TimeTexts, FormsOfTheStoreAndApi) {
  const TimePoint t = at("2026-03-01T07:08:09.012345Z");
  EXPECT_EQ(utc_store_text(t), "2026-03-01 07:08:09");
  EXPECT_EQ(utc_z_text(t), "2026-03-01T07:08:09Z");
  EXPECT_EQ(utc_iso_micro_text(t), "2026-03-01T07:08:09.012345+00:00");
  EXPECT_EQ(utc_date_text(t), "2026-03-01");
}

TEST(TimeTexts, LocalTimeHasNoOffset) {
  // POSIX zone texts count hours west of UTC, so -8 lies east: 23:30 UTC becomes 07:30 the next
  // day. tzset makes the C library take up the change, here and after the unsetenv.
  setenv("TZ", "CST-8", 1);  // UTC+8 in the form glibc and the Windows C runtime both read
  tzset();
  EXPECT_EQ(local_naive_text(at("2026-03-01T23:30:00Z")), "2026-03-02T07:30:00");
  EXPECT_EQ(local_naive_text(at("2026-03-01T23:30:00.5Z")), "2026-03-02T07:30:00.500000");
  unsetenv("TZ");
  tzset();
}

TEST(ParseUtcText, AcceptsStoreAndIsoForms) {
  // 07:00 at +08:00 is 23:00 UTC the day before, which crosses into February.
  EXPECT_EQ(utc_z_text(at("2026-03-01T07:00:00+08:00")), "2026-02-28T23:00:00Z");
  EXPECT_EQ(utc_z_text(at("2026-03-01 07:00:00")), "2026-03-01T07:00:00Z");
  EXPECT_EQ(utc_z_text(at("2026-03-01T07:00:00.123Z")), "2026-03-01T07:00:00Z");
  EXPECT_EQ(utc_z_text(at("2026-03-01T07:00:00-05:30")), "2026-03-01T12:30:00Z");
  for (const char* bad : {"", "yesterday", "2026-03-01", "2026-03-01T07:00:00+0x:00",
                          "2026-03-01T07:00:00Zjunk"}) {
    EXPECT_FALSE(parse_utc_text(bad)) << bad;
  }
}

TEST(Clock, CanBePinnedAndReleased) {
  set_clock_for_testing(at("2030-01-02T03:04:05Z"));
  EXPECT_EQ(utc_now_store(), "2030-01-02 03:04:05");
  EXPECT_EQ(utc_today(), "2030-01-02");
  set_clock_for_testing(std::nullopt);
  // Released, the clock is the system's again (either side of a midnight).
  const std::string before = utc_date_text(std::chrono::system_clock::now());
  const std::string today = utc_today();
  const std::string after = utc_date_text(std::chrono::system_clock::now());
  EXPECT_TRUE(today == before || today == after) << today;
}

}  // namespace
}  // namespace abacor
