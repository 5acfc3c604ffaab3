/*
 * Checks that Date splits a count of seconds, counted from midnight at the start of 1904 on the
 * local scale, into calendar fields, with fractions cut and negative counts reaching back before
 * 1904. Values that no calendar can hold read -1. NewDate takes the fake environment's clock or
 * copies another Date, and LocalTotalSecondsFromUnix moves Unix seconds onto the local scale with
 * the zone's offset.
 */
#include "platform/base/date.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fake_env.h"

namespace platform {
namespace {

using testing_support::LocalSeconds;

// dow counts Sunday as 1 through Saturday as 7, as the Sun and Sat cases show, so second 0, a
// Friday, is 6.
struct DateCase {
  double seconds;
  int year, month, day, hour, minute, dow;
};

TEST(DateTest, CalendarFieldsFromTotalSeconds) {
  const DateCase cases[] = {
      {0, 1904, 1, 1, 0, 0, 6},             // a Friday
      {52200, 1904, 1, 1, 14, 30, 6},       // 14:30 in every zone
      {52200.9, 1904, 1, 1, 14, 30, 6},     // fractions are cut
      {-1, 1903, 12, 31, 23, 59, 5},
      {LocalSeconds(2026, 12, 16, 14, 30), 2026, 12, 16, 14, 30, 4},  // Wed
      {LocalSeconds(2024, 2, 29, 23, 59, 59), 2024, 2, 29, 23, 59, 5},
      {LocalSeconds(2000, 3, 1, 0, 0), 2000, 3, 1, 0, 0, 4},
      {LocalSeconds(2026, 12, 20, 8, 5), 2026, 12, 20, 8, 5, 1},     // Sun
      {LocalSeconds(2026, 12, 19, 8, 5), 2026, 12, 19, 8, 5, 7},     // Sat
  };
  for (const auto& c : cases) {
    Date d(c.seconds);
    EXPECT_EQ(d.Year(), c.year) << c.seconds;
    EXPECT_EQ(d.Month(), c.month) << c.seconds;
    EXPECT_EQ(d.Day(), c.day) << c.seconds;
    EXPECT_EQ(d.Hour(), c.hour) << c.seconds;
    EXPECT_EQ(d.Minute(), c.minute) << c.seconds;
    EXPECT_EQ(d.DayOfWeek(), c.dow) << c.seconds;
  }
}

TEST(DateTest, CountsNoCalendarCanHoldReadMinusOne) {
  // 1e300 is finite but far past any year the fields can count, so it must read -1 like the
  // infinities and NaN.
  for (double s : {HUGE_VAL, -HUGE_VAL, double(NAN), 1e300}) {
    Date d(s);
    EXPECT_EQ(d.Hour(), -1);
    EXPECT_EQ(d.Minute(), -1);
    EXPECT_EQ(d.DayOfWeek(), -1);
  }
}

TEST(DateTest, NewDateTakesTheClockOfTheEnvAndCopies) {
  testing_support::ScopedFakeEnv env;
  env->now = 1234.5;
  DatePtr now = NewDate();
  EXPECT_EQ(now->TotalSeconds(), 1234.5);
  // Given a Date, NewDate makes a separate object with the same seconds; given a null DatePtr it
  // reads the environment's clock again, which the later check against 99 shows.
  DatePtr copy = NewDate(now);
  EXPECT_NE(copy, now);
  EXPECT_EQ(copy->TotalSeconds(), 1234.5);
  env->now = 99;
  EXPECT_EQ(NewDate(DatePtr())->TotalSeconds(), 99);
}

TEST(DateTest, LocalScaleAddsTheZoneOffset) {
  // tzset is needed after each change to TZ so that the C library rereads it; EXPECT failures do
  // not return early, so the reset at the end always runs.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-07-01 12:00 UTC is 14:00 in Berlin (summer time).
  Date summer(LocalTotalSecondsFromUnix(1782907200, 0));
  EXPECT_EQ(summer.Hour(), 14);
  // 2026-01-01 12:00 UTC is 13:00 in Berlin.
  Date winter(LocalTotalSecondsFromUnix(1767268800, 0));
  EXPECT_EQ(winter.Hour(), 13);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace platform
