/*
 * Table tests for the saturating helpers, with values on and just beyond both ends of the 64-bit
 * range.
 */
#include "pkg/base/saturate.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Saturate, AddAndMulStopAtTheEndsOfTheRange) {
  struct Case {
    int64_t a, b, sum, product;
  };
  // In the fifth row kMax / 2 + 1 is 2^62, so doubling it gives 2^63, one more than kMax. In the
  // sixth, negating kMin gives the same 2^63.
  const Case cases[] = {
      {2, 3, 5, 6},
      {-7, 4, -3, -28},
      {kMax, 1, kMax, kMax},
      {kMax, kMax, kMax, kMax},
      {kMax / 2 + 1, 2, kMax / 2 + 3, kMax},
      {kMin, -1, kMin, kMax},
      {kMin, kMin, kMin, kMax},
      {kMax, -3, kMax - 3, kMin},
      {-3, kMax, kMax - 3, kMin},
      {kMin, 1, kMin + 1, kMin},
      {kMax, kMin, -1, kMin},
      {0, kMin, kMin, 0},
  };
  // Both argument orders are tried because SaturatingAdd picks the end of the range from the sign
  // of b alone.
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(SaturatingAdd(c.b, c.a), c.sum) << c.b << " + " << c.a;
    EXPECT_EQ(SaturatingMul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(SaturatingMul(c.b, c.a), c.product) << c.b << " * " << c.a;
  }
}

TEST(Saturate, DoublesKeepTheirIntegerPartWithinTheRange) {
  struct Case {
    double v;
    int64_t want;
  };
  // 2^63 is exact as a double but one above kMax, so it saturates, while -2^63 equals kMin and
  // converts normally.
  const Case cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.0, 0},
      {1.25e21, kMax},
      {-1e300, kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingFromDouble(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace base
