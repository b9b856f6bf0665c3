// A text histogram of counts on a numbered output unit: a vertical chart
// of stars for more than ten bins, a horizontal bar per bin otherwise,
// headed by the title, the largest count and the value range.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvex {

// Writes nothing when the largest count is below 1.
void prhist(std::string_view title, const std::vector<std::int64_t>& counts, std::int32_t unit, double low,
            double high);

}  // namespace tarvex
