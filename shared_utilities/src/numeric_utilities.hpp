// Small numeric helpers used when numbers become text or indices: the order
// of a packed symmetric matrix from its length, rounding to the nearest
// 4-byte integer (halves away from zero, saturated at the 4-byte limits),
// the slot of a key in a hash table of a power-of-two size, and a 64-bit
// mixer.
// No state; nothing reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex {

// n such that length = n(n+1)/2, as the nearest integer to (sqrt(8 length + 1) - 1) / 2.
std::int64_t packed_mtx_order(std::int64_t length);

// True when x is within 1e-10 of its nearest 4-byte integer.
bool is_int(double x);

// The nearest 4-byte integer to x, widened; 0 for NaN.
std::int64_t to_nint(double x);

// Slot of key x in a table of 2^bits slots, 1 <= bits <= 63 (Fibonacci
// hashing: the top bits of x times 2^64 / golden ratio, which spread keys
// that differ only in their low bits).
constexpr std::size_t fibonacci_slot(std::uint64_t x, int bits) {
  return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// The finaliser of a 64-bit mixer: each step (xor with a right shift,
// product with an odd number) is a bijection, so different inputs give
// different outputs, and every input bit reaches every output bit.
constexpr std::uint64_t mix_bits(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace tarvex
