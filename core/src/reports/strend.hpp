// A list of values on a numbered unit: eight to a line in a fixed format
// chosen by their largest absolute value, or, as a plot, eight text rows
// of one character per value (every g-th value for long lists) placed by
// the value's height between the smallest and the largest, each row
// followed by its centre value.
#pragma once

#include <cstdint>
#include <span>

namespace tarvex {

// Nothing is written for an empty list.
void strend(std::span<const double> x, std::int32_t unit, bool plot);

}  // namespace tarvex
