// Polynomials over GF(2) for content-defined chunking.
//
// A polynomial is a 64-bit integer whose bit i is the coefficient of x^i.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "pkg/base/error.h"

namespace ombrel::simple {

// Degree of p (the index of its highest set bit); -1 for 0.
int PolDeg(uint64_t p);

// a mod p (p != 0).
uint64_t PolMod(uint64_t a, uint64_t p);

// True when p is irreducible over GF(2). Uses Ben-Or's test: p of degree d
// is irreducible iff gcd(x^(2^i) - x mod p, p) = 1 for i = 1..d/2.
bool PolIrreducible(uint64_t p);

// A random irreducible polynomial of degree 53 with constant term 1, drawn
// from `random` (8 bytes per draw, little-endian); at most 1,000,000 draws,
// then "unable to find new random irreducible polynomial".
using RandomFill = std::function<base::Status(std::span<uint8_t>)>;
base::Result<uint64_t> RandomIrreduciblePolynomial(const RandomFill& random);
// The same from the secure random source.
base::Result<uint64_t> RandomIrreduciblePolynomial();

}  // namespace ombrel::simple
