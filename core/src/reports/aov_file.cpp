// The numerator-DF section of the analysis-of-variance file.
#include "reports/aov_file.hpp"

#include <algorithm>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
constexpr i64 per_line = 25;
}  // namespace

void write_aov_numdf_section(std::int32_t unit, i64 m, const Array1<std::string>& names, const Array2<i64>& T) {
  fu_write_formatted(unit, "(' This file reports details concerning the calculation and testing of the')", {});
  fu_write_formatted(unit, "(10x, ' Wald F-statistics reported in the .tvq file.'                )", {});
  fu_write_list(unit, {});
  fu_write_formatted(unit, "(' Table showing the reduction in the numerator degrees of freedom')", {});
  fu_write_formatted(unit, "(20x, 'for each term as higher terms are absorbed.')", {});
  // Column labels m, m-1, ..., 1, 25 to a line.
  std::vector<Fortran_value> labels;
  bool first_line = true;
  for (i64 label = m; label >= 1; --label) {
    labels.emplace_back(label);
    if (static_cast<i64>(labels.size()) == per_line || label == 1) {
      fu_write_formatted(unit, first_line ? "('  Source', 17x, 25i3)" : "(28x, 25i3)", labels);
      labels.clear();
      first_line = false;
    }
  }
  for (i64 x = m; x >= 1; --x) {
    // The name is the first 20 characters, blank-padded on the right (a
    // shorter text would be right-justified by the edit descriptor).
    std::string name = names(x);
    name.resize(std::max<std::size_t>(name.size(), 20), ' ');
    std::vector<Fortran_value> row{Fortran_value(m + 1 - x), Fortran_value(name)};
    for (i64 i = 1; i <= std::min(x, per_line); ++i) row.emplace_back(T(i, x));
    fu_write_formatted(unit, "(i3, 1x, a20, 1x, 25i3)", row);
    for (i64 start = per_line + 1; start <= x; start += per_line) {
      std::vector<Fortran_value> more;
      for (i64 i = start; i <= std::min(x, start + per_line - 1); ++i) more.emplace_back(T(i, x));
      fu_write_formatted(unit, "(25x, 25i3)", more);
    }
  }
}

}  // namespace tarvex
