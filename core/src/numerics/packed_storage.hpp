// Packed lower storage of symmetric matrices, as every packed routine of the
// numerical library keeps them: element (i, j), j <= i, at position
// packed_lower(i, j) = i(i-1)/2 + j counting from 1, row after row. This
// header adds the two other index facts built on that formula, so that each
// is written once: the number of elements of a matrix of order n, and the
// start of row i for the loops that run along a row through a raw pointer.
// All in 64 bits; the row start is checked in test builds.
#pragma once

#include <cstdint>
#include <limits>

#include "lbound_array.hpp"

namespace tarvex {

// n(n+1)/2, the elements of a packed matrix of order n: 0 for n <= 0, and the
// largest 64-bit integer when the count does not fit (no allocation of that
// size can succeed, and a message shows it as is).
inline std::int64_t packed_size(std::int64_t n) {
  if (n <= 0) return 0;
  // Beyond 2^32 the product cannot fit; below it neither n + 1 nor it overflows.
  std::int64_t product = 0;
  if (n > (std::int64_t{1} << 32) || __builtin_mul_overflow(n, n + 1, &product)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return product / 2;
}

// Row i (i >= 1) of a packed matrix whose element (1, 1) is at base:
// packed_row(base, i)[j - 1] is element (i, j), j = 1..i.
template <class T>
inline T* packed_row(T* base, std::int64_t i) {
  return base + (packed_lower(i, 1) - 1);
}

// Element (a, b) of a packed symmetric matrix whose element (1, 1) is at
// base, either triangle.
inline double packed_symmetric(const double* base, std::int64_t a, std::int64_t b) {
  return a >= b ? base[packed_lower(a, b) - 1] : base[packed_lower(b, a) - 1];
}

}  // namespace tarvex
