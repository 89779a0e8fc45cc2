#include "pkg/base/escape.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Escape, QueryAndPercent) {
  struct Case {
    std::string in, query;
  };
  // The expected forms are Go's url.QueryEscape of the same inputs.
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"../x/y", "..%2Fx%2Fy"},
      {"%", "%25"},
      {std::string("\0\n\xff", 3), "%00%0A%FF"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;

  // A path segment that keeps no dot cannot become "." or "..".
  EXPECT_EQ(PercentEscape("../a b", "-_~", false), "%2E%2E%2Fa%20b");
  // A NUL in `keep` (a string_view may hold one) never keeps a NUL byte.
  EXPECT_EQ(PercentEscape(std::string_view("\0", 1), std::string_view("\0", 1), false), "%00");
}

TEST(Escape, HTML) {
  EXPECT_EQ(HTMLEscape(""), "");
  EXPECT_EQ(HTMLEscape("plain é text"), "plain é text");
  EXPECT_EQ(HTMLEscape("<a href=\"x\">Tom's & Jerry</a>"), "&lt;a href=&#34;x&#34;&gt;Tom&#39;s &amp; Jerry&lt;/a&gt;");
}

}  // namespace
}  // namespace base
