// prhist: the chart of a histogram. More than ten bins are drawn upright,
// one line per step of the count scale (a sixteenth of the largest count,
// rounded up), bins sharing characters when there are more than a hundred;
// the line is never cleared, so a bar once started runs down to the base.
// Up to ten bins are drawn as horizontal bars of at most seventy stars.
// Large counts are also listed as numbers.
#include "output_tables/prhist.hpp"

#include <algorithm>
#include <string>

#include "file_units.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::int64_t max_horizontal_bins = 10;
constexpr std::int64_t listed_counts_from = 1000;

}  // namespace

void prhist(std::string_view title, const std::vector<std::int64_t>& counts, std::int32_t unit, double low,
            double high) {
  const auto k = static_cast<std::int64_t>(counts.size());
  const std::int64_t most = k > 0 ? *std::max_element(counts.begin(), counts.end()) : 0;
  if (most < 1) return;
  fu_write_formatted(unit, "(/, ' Histogram of ', a, ': MaxFreq ', i0, ', Range ', 2g12.5)",
                     {std::string(without_trailing_blanks(title)), most, low, high});
  std::int64_t test = most;
  if (k > max_horizontal_bins) {
    const std::int64_t g = (most + 15) / 16;
    const std::int64_t h = k / 100 + 1;
    const std::int64_t w = k / h;
    std::string line(static_cast<std::size_t>(std::max(w + 1, k / h + 1)), ' ');
    for (std::int64_t level = g * (most / g); level >= 0; level -= g) {
      for (std::int64_t i = 1; i <= k; ++i)
        if (counts[static_cast<std::size_t>(i - 1)] > level) line[static_cast<std::size_t>(i / h)] = '*';
      fu_write_formatted(unit, "(A)", {line.substr(0, static_cast<std::size_t>(w + 1))});
    }
  } else {
    const std::int64_t u = (most + 69) / 70;
    const std::int64_t o = (most + 69) / 140;
    for (std::int64_t i = k; i >= 1; --i) {
      const std::int64_t c = counts[static_cast<std::size_t>(i - 1)];
      const std::int64_t stars = std::clamp<std::int64_t>((o + c) / u, 0, 80);
      std::vector<Fortran_value> items{i, c};
      for (std::int64_t s = 0; s < stars; ++s) items.emplace_back(std::string("*"));
      fu_write_formatted(unit, "(i3, i6, 1x, '|', 80a1)", items);
    }
    test = o;
  }
  fu_write_list(unit, {std::string("  ")});
  if (test > listed_counts_from) {
    std::vector<Fortran_value> items;
    for (const std::int64_t c : counts) items.emplace_back(c);
    fu_write_formatted(unit, "(' Counts: ', 10i7)", items);
  }
}

}  // namespace tarvex
