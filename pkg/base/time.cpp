// Time instants, calendar arithmetic and Go layouts.
#include "pkg/base/time.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace base {

namespace {

// Converts between instants, calendar fields and text written in Go's layout style. An instant is
// held as seconds since 1970 plus a nanosecond part, with a UTC offset beside it that changes the
// calendar reading but not the instant. The constructors here go through FromUnix, which sets the
// nanosecond range the rest relies on, and calendar work goes through the two day-count functions.
// Formatting and parsing share one tokenizer, so a layout is split the same way in both
// directions. Nothing is cached between calls except constant tables.
constexpr int64_t kNsPerSec = 1000000000;
__extension__ typedef __int128 Int128;

// Howard Hinnant's civil-from-days and days-from-civil (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 4
  // * 146097 + 135080 - 719468 gives day 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first. That keeps yoe
  // within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, with March as month 0 of the shifted year. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is day 1 of month 1; the year goes from 1969 to 1970
// because the month is at most 2.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

// Rounds toward negative infinity, where C++ division rounds toward zero: FloorDiv(-1, 1000) is
// -1, not 0. Instants before 1970 depend on this to get a remainder that is not negative. b must
// not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexed by month - 1. The short forms are the first three letters, cut by the callers.
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// Indexed by the numeric value of Weekday, with Sunday at 0, matching the arithmetic in civil().
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

// Accepts any nsec, negative or above one second, and carries whole seconds into sec, so nsec_
// ends in 0..999999999. FromUnix(0, -1) stores sec_ -1 and nsec_ 999999999. The offset starts at
// 0; callers that want another set it afterwards.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  sec += FloorDiv(nsec, kNsPerSec);
  nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

// Splits off whole seconds before scaling, so the multiplication only sees 0..999 and cannot
// overflow. For -1 ms the parts are second -1 and 999000000 ns.
Time Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000);
}
Time Time::FromUnixMicro(int64_t us) {
  return FromUnix(FloorDiv(us, 1000000), (us - FloorDiv(us, 1000000) * 1000000) * 1000);
}
Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

// Since nsec_ is never negative, adding the divided part rounds down before 1970 too: second -1
// with 999000000 ns gives -1000 + 999 = -1.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
int64_t Time::UnixMicro() const { return sec_ * 1000000 + nsec_ / 1000; }
int64_t Time::UnixNano() const { return sec_ * kNsPerSec + nsec_; }

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nsec, int offset_seconds) {
  // Normalise month first (Go's rules), then let day arithmetic carry the rest.
  int64_t m = month - 1;
  // Month 14 of 2023 has m = 13, which becomes February 2024; month 0 has m = -1, which becomes
  // December of the year before.
  int64_t y = year + FloorDiv(m, 12);
  m = m - FloorDiv(m, 12) * 12 + 1;
  // The day is added as a plain count from the first of the month, so day 0 is the last day of the
  // previous month and February 30 runs on into March.
  int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  // The fields are a local reading, so the offset is subtracted to reach UTC. It is stored again
  // below so that civil() returns the same reading.
  int64_t secs = days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second - offset_seconds;
  Time t = FromUnix(secs, nsec);
  t.offset_ = offset_seconds;
  return t;
}

// The offset of the process's time zone at that instant, daylight saving included. An instant that
// localtime_r cannot convert counts as UTC.
int LocalOffsetAt(int64_t unix_sec) {
  time_t tt = static_cast<time_t>(unix_sec);
  struct tm tmv;
  if (localtime_r(&tt, &tmv) == nullptr) return 0;
  return static_cast<int>(tmv.tm_gmtoff);
}

Time Time::LocalDate(int year, int month, int day, int hour, int minute, int second, int nsec) {
  struct tm tmv = {};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_hour = hour;
  tmv.tm_min = minute;
  tmv.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applies; 0 would claim standard
  // time and shift summer readings by the saving.
  tmv.tm_isdst = -1;
  time_t tt = mktime(&tmv);
  Time t = FromUnix(static_cast<int64_t>(tt), nsec);
  // Looked up for the resulting instant, after any carry from nsec, because the offset depends on
  // the date.
  t.offset_ = LocalOffsetAt(t.sec_);
  return t;
}

Time Time::Local() const {
  // The zero time is returned as it is, without a local offset.
  if (IsZero()) return *this;
  return In(LocalOffsetAt(sec_));
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Splitting d avoids forming the whole instant in nanoseconds, which may not fit 64 bits. The
  // remainder has the sign of d, and FromUnix borrows when needed: 0.2 s plus -0.5 s gives
  // -300000000 ns, stored as the previous second and 700000000.
  Time t = FromUnix(sec_ + ns / kNsPerSec, nsec_ + ns % kNsPerSec);
  t.offset_ = offset_;
  return t;
}

// Compares instants only; the two offsets play no part. The difference needs 128 bits because 64
// bits of nanoseconds cover only about 292 years either way.
Duration Time::Sub(Time o) const {
  // Saturates like Go's Sub.
  Int128 diff = (Int128)(sec_ - o.sec_) * kNsPerSec + (nsec_ - o.nsec_);
  if (diff > INT64_MAX) return Duration(INT64_MAX);
  if (diff < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(diff));
}

// Rounds to a multiple of d counted in UTC, whatever offset_ is, so truncating to a day does not
// in general give local midnight. A zero or negative d returns the time unchanged, which also
// keeps the remainder below from dividing by zero.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Go truncates relative to the zero time.
  Int128 abs = (Int128)(sec_ - kZeroSec) * kNsPerSec + nsec_;
  Int128 r = abs % d.count();
  Int128 res = abs - r;
  int64_t secs = static_cast<int64_t>(res / kNsPerSec) + kZeroSec;
  int64_t ns = static_cast<int64_t>(res % kNsPerSec);
  Time t = FromUnix(secs, ns);
  t.offset_ = offset_;
  return t;
}

// Works on calendar fields and leaves overflow to Date: January 31, 2023 plus one month is
// February 31, which becomes March 3. The offset is kept as a fixed number and is not looked up
// again for the new date.
Time Time::AddDate(int years, int months, int days) const {
  Civil c = civil();
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond, offset_);
}

Civil Time::civil() const {
  Civil c;
  int64_t local = sec_ + offset_;
  // Floor division keeps rem within 0..86399 for times before 1970, so hour, minute and second are
  // never negative.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem % 3600) / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // 1970-01-01 was a Thursday.
  int64_t wd = (days + 4) % 7;
  // The remainder is negative for days before -4, and a negative weekday would index outside
  // kDayNames.
  if (wd < 0) wd += 7;
  c.weekday = static_cast<Weekday>(wd);
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

std::pair<int, int> Time::ISOWeek() const {
  Civil c = civil();
  // Thursday of the same ISO week decides the year.
  int wd = (static_cast<int>(c.weekday) + 6) % 7;  // Monday = 0
  // Moves to Monday and then on to Thursday. For Friday 2021-01-01, wd is 4 and the Thursday is
  // 2020-12-31, whose zero-based day of the year is 365; 365 / 7 + 1 gives week 53 of 2020.
  int64_t days = DaysFromCivil(c.year, c.month, c.day) - wd + 3;
  int y, m, d;
  CivilFromDays(days, &y, &m, &d);
  int64_t yday = days - DaysFromCivil(y, 1, 1);
  return {y, static_cast<int>(yday / 7 + 1)};
}

// ------------------------------------------------------------- layouts ----

namespace {

enum class Tok {
  Literal,
  Year4,
  Year2,
  MonthNum,
  MonthNum0,
  MonthShort,
  MonthLong,
  Day,
  Day0,
  DayUnder,
  YearDay0,
  Hour24,
  Hour12,
  Hour12_0,
  Minute,
  Minute0,
  Second,
  Second0,
  PM,
  pm,
  DayShort,
  DayLong,
  ZoneName,
  NumTZ,
  NumColonTZ,
  ISOTZ,
  ISOColonTZ,
  NumShortTZ,
  Frac0,
  Frac9
};

// One piece of a layout, either fixed text or a field. digits and sep carry meaning only for the
// two fraction tokens.
struct Chunk {
  Tok tok;
  std::string lit;  // for Literal
  int digits = 0;   // for fractions
  char sep = '.';
};

// Splits a Go layout from left to right. Text that matches no field is gathered in lit and flushed
// before the next field, so neighbouring characters form one Literal and the order is kept.
std::vector<Chunk> Tokenize(std::string_view l) {
  std::vector<Chunk> out;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) out.push_back({Tok::Literal, lit});
    lit.clear();
  };
  auto push = [&](Tok t) {
    flush();
    out.push_back({t, ""});
  };
  for (size_t i = 0; i < l.size();) {
    struct P {
      std::string_view p;
      Tok t;
    };
    // The first match wins, so a longer form must stand before any form it starts with: "January"
    // before "Jan", "2006" before "2", "15" before "1". The single-digit entries also mean that a
    // digit from 1 to 5 in a layout is never literal text.
    static const P prefixes[] = {
        {"January", Tok::MonthLong},
        {"Jan", Tok::MonthShort},
        {"Monday", Tok::DayLong},
        {"Mon", Tok::DayShort},
        {"MST", Tok::ZoneName},
        {"2006", Tok::Year4},
        {"002", Tok::YearDay0},
        {"01", Tok::MonthNum0},
        {"02", Tok::Day0},
        {"_2", Tok::DayUnder},
        {"03", Tok::Hour12_0},
        {"04", Tok::Minute0},
        {"05", Tok::Second0},
        {"06", Tok::Year2},
        {"15", Tok::Hour24},
        {"-07:00", Tok::NumColonTZ},
        {"-0700", Tok::NumTZ},
        {"-07", Tok::NumShortTZ},
        {"Z07:00", Tok::ISOColonTZ},
        {"Z0700", Tok::ISOTZ},
        {"PM", Tok::PM},
        {"pm", Tok::pm},
        {"1", Tok::MonthNum},
        {"2", Tok::Day},
        {"3", Tok::Hour12},
        {"4", Tok::Minute},
        {"5", Tok::Second},
    };
    // Fractions: ".000" or ",999" followed by a non-digit.
    if ((l[i] == '.' || l[i] == ',') && i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
      char d = l[i + 1];
      size_t j = i + 1;
      while (j < l.size() && l[j] == d) ++j;
      // A digit after the run means this is no fraction. In "02.01.2006" the ".0" is followed by
      // 1, so the dot stays literal and "01" is read as the month.
      if (j >= l.size() || !(l[j] >= '0' && l[j] <= '9')) {
        flush();
        Chunk c{d == '0' ? Tok::Frac0 : Tok::Frac9, ""};
        c.digits = static_cast<int>(j - i - 1);
        c.sep = l[i];
        out.push_back(c);
        i = j;
        continue;
      }
    }
    bool matched = false;
    for (const auto& p : prefixes) {
      if (l.substr(i).starts_with(p.p)) {
        push(p.t);
        i += p.p.size();
        matched = true;
        break;
      }
    }
    if (!matched) lit.push_back(l[i++]);
  }
  flush();
  return out;
}

// Writes the last two decimal digits of v, which must not be negative.
void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + (v / 10) % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// With iso, a zero offset is written as Z; otherwise it is +00:00 or +0000. An offset of -19800
// gives a = 19800, hours 5 and minutes 30, so "-05:30" with a colon and just "-05" in the short
// form. Leftover seconds are dropped.
void AppendZone(std::string* out, int off, bool colon, bool iso, bool short_form) {
  if (iso && off == 0) {
    out->push_back('Z');
    return;
  }
  int a = off < 0 ? -off : off;
  out->push_back(off < 0 ? '-' : '+');
  Append2(out, a / 3600);
  if (short_form) return;
  if (colon) out->push_back(':');
  Append2(out, (a / 60) % 60);
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  Civil c = civil();
  std::string out;
  out.reserve(layout.size() + 10);
  for (const auto& ch : Tokenize(layout)) {
    switch (ch.tok) {
      case Tok::Literal: out += ch.lit; break;
      case Tok::Year4: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d", c.year);
        out += buf;
        break;
      }
      // The second modulo keeps the value in 0..99 for negative years, as Append2 needs.
      case Tok::Year2: Append2(&out, ((c.year % 100) + 100) % 100); break;
      case Tok::MonthNum: out += std::to_string(c.month); break;
      case Tok::MonthNum0: Append2(&out, c.month); break;
      case Tok::MonthShort: out += std::string(kMonthNames[c.month - 1], 3); break;
      case Tok::MonthLong: out += kMonthNames[c.month - 1]; break;
      case Tok::Day: out += std::to_string(c.day); break;
      case Tok::Day0: Append2(&out, c.day); break;
      case Tok::DayUnder:
        if (c.day < 10) out.push_back(' ');
        out += std::to_string(c.day);
        break;
      case Tok::YearDay0: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03d", c.yearday);
        out += buf;
        break;
      }
      case Tok::Hour24: Append2(&out, c.hour); break;
      // Hours 0 and 12 both show as 12 on a twelve-hour clock.
      case Tok::Hour12: out += std::to_string(c.hour % 12 == 0 ? 12 : c.hour % 12); break;
      case Tok::Hour12_0: Append2(&out, c.hour % 12 == 0 ? 12 : c.hour % 12); break;
      case Tok::Minute: out += std::to_string(c.minute); break;
      case Tok::Minute0: Append2(&out, c.minute); break;
      case Tok::Second: out += std::to_string(c.second); break;
      case Tok::Second0: Append2(&out, c.second); break;
      case Tok::PM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Tok::pm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Tok::DayShort: out += std::string(kDayNames[static_cast<int>(c.weekday)], 3); break;
      case Tok::DayLong: out += kDayNames[static_cast<int>(c.weekday)]; break;
      case Tok::ZoneName:
        // No zone name is stored with a time, so only offset 0 gets a name and others are written
        // as numbers.
        if (offset_ == 0) {
          out += "UTC";
        } else {
          AppendZone(&out, offset_, false, false, false);
        }
        break;
      case Tok::NumTZ: AppendZone(&out, offset_, false, false, false); break;
      case Tok::NumColonTZ: AppendZone(&out, offset_, true, false, false); break;
      case Tok::NumShortTZ: AppendZone(&out, offset_, false, false, true); break;
      case Tok::ISOTZ: AppendZone(&out, offset_, false, true, false); break;
      case Tok::ISOColonTZ: AppendZone(&out, offset_, true, true, false); break;
      case Tok::Frac0:
      case Tok::Frac9: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09d", c.nanosecond);
        // Cuts the nine-digit nanosecond text to the layout's width, so the value is truncated and
        // not rounded. With 120000000 ns, ".000" gives ".120" while ".999" drops trailing zeros
        // and gives ".12".
        std::string digits(buf, static_cast<size_t>(ch.digits > 9 ? 9 : ch.digits));
        if (ch.tok == Tok::Frac9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // Leaves the switch before the separator is written, so a zero fraction adds nothing at
          // all.
          if (digits.empty()) break;
        }
        out.push_back(ch.sep);
        out += digits;
        break;
      }
    }
  }
  return out;
}

std::string Time::FormatRFC3339() const { return Format("2006-01-02T15:04:05Z07:00"); }
std::string Time::FormatRFC3339Nano() const { return Format("2006-01-02T15:04:05.999999999Z07:00"); }

// Walks the layout's chunks while p marks how much of value has been used. Fields are only
// collected in the loop; AM/PM, the day check and the conversion wait until the end because fields
// may come in any order.
Result<Time> ParseLayout(std::string_view layout, std::string_view value) {
  auto fail = [&](std::string_view what_value, std::string_view what_layout) {
    return Error("parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " + Quote(what_value) +
                 " as " + Quote(what_layout));
  };
  // Values for fields the layout does not have: January 1 of year 1, midnight, offset 0.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0, offset = 0;
  // -1 means no marker was seen, 0 is AM and 1 is PM.
  int pm = -1;
  bool have_year_day = false;
  int yday = 0;
  size_t p = 0;
  // Reads up to max_n digits at p. With fewer than min_n it returns false and leaves both p and
  // *out untouched.
  auto digits = [&](size_t min_n, size_t max_n, int* out) -> bool {
    size_t n = 0;
    int v = 0;
    while (n < max_n && p + n < value.size() && value[p + n] >= '0' && value[p + n] <= '9') {
      v = v * 10 + (value[p + n] - '0');
      ++n;
    }
    if (n < min_n) return false;
    p += n;
    *out = v;
    return true;
  };
  for (const auto& ch : Tokenize(layout)) {
    std::string_view rest = value.substr(p);
    switch (ch.tok) {
      case Tok::Literal:
        if (rest.substr(0, ch.lit.size()) != ch.lit) return fail(rest, ch.lit);
        p += ch.lit.size();
        break;
      case Tok::Year4:
        if (!digits(4, 4, &year)) return fail(rest, "2006");
        break;
      case Tok::Year2:
        if (!digits(2, 2, &year)) return fail(rest, "06");
        // Two-digit years from 69 on belong to the 1900s: 69 is 1969 and 68 is 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      case Tok::MonthNum0:
        if (!digits(2, 2, &month) || month < 1 || month > 12) return fail(rest, "01");
        break;
      case Tok::MonthNum:
        if (!digits(1, 2, &month) || month < 1 || month > 12) return fail(rest, "1");
        break;
      case Tok::MonthShort:
      case Tok::MonthLong: {
        bool ok = false;
        for (int i = 0; i < 12 && !ok; ++i) {
          std::string name = ch.tok == Tok::MonthLong ? kMonthNames[i] : std::string(kMonthNames[i], 3);
          if (rest.substr(0, name.size()) == name) {
            month = i + 1;
            p += name.size();
            ok = true;
          }
        }
        if (!ok) return fail(rest, ch.tok == Tok::MonthLong ? "January" : "Jan");
        break;
      }
      case Tok::DayShort:
      // The name must be a real weekday in exact case, but it is not compared with the date.
      case Tok::DayLong: {
        bool ok = false;
        for (int i = 0; i < 7 && !ok; ++i) {
          std::string name = ch.tok == Tok::DayLong ? kDayNames[i] : std::string(kDayNames[i], 3);
          if (rest.substr(0, name.size()) == name) {
            p += name.size();
            ok = true;
          }
        }
        if (!ok) return fail(rest, ch.tok == Tok::DayLong ? "Monday" : "Mon");
        break;
      }
      case Tok::Day0:
        if (!digits(2, 2, &day)) return fail(rest, "02");
        break;
      case Tok::DayUnder:
        if (p < value.size() && value[p] == ' ') ++p;
        [[fallthrough]];
      case Tok::Day:
        if (!digits(1, 2, &day)) return fail(rest, "2");
        break;
      case Tok::YearDay0:
        if (!digits(3, 3, &yday)) return fail(rest, "002");
        have_year_day = true;
        break;
      case Tok::Hour24:
        if (!digits(2, 2, &hour) || hour > 23) return fail(rest, "15");
        break;
      case Tok::Hour12_0:
        if (!digits(2, 2, &hour) || hour > 12) return fail(rest, "03");
        break;
      case Tok::Hour12:
        if (!digits(1, 2, &hour) || hour > 12) return fail(rest, "3");
        break;
      case Tok::Minute0:
        if (!digits(2, 2, &minute) || minute > 59) return fail(rest, "04");
        break;
      case Tok::Minute:
        if (!digits(1, 2, &minute) || minute > 59) return fail(rest, "4");
        break;
      case Tok::Second0:
      case Tok::Second:
        if (!digits(ch.tok == Tok::Second0 ? 2 : 1, 2, &second) || second > 59)
          return fail(rest, ch.tok == Tok::Second0 ? "05" : "5");
        // Go accepts a fraction after seconds even when the layout has none.
        if (p + 1 < value.size() && (value[p] == '.' || value[p] == ',') && value[p + 1] >= '0' &&
            value[p + 1] <= '9') {
          // Only when the layout's next chunk is not itself a fraction.
          size_t q = p + 1;
          int n = 0;
          int64_t frac = 0;
          while (q < value.size() && value[q] >= '0' && value[q] <= '9') {
            if (n < 9) {
              frac = frac * 10 + (value[q] - '0');
              ++n;
            }
            ++q;
          }
          // Digits past the ninth are not added to frac, but they are counted through q, and more
          // than nine are an error.
          if (q - p - 1 > 9) return fail(value.substr(p), ".999999999");
          // Scales to nanoseconds: ".25" leaves frac 25 and n 2, and seven multiplications give
          // 250000000.
          for (int k = n; k < 9; ++k) frac *= 10;
          nsec = static_cast<int>(frac);
          p = q;
        }
        break;
      case Tok::Frac0:
      case Tok::Frac9: {
        if (p < value.size() && (value[p] == '.' || value[p] == ',')) {
          size_t q = p + 1;
          int64_t frac = 0;
          int n = 0;
          while (q < value.size() && value[q] >= '0' && value[q] <= '9') {
            if (n < 9) {
              frac = frac * 10 + (value[q] - '0');
              ++n;
            }
            ++q;
          }
          if (ch.tok == Tok::Frac0 && static_cast<int>(q - p - 1) != ch.digits) return fail(rest, ".000");
          for (int k = n; k < 9; ++k) frac *= 10;
          nsec = static_cast<int>(frac);
          p = q;
        } else if (ch.tok == Tok::Frac0) {
          return fail(rest, ".000");
        }
        break;
      }
      case Tok::PM:
      case Tok::pm:
        if (rest.size() >= 2) {
          std::string two(rest.substr(0, 2));
          // Either token accepts both cases, though not a mix such as "Pm".
          if (two == "PM" || two == "pm")
            pm = 1;
          else if (two == "AM" || two == "am")
            pm = 0;
          else
            return fail(rest, "PM");
          p += 2;
        } else {
          return fail(rest, "PM");
        }
        break;
      case Tok::ISOTZ:
      case Tok::ISOColonTZ:
        // The ISO forms take a plain Z as offset 0; anything else falls through to the numeric
        // forms.
        if (p < value.size() && value[p] == 'Z') {
          ++p;
          offset = 0;
          break;
        }
        [[fallthrough]];
      case Tok::NumTZ:
      case Tok::NumColonTZ:
      case Tok::NumShortTZ: {
        bool colon = ch.tok == Tok::ISOColonTZ || ch.tok == Tok::NumColonTZ;
        if (p >= value.size() || (value[p] != '+' && value[p] != '-')) return fail(rest, "Z07:00");
        int sign = value[p] == '-' ? -1 : 1;
        ++p;
        int hh = 0, mm = 0;
        if (!digits(2, 2, &hh)) return fail(rest, "Z07:00");
        if (ch.tok != Tok::NumShortTZ) {
          if (colon) {
            if (p >= value.size() || value[p] != ':') return fail(rest, "Z07:00");
            ++p;
          }
          if (!digits(2, 2, &mm)) return fail(rest, "Z07:00");
        }
        if (hh > 24 || mm > 59) return fail(rest, "Z07:00");
        // "-05:30" has sign -1, hh 5 and mm 30, which gives -(18000 + 1800) = -19800 seconds.
        offset = sign * (hh * 3600 + mm * 60);
        break;
      }
      case Tok::ZoneName: {
        if (rest.substr(0, 3) == "UTC") {
          p += 3;
          offset = 0;
        } else {
          return fail(rest, "MST");
        }
        break;
      }
    }
  }
  // The whole value must be used up; text left after the last chunk is an error.
  if (p != value.size()) {
    return Error("parsing time " + Quote(value) + ": extra text: " + Quote(value.substr(p)));
  }
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0. Without a marker the hour stands as read.
  if (pm == 1 && hour < 12) hour += 12;
  if (pm == 0 && hour == 12) hour = 0;
  if (have_year_day) {
    // Passes the day of the year as a day in January and lets Date carry it: day 60 is March 1 in
    // 2023 and February 29 in 2024.
    Time t = Time::Date(year, 1, yday, hour, minute, second, nsec, offset);
    return t;
  }
  // Day must exist in the month (Go: "day out of range").
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Date would quietly roll February 30 into March, so the day is checked first. The month cases
  // above guarantee 1..12, which keeps the index in range.
  int maxd = kDays[month - 1] + ((month == 2 && IsLeap(year)) ? 1 : 0);
  if (day < 1 || day > maxd) {
    return Error("parsing time " + Quote(value) + ": day out of range");
  }
  return Time::Date(year, month, day, hour, minute, second, nsec, offset);
}

// Also reads fractional seconds although the layout names none, because the seconds case in
// ParseLayout accepts them.
Result<Time> ParseRFC3339(std::string_view s) { return ParseLayout("2006-01-02T15:04:05Z07:00", s); }

// Reads the system's wall clock, which can jump when it is set, and attaches the local offset for
// that instant.
Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Time::FromUnix(ts.tv_sec, ts.tv_nsec);
  return t.Local();
}

}  // namespace base
