// Small numeric helpers used when numbers become text or indices: the order
// of a packed symmetric matrix from its length, and rounding to the nearest
// 4-byte integer (halves away from zero, saturated at the 4-byte limits).
// No state; nothing reports.
#pragma once

#include <cstdint>

namespace tarvex {

// n such that length = n(n+1)/2, as the nearest integer to (sqrt(8 length + 1) - 1) / 2.
std::int64_t packed_mtx_order(std::int64_t length);

// True when x is within 1e-10 of its nearest 4-byte integer.
bool is_int(double x);

// The nearest 4-byte integer to x, widened; 0 for NaN.
std::int64_t to_nint(double x);

}  // namespace tarvex
