// bisquare: the three nested grids of a bisquare term over the range of its
// x and y data columns. The grid spacing comes from the requested number of
// intervals and the summed ranges; the origin puts a grid point about two
// steps below the smallest value, counted in whole steps from the mean. The
// level-2 and level-3 functions sit on every third and ninth base point,
// placed by phases so that the coarse grids are centred. The knot record is
// cleared first, so a term without a y column codes nothing; the layout of
// the grid goes to the residual-check file when one is given.
#include <cmath>
#include <string>

#include "design/bisquare.hpp"
#include "fortran_format.hpp"
#include "file_units.hpp"

namespace tarvex {

namespace {

// Support radii in base grid steps. Levels 2 and 3 have spacings of 3 and 9 steps, so each level
// reaches 1.5 times its own spacing.
constexpr double r1_steps = 1.5;
constexpr double r2_steps = 4.5;
constexpr double r3_steps = 13.5;
constexpr double max_intervals = 100.0;
constexpr double min_intervals = 5.0;
constexpr double default_intervals = 15.0;

// Rounds up for a >= 0 and b > 0: 7 points in blocks of 3 give 3, and 0 gives 0.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Grid points lie at origin + i * step for i = 1..n; the origin itself is not a grid point.
struct Axis {
  double origin = 0.0;
  std::int64_t n = 0;
  std::int64_t phase = 0;
};

// For mn 0, mean 5, mx 10 and step 2, k rounds from -4.5 to -5 and the origin moves from -5 to -3.
// Then m is 8 and n is 7, giving points -1, 1, ..., 11, which enclose the data. The caller must
// pass a positive, finite step.
Axis place_axis(double mn, double mean, double mx, double step) {
  Axis a;
  const double k = std::round((mn - mean) / step - 2.0);
  a.origin = mean + k * step;
  if (a.origin + step < mn - step) a.origin += step;
  const auto m = static_cast<std::int64_t>((mx - a.origin) / step + 2.0);
  a.n = mx < a.origin + static_cast<double>(m - 1) * step ? m - 1 : m;
  // The phase lies in 4..8, so the first level-3 point has index 9 - phase, in 1..5. With n = 7
  // the phase is 5: level 3 uses point 4, the middle one, and level 2 uses points 1, 4 and 7.
  a.phase = 8 - ((a.n - 1) % 9) / 2;
  return a;
}

void write_axis(std::int32_t unit, const char* label, double mn, double mean, double mx, const Axis& a,
                double step) {
  fu_write_formatted(unit, "(' Bisquare design grid Min Mean Max of ', a, 3g12.5)", {std::string(label), mn, mean, mx});
  fu_write_formatted(unit, "(i4, ' points: ', 2g12.5, ' ... ', g12.5)",
                     {a.n, a.origin + step, a.origin + 2.0 * step, a.origin + static_cast<double>(a.n) * step});
  fu_write_formatted(unit, "(' Step 3 and Step 9 grids coincide at base grid point', i4)", {9 - a.phase});
}

}  // namespace

void bisquare(Error_handler& errh, const Bisquare_args& a) {
  Frame frame(errh, "BISQUARE");
  *a.total = 0;
  Bisquare_knot_record& r = *a.knots;
  // Clearing before the checks means that each early return leaves a record with no functions,
  // matching the zero total.
  r = Bisquare_knot_record{};
  if (a.res_unit) {
    fu_write_text(*a.res_unit, "");
    fu_write_text(*a.res_unit, " Setup for model term " + std::string(a.name));
  }
  if (a.y_column < 1) {
    eht_add(errh, {.message = "Need X and Y coords for BISQUARE function", .etype = etype_error});
    return;
  }
  const Array2<double>& s = *a.summary;
  const auto column_ok = [&](std::int64_t c) { return s.allocated() && c >= 1 && c <= s.ubound2(); };
  if (!column_ok(a.x_column) || !column_ok(a.y_column)) {
    eht_add(errh, {.message = "the coordinate columns of " + std::string(a.name) + " (" + std::to_string(a.x_column) +
                               ", " + std::to_string(a.y_column) + ") are not data columns",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  double h = static_cast<double>(a.intervals);
  // Large requests are divided by ten until they fit, so 250 becomes 25; the result stays above 10
  // and needs no check against the minimum.
  if (h > max_intervals) {
    while (h > max_intervals) h /= 10.0;
  } else if (h < min_intervals) {
    h = default_intervals;
  }
  const double xmin = s(1, a.x_column), xmean = s(2, a.x_column), xmax = s(3, a.x_column);
  const double ymin = s(1, a.y_column), ymean = s(2, a.y_column), ymax = s(3, a.y_column);
  // One step serves both axes, so distances are not rescaled: ranges of 10 and 10 with h = 10 give
  // a step of 2.
  const double step = (xmax - xmin + ymax - ymin) / h;
  // The negated test also catches NaN, and a zero step must not reach the divisions in place_axis.
  if (!(step > 0.0) || !std::isfinite(step)) {
    eht_add(errh, {.message = "the coordinates of " + std::string(a.name) + " span no range for a BISQUARE grid",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  const Axis ax = place_axis(xmin, xmean, xmax, step);
  const Axis ay = place_axis(ymin, ymean, ymax, step);
  r.step = step;
  r.r1_squared = (r1_steps * step) * (r1_steps * step);
  r.r2_squared = (r2_steps * step) * (r2_steps * step);
  r.r3_squared = (r3_steps * step) * (r3_steps * step);
  r.x0 = ax.origin;
  r.y0 = ay.origin;
  r.nx = ax.n;
  r.ny = ay.n;
  r.px = ax.phase;
  r.py = ay.phase;
  // Functions are numbered level 1 first, then level 2, then level 3. A 7 by 7 grid gives n1 = 49,
  // n12 = 58 and total = 59; bisqubasisfun relies on these bounds.
  r.n1 = r.nx * r.ny;
  r.n12 = r.n1 + ceil_div(r.nx, 3) * ceil_div(r.ny, 3);
  r.total = r.n12 + ceil_div(r.nx, 9) * ceil_div(r.ny, 9);
  *a.total = r.total;
  if (!a.res_unit) return;
  const std::int32_t u = *a.res_unit;
  write_axis(u, "X", xmin, xmean, xmax, ax, step);
  write_axis(u, "Y", ymin, ymean, ymax, ay, step);
  fu_write_formatted(u, "(' There are therefore', i4, ' Level 1 basis functions (', i0, 'x', i0, ')')",
                     {r.n1, r.nx, r.ny});
  fu_write_formatted(u, "(i26, ' Level 2 basis functions (', i0, 'x', i0, ')')",
                     {r.n12 - r.n1, ceil_div(r.nx, 3), ceil_div(r.ny, 3)});
  fu_write_formatted(u, "(i26, ' Level 3 basis functions (', i0, 'x', i0, '); Total', i5)",
                     {r.total - r.n12, ceil_div(r.nx, 9), ceil_div(r.ny, 9), r.total});
  fu_write_formatted(u, "(57x, ' although some may be null if there are no actual data points')", {});
  fu_write_text(u, " near the grid points.  The bisquare basis function is");
  fu_write_formatted(u, "(57x, ' (1-MAX(D2/R2,1))^2 where D2 is the squared euclidean distance')", {});
  fu_write_formatted(u, "('from the data point to the grid point, and R2 is (', g12.5, '*r)^2')", {step});
  fu_write_formatted(u, "(57x, 'and r is 1.5, 4.5 or 13.5 for level 1, 2 or 3 respectively.')", {});
}

// Visits each base grid point once and fills up to three slots from the same squared distance. The
// buffer is resized and zeroed on every call, so it can be reused between points.
void bisqubasisfun(double x, double y, std::vector<double>& basis, const Bisquare_knot_record& r) {
  basis.assign(static_cast<std::size_t>(std::max<std::int64_t>(r.total, 0)), 0.0);
  if (r.total < 1) return;
  const std::int64_t ny3 = ceil_div(r.ny, 3);
  const std::int64_t ny9 = ceil_div(r.ny, 9);
  const auto at = [&](std::int64_t position) -> double& { return basis[static_cast<std::size_t>(position - 1)]; };
  for (std::int64_t i = 1; i <= r.nx; ++i) {
    const double dx = std::fma(-static_cast<double>(i), r.step, x - r.x0);
    for (std::int64_t j = 1; j <= r.ny; ++j) {
      const double dy = std::fma(-static_cast<double>(j), r.step, y - r.y0);
      const double d2 = std::fma(dx, dx, dy * dy);
      // The radii must be tested from largest to smallest: a point outside one support is also
      // outside the narrower ones.
      if (d2 >= r.r3_squared) continue;
      if ((i + r.px) % 9 == 0 && (j + r.py) % 9 == 0) {
        const double v = 1.0 - d2 / r.r3_squared;
        // y runs fastest within each level. On a 7 by 7 grid, point (4, 4) fills slot 59 here, 54
        // at level 2 and 25 at level 1.
        at(r.n12 + ny9 * ((i - 1) / 9) + ceil_div(j, 9)) = v * v;
      }
      if (d2 >= r.r2_squared) continue;
      if ((i + r.px) % 3 == 0 && (j + r.py) % 3 == 0) {
        // The value is 1 at the grid point and falls smoothly to 0 at the radius.
        const double v = 1.0 - d2 / r.r2_squared;
        at(r.n1 + ny3 * ((i - 1) / 3) + ceil_div(j, 3)) = v * v;
      }
      if (d2 < r.r1_squared) {
        const double v = 1.0 - d2 / r.r1_squared;
        at((i - 1) * r.ny + j) = v * v;
      }
    }
  }
}

}  // namespace tarvex
