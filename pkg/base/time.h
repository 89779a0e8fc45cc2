// Time instants with Go's semantics.
//
// base::Time is an instant (seconds and nanoseconds since the Unix epoch)
// plus the UTC offset it is shown in. Comparisons look at the instant only.
// The zero Time is Go's zero time, 0001-01-01T00:00:00Z, so records that
// were never set print and compare as they do in the stored formats.
//
// Records in the database hold plain int64 microseconds; the helpers below
// convert between those and Time. Values are immutable and thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace base {

enum class Weekday { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// Broken-down calendar time in the Time's offset.
struct Civil {
  int year = 1, month = 1, day = 1;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  Weekday weekday = Weekday::Monday;
  int yearday = 1;  // 1..366
};

class Time {
 public:
  // Go's zero time.
  constexpr Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t ms);
  static Time FromUnixMicro(int64_t us);
  static Time FromUnixNano(int64_t ns);
  // A calendar date and clock time at the given UTC offset (seconds east).
  // Out-of-range fields are normalised the way Go's time.Date does.
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nsec, int offset_seconds = 0);
  // The same, in the process's local time zone.
  static Time LocalDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int nsec = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;
  int nanosecond() const { return nsec_; }
  int offset() const { return offset_; }

  Time UTC() const { return In(0); }
  // The same instant in the local time zone (offset from the zone rules).
  Time Local() const;
  Time In(int offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;
  // Go's Truncate(d) for d > 0 (on the absolute instant since year 1).
  Time Truncate(Duration d) const;
  Time AddDate(int years, int months, int days) const;

  bool Before(Time o) const { return (*this <=> o) < 0; }
  bool After(Time o) const { return (*this <=> o) > 0; }
  bool Equal(Time o) const { return (*this <=> o) == 0; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (sec_ != o.sec_) return sec_ <=> o.sec_;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  Civil civil() const;
  // ISO 8601 week of the year in this Time's offset: (year, week 1..53).
  std::pair<int, int> ISOWeek() const;

  // Go's time.RFC3339: "2006-01-02T15:04:05Z07:00", no fraction.
  std::string FormatRFC3339() const;
  // Go's time.RFC3339Nano: fraction of up to 9 digits, trailing zeros trimmed.
  std::string FormatRFC3339Nano() const;
  // Go's Format: the layout spells the reference time Mon Jan 2 15:04:05
  // MST 2006 (for example "2006-01-02", "20060102-150405" or
  // "2006-01-02 15:04:05"); each element of it is replaced by this Time's
  // value in its own offset, every other character is copied as it is.
  std::string Format(std::string_view layout) const;
  std::string String() const { return FormatRFC3339Nano(); }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Go's time.Parse(time.RFC3339, s): accepts a fraction of any length up to 9
// digits, "Z" or a "+hh:mm" offset.
Result<Time> ParseRFC3339(std::string_view s);
// Go's time.Parse with one of the layouts that Time::Format understands; a
// layout without zone gives UTC.
Result<Time> ParseLayout(std::string_view layout, std::string_view s);

// The current wall-clock time (local offset).
Time Now();

// Seconds east of UTC of the local zone at the instant t.
int LocalOffsetAt(int64_t unix_sec);

}  // namespace base
