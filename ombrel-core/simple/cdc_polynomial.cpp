/*
 * Does GF(2) polynomial arithmetic on plain integers, where adding and subtracting are both XOR,
 * and draws candidates until one passes the irreducibility test.
 */
#include "ombrel-core/simple/cdc_polynomial.h"

#include "pkg/base/bytes.h"

namespace ombrel::simple {

uint64_t PolMod(uint64_t a, uint64_t b) {
  const int db = PolDeg(b);
  // Each XOR clears the top bit of a, so its degree falls until it is below db: 1011 mod 10 goes
  // to 0011, then to 1.
  for (int da = PolDeg(a); da >= db; da = PolDeg(a)) a ^= b << (da - db);
  return a;
}

namespace {

uint64_t PolGCD(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t r = PolMod(a, b);
    a = b;
    b = r;
  }
  return a;
}

// a * b mod p for deg(a), deg(b) < deg(p) <= 62.
uint64_t PolMulMod(uint64_t a, uint64_t b, uint64_t p) {
  const int dp = PolDeg(p);
  const uint64_t top = uint64_t{1} << dp;
  uint64_t res = 0;
  while (b != 0) {
    if (b & 1) res ^= a;
    b >>= 1;
    a <<= 1;
    // The shift can raise a to degree dp at most, so one XOR with p brings it back below.
    if (a & top) a ^= p;
  }
  return res;
}

}  // namespace

int PolDeg(uint64_t p) { return p == 0 ? -1 : 63 - __builtin_clzll(p); }

bool PolIrreducible(uint64_t p) {
  const int d = PolDeg(p);
  if (d < 1) return false;
  if (d > 62) return false;  // outside what PolMulMod handles; never drawn
  const uint64_t x = 2;
  uint64_t r = PolMod(x, p);
  for (int i = 1; i <= d / 2; ++i) {
    r = PolMulMod(r, r, p);  // x^(2^i) mod p
    if (PolGCD(r ^ PolMod(x, p), p) != 1) return false;
  }
  return true;
}

base::Result<uint64_t> RandomIrreduciblePolynomial(const RandomFill& random) {
  constexpr uint64_t kMask = (uint64_t{1} << 54) - 1;
  for (int i = 0; i < 1000000; ++i) {
    uint8_t buf[8];
    BASE_RETURN_IF_ERROR(random(std::span<uint8_t>(buf, 8)));
    uint64_t f = 0;
    for (int k = 7; k >= 0; --k) f = (f << 8) | buf[k];
    f &= kMask;
    // Bit 53 fixes the degree; bit 0 is needed because a polynomial without a constant term is
    // divisible by x.
    f |= (uint64_t{1} << 53) | 1;
    if (PolIrreducible(f)) return f;
  }
  return base::Error("unable to find new random irreducible polynomial");
}

base::Result<uint64_t> RandomIrreduciblePolynomial() {
  return RandomIrreduciblePolynomial([](std::span<uint8_t> out) { return base::FillRandom(out); });
}

}  // namespace ombrel::simple
