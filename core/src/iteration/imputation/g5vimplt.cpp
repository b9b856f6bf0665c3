// g5vimplt: the .aiv monitor file of an imputation run read back and every
// parameter's rounds plotted into the residual-check file: 24 text rows of
// 80 characters, one column per block of c rounds ("_" block minimum, "+"
// block mean, "^" block maximum), the overall mean of the retained rounds as
// a row of "-", the end of the burn-in as a column of "|". Values map to rows
// by the retained rounds' range; rounds outside it are clamped. When there
// are more block columns than fit, the latest blocks are shown. A record
// that does not read ends the reading: the rounds read before it are used.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "iteration/imputation/g5vimp.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 plot_rows = 24;
constexpr i64 plot_width = 80;
constexpr i64 blocks_per_width = 80;
constexpr i64 least_block = 5;
constexpr double flat_range = 1e-5;

bool to_real(const std::string& text, double& v) {
  std::string t = text;
  std::replace(t.begin(), t.end(), 'D', 'E');
  std::replace(t.begin(), t.end(), 'd', 'e');
  const char* b = t.data();
  const auto [p, ec] = std::from_chars(b, b + t.size(), v);
  return ec == std::errc() && p == b + t.size();
}

bool to_integer(const std::string& text, i64& v) {
  const char* b = text.data();
  const auto [p, ec] = std::from_chars(b, b + text.size(), v);
  return ec == std::errc() && p == b + text.size();
}

// Row (1 at the bottom) of value x for the range w..u.
i64 plot_row(double x, double w, double u) {
  const double r = std::floor(16.0 * (x - w) / (u - w) + 4.0);
  return static_cast<i64>(std::clamp(r, 1.0, static_cast<double>(plot_rows)));
}

}  // namespace

void g5vimplt(Error_handler& errh, const G5vimplt_args& a) {
  Frame frame(errh, "G5VIMPLT");
  std::string_view root = a.file_root.substr(0, a.file_root.find("  "));
  while (!root.empty() && root.back() == ' ') root.remove_suffix(1);
  const std::string name = std::string(root) + ".aiv";
  std::int32_t in = 0;
  if (fu_open_new_unit(in, {.file = name, .status = "old", .action = "read"}) != fu_ok) {
    eht_add(errh, Eht_add_args{.message = "unable to open file " + name, .etype = etype_error, .terminate = false});
    return;
  }
  const i64 G = a.G, rounds = a.rounds;
  Array2<double> values;
  if (G < 0 || rounds < 0 || !values.try_allocate(1, std::max<i64>(G, 1), 1, std::max<i64>(rounds, 1), 0.0)) {
    eht_add_alloc_fail(errh, G * rounds);
    fu_close(in);
    return;
  }
  std::vector<std::string> items;
  i64 count = -1, read = 0, last = 0;
  if (fu_read_list(in, 1, items) != fu_ok || items.size() != 1 || !to_integer(items[0], count) || count != G) {
    fu_write_formatted(a.unit, "(a, 3i6)", {std::string("Failed reading variances back:"), i64{0}, count, G});
    fu_close(in);
    return;
  }
  for (i64 r = 1; r <= rounds; ++r) {
    bool ok = fu_read_list(in, static_cast<std::size_t>(G + 1), items) == fu_ok &&
              items.size() == static_cast<std::size_t>(G + 1) && to_integer(items[0], last);
    for (i64 k = 1; ok && k <= G; ++k) ok = to_real(items[static_cast<std::size_t>(k)], values(k, r));
    if (!ok) {
      fu_write_formatted(a.unit, "(a, 3i6)", {std::string("Failed reading variances back:"), r, G, rounds});
      break;
    }
    read = r;
  }
  fu_close(in);
  if (read == 0) return;
  const i64 b = std::clamp<i64>(read - last, 0, read);
  const i64 c = std::max(read / blocks_per_width, least_block);
  fu_write_formatted(a.unit, "('Monitoring convergence of parameters under RBGIBBS')", {});
  fu_write_formatted(a.unit,
                     "('with BURNIN of ', i0,                                     '. Each column shows Min, "
                     "Mean, Max of ', i0, ' rounds.')",
                     {b, c});
  if (b >= read) return;
  const i64 nblocks = (read + c - 1) / c;
  const i64 marker_block = b > 0 ? (b + c - 1) / c : 0;  // the "|" follows this block
  const i64 columns = nblocks + (marker_block > 0 ? 1 : 0);
  const i64 skip = std::max<i64>(0, columns - plot_width);  // leading columns that do not fit
  for (i64 k = 1; k <= G; ++k) {
    double w = values(k, b + 1), u = w, mean = 0.0;
    for (i64 r = b + 1; r <= read; ++r) {
      w = std::min(w, values(k, r));
      u = std::max(u, values(k, r));
      mean += values(k, r);
    }
    mean /= static_cast<double>(read - b);
    if (w + flat_range > u) continue;
    fu_write_formatted(a.unit, "('Parameter ', i0, ' [', 3g14.6, ']')", {k, w, mean, u});
    std::vector<std::string> rows(static_cast<std::size_t>(plot_rows + 1), std::string(plot_width, ' '));
    rows[static_cast<std::size_t>(plot_row(mean, w, u))] = std::string(plot_width, '-');
    i64 col = -skip;
    for (i64 blk = 1; blk <= nblocks; ++blk) {
      const i64 r0 = (blk - 1) * c + 1, r1 = std::min(blk * c, read);
      double lo = values(k, r0), hi = lo, sum = 0.0;
      for (i64 r = r0; r <= r1; ++r) {
        lo = std::min(lo, values(k, r));
        hi = std::max(hi, values(k, r));
        sum += values(k, r);
      }
      if (col >= 0) {
        const auto at = static_cast<std::size_t>(col);
        rows[static_cast<std::size_t>(plot_row(lo, w, u))][at] = '_';
        rows[static_cast<std::size_t>(plot_row(hi, w, u))][at] = '^';
        rows[static_cast<std::size_t>(plot_row(sum / static_cast<double>(r1 - r0 + 1), w, u))][at] = '+';
      }
      ++col;
      if (blk == marker_block) {
        if (col >= 0)
          for (i64 r = 1; r <= plot_rows; ++r) rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(col)] = '|';
        ++col;
      }
    }
    for (i64 r = plot_rows; r >= 1; --r) fu_write_text(a.unit, rows[static_cast<std::size_t>(r)]);
  }
}

}  // namespace tarvex
