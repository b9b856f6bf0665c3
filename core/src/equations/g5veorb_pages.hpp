// Storage of the ordering's per-equation arrays (internal to g5veorb*.cpp).
// A large model's ordering reads these arrays at random, one equation's
// entry per neighbour of every pivot, so an array of at least one large page
// is laid on large pages, as every array's storage is (lbound_array.hpp).
// The containers are Paged_vectors (their failure throws as the heap's
// does); allocate_per_equation lays out the scalars of equations 1..n and
// reports a failed allocation as false.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "lbound_array.hpp"

namespace tarvex::eorb {

// Values of equations 1..n (the ordering's counts, scores, marks and groups),
// zero, on large pages where they fill one. False, with nothing held, when
// there is no memory for them.
template <class T>
bool allocate_per_equation(Array1<T>& values, std::int64_t n) noexcept {
  static_assert(std::is_arithmetic_v<T>);
  return values.try_allocate(1, std::max<std::int64_t>(n, 1), T{0});
}

}  // namespace tarvex::eorb
