// A local calendar date-time: a count of seconds from 1904-01-01 00:00:00
// local wall-clock time. The calendar fields come from that count by
// calendar arithmetic alone, with no time-zone conversion, so a stored time
// of 52200 reads as 14:30 in every zone and season.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>

namespace platform {

class Date;
// Objects are shared; an empty pointer is "none".
using DatePtr = std::shared_ptr<Date>;

class Date {
 public:
  // The present moment, from the current Env's clock.
  Date();
  // A date at the given count of seconds.
  explicit Date(double total_seconds) : total_seconds_(total_seconds) {}

  double TotalSeconds() const { return total_seconds_; }
  void SetTotalSeconds(double s) { total_seconds_ = s; }

  // Calendar fields. For a count that no calendar date can hold (not
  // finite, or beyond year +/- 200000) every field reads -1.
  int Year() const;
  int Month() const;      // 1..12
  int Day() const;        // 1..31
  int Hour() const;       // 0..23
  int Minute() const;     // 0..59
  int DayOfWeek() const;  // 1 = Sunday .. 7 = Saturday

 private:
  struct Fields {
    int year, month, day, hour, minute, day_of_week;
  };
  Fields Split() const;

  double total_seconds_;
};

// A new Date holding the present moment.
DatePtr NewDate();
// A new Date copied from other; from none, the present moment.
DatePtr NewDate(const DatePtr& other);

// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr double kUnixEpochTotalSeconds = 2082844800.0;

// Converts a UTC instant to the local wall-clock scale of Date, using the
// system's offset from UTC at that instant, in the time zone taken up by
// the last FollowTimeZone (or the first use).
double LocalTotalSecondsFromUnix(time_t seconds, long nanoseconds);

// Takes up the time zone in force now (TZ, or /etc/localtime when TZ is
// unset) for every local date that follows. With TZ unset this costs one
// stat of /etc/localtime, and the zone file is read again only when it has
// been replaced or changed. Called by the run loop before each tick, on the
// agent's thread.
void FollowTimeZone();

}  // namespace platform
