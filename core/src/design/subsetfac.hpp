// The index of level value x among the level values v(1..n) (within 1e-7),
// 0 when none; lists longer than 8 are taken as ascending.
#pragma once

#include <algorithm>
#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

std::int64_t subsetfac(double x, const Array1<double>& v, std::int64_t n);

}  // namespace tarvex
