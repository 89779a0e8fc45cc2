// Saturating arithmetic on 64-bit signed integers: a result beyond the range
// is the nearest end of the range (INT64_MAX or INT64_MIN), never a wrapped or
// undefined value. For sizes, rates and counts that come from outside (a
// setting, a stored record, a file's metadata) and are then added up or
// scaled.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The double's integer part; NaN is 0 and a value beyond the range the
// nearest end (a cast of such a value is undefined).
constexpr int64_t SaturatingFromDouble(double v) {
  if (v != v) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace base
