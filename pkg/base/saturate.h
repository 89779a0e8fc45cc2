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

}  // namespace base
