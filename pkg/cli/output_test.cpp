// The output helpers and the terminal-safe stream.
#include "pkg/cli/output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <sstream>

#include "pkg/base/json.h"

namespace tarnel::cli {
namespace {

TEST(Output, FormatBytes) {
  // The pairs sit on both sides of each unit's border. 5LL << 40 is 5 * 1024 GB and shows that
  // nothing above GB is used.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},         {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5LL << 40, "5120.0 GB"}, {-5, "-5 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

// The local zone of the process is the one formatTime shows.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the difference between an unset TZ and one with a value; tzset then makes the C
  // library read the variable again.
  ~ZoneScope() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Output, FormatTimeIsLocalAndZeroIsADash) {
  ZoneScope utc("UTC");
  EXPECT_EQ(formatTime(0), "-");
  EXPECT_EQ(formatTime(1'700'000'000'000'000), "2023-11-14 22:13:20");
  EXPECT_EQ(formatTime(1'700'000'000'999'999), "2023-11-14 22:13:20");  // no rounding up
  // Nested on top of the UTC scope. The destructors run in reverse, so this one restores "UTC"
  // first and the outer one then restores the process's own zone.
  ZoneScope tokyo("Asia/Tokyo");
  // Tokyo is nine hours ahead of UTC: 22:13:20 plus nine hours is 07:13:20 on the next day.
  EXPECT_EQ(formatTime(1'700'000'000'000'000), "2023-11-15 07:13:20");
}

TEST(Output, ValuesPrintInTheirDefaultForm) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"null", "<nil>"},
      {"12", "12"},
      {"2.5", "2.5"},
      {"-0.25", "-0.25"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"5242880", "5.24288e+06"},
      {"1700000000000000", "1.7e+15"},
      {"0.00001", "1e-05"},
      {"999999", "999999"},
      {R"([1, "a", null])", "[1 a <nil>]"},
      {R"({"reason": "hourly", "snapshot_time": 1700000000000000, "a": {"z": 1, "b": false}})",
       "map[a:map[b:false z:1] reason:hourly snapshot_time:1.7e+15]"},
  };
  for (const auto& [json, want] : cases) {
    auto v = base::JsonParse(json);
    // ASSERT and not EXPECT, because the next line dereferences the parsed value.
    ASSERT_TRUE(v.ok()) << json;
    EXPECT_EQ(formatValue(&*v), want) << json;
  }
  // A null pointer stands for an absent member, which no JSON text in the table can express.
  EXPECT_EQ(formatValue(nullptr), "<nil>");
}

TEST(Output, NumbersOfAnswers) {
  // Text is not converted even when it looks like a number: the quoted "12" counts as 0.
  const std::pair<std::string, double> cases[] = {{"3", 3},    {"2.75", 2.75}, {R"("12")", 0}, {"true", 0},
                                                  {"null", 0}, {"[1]", 0},     {"{}", 0}};
  for (const auto& [json, want] : cases) {
    auto v = base::JsonParse(json);
    EXPECT_EQ(toFloat64(&*v), want) << json;
  }
  auto frac = base::JsonParse("1536.9");
  // The fraction is cut, not rounded, or this would be 1537.
  EXPECT_EQ(toInt64(&*frac), 1536);
  EXPECT_EQ(toInt64(nullptr), 0);
}

TEST(Output, SortedJSONWithGoEscapes) {
  auto v = base::JsonParse(R"({"version": 1, "salt": "<&>", "data": {"y": 2, "x": [1.5, "a"]}})");
  ASSERT_TRUE(v.ok());
  // Keys are sorted at both levels ("data" before "salt", "x" before "y"), while the list keeps
  // 1.5 ahead of "a".
  EXPECT_EQ(encodeSorted(*v),
            "{\n  \"data\": {\n    \"x\": [\n      1.5,\n      \"a\"\n    ],\n    \"y\": 2\n  },\n"
            "  \"salt\": \"\\u003c\\u0026\\u003e\",\n  \"version\": 1\n}");
}

TEST(Output, ControlCharactersAreEscapedOnATerminalOnly) {
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // the "2" of "2J" would become part of it.
  const std::string hostile =
      "evil\x1b]0;owned\x07name\rover\x7f \xc2\x9b"
      "2J tab\tline\n caf\xc3\xa9";
  EXPECT_EQ(escapeControls(hostile), "evil\\x1b]0;owned\\x07name\\x0dover\\x7f \\xc2\\x9b2J tab\tline\n caf\xc3\xa9");
  for (bool terminal : {true, false}) {
    std::ostringstream os;
    Output out(os, terminal);
    // The carriage return sent through Raw stays as it is in both modes, whereas the one inside
    // the text is escaped when the stream is a terminal.
    out.Raw("\r");
    out.Printf("%s|", hostile);
    EXPECT_EQ(os.str(), "\r" + (terminal ? escapeControls(hostile) : hostile) + "|") << terminal;
  }
}

// Cells line up by the columns a terminal gives the text: two for each
// CJK character, none for a combining mark.
TEST(Output, CellsPadByDisplayWidth) {
  // The widths are columns, not bytes or characters: two CJK characters take 4, and the decomposed
  // "é" adds just one.
  const struct {
    std::string text;
    size_t width;
  } cases[] = {
      {"docs", 4}, {"文档", 4}, {"照片备份", 8}, {"cafe\xcc\x81", 4}, {"한국어", 6}, {"ｆｕｌｌ", 8}, {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
    EXPECT_EQ(displayWidth(padCell(c.text, 10)), std::max<size_t>(10, c.width)) << c.text;
  }
  // Four columns of text plus two blanks make six.
  EXPECT_EQ(padCell("文档", 6), "文档  ");
  EXPECT_EQ(padCell("a-very-long-name", 4), "a-very-long-name");
}

}  // namespace
}  // namespace tarnel::cli
