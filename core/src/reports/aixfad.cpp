// aixfad: the XFA variance-partitioning display (see aixfad.hpp). A bar has
// 51 positions; factor j marks the position its cumulative share reaches
// with the digit j (":" for the tenth) unless another factor already did.
#include "reports/aixfad.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fortran_format.hpp"

namespace tarvex {

namespace {
// Tied to the formats in aixfad: the 11 repeated fields hold the specific variance and ten
// loadings, so a higher limit needs wider formats too.
constexpr std::int64_t max_factors_shown = 10;
constexpr std::int64_t bar_width = 51;
constexpr double wide_total = 100.0;
}  // namespace

// The number of levels comes from the full k, while the table uses the clamped kf; factors past
// the tenth therefore enter neither the total nor the explained share.
void aixfad(const Array2<double>& values, std::int64_t order, std::int64_t k, const Text_output& out,
            std::int32_t unit, std::string_view name) {
  const std::int64_t levels = order - k;
  const std::int64_t kf = std::clamp<std::int64_t>(k, 0, max_factors_shown);
  write_line(out, unit, "");
  write_line(out, unit, " DISPLAY of variance partitioning for XFA structure in " +
                            std::string(name.substr(0, std::min<std::size_t>(name.size(), 24))));
  std::string head = " Lvl  |";
  for (int i = 0; i < 9; ++i) head += "----+";
  write_line(out, unit, head + "----|  TotalVar %expl    PsiVar  Loadings");
  // The heading is already written here, so a matrix too small for the levels and factors leaves a
  // heading without rows.
  if (levels < 1 || values.rows() < levels || values.columns() < kf + 1) return;

  // Totals above 100 switch the line to one decimal in the same field widths, which keeps the
  // columns aligned for large variances.
  auto line = [&](std::int64_t level, const std::string& bar, double total, double percent,
                  const std::vector<double>& parts) {
    std::vector<Fortran_value> items{level, bar, total, percent};
    for (double v : parts) items.emplace_back(v);
    const char* format = total <= wide_total ? "(i4, 1x, a52, f10.4, f6.1, 11f10.4)"
                                             : "(i4, 1x, a52, f10.1, f6.1, 11f10.1)";
    write_line(out, unit, fformat(format, items));
  };

  double sum_total = 0.0, sum_share = 0.0;
  std::vector<double> sum_parts(static_cast<std::size_t>(kf + 1), 0.0);
  for (std::int64_t i = 1; i <= levels; ++i) {
    std::string bar = "|" + std::string(bar_width - 2, ' ') + "|";
    double total = values(i, 1);
    for (std::int64_t j = 1; j <= kf; ++j) total += values(i, j + 1) * values(i, j + 1);
    double explained = 0.0;
    if (total > 0.0) {
      for (std::int64_t j = 1; j <= kf; ++j) {
        explained += values(i, j + 1) * values(i, j + 1);
        // Maps a share of 0 to position 1 and of 1 to position 51, rounding to the nearest: a
        // share of 0.5 gives 26.5, cut to 26, the middle of the bar.
        const auto f = static_cast<std::int64_t>(explained * 50.0 / total + 1.5);
        // A negative specific variance can push the share past 1 and the position off the bar.
        // Leaving the loop also stops the sum, so the percentage covers the factors up to this
        // one.
        if (f > bar_width) break;
        char& c = bar[static_cast<std::size_t>(f - 1)];
        // The end marks may be replaced too: a single factor with zero specific variance puts its
        // digit on the closing one.
        if (c == ' ' || c == '|') c = static_cast<char>('0' + j);
      }
    }
    const double share = kf > 0 && total > 0.0 ? explained / total : 0.0;
    std::vector<double> parts;
    for (std::int64_t j = 0; j <= kf; ++j) parts.push_back(values(i, j + 1));
    line(i, bar, total, 100.0 * share, parts);
    // The averaged percentage is the mean of the levels' shares, not the share of the mean total:
    // totals 1 and 3 with shares 1 and 0.5 give 75, not 62.5. Loadings are averaged with their
    // signs.
    sum_total += total;
    sum_share += share;
    for (std::int64_t j = 0; j <= kf; ++j) sum_parts[static_cast<std::size_t>(j)] += values(i, j + 1);
  }
  const double n = static_cast<double>(levels);
  for (double& v : sum_parts) v /= n;
  line(0, "|----+----+----+----+----+----+----+----+-- Average", sum_total / n, 100.0 * sum_share / n, sum_parts);
}

}  // namespace tarvex
