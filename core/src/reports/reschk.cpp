// reschk: per trait, the ranges of fitted values and residuals (the residual
// range always holds 0) give a 25 x 60 grid of counts drawn as digits, "*"
// from ten points on; an approximate standard deviation (mean |r| / 0.8)
// scales the outlier test (3.7 of them, at positive fitted values only);
// two slopes suggest a power transformation when the spread grows with the
// mean. prdist bins each column into a histogram drawn by prhist.
#include "reports/reschk.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "output_tables/prhist.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The float literals are widened to double, so the thresholds keep their single-precision values:
// 3.7f becomes about 3.70000005, and a plain 3.7 could decide a borderline record differently.
const double range_floor = static_cast<double>(1e-5f);
const double scale_divisor = static_cast<double>(0.8f);
const double outlier_multiple = static_cast<double>(3.7f);
const double slope_shown_from = static_cast<double>(0.2f);
const double slope_notice_above = static_cast<double>(0.4f);
constexpr double skip_fitted_above = 1e10;
constexpr double no_residual_fitted = 1e25;
constexpr double residual_counted_above = 1e-11;
constexpr double outlier_residual_above = 1e-37;
constexpr double zero_line_tolerance = 1e-10;
constexpr i64 plot_rows = 25;
constexpr i64 plot_columns = 60;
constexpr i64 slope_regions = 8;
constexpr i64 slope_min_records = 10;
constexpr i64 second_slope_min_regions = 3;
constexpr i64 prdist_min_rows = 10;
constexpr i64 prdist_bins_small_below = 102;
constexpr i64 prdist_bins_large = 55;
constexpr double prdist_zero_below = 1e-9;
constexpr double prdist_mean_negligible = 1e-7;

// Indexed by count - 1, so only counts 1 to 9 may be looked up; the plot loop sends larger counts
// to "*" first.
const char* const digits = "123456789";

// What reschk needs from one trait: the scale divides that trait's residuals in the outlier test,
// and the two slopes are collected over traits for the printed lines.
struct Trait_result {
  double scale = 0.0;
  double slope1 = 0.0;
  double slope2 = 0.0;
};

// The plot and the slopes of trait k.
Trait_result check_trait(const Reschk_args& a, i64 k, const std::string& tag, bool& notice) {
  Trait_result out;
  // Values are stored record by record with the traits adjacent: with t = 3, trait 1 of record 2
  // is at index 3.
  auto res = [&](i64 i) { return a.residuals[static_cast<std::size_t>((i - 1) * a.t + k - 1)]; };
  auto fit = [&](i64 i) { return a.fitted[static_cast<std::size_t>((i - 1) * a.t + k - 1)]; };
  double fmin = 0.0, fmax = 0.0, rmin = 0.0, rmax = 0.0;
  i64 present = 0;
  for (i64 i = 1; i <= a.n; ++i) {
    const double r = res(i);
    if (is_missing_value(r)) continue;
    const double f = fit(i);
    // The first present record seeds the fitted range, so this range need not contain 0. The
    // residual range starts from 0 instead and only widens.
    if (present == 0) fmin = fmax = f;
    fmin = std::min(fmin, f);
    fmax = std::max(fmax, f);
    rmin = std::min(rmin, r);
    rmax = std::max(rmax, r);
    ++present;
  }
  // With no residual present, the range is set beyond skip_fitted_above, so the function returns
  // below before anything is plotted.
  if (present == 0) fmin = fmax = no_residual_fitted;
  // A constant fitted value would make the column formula divide by zero. Fitted values that all
  // equal 5 get the range 4.99999 to 5.00001 and fall near the middle of the plot.
  if (fmax - range_floor < fmin) {
    const double f0 = fmin;
    fmin = f0 - range_floor;
    fmax = f0 + range_floor;
  }
  if (present == 0 || rmax - rmin < range_floor) {
    const double r0 = rmin;
    rmin = r0 - range_floor;
    rmax = r0 + range_floor;
  }
  // Returns before the plot is written and before any slope is computed; both slopes stay 0.
  if (fmax > skip_fitted_above) return out;
  std::vector<double> grid(static_cast<std::size_t>(plot_rows * plot_columns), 0.0);
  for (i64 i = 1; i <= a.n; ++i) {
    const double r = res(i);
    if (is_missing_value(r)) continue;
    // Row 0 holds the lowest residuals. The factor 24.99, just under 25, keeps the largest
    // residual in row 24 instead of a row past the end; 59.99 does the same for the columns, which
    // count from 1, so the largest fitted value gives 60.99 and lands in column 60.
    const i64 row = std::clamp<i64>(static_cast<i64>((r - rmin) * 24.99 / (rmax - rmin)), 0, plot_rows - 1);
    const i64 col =
        std::clamp<i64>(static_cast<i64>((fit(i) - fmin) * 59.99 / (fmax - fmin) + 1.0), 1, plot_columns);
    grid[static_cast<std::size_t>(row * plot_columns + col - 1)] += 1.0;
  }
  fu_write_formatted(a.unit, "(/, ' Plot of Residuals [', 2f10.4, '] vs Fitted values [', 2f10.4, '] ', a6)",
                     {rmin, rmax, fmin, fmax, tag.substr(0, 6)});
  const i64 zero_line = std::fabs(rmax + rmin) < zero_line_tolerance
                            ? 13
                            : std::llround(-rmin / (rmax - rmin) * static_cast<double>(plot_rows));
  // Runs downwards because the listing is written top line first, and the largest residuals belong
  // at the top.
  for (i64 line = plot_rows; line >= 1; --line) {
    std::string text = line == 1 || line == plot_rows || line == zero_line
                           ? std::string(static_cast<std::size_t>(plot_columns), '-')
                           : "." + std::string(static_cast<std::size_t>(plot_columns - 2), ' ') + ".";
    for (i64 col = 1; col <= plot_columns; ++col) {
      const double count = grid[static_cast<std::size_t>((line - 1) * plot_columns + col - 1)];
      if (count > 9.5) {
        text[static_cast<std::size_t>(col - 1)] = '*';
      } else {
        const i64 c = std::llround(count);
        if (c >= 1) text[static_cast<std::size_t>(col - 1)] = digits[c - 1];
      }
    }
    fu_write_formatted(a.unit, "(5X,A60)", {text});
  }
  // Slopes and the approximate standard deviation.
  double sum_abs = 0.0, s1 = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  i64 m = 0;
  double rc[slope_regions + 1] = {}, rf[slope_regions + 1] = {}, rr[slope_regions + 1] = {};
  for (i64 i = 1; i <= a.n; ++i) {
    const double r = res(i);
    // Written as a negated comparison so that a NaN is skipped too. Residuals this close to zero
    // would give extreme logarithms.
    if (!(std::fabs(r) > residual_counted_above)) continue;
    ++m;
    sum_abs += std::fabs(r);
    // Both slopes need log(fitted), so one fitted range reaching 0 or below leaves the sums and
    // regions empty; the scale is still computed.
    if (fmin > 0.0) {
      const double f = fit(i);
      const double x = std::log(f), y = std::log(std::fabs(r));
      s1 += 1.0;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
      // Tenths of the fitted range are clamped to regions 1 to 8, so the end regions are twice as
      // wide: fractions 0.05 and 0.15 both go to region 1, 0.25 to region 2, and 0.85 and 0.95
      // both to region 8.
      const i64 region = std::clamp<i64>(static_cast<i64>((f - fmin) / (fmax - fmin) * 10.0), 1, slope_regions);
      rc[region] += 1.0;
      rf[region] += f;
      rr[region] += r * r;
    }
  }
  // For normal residuals the mean absolute value is about 0.8 standard deviations, so a mean of
  // 1.6 gives a scale of 2. When no residual counted, 1 is used so that later divisions by the
  // scale stay defined.
  out.scale = sum_abs == 0.0 ? 1.0 : sum_abs / static_cast<double>(std::max<i64>(m, 1)) / scale_divisor;
  const double md = static_cast<double>(m);
  const double Sxx = m > 0 ? sxx - sx * sx / md : 0.0;
  // Least-squares slope of log|r| on log(fitted). The test on Sxx avoids dividing by zero when the
  // fitted values do not vary.
  if (fmin > 0.0 && m >= slope_min_records && Sxx > 1e-37) out.slope1 = (sxy - sx * sy / md) / Sxx;
  double X = 0.0, Y = 0.0, XX = 0.0, XY = 0.0;
  i64 regions = 0;
  for (i64 g = 1; g <= slope_regions; ++g) {
    // A region needs at least two residuals to say anything about spread.
    if (rc[g] <= 1.0) continue;
    // Half the log of the mean squared residual is the log of the region's root mean square, set
    // against the log of its mean fitted value.
    const double x = std::log(rf[g] / rc[g]), y = 0.5 * std::log(rr[g] / rc[g]);
    ++regions;
    X += x;
    Y += y;
    XX += x * x;
    XY += x * y;
  }
  if (regions >= second_slope_min_regions) {
    const double q = static_cast<double>(regions);
    const double d = XX - X * X / q;
    out.slope2 = d != 0.0 ? (XY - X * Y / q) / d : 0.0;
  } else {
    out.slope2 = 0.0;
    // Without enough regions to support it, a first slope under 0.2, negative ones included, is
    // reported as 0. If this leaves every trait at 0, reschk prints no slope lines.
    if (out.slope1 < slope_shown_from) out.slope1 = 0.0;
  }
  // Only ever set here, so one trait with a steep slope raises the notice for the whole section.
  if (out.slope1 > slope_notice_above) notice = true;
  return out;
}

// The section number comes first to match the i4 that opens both slope formats; the values follow
// for the f7.2 fields.
std::vector<Fortran_value> section_and(i64 section, const std::vector<double>& v) {
  std::vector<Fortran_value> items{section};
  for (const double x : v) items.emplace_back(x);
  return items;
}

}  // namespace

// Builds an eight-character tag by overwriting the blanks left of the right-justified number: 0
// gives "_RvE", 5 gives "_RvE_5", 12 gives "_RvE12" and 123 gives "RvE123", each padded with
// blanks.
std::string reschk_section_tag(std::int64_t section) {
  std::string tag = fformat("(I6)", {section}) + "  ";
  if (tag.size() != 8) tag.resize(8, ' ');
  if (section == 0) {
    tag = "_RvE    ";
  } else if (section >= 1 && section <= 9) {
    tag.replace(0, 5, "_RvE_");
  } else if (section >= 10 && section <= 99) {
    tag.replace(0, 4, "_RvE");
  } else {
    tag.replace(0, 3, "RvE");
    if (tag[3] == ' ') tag[3] = '_';
  }
  if (tag[4] == ' ' && tag[5] != ' ') tag[4] = '_';
  return tag;
}

Reschk_result reschk(Error_handler& errh, const Reschk_args& a) {
  Frame frame(errh, "RESCHK");
  Reschk_result result;
  const i64 n = a.n, t = a.t;
  if (n < 1 || t < 1) return result;
  const std::size_t need = static_cast<std::size_t>(n * t);
  if (a.residuals.size() < need || a.fitted.size() < need) {
    eht_add(errh, {.message = "residual checks: " + std::to_string(n) + " records of " + std::to_string(t) +
                              " traits need " + std::to_string(need) + " residuals and fitted values",
                   .etype = etype_internal,
                   .terminate = true});
    return result;
  }
  const std::string tag = reschk_section_tag(a.section);
  std::vector<Trait_result> traits(static_cast<std::size_t>(t));
  // Every trait is finished before the outlier pass, because that pass goes record by record and
  // needs all the scales at once.
  for (i64 k = 1; k <= t; ++k) traits[static_cast<std::size_t>(k - 1)] = check_trait(a, k, tag, result.notice);
  std::vector<double> first, second;
  double total = 0.0;
  for (const Trait_result& r : traits) {
    first.push_back(r.slope1);
    second.push_back(r.slope2);
    total += std::fabs(r.slope1);
  }
  if (total > 0.0) {
    const char* f1 = "(' SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section', i4, 20(/,10f7.2))";
    fu_write_formatted(a.unit, f1, section_and(a.section, first));
    // The listing repeats the first slopes only when the notice was raised; the a.unit output has
    // them either way.
    if (result.notice) fu_write_formatted(a.listing, f1, section_and(a.section, first));
    fu_write_formatted(a.unit, "(' SLOPES FOR LOG(SDi) on LOG(PVBari) for Section', i4, 20(/,10f7.2))",
                       section_and(a.section, second));
    if (result.notice)
      fu_write_formatted(
          a.unit,
          "(' Notice: The second [set of] slope[s] are derived after splitting', /, 9x, 'the X (PV) space into 8 "
          "regions and regressing the', /, 9x, 'log(StandardDeviation within region) against log(Mean PV in "
          "region)', /, 9x, 'One-slope is a suggested power transformation to remove any dependence', /, 9x, 'of "
          "variance on mean: i.e. 0==> OK, 0.5 ==> SQRT, 1.0 ==> log.', /, 9x, 'Transformation will not reduce the "
          "slope if the heterogeneity', /, 9x, 'is not mean dependent.')",
          {});
  }
  prdist(a.residuals, n, t, a.unit, true, tag[0] == '_' ? tag.substr(1) + " " : tag);
  // Possible outliers.
  const bool extra = a.extra1 != 0 && a.extra2 > 2 && a.further1.size() >= need && a.further2.size() >= need;
  // Up to eight traits fit on the first line. The colon ends the output when the items run out, so
  // continuation lines of twelve appear only for more traits.
  const char* line = "(' STND RES', i7, g13.5, 8f10.2, 10(:,/,3x,12f6.2))";
  for (i64 i = 1; i <= n; ++i) {
    bool outlier = false;
    for (i64 k = 1; k <= t; ++k) {
      const std::size_t q = static_cast<std::size_t>((i - 1) * t + k - 1);
      const double r = a.residuals[q];
      if (is_missing_value(r)) continue;
      // One trait beyond the limit marks the whole record, and the line then shows all its traits.
      // With a scale of 2 the limit is about 7.4.
      if (std::fabs(r) > outlier_residual_above && a.fitted[q] > 0.0 &&
          std::fabs(r) > outlier_multiple * traits[static_cast<std::size_t>(k - 1)].scale)
        outlier = true;
    }
    // With outlier_lines off nothing is counted either, so the closing explanation and the listing
    // message are skipped too.
    if (!outlier || !a.outlier_lines) continue;
    ++result.outliers;
    const std::size_t q0 = static_cast<std::size_t>((i - 1) * t);
    // Residual plus fitted value of the first trait restores its observed value, by which a user
    // can find the record.
    const double data_value = a.residuals[q0] + a.fitted[q0];
    // The caller's record numbers are used only if they cover all n records; otherwise the
    // position from 1 stands in.
    const i64 record = static_cast<i64>(a.record_numbers.size()) >= n ? a.record_numbers[static_cast<std::size_t>(i - 1)] : i;
    std::vector<Fortran_value> items{record, data_value};
    for (i64 k = 1; k <= t; ++k) {
      const double r = a.residuals[q0 + static_cast<std::size_t>(k - 1)];
      items.emplace_back(is_missing_value(r) ? 0.0 : r / traits[static_cast<std::size_t>(k - 1)].scale);
    }
    fu_write_formatted(a.unit, line, items);
    if (extra) {
      // The further values are printed as they are, not divided by the scale, under the same
      // record number and data value.
      for (const std::span<const double>* f : {&a.further1, &a.further2}) {
        std::vector<Fortran_value> more{record, data_value};
        for (i64 k = 1; k <= t; ++k) more.emplace_back((*f)[q0 + static_cast<std::size_t>(k - 1)]);
        fu_write_formatted(a.unit, line, more);
      }
    }
  }
  if (result.outliers > 0) {
    fu_write_formatted(a.unit,
                       "(' The preceding lines report the data record number,', /, 5x, 'a data value to help "
                       "identify the record, and,', /, 5x, 'the scaled (by an approximate standard deviation) "
                       "residual.')",
                       {});
    fu_write_formatted(a.listing, "(i8, ' possible outliers in Section ', i0, ': see .res file')",
                       {result.outliers, a.section});
  }
  return result;
}

void prdist(std::span<const double> x, std::int64_t r, std::int64_t c, std::int32_t unit, bool print,
            std::string_view name) {
  // Too few rows, a unit of 5 or below, or a span shorter than r * c means nothing is written.
  if (r < prdist_min_rows || unit <= 5 || c < 1 || static_cast<i64>(x.size()) < r * c) return;
  for (i64 i = 1; i <= c; ++i) {
    auto at = [&](i64 j) { return x[static_cast<std::size_t>((j - 1) * c + i - 1)]; };
    double lo = 0.0, hi = 0.0, sum = 0.0;
    i64 count = 0;
    for (i64 j = 1; j <= r; ++j) {
      const double v = at(j);
      if (is_missing_value(v)) continue;
      if (count == 0) lo = hi = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
      ++count;
    }
    // Equal limits would make the bin formula divide by zero. The return also ends the loop over
    // the remaining columns.
    if (count < prdist_min_rows || lo == hi) return;
    // The two rules meet without a jump: 40 rows give 25 bins, 101 rows give 55, and from 102 on
    // it stays 55.
    const i64 b = r < prdist_bins_small_below ? r / 2 + 5 : prdist_bins_large;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(b), 0);
    i64 zeros = 0;
    for (i64 j = 1; j <= r; ++j) {
      const double v = at(j);
      // Near-zero values are counted apart and kept out of the bins, though they still took part
      // in lo and hi.
      if (std::fabs(v) < prdist_zero_below) {
        ++zeros;
        continue;
      }
      // Adding 1.5 before truncation rounds to the nearest bin counted from 1: with lo = 0, hi =
      // 10 and 25 bins, 0 goes to bin 1, 5 to bin 13 and 10 to bin 25.
      const i64 bin = std::clamp<i64>(
          static_cast<i64>((v - lo) * static_cast<double>(b - 1) / (hi - lo) + 1.5), 1, b);
      ++counts[static_cast<std::size_t>(bin - 1)];
    }
    // Columns are lettered A to Z and start again at A from column 27.
    const char letter = static_cast<char>('A' + (i - 1) % 26);
    prhist(std::string(without_trailing_blanks(name)) + "_" + letter + "  ", counts, unit, lo, hi);
    double mean = zeros < r ? sum / static_cast<double>(r - zeros) : 0.0;
    // A mean that is only rounding noise beside the range prints as 0: with a range of 10,
    // anything under 1e-6 in size.
    if (std::fabs(mean / (hi - lo)) < prdist_mean_negligible) mean = 0.0;
    // Governs the summary line alone; the histogram above is drawn either way.
    if (print)
      fu_write_formatted(unit,
                         "(' Min Mean Max ', 3g12.5, ' omitting', i6, ' zeros', /, 19i4, /, 20i4, /, 19i4, /, 19i4)",
                         {lo, mean, hi, zeros});
  }
}

}  // namespace tarvex
