// Codes shared by the whole library: the integer that is not defined, the
// missing-value real, and the single-precision constants widened to double.
#pragma once

#include <cstdint>

namespace tarvex {

// An integer that was not given or is not defined.
inline constexpr std::int64_t i_not_defined = -987654;
// The missing-value code of data, tables and real arguments not given.
inline constexpr double r_missing = -1e-37;

// Exact comparison on purpose: only the code itself counts as missing.
inline bool is_missing_value(double value) { return value == r_missing; }

}  // namespace tarvex
