#include "platform/base/date.h"

#include <cmath>

#include "platform/base/env.h"

namespace platform {
namespace {

constexpr double kLimit = 6.4e15;  // about year 200000 either way

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

}  // namespace

Date::Date() : total_seconds_(Env::Current()->NowLocalTotalSeconds()) {}

Date::Fields Date::Split() const {
  if (!std::isfinite(total_seconds_) || std::fabs(total_seconds_) > kLimit)
    return {-1, -1, -1, -1, -1, -1};
  const double whole = std::floor(total_seconds_);
  const int64_t secs = static_cast<int64_t>(whole);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  Fields f;
  // 1904-01-01 is day 0 here and 24107 days before 1970-01-01.
  CivilFromDays(days - 24107, &f.year, &f.month, &f.day);
  f.hour = static_cast<int>(rem / 3600);
  f.minute = static_cast<int>(rem / 60 % 60);
  // 1904-01-01 was a Friday (6).
  int64_t w = (days + 5) % 7;
  if (w < 0) w += 7;
  f.day_of_week = static_cast<int>(w) + 1;
  return f;
}

int Date::Year() const { return Split().year; }
int Date::Month() const { return Split().month; }
int Date::Day() const { return Split().day; }
int Date::Hour() const { return Split().hour; }
int Date::Minute() const { return Split().minute; }
int Date::DayOfWeek() const { return Split().day_of_week; }

DatePtr NewDate() { return std::make_shared<Date>(); }

DatePtr NewDate(const DatePtr& other) {
  if (!other) return NewDate();
  return std::make_shared<Date>(other->TotalSeconds());
}

double LocalTotalSecondsFromUnix(time_t seconds, long nanoseconds) {
  struct tm local;
  long offset = 0;
  if (localtime_r(&seconds, &local)) offset = local.tm_gmtoff;
  return static_cast<double>(seconds) + static_cast<double>(offset) +
         kUnixEpochTotalSeconds + static_cast<double>(nanoseconds) / 1e9;
}

// The C library loads the zone once and localtime_r never looks again;
// tzset compares the zone file's device, inode and modification time with
// those it loaded and reads it again when they differ.
void FollowTimeZone() { tzset(); }

}  // namespace platform
