/*
 * Checks base::Time against fixed texts and numbers, going from construction and RFC 3339 text
 * through Unix conversions, arithmetic, calendar fields and layouts to the local zone. Where a
 * value can be written and read back, both directions are tested, so a mistake in one is not
 * hidden by the other. The tests share no objects and can run in any order. Only the last one
 * changes process-wide state, the TZ variable, and it restores that before it ends.
 */
#include "pkg/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

TEST(TimeTest, ZeroTimeIsGoZero) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  auto p = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->IsZero());
  // The epoch lies 62135596800 seconds after the zero time, so a Unix value of 0 counts as a set
  // time.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    Time t;
    std::string plain, nano;
  };
  // The nano text drops trailing zeros, so 120000000 ns prints as .12, and a zero fraction loses
  // its point as well. The 1969 row has second -1 with 1 ns, which shows that the fraction counts
  // forward even before the epoch.
  const Case cases[] = {
      {Time::Date(2006, 1, 2, 15, 4, 5, 0, -7 * 3600), "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05-07:00"},
      {Time::Date(2026, 12, 15, 3, 27, 16, 123456789), "2026-12-15T03:27:16Z", "2026-12-15T03:27:16.123456789Z"},
      {Time::Date(2026, 12, 15, 3, 27, 16, 120000000, 5 * 3600 + 1800), "2026-12-15T03:27:16+05:30",
       "2026-12-15T03:27:16.12+05:30"},
      {Time::Date(1969, 12, 31, 23, 59, 59, 1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.000000001Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
  }
}

TEST(TimeTest, ParsesRFC3339) {
  auto t = ParseRFC3339("2026-12-15T03:27:16.5+01:00");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // 03:27:16 at +01:00 is 02:27:16 UTC. The parsed offset is kept beside the instant, so
  // formatting gives back the input text.
  EXPECT_EQ(t->Unix(), Time::Date(2026, 12, 15, 2, 27, 16, 0).Unix());
  EXPECT_EQ(t->nanosecond(), 500000000);
  EXPECT_EQ(t->offset(), 3600);
  EXPECT_EQ(t->FormatRFC3339Nano(), "2026-12-15T03:27:16.5+01:00");
  auto nine = ParseRFC3339("2026-12-15T03:27:16.123456789Z");
  ASSERT_TRUE(nine.ok());
  EXPECT_EQ(nine->nanosecond(), 123456789);

  // Each entry breaks one rule: empty, no time, no zone, month 13, February 30, hour 24, ten
  // fraction digits, trailing text, or a space in place of the T.
  const char* bad[] = {"",
                       "2026-12-15",
                       "2026-12-15T03:27:16",
                       "2026-13-15T03:27:16Z",
                       "2026-02-30T03:27:16Z",
                       "2026-12-15T24:00:00Z",
                       "2026-12-15T03:27:16.1234567891Z",
                       "2026-12-15T03:27:16Zjunk",
                       "2026-12-15 03:27:16Z"};
  for (const char* b : bad) EXPECT_FALSE(ParseRFC3339(b).ok()) << b;
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").ok());
}

// One microsecond before the epoch is stored as second -1 plus 999999000 ns, so the nanosecond
// part stays non-negative. Converting back gives -1000000 + 999999 = -1.
TEST(TimeTest, UnixConversionsFloorNegativeValues) {
  Time t = Time::FromUnixMicro(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.nanosecond(), 999999000);
  EXPECT_EQ(t.UnixMicro(), -1);
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnixMicro(1700000000123456).UnixMicro(), 1700000000123456);
  EXPECT_EQ(Time::FromUnixNano(1700000000123456789).UnixNano(), 1700000000123456789);
}

TEST(TimeTest, ArithmeticAndComparison) {
  Time a = Time::Date(2026, 1, 31, 12, 0, 0, 0);
  Time b = a.Add(std::chrono::hours(36));
  EXPECT_EQ(b.FormatRFC3339(), "2026-02-02T00:00:00Z");
  EXPECT_EQ(b.Sub(a), std::chrono::hours(36));
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // Same instant in two offsets is equal.
  EXPECT_TRUE(a.Equal(a.In(3600)));
  // Go normalises Jan 31 + 1 month to Mar 3 (2026 is not a leap year).
  EXPECT_EQ(a.AddDate(0, 1, 0).FormatRFC3339(), "2026-03-03T12:00:00Z");
  // Month 14 of 2026 carries over into February 2027.
  EXPECT_EQ(Time::Date(2026, 14, 1, 0, 0, 0, 0).FormatRFC3339(), "2027-02-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2026, 3, 4, 5, 6, 7, 8).Truncate(std::chrono::hours(1)).FormatRFC3339Nano(),
            "2026-03-04T05:00:00Z");
}

TEST(TimeTest, CivilFieldsAndISOWeek) {
  struct Case {
    int y, m, d;
    int iso_year, iso_week;
    Weekday wd;
  };
  // Dates around New Year may belong to the neighbouring ISO year: Sunday 2021-01-03 closes week
  // 53 of 2020, while Monday 2019-12-30 opens week 1 of 2020.
  const Case cases[] = {
      {2021, 1, 3, 2020, 53, Weekday::Sunday},     {2021, 1, 4, 2021, 1, Weekday::Monday},
      {2026, 12, 31, 2026, 53, Weekday::Thursday}, {2019, 12, 30, 2020, 1, Weekday::Monday},
      {2024, 2, 29, 2024, 9, Weekday::Thursday},   {2000, 1, 1, 1999, 52, Weekday::Saturday},
  };
  for (const auto& c : cases) {
    Time t = Time::Date(c.y, c.m, c.d, 12, 0, 0, 0);
    auto [yy, ww] = t.ISOWeek();
    EXPECT_EQ(yy, c.iso_year) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(ww, c.iso_week) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(t.civil().weekday, c.wd);
  }
  EXPECT_EQ(Time::Date(2024, 12, 31, 0, 0, 0, 0).civil().yearday, 366);
}

TEST(TimeTest, LayoutsFormatAndParse) {
  Time t = Time::Date(2026, 3, 4, 15, 6, 7, 89000000);
  EXPECT_EQ(t.Format("2006-01-02"), "2026-03-04");
  EXPECT_EQ(t.Format("20060102-150405"), "20260304-150607");
  EXPECT_EQ(t.Format("2006-01-02 15:04:05.000"), "2026-03-04 15:06:07.089");
  // "_2" pads the day with a space and "3" is the unpadded 12-hour clock, so day 4 at 15:06 gives
  // two spaces and 3:06PM.
  EXPECT_EQ(t.Format("Mon Jan _2 3:04PM"), "Wed Mar  4 3:06PM");
  auto p = ParseLayout("20060102-150405", "20260304-150607");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Unix(), Time::Date(2026, 3, 4, 15, 6, 7, 0).Unix());
  EXPECT_FALSE(ParseLayout("2006-01-02", "2026-3-04").ok());
}

TEST(TimeTest, LocalTimeFollowsZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Time winter = Time::Date(2026, 1, 15, 12, 0, 0, 0).Local();
  Time summer = Time::Date(2026, 7, 15, 12, 0, 0, 0).Local();
  EXPECT_EQ(winter.offset(), 3600);
  EXPECT_EQ(summer.offset(), 7200);
  EXPECT_EQ(summer.FormatRFC3339(), "2026-07-15T14:00:00+02:00");
  Time ld = Time::LocalDate(2026, 7, 15, 14, 0, 0);
  EXPECT_EQ(ld.Unix(), summer.Unix());
  // An unset TZ is unset again, since an empty one is a setting of its own. The checks above use
  // EXPECT, which does not leave the test on failure, so this restore is still reached.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace base
