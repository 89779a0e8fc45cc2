/*
 * Checks the text helpers of the base package against fixed expected strings: quoting, durations,
 * printf-style formatting, UTF-8, errno texts, path cleaning, case folding, list joining and
 * trimming. Many of the tests walk a table of inputs and wanted results in one loop, and the rest
 * state single expectations. The expected texts follow Go's forms, so a change in one byte of
 * output counts as a failure. The tests share no state and can run in any order.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "pkg/base/errno.h"
#include "pkg/base/strings.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes its length, because a std::string built from a bare literal would stop at
  // the NUL and test the empty string instead.
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1f\x7f", R"("\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"ok\xe2\x82", R"("ok\xe2\x82")"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // printable CJK stays
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // plane 15 private use
      {"'", R"("'")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// A single rune is wrapped in apostrophes, so the escaping of the two quote marks swaps: the
// apostrophe gets a backslash here and the double quote does not, the reverse of Quote.
TEST(QuoteTest, RuneForm) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  // U+263A is printable and stays as its three UTF-8 bytes; the last check of this test shows
  // QuoteToASCII escaping the same character.
  EXPECT_EQ(QuoteRune(0x263A), "'\xe2\x98\xba'");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");  // surrogate becomes U+FFFD
  EXPECT_EQ(QuoteToASCII("\xe2\x98\xba"), R"("\u263a")");
}

// Below one second the unit shrinks to fit the value, so 1100 ns is 1.1µs. From one minute up the
// smaller units are written even when zero, as in 1h0m0s. The smallest int64 is in the table
// because its magnitude, 9223372036854775808, has no positive int64 to be negated into.
TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {minutes(1) + milliseconds(2345), "1m2.345s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Units may come in any order and are summed: 10.5s4m is 10.5 + 240 = 250.5 seconds. A leading
// sign covers the whole text, so -2m3.4s is -123.4 seconds. Microseconds are accepted with u, with
// the micro sign U+00B5 and with the Greek letter U+03BC.
TEST(DurationTest, ParsesLikeGo) {
  struct Case {
    std::string in;
    int64_t ns;
  };
  const Case ok[] = {
      {"0", 0},
      {"5s", 5000000000},
      {"-5s", -5000000000},
      {"+5s", 5000000000},
      {"-0", 0},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xc2\xb5s", 12000},
      {"12\xce\xbcs", 12000},
      {"13ms", 13000000},
      {"15m", 900000000000},
      {"16h", 57600000000000},
      {"3h30m", 12600000000000},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"39h9m14.425s", 140954425000000},
      {"9223372036854775807ns", 9223372036854775807LL},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    // ASSERT leaves the test on failure, so r is not dereferenced below when it holds an error.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
  struct Bad {
    std::string in, msg;
  };
  // Zero may go without a unit, but 3 may not. 3000000h is 1.08e19 ns, above the int64 limit of
  // about 9.22e18. 9223372036854775808ns fails by one, although the same digits with a minus sign
  // are accepted above. In "1s 2m" the unit runs on to the next digit, which is why the message
  // names "s " with its space.
  const Bad bad[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"1s 2m", R"(time: unknown unit "s " in duration "1s 2m")"},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// The formatted text must read back to the same count without losing a nanosecond; 3723004005006
// passes through 1h2m3.004005006s.
TEST(DurationTest, RoundTrips) {
  for (int64_t ns : {int64_t(1), int64_t(999), int64_t(1500000), int64_t(61000000000), int64_t(3723004005006)}) {
    auto r = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->count(), ns);
  }
}

// Offers nothing but a String method, so the %s case that uses it can only get its text from
// there.
struct Named {
  std::string String() const { return "named-thing"; }
};

// Zero padding goes between sign and digits and the sign counts toward the width: -42 under %05d
// is -0042. Exact ties round to even, so 2.25 gives 2.2 and 2.5 gives 2. %v keeps 123456 and
// 0.0001 plain but turns to an exponent for 1e6 and 0.00001. Wrong argument counts do not fail the
// call; they leave a marker in the text, such as %!d(MISSING).
TEST(FormatTest, VerbsAndFlags) {
  const ErrorKind kind{"disk full"};
  // Used under two verbs: %x runs the bytes together as hex, dead01, while %v lists them in
  // decimal.
  std::vector<uint8_t> bytes = {0xde, 0xad, 0x01};
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Format("%d items", 5), "5 items"},
      {Format("%d", int64_t(-9)), "-9"},
      {Format("%d", uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {Format("%s and %v", std::string("a"), "b"), "a and b"},
      {Format("%q", "a\"b"), R"("a\"b")"},
      {Format("%q", 'x'), "'x'"},
      {Format("%c", 'A'), "A"},
      {Format("%v", Error(kind)), "disk full"},
      {Format("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Format("%05d", -42), "-0042"},
      {Format("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Format("%04X-%04X", 0x12, 0xABCD), "0012-ABCD"},
      {Format("%x", bytes), "dead01"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%.1f", 2.25), "2.2"},
      {Format("%.0f", 2.5), "2"},
      {Format("%f", 1.5), "1.500000"},
      {Format("%v", 1e6), "1e+06"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 2.5), "2.5"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%v", 100.0), "100"},
      {Format("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Format("%t %v", true, false), "true false"},
      {Format("100%%"), "100%"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", 1, 3), "1%!(EXTRA int=3)"},
      {Format("%s", Named{}), "named-thing"},
      {Format("%8s|%-8s|", "ab", "ab"), "      ab|ab      |"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%3s|", "\xc3\xa9"), "  \xc3\xa9|"},  // width counts runes
      {Format("%+d", 5), "+5"},
      {Format("%v", bytes), "[222 173 1]"},
      {Format("%d", Status()), "%!d(*errors.errorString=<nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, FloatForms) {
  EXPECT_EQ(FormatFloatG(1234567.0), "1.234567e+06");
  EXPECT_EQ(FormatFloatG(-0.5), "-0.5");
  // The exponent keeps at least two digits here, unlike JsonFloat, which writes the same value as
  // 1e-7.
  EXPECT_EQ(FormatFloatG(1e-7), "1e-07");
  EXPECT_EQ(FormatFloatG(1e300), "1e+300");
  // Precision -1 asks for the shortest digits that still identify the value, not for a fixed
  // number of decimals.
  EXPECT_EQ(FormatFloatF(0.1, -1), "0.1");
  EXPECT_EQ(FormatFloatF(1.005, 2), "1.00");  // exact binary value rounds down
}

TEST(Utf8Test, DecodeAndValidate) {
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("\xe6\x97\xa5"));
  EXPECT_FALSE(ValidUTF8("\xff"));
  // These two bytes would decode to 0x2F, a plain slash, which has to be written in one byte.
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  // Five bytes but three runes. The literal is split because b is a hex digit and would otherwise
  // be read as part of the \xa5 escape.
  EXPECT_EQ(RuneCount("a\xe6\x97\xa5"
                      "b"),
            3u);
  std::string out;
  AppendRune(&out, 0x1F600);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

// The usual C library text is "No such file or directory"; the wanted text differs from it in the
// first letter alone.
TEST(ErrnoTextTest, LowerCaseFirstLetterLikeGo) {
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(base::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(base::ErrnoText(EAGAIN), "resource temporarily unavailable");
}

// A .. removes the name before it. With no name left it is dropped under a root, so /../a is /a,
// but kept in a relative path: in a/../.. the first .. cancels a and the second remains. An empty
// result is written as a dot.
TEST(CleanPathTest, MatchesGoPathClean) {
  struct Case {
    std::string_view in, want;
  };
  // Each entry names Case because the element type of a list of bare braces could not be deduced
  // in a range-for.
  for (const Case& c : {
           Case{"", "."},
           Case{".", "."},
           Case{"/", "/"},
           Case{"//", "/"},
           Case{"abc", "abc"},
           Case{"abc/", "abc"},
           Case{"a//b/./c/", "a/b/c"},
           Case{"/../a", "/a"},
           Case{"/a/../..", "/"},
           Case{"a/../..", ".."},
           Case{"../../a/b/..", "../../a"},
           Case{"a/b/../../..", ".."},
           Case{"./..", ".."},
           Case{"/a/b/../c/./d", "/a/c/d"},
       }) {
    EXPECT_EQ(base::CleanPath(c.in), c.want) << base::Quote(c.in);
  }
}

// The pairs [ and {, and @ and `, differ by 0x20 just as A and a do, so they catch a fold that
// flips that bit without checking for a letter. The last bytes of the two-byte pair, 0x89 and
// 0xa9, differ by 0x20 as well.
TEST(EqualFoldASCIITest, FoldsOnlyASCIILetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},      {"Hash", "hASH", true}, {"hash", "hash", true}, {"hash", "hash ", false},
      {"ab", "ac", false}, {"[", "{", false},      {"@", "`", false},      {"\xc3\x89", "\xc3\xa9", false},
      {"Z", "z", true},    {"A", "a", true},       {"1", "1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " / " << c.b;
    // The swapped call checks that the result does not depend on argument order.
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// Items are joined by one space with no quoting, so an empty last item shows only as a space
// before the bracket.
TEST(JoinListTest, PrintsLikeGoPercentV) {
  EXPECT_EQ(JoinList({}), "[]");
  EXPECT_EQ(JoinList({"a"}), "[a]");
  EXPECT_EQ(JoinList({"a", "b c", ""}), "[a b c ]");
}

TEST(TrimSpaceTest, RemovesASCIISpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  // The literals around the no-break space are split because the a after \xa0 would otherwise be
  // taken as another hex digit.
  for (const Case& c : {
           Case{"", ""},
           Case{" \t\n\v\f\r", ""},
           Case{"\r\n  a b \t\n", "a b"},
           Case{"x", "x"},
           Case{"\va\f", "a"},
           // Inner space stays; non-ASCII space is not ASCII white space.
           Case{"  a\n\nb  ", "a\n\nb"},
           Case{"\xc2\xa0"
                "a"
                "\xc2\xa0",
                "\xc2\xa0"
                "a"
                "\xc2\xa0"},
       }) {
    // Quote makes the white space of a failing input visible in the report.
    EXPECT_EQ(base::TrimSpace(c.in), c.want) << base::Quote(c.in);
  }
}

}  // namespace
}  // namespace base
