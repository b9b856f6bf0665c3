// Smooth-function bases: the natural cubic spline basis against Green and
// Silverman's Q and R matrices built here, Legendre columns against
// std::legendre, orthogonal polynomial columns against Gram-Schmidt of the
// powers, the design-point walk (merging, fillers, missing values, value
// pairs), and the term set-up and design rows of spl, pol, leg and fac terms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "design/spline.hpp"
#include "design_fixture.hpp"
#include "text_output.hpp"

namespace tarvex {
namespace {

using design_test::Fixture;
using design_test::na;
using design_test::Unit_capture;

using Matrix = std::vector<std::vector<double>>;

Matrix zeros(std::size_t r, std::size_t c) { return Matrix(r, std::vector<double>(c, 0.0)); }
// The column count of a must equal the row count of b, and b must have at least one row because
// b[0] gives the width of the result. Neither condition is checked.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix c = zeros(a.size(), b[0].size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k)
      for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}
// The shape is read from a[0], so the matrix needs at least one row.
Matrix transpose(const Matrix& a) {
  Matrix t = zeros(a[0].size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}
// Inverse by Gauss-Jordan elimination with partial pivoting.
Matrix inverse(Matrix a) {
  // The matrix is taken by value because the elimination overwrites it. It must be square and
  // nonsingular: the same row operations turn a into the identity and inv, which starts as the
  // identity, into the inverse.
  const std::size_t n = a.size();
  Matrix inv = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    // Picks the row at or below c with the largest absolute entry in column c. For the matrix with
    // rows (0, 1) and (1, 0) the first pivot would otherwise be 0 and the division below would
    // fail. Both matrices swap the same rows to stay in step.
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(inv[c], inv[p]);
    // The pivot is copied first because the loop overwrites a[c][c] with 1 on the way; dividing by
    // the element itself would leave the later columns unscaled.
    const double d = a[c][c];
    for (std::size_t j = 0; j < n; ++j) {
      a[c][j] /= d;
      inv[c][j] /= d;
    }
    // Column c is cleared above the pivot as well as below it, so no back substitution is needed
    // once the last column is done.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      // Copied for the same reason as the pivot: a[r][c] becomes 0 when j reaches c, while the
      // factor is still needed for the remaining columns and for inv.
      const double f = a[r][c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}
// Lower Cholesky factor.
Matrix cholesky(const Matrix& a) {
  // Expects a symmetric positive definite matrix; otherwise the square root or the division breaks
  // down. The diagonal and the entries below it are the ones read, and the strict upper triangle
  // of the result stays zero.
  const std::size_t n = a.size();
  Matrix l = zeros(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    double s = a[j][j];
    for (std::size_t k = 0; k < j; ++k) s -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(s);
    for (std::size_t i = j + 1; i < n; ++i) {
      double t = a[i][j];
      for (std::size_t k = 0; k < j; ++k) t -= l[i][k] * l[j][k];
      l[i][j] = t / l[j][j];
    }
  }
  return l;
}

// Green & Silverman (1994, section 2.1): for knots t_1..t_m with spacings
// h_i, Q is m x (m-2) with q_{j-1,j} = 1/h_{j-1}, q_{jj} = -1/h_{j-1} - 1/h_j,
// q_{j+1,j} = 1/h_j, and R is (m-2) x (m-2) tridiagonal with r_jj =
// (h_{j-1} + h_j)/3 and r_{j,j+1} = h_j/6. A natural cubic spline with knot
// values g has second derivatives gamma = R^-1 Q' g (zero at the ends).
struct Green_silverman {
  // The knots must be strictly increasing, since their spacings are divisors, and there must be at
  // least three of them: the column count m - 2 is unsigned and would wrap around for fewer than
  // two.
  std::vector<double> t;
  // Z has a row for each knot and a column for each basis function, holding the function's value
  // at that knot. gamma has the same columns but rows for the interior knots alone, holding second
  // derivatives.
  Matrix Q, R, Z, gamma;
  explicit Green_silverman(std::vector<double> knots) : t(std::move(knots)) {
    const std::size_t m = t.size(), q = m - 2;
    Q = zeros(m, q);
    R = zeros(q, q);
    // j is the one-based knot number of the formulas above, so knot j is t[j - 1] and its column
    // is j - 2. For knots 0, 1, 3 the spacings are 1 and 2, the single column of Q is (1, -1.5,
    // 0.5) and R is (1 + 2) / 3 = 1.
    for (std::size_t j = 2; j <= m - 1; ++j) {
      const double hl = t[j - 1] - t[j - 2], hr = t[j] - t[j - 1];
      Q[j - 2][j - 2] = 1.0 / hl;
      Q[j - 1][j - 2] = -1.0 / hl - 1.0 / hr;
      Q[j][j - 2] = 1.0 / hr;
      R[j - 2][j - 2] = (hl + hr) / 3.0;
      // The last interior knot has no further interior neighbour, so writing its off-diagonal
      // entry would run past the end of R.
      if (j < m - 1) R[j - 2][j - 1] = R[j - 1][j - 2] = hr / 6.0;
    }
    const Matrix L = cholesky(R);
    // With R = L L', the choice Z = Q (Q'Q)^-1 L gives Q'Z = L. The penalty Z' Q R^-1 Q' Z then
    // reduces to L' R^-1 L = I, which the first test checks.
    Z = multiply(multiply(Q, inverse(multiply(transpose(Q), Q))), L);
    gamma = multiply(inverse(R), multiply(transpose(Q), Z));  // (m-2) x (m-2), interior knots
  }
  // Column j of the basis at x by the spline's piecewise cubic (linear beyond the ends).
  double value(std::size_t j, double x) const {
    const std::size_t m = t.size();
    const auto g = [&](std::size_t i) { return Z[i][j]; };
    // The second derivative is zero at the two end knots, and gamma has no row for them; knot i in
    // the interior is row i - 1.
    const auto gam = [&](std::size_t i) { return i == 0 || i == m - 1 ? 0.0 : gamma[i - 1][j]; };
    // Below the first knot the curve continues as a straight line with the slope that the first
    // cubic piece has at t[0]. The second derivative at t[0] is zero, so just the one at t[1]
    // enters the slope.
    if (x < t[0]) {
      const double h = t[1] - t[0];
      const double slope = (g(1) - g(0)) / h - h / 6.0 * gam(1);
      return g(0) + (x - t[0]) * slope;
    }
    // The last knot itself belongs to this branch, where the distance is 0 and the result is
    // exactly g(m - 1). It also keeps the interval search below from reading past t[m - 1].
    if (x >= t[m - 1]) {
      const double h = t[m - 1] - t[m - 2];
      const double slope = (g(m - 1) - g(m - 2)) / h + h / 6.0 * gam(m - 2);
      return g(m - 1) + (x - t[m - 1]) * slope;
    }
    std::size_t i = 0;
    while (x >= t[i + 1]) ++i;
    const double h = t[i + 1] - t[i];
    // The first part is the straight line between the two knot values. The second is the curvature
    // correction, which vanishes at both knots because one of the factors x - t[i] and t[i + 1] -
    // x is zero there.
    return ((x - t[i]) * g(i + 1) + (t[i + 1] - x) * g(i)) / h -
           (x - t[i]) * (t[i + 1] - x) / 6.0 * ((1.0 + (x - t[i]) / h) * gam(i + 1) + (1.0 + (t[i + 1] - x) / h) * gam(i));
  }
};

TEST(Spline, CubicBasisEqualsGreenSilvermanConstruction) {
  const std::vector<double> knots{0.0, 1.0, 2.5, 3.0, 4.5, 6.0, 8.0};
  const Green_silverman gs(knots);
  std::vector<double> x = knots;
  // The added values put at least one point inside each of the six knot intervals, two below the
  // first knot and one above the last. The repeated 8.0 is the last knot, where the formula
  // changes branch.
  for (const double v : {-1.5, -0.2, 0.4, 1.7, 2.75, 3.9, 5.2, 7.1, 8.0, 9.5}) x.push_back(v);
  Error_handler errh;
  eht_initialise(errh);
  std::vector<double> rows;
  ASSERT_TRUE(cubic_spline_basis(errh, knots, x, rows));
  // Seven knots give five columns. The basis comes back row by row, so column j at point i is at i
  // * q + j, while the Legendre and polynomial functions return column after column.
  const std::size_t q = knots.size() - 2;
  ASSERT_EQ(rows.size(), x.size() * q);
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(x[i]);
    for (std::size_t j = 0; j < q; ++j) EXPECT_NEAR(rows[i * q + j], gs.value(j, x[i]), 1e-12) << "column " << j + 1;
  }
  // The roughness penalty of the columns is the identity: Z' Q R^-1 Q' Z = I.
  const Matrix Zk(gs.Z);
  const Matrix pen = multiply(multiply(transpose(Zk), multiply(gs.Q, multiply(inverse(gs.R), transpose(gs.Q)))), Zk);
  // The tolerance is looser than for the basis values because this product passes through further
  // matrix inversions.
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j < q; ++j) EXPECT_NEAR(pen[i][j], i == j ? 1.0 : 0.0, 1e-10);
  // Three knots: one column, its knot values Q (Q'Q)^-1 L.
  const std::vector<double> three{0.0, 1.0, 3.0};
  // With spacings 1 and 2, Q'Q is 1 + 2.25 + 0.25 = 3.5 and L is 1, so the column is (1, -1.5,
  // 0.5) / 3.5, about 0.2857, -0.4286 and 0.1429.
  const Green_silverman g3(three);
  ASSERT_TRUE(cubic_spline_basis(errh, three, three, rows));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(rows[i], g3.Z[i][0], 1e-14);
}

TEST(Spline, LegendreColumnsMatchStdLegendre) {
  const std::vector<double> pts{2.0, 2.5, 3.1, 4.0, 5.5, 7.0};
  const std::vector<double> cols = legendre_basis(pts, 4);
  ASSERT_EQ(cols.size(), pts.size() * 5);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // The points are mapped from [2, 7] to [-1, 1], for example 2.5 to 2 * 0.5 / 5 - 1 = -0.8. The
    // factor sqrt(k + 0.5) gives every polynomial a squared integral of 1 over that interval.
    const double u = 2.0 * (pts[i] - 2.0) / 5.0 - 1.0;
    for (unsigned k = 0; k <= 4; ++k)
      EXPECT_NEAR(cols[k * pts.size() + i], std::legendre(k, u) * std::sqrt(k + 0.5), 1e-13) << i << " " << k;
  }
  // Degree 2 at the end points: P2(-1) = P2(1) = 1, stored as sqrt(2.5).
  const std::vector<double> ends = legendre_basis({-3.0, 0.0, 5.0}, 2);
  EXPECT_NEAR(ends[2 * 3 + 0], std::sqrt(2.5), 1e-15);
  EXPECT_NEAR(ends[2 * 3 + 2], std::sqrt(2.5), 1e-15);
  // A negative degree leaves P0 out; more columns than points are not formed.
  const std::vector<double> no_constant = legendre_basis(pts, -2);
  ASSERT_EQ(no_constant.size(), pts.size() * 2);
  // With P0 left out the first stored value belongs to P1 at the lowest point, where u = -1, hence
  // -sqrt(1.5).
  EXPECT_NEAR(no_constant[0], -std::sqrt(1.5), 1e-15);
  // Degree 5 would need six columns, but two points support two of them, which gives 2 * 2 = 4
  // values.
  EXPECT_EQ(legendre_basis({1.0, 2.0}, 5).size(), 4u);
}

TEST(Spline, PolynomialColumnsAreGramSchmidtOfThePowers) {
  const std::vector<double> pts{1.0, 2.0, 4.0, 5.0, 7.0, 8.5, 9.0};
  const std::size_t n = pts.size();
  const std::vector<double> cols = polynomial_basis(pts, 3);
  ASSERT_EQ(cols.size(), n * 4);
  std::vector<std::vector<double>> basis;
  for (int d = 0; d <= 3; ++d) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::pow(pts[i], d);
    // Each earlier column is projected out of the already reduced v, not out of the raw power,
    // which loses less accuracy when the powers are nearly parallel.
    for (const auto& b : basis) {
      double num = 0.0, den = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        num += v[i] * b[i];
        den += b[i] * b[i];
      }
      for (std::size_t i = 0; i < n; ++i) v[i] -= num / den * b[i];
    }
    basis.push_back(v);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    // The expected scaling makes the first entry of a column 1 in absolute value and keeps its
    // sign. For degree 1 the mean is 36.5 / 7, about 5.214, so the first entry 1 - 5.214 becomes
    // -1.
    const double first = std::abs(basis[k][0]);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(cols[k * n + i], basis[k][i] / first, 1e-10) << k << " " << i;
  }
  const std::vector<double> no_constant = polynomial_basis(pts, -2);
  ASSERT_EQ(no_constant.size(), n * 2);
  // Leaving out the constant must not change the other columns; they just move forward by one
  // column, that is by n values.
  for (std::size_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(no_constant[i], cols[n + i], 1e-14);
}

// spline() over column 1 of the fixture's records.
struct Spline_run {
  // One entry per data record: the one-based number of its design point, or 0 where the value is
  // missing.
  Array1<std::int64_t> map;
  // The design points come first. For a spline the basis rows follow, so column j at point u, both
  // counted from zero, is at points + u * columns + j + 1. For a two-variable term the points are
  // stored as pairs, x then y.
  Array1<double> values;
  std::int64_t columns = 0, points = 0, nvar = 1;
  Inter_row term{};
  Inter_row companion{};
};

Spline_run run_spline(Fixture& fx, std::int64_t code, std::int64_t knots_or_degree, std::int64_t p,
               std::optional<std::int32_t> res = std::nullopt, std::int64_t nvar = 1, double resolution = 1000.0,
               std::int64_t p_sline = 0) {
  Spline_run r;
  r.nvar = nvar;
  // The second slot takes the store position of user knots, 0 for none, and the last slot the knot
  // count or degree. spline() changes this row: a successful run leaves the number of design
  // points in the argument slot.
  r.term = {code, p_sline, 0, knots_or_degree};
  r.companion = r.term;
  // Set for every kind of term before the call, because the resolution decides how close two
  // values must be to merge into one design point.
  fx.core.design_rows.spline_settings.resolution.fill(resolution);
  // The outputs are written through pointers into r, so r has to outlive the call and is complete
  // only when it returns.
  spline(fx.errh, {.name = "s(x)",
                   .code = code,
                   .x_column = 1,
                   .y_column = 2,
                   .n_records = fx.core.fit_job.records_stored,
                   .default_knots = 50,
                   .requested_points = p,
                   .settings = &fx.core.design_rows.spline_settings,
                   .store = &fx.core.fit_job.known_matrices,
                   .data = {.store = &fx.core.data_store,
                            .recode = &fx.core.sorted_labels,
                            .n_label_keyed = 0,
                            .fllkey = &fx.core.level_labels.fllkey,
                            .sort_requested = 0,
                            .n_fields = fx.core.fit_job.lbin},
                   .res_unit = res,
                   .n_variables = &r.nvar,
                   .term = &r.term,
                   .companion = &r.companion,
                   .record_map = &r.map,
                   .values = &r.values,
                   .n_columns = &r.columns,
                   .n_points = &r.points});
  return r;
}

std::vector<std::vector<double>> one_column(const std::vector<double>& v) {
  std::vector<std::vector<double>> rows;
  // The second field is a constant filler so that column 2 exists; the one-variable runs take
  // their points from column 1.
  for (const double x : v) rows.push_back({x, 1.0});
  return rows;
}

TEST(Spline, DesignPointWalk) {
  struct Case {
    const char* name;
    std::vector<double> data;
    std::int64_t p;
    std::vector<double> points;
    std::vector<std::int64_t> map;
  };
  // In the first case 11 points over 0 to 100 are 10 apart, and the filler at 10 coincides with
  // the data value 10 instead of adding a point. The records 100, 0, 10 then map to points 11, 1
  // and 2. Merged values are replaced by their mean: 1.0 and 1.0000001 become 1.00000005.
  const Case cases[] = {
      {"fillers snap to data", {100, 0, 10}, 11, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, {11, 1, 2}},
      {"no fillers", {100, 0, 10}, 1, {0, 10, 100}, {3, 1, 2}},
      {"one value", {4, 4, 4}, 21, {4}, {1, 1, 1}},
      {"close values merge", {2.0, 1.0, 1.0000001}, 1, {1.00000005, 2.0}, {2, 1, 1}},
      {"missing maps to 0", {3, na, 1}, 1, {1, 3}, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.variable("x", 1);
    fx.variable("y", 1);
    fx.data(one_column(c.data));
    const Spline_run r = run_spline(fx, basis_code_polynomial, 1, c.p);
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    ASSERT_EQ(r.points, static_cast<std::int64_t>(c.points.size()));
    // The slot went in holding the degree, 1, and comes back holding the number of design points.
    EXPECT_EQ(inter_at(r.term, inter_argument), r.points);
    for (std::size_t i = 0; i < c.points.size(); ++i)
      EXPECT_NEAR(r.values(static_cast<std::int64_t>(i) + 1), c.points[i], 1e-8) << i;
    for (std::size_t i = 0; i < c.map.size(); ++i) EXPECT_EQ(r.map(static_cast<std::int64_t>(i) + 1), c.map[i]) << i;
  }
}

TEST(Spline, MergeNoticeOnTheResidualCheckFile) {
  Fixture fx;
  fx.variable("x", 1);
  fx.variable("y", 1);
  // The first two values are 1e-7 apart, far below the limit of 0.001, which is the range 1
  // divided by the resolution 1000. They merge and the notice is written.
  fx.data(one_column({1.0, 1.0000001, 2.0}));
  Unit_capture res(62);
  const Spline_run r = run_spline(fx, basis_code_spline, 0, 1, res.unit);
  EXPECT_EQ(r.points, 2);
  EXPECT_EQ(res.text(),
            " Notice: Spline design points closer than    0.001000 have been merged\n"
            "         Use !SPLINE 100000 on the data file line to increase the resolution.\n");
}

TEST(Spline, DistinctValuePairs) {
  Fixture fx;
  fx.variable("x", 1);
  fx.variable("y", 1);
  fx.data({{1, 2}, {3, 1}, {1, 2}, {2, 1}, {na, 1}, {3, 1}, {1, 1}});
  // A second variable turns the design points into distinct pairs. The 21 requested points add
  // nothing here: the result holds just the four pairs present in the data, and there are no basis
  // columns.
  const Spline_run r = run_spline(fx, basis_code_distinct, 0, 21, std::nullopt, 2);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_EQ(r.nvar, 2);
  EXPECT_EQ(r.columns, 0);
  ASSERT_EQ(r.points, 4);  // (1,1) (2,1) (3,1) (1,2): by the second value, then the first
  const std::vector<double> pairs{1, 1, 2, 1, 3, 1, 1, 2};
  for (std::int64_t i = 1; i <= 8; ++i) EXPECT_EQ(r.values(i), pairs[static_cast<std::size_t>(i - 1)]);
  // Both records with (1,2) map to the last point, since the second value sorts first, and the
  // record with a missing x maps to 0.
  const std::vector<std::int64_t> map{4, 3, 4, 2, 0, 3, 1};
  for (std::int64_t i = 1; i <= 7; ++i) EXPECT_EQ(r.map(i), map[static_cast<std::size_t>(i - 1)]) << i;
}

TEST(Spline, NoValueStopsTheJob) {
  Fixture fx;
  fx.variable("x", 1);
  fx.variable("y", 1);
  fx.data(one_column({na, na}));
  // With no usable value there is nothing to look at in the returned arrays, so the test reads
  // just the error handler.
  run_spline(fx, basis_code_spline, 0, 1);
  EXPECT_TRUE(fx.errh.terminate);
  EXPECT_TRUE(fx.has_message("unable to form the spline for s(x)", etype_error));
}

// A job with y, x and one smooth term of x; the records' x values cycle over `xs`.
struct Smooth_job {
  Fixture fx;
  std::int64_t y = 0, x = 0, term = 0;
  std::vector<std::vector<double>> rows;
  Smooth_job(const std::string& name, std::int64_t code, std::int64_t arg, const std::vector<double>& xs) {
    y = fx.variable("y", 1);
    x = fx.variable("x", 1);
    // The basis code also stands in as the level count, because the real number of columns is not
    // known until the term set-up has counted the design points.
    term = fx.factor(name, code, 1, code, 0, x - 1, arg);
    fx.terms({x, term});
    // The list is run through twice, so every x value occurs in more than one record. The
    // responses 1.0, 1.5, 2.0 and so on stay distinct.
    for (std::size_t i = 0; i < 2 * xs.size(); ++i) rows.push_back({1.0 + 0.5 * double(i), xs[i % xs.size()]});
    fx.data(rows);
    fx.univariate(y);
  }
};

TEST(Spline, SplineTermSetUpAndDesignRows) {
  const std::vector<double> xs{0.5, 1.0, 2.0, 3.5, 4.0, 6.0, 7.5, 9.0};
  Smooth_job job("spl(x,5)", basis_code_spline, 5, xs);
  Fixture& fx = job.fx;
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  const Factor_tables& t = fx.core.factors;
  EXPECT_EQ(t.flevel(job.term), 3);  // five equal-spaced knots
  EXPECT_EQ(t.nlev(job.term), 0);
  EXPECT_EQ(t.inter(inter_argument, job.term), 8);  // the design points
  // The term holds the number of its entry in the basis register, counted from one, and this is
  // the link the design rows need to find the basis values.
  ASSERT_EQ(fx.core.design_rows.n_bases, 1);
  EXPECT_EQ(t.inter(inter_link, job.term), 1);
  const Array2<std::int64_t>& reg = fx.core.design_rows.basis_register;
  // The register has the 8 design points and then the total stored length: 8 points plus 3 columns
  // at 8 points, 32 values.
  EXPECT_EQ(reg(2, 1), 8);
  EXPECT_EQ(reg(3, 1), 8 + 3 * 8);
  // Knots 0.5 .. 9 equally spaced, scaled by (m - 1)/(9 - 0.5).
  const double scale = 4.0 / 8.5;
  std::vector<double> knots, pts;
  for (int i = 0; i < 5; ++i) knots.push_back((0.5 + 8.5 * i / 4.0) * scale);
  for (const double v : xs) pts.push_back(v * scale);
  const Green_silverman gs(knots);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  for (std::int64_t i = 1; i <= fx.core.design_rows.n_rows; ++i) {
    // A row has five columns counted from one: the response at 1, x at 2 and the three spline
    // columns from 3 on. This comparison relies on the rows keeping the order of the records.
    const std::vector<double> row = fx.dense_row(i, 5);
    const double xv = job.rows[static_cast<std::size_t>(i - 1)][1];
    EXPECT_EQ(row[2], xv);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(row[3 + j], gs.value(j, xv * scale), 1e-12) << i;
  }
}

TEST(Spline, TooFewPointsStopTheJob) {
  // Six records hold just two distinct values, 2 and 3, and a natural cubic spline needs at least
  // three knots.
  Smooth_job job("spl(x)", basis_code_spline, 0, {2.0, 2.0, 3.0});
  aidsum(job.fx.errh, job.fx.comm, job.fx.core);
  EXPECT_TRUE(job.fx.errh.terminate);
  EXPECT_TRUE(job.fx.has_message("insufficient spline points for spl(x)", etype_error)) << job.fx.messages();
}

TEST(Spline, PolynomialAndLegendreTermsAndTheirListing) {
  for (const std::int64_t code : {basis_code_polynomial, basis_code_legendre}) {
    SCOPED_TRACE(code);
    Smooth_job job(code == basis_code_polynomial ? "pol(x,2)" : "leg(x,2)", code, 2, {1.0, 2.0, 4.0});
    Fixture& fx = job.fx;
    fx.comm.output_to_file = true;
    // The capture has to be in place before the term set-up runs, because the basis listing is
    // written during that step.
    Unit_capture res(11);
    aidsum(fx.errh, fx.comm, fx.core);
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    EXPECT_EQ(fx.core.factors.flevel(job.term), 3);
    const std::vector<double> pts{1.0, 2.0, 4.0};
    const std::vector<double> cols = code == basis_code_polynomial ? polynomial_basis(pts, 2) : legendre_basis(pts, 2);
    // Six records on three values: the merge notice comes first.
    std::string expected =
        " Notice: Spline design points closer than    0.003000 have been merged\n"
        "         Use !POLPOINTS 100000 on the data file line to increase the resolution.\n" +
        list_directed({std::string(code == basis_code_polynomial ? "pol(x,2)" : "leg(x,2)"),
                                          std::string(" has "), std::int64_t{3}, std::string(" levels")}) + "\n";
    for (std::size_t u = 0; u < 3; ++u)
      expected += fformat("(1x, f15.5, 11f10.5)", {pts[u], cols[u], cols[3 + u], cols[6 + u]}) + "\n";
    EXPECT_EQ(res.text(), expected);
    aidsgn(fx.errh, fx.comm, fx.core, false);
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    for (std::int64_t i = 1; i <= fx.core.design_rows.n_rows; ++i) {
      const std::vector<double> row = fx.dense_row(i, 5);
      // The records repeat the three x values in turn, so row 4 uses the same basis values as row
      // 1.
      const std::size_t u = static_cast<std::size_t>((i - 1) % 3);
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(row[3 + j], cols[j * 3 + u], 1e-14) << i;
    }
  }
}

TEST(Spline, SimilarTermsAreNamedEarlierFirst) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t x = fx.variable("x", 1);
  // Both terms start with a negative placeholder as their size. After the set-up pol(x,3) has 4
  // levels, the constant and three powers, and the two terms keep separate bases although they
  // share x.
  const std::int64_t p2 = fx.factor("pol(x,2)", -7, 1, -7, 0, x - 1, 2);
  const std::int64_t p3 = fx.factor("pol(x,3)", -7, 1, -7, 0, x - 1, 3);
  fx.terms({p2, p3});
  fx.data({{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 6}});
  fx.univariate(y);
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_TRUE(fx.has_message("model term pol(x,2) is not the same term as pol(x,3) but appears to be similar, check "
                             "whether they were meant to be the same term",
                             etype_notice))
      << fx.messages();
  EXPECT_EQ(fx.core.factors.flevel(p3), 4);
  EXPECT_EQ(fx.core.design_rows.n_bases, 2);
}

TEST(Spline, DistinctValueFactorResizesItsInteraction) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t a = fx.variable("A", 3);
  const std::int64_t x = fx.variable("x", 1);
  const std::int64_t f = fx.factor("fac(x)", -5, 1, -5, 0, x - 1, 0);
  // The size of the interaction depends on a factor not yet counted, so it starts as 3 * -5 = -15.
  // Once fac(x) is found to have 7 levels it must become 3 * 7 = 21.
  const std::int64_t af = fx.factor("A.fac(x)", -15, 0, a, f, 3, -5);
  fx.terms({a, f, af});
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 14; ++i) rows.push_back({1.0 + i, double(i % 3 + 1), 0.5 * (i % 7)});
  fx.data(rows);
  fx.univariate(y);
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_EQ(fx.core.factors.flevel(f), 7);
  EXPECT_EQ(fx.core.factors.flevel(af), 21);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // The distinct values 0, 0.5, ..., 3 are levels 1..7 (zero included).
  for (std::int64_t i = 1; i <= fx.core.design_rows.n_rows; ++i) {
    // The columns are the response, 3 for A, 7 for fac(x) and 21 for the interaction, 32 together.
    // The first column of fac(x) is therefore number 5.
    const std::vector<double> row = fx.dense_row(i, 1 + 3 + 7 + 21);
    const auto& r = rows[static_cast<std::size_t>(i - 1)];
    // The values are steps of 0.5 from zero, so x = 1.5 is level 4. Rounding keeps the division
    // from landing just below a whole number.
    const int level = static_cast<int>(std::lround(r[2] / 0.5)) + 1;
    EXPECT_EQ(row[static_cast<std::size_t>(1 + 3 + level)], 1.0) << i;
  }
}

TEST(Spline, LegendrePolynomialOfTheTraits) {
  Fixture fx;
  const std::int64_t y1 = fx.variable("y1", 1);
  const std::int64_t y2 = fx.variable("y2", 1);
  const std::int64_t y3 = fx.variable("y3", 1);
  const std::int64_t tr = fx.factor("Trait", 3, 0, -8, 0, 0, 0);
  // The argument is the trait factor and not a data column, so the slot holds the negative number
  // -(tr + 1) where a term of a variable holds x - 1.
  const std::int64_t lt = fx.factor("leg(Trait,1)", -13, 0, -13, 0, -(tr + 1), 1);
  fx.terms({tr, lt});
  fx.data({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
  // The three responses are set up by hand in place of the univariate() call: a column and a
  // factor for every trait. Two records then give 2 * 3 = 6 design rows.
  fx.core.fit_job.ntrait = 3;
  fx.core.fit_job.trait_column_map = Array1<std::int64_t>::from({1, 2, 3});
  fx.core.fit_job.trait_factor_map = Array1<std::int64_t>::from({y1, y2, y3});
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_EQ(fx.core.factors.flevel(lt), 2);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  ASSERT_EQ(fx.core.design_rows.n_rows, 6);
  // Trait t sits at u = t - 2 on [-1, 1]: columns P0 sqrt(1/2), P1 sqrt(3/2).
  for (std::int64_t r = 1; r <= 6; ++r) {
    // The trait changes fastest, so row 4 is the second record's first trait.
    const std::int64_t trait = (r - 1) % 3 + 1;
    const std::vector<double> row = fx.dense_row(r, 6);
    EXPECT_EQ(row[static_cast<std::size_t>(1 + trait)], 1.0) << r;
    // Columns 2 to 4 belong to Trait, which puts the two Legendre columns at 5 and 6. P0 is
    // constant, so its argument does not matter.
    EXPECT_NEAR(row[5], std::legendre(0, 0.0) * std::sqrt(0.5), 1e-15) << r;
    EXPECT_NEAR(row[6], std::legendre(1, double(trait - 2)) * std::sqrt(1.5), 1e-15) << r;
  }
}

TEST(Spline, TwoVariableFactorTermRowsAndSummaryRow) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t x = fx.variable("x", 1);
  const std::int64_t z = fx.variable("z", 1);
  const std::int64_t f = fx.factor("fac(x,z)", -5, 1, -5, 0, x - 1, z);
  fx.terms({f});
  const std::vector<std::vector<double>> rows{{1, 1, 2}, {2, 3, 1}, {3, 1, 2}, {4, 2, 1}, {5, 3, 1}, {6, 1, 1}};
  fx.data(rows);
  fx.univariate(y);
  fx.comm.output_to_file = true;
  Unit_capture listing(unit_listing);
  Unit_capture res(11);
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  const Factor_tables& t = fx.core.factors;
  EXPECT_EQ(t.flevel(f), 4);                      // (1,1) (2,1) (3,1) (1,2)
  // With x as factor 2 and z as factor 3 the slot holds 1 + 1000 * 3 = 3001. Code reading it has
  // to split off the thousands before using either field.
  EXPECT_EQ(t.inter(inter_column, f), (x - 1) + 1000 * z);  // both fields carried in the slot
  const std::string text = listing.text();
  EXPECT_NE(text.find("   4 fac(x,z)                    4  2     3 x z\n"), std::string::npos) << text;
  EXPECT_EQ(res.text(), " Notice: Spline design points closer than    0.001000 have been merged\n"
                        "         Use !POLPOINTS 100000 on the data file line to increase the resolution.\n" +
                            list_directed({std::string("Variate coded as factor fac(x,z)")}) + "\n" +
                            fformat("(1x, f15.5, 11f10.5)", {1.0, 1.0, 2.0, 1.0, 3.0, 1.0, 1.0, 2.0}) + "\n");
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // The point of each record among the pairs sorted by z and then x: (1,2) is the fourth, (3,1)
  // the third, (2,1) the second and (1,1) the first.
  const std::vector<std::int64_t> point{4, 3, 4, 2, 3, 1};
  for (std::int64_t i = 1; i <= 6; ++i) {
    // Columns count from one, so element 0 is unused and stays 0. Comparing the whole vector also
    // shows that no other level column is set.
    std::vector<double> want(6, 0.0);
    want[1] = rows[static_cast<std::size_t>(i - 1)][0];
    want[static_cast<std::size_t>(1 + point[static_cast<std::size_t>(i - 1)])] = 1.0;
    EXPECT_EQ(fx.dense_row(i, 5), want) << i;
  }
}

// Knot values in a new store entry; returns its position.
std::int64_t store_points(Fixture& fx, const std::vector<double>& v) {
  // The position returned is what a term row carries for user knots and a companion row for
  // prediction points. The entry stays in the fixture's store, so it must be used with the same
  // fixture.
  Ainv_mtxs& s = fx.core.fit_job.known_matrices;
  const std::int64_t p = amtxs_get_free_pos(fx.errh, s);
  s.m(p).ainv = Array1<double>::from(v);
  s.m(p).storage_type = storage_spline;
  s.m(p).nrow = static_cast<std::int64_t>(v.size());
  return p;
}

TEST(Spline, EqualRankedKnots) {
  Fixture fx;
  fx.variable("x", 1);
  fx.variable("y", 1);
  std::vector<double> xs;
  for (int i = 0; i < 300; ++i) xs.push_back(0.01 * i * i);  // 300 distinct values, unevenly spread
  fx.data(one_column(xs));
  Unit_capture res(63);
  // The first two values are 0.01 apart over a range of 894.01, so a coarse resolution would merge
  // them. The very fine 1e9 keeps 300 separate points.
  const Spline_run r = run_spline(fx, basis_code_spline, 0, 1, res.unit, 1, 1e9);
  ASSERT_EQ(r.points, 300);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  ASSERT_EQ(r.columns, 48);  // 50 knots: the default, at most a fifth of the 300 points
  std::vector<double> knots{xs.front()};
  // Knots are chosen by rank among the sorted values, not by distance. For k = 1 the rank is 300 /
  // 49 rounded to 6, the value at index 5, and for k = 49 it is 300, the last value.
  for (int k = 1; k <= 49; ++k) knots.push_back(xs[static_cast<std::size_t>(std::llround(k * 300.0 / 49.0) - 1)]);
  const double scale = 49.0 / (knots.back() - knots.front());
  for (double& v : knots) v *= scale;
  const Green_silverman gs(knots);
  // A sample of points from both ends and the middle, with every seventh column, stands in for the
  // full table of 300 * 48 values.
  for (const std::size_t u : {0u, 1u, 57u, 150u, 299u}) {
    SCOPED_TRACE(u);
    for (std::size_t j = 0; j < 48; j += 7)
      EXPECT_NEAR(r.values(300 + static_cast<std::int64_t>(u * 48 + j) + 1), gs.value(j, xs[u] * scale), 1e-9);
  }
  const std::string text = res.text();
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), " Using 50 equal ranked Knot points for s(x)\n");
  EXPECT_NE(text.find(fformat("(1x, a, ' Z matrix for equiranked KNOT points: Scale factor', f12.4)",
                              {std::string("s(x)"), scale})),
            std::string::npos);
}

TEST(Spline, DataPointKnotsAndTheirBasisRowsOnTheResidualFile) {
  Fixture fx;
  fx.variable("x", 1);
  fx.variable("y", 1);
  const std::vector<double> xs{1.0, 2.0, 4.0, 4.5, 6.0, 7.0};
  fx.data(one_column(xs));
  Unit_capture res(64);
  const Spline_run r = run_spline(fx, basis_code_spline, 0, 1, res.unit);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  ASSERT_EQ(r.columns, 4);
  // Knots taken from the data points are scaled by 9 over their range, here 9 / 6. The
  // equal-spaced and equal-ranked knots of the other tests use the knot count less one over the
  // range.
  const double scale = 9.0 / 6.0;
  std::vector<double> knots = xs;
  for (double& v : knots) v *= scale;
  const Green_silverman gs(knots);
  std::string expected = fformat("(1x, a, ' Z matrix for data points: Scale factor', f12.4)", {std::string("s(x)"), scale}) + "\n";
  for (const double x : xs)
    expected += fformat("(f10.2, 7f10.4)", {x, gs.value(0, x * scale), gs.value(1, x * scale), gs.value(2, x * scale),
                                             gs.value(3, x * scale)}) +
                "\n";
  EXPECT_EQ(res.text(), expected);
}

TEST(Spline, PredictionPointsTakeThePlaceOfFillers) {
  Fixture fx;
  fx.variable("x", 1);
  fx.variable("y", 1);
  fx.data(one_column({100, 0, 10}));
  const std::int64_t pv = store_points(fx, {5.0, 55.0});
  Spline_run r;
  r.term = {basis_code_polynomial, 0, 0, 1};
  // The companion row carries the prediction points: the store position in the second slot and
  // their count, 2, in the last.
  r.companion = {1, pv, 0, 2};
  spline(fx.errh, {.name = "pol(x,1)",
                   .code = basis_code_polynomial,
                   .x_column = 1,
                   .n_records = 3,
                   .requested_points = 11,
                   .settings = &fx.core.design_rows.spline_settings,
                   .store = &fx.core.fit_job.known_matrices,
                   .data = {.store = &fx.core.data_store,
                            .recode = &fx.core.sorted_labels,
                            .fllkey = &fx.core.level_labels.fllkey,
                            .n_fields = 2},
                   .n_variables = &r.nvar,
                   .term = &r.term,
                   .companion = &r.companion,
                   .record_map = &r.map,
                   .values = &r.values,
                   .n_columns = &r.columns,
                   .n_points = &r.points});
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // The prediction points 5 and 55 become design points. From 55 the fillers go on in steps of 10,
  // 65 to 95, and none are placed between 10 and 55. The record values 100, 0 and 10 are thus
  // points 9, 1 and 3.
  const std::vector<double> want{0, 5, 10, 55, 65, 75, 85, 95, 100};
  ASSERT_EQ(r.points, static_cast<std::int64_t>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.values(static_cast<std::int64_t>(i) + 1), want[i], 1e-8);
  EXPECT_EQ(r.map(1), 9);
  EXPECT_EQ(r.map(2), 1);
  EXPECT_EQ(r.map(3), 3);
  // A position outside the store is refused.
  r.companion = {1, 99, 0, 2};
  spline(fx.errh, {.name = "pol(x,1)", .code = basis_code_polynomial, .x_column = 1, .n_records = 3,
                   .requested_points = 11, .settings = &fx.core.design_rows.spline_settings,
                   .store = &fx.core.fit_job.known_matrices,
                   .data = {.store = &fx.core.data_store, .recode = &fx.core.sorted_labels,
                            .fllkey = &fx.core.level_labels.fllkey, .n_fields = 2},
                   .n_variables = &r.nvar, .term = &r.term, .companion = &r.companion, .record_map = &r.map,
                   .values = &r.values, .n_columns = &r.columns, .n_points = &r.points});
  EXPECT_TRUE(fx.errh.terminate);
  EXPECT_TRUE(fx.has_message("invalid P_PVAL, P_PVAL = 99, SIZE(AMTXS%M) = " +
                             std::to_string(fx.core.fit_job.known_matrices.mused)))
      << fx.messages();
}

TEST(Spline, PredictionPairsOfATwoVariableTerm) {
  struct Case {
    const char* name;
    std::vector<double> px, py;
    // The mode passed in, the mode expected afterwards and the number of points, of which 4 are
    // the distinct pairs in the data.
    std::int64_t mode, mode_after, points;
  };
  std::vector<double> x40, y40, x20, y30;
  for (int i = 0; i < 40; ++i) x40.push_back(100.0 + i), y40.push_back(200.0 + i);
  for (int i = 0; i < 20; ++i) x20.push_back(100.0 + i);
  for (int i = 0; i < 30; ++i) y30.push_back(200.0 + i);
  // Two lists of 40 are matched item by item and add 40 pairs, while 20 and 30 values are crossed
  // into 600. A negative mode leaves the lists unused. In the last case the grid is (1.5,1) and
  // (2,1); the second is already in the data, so one pair is added.
  const Case cases[] = {
      {"40 and 40: pairs", x40, y40, 0, 1, 4 + 40},
      {"20 and 30: the grid", x20, y30, 0, 0, 4 + 600},
      {"mode 1 with unequal lists: the grid", x20, y30, 1, 2, 4 + 600},
      {"not used in this run", x40, y40, -1, -1, 4},
      {"merged in order, the equal pair dropped", {1.5, 2.0}, {1.0}, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.variable("x", 1);
    fx.variable("y", 1);
    fx.data({{1, 2}, {3, 1}, {1, 2}, {2, 1}, {3, 1}, {1, 1}});
    Spline_run r;
    r.nvar = 2;
    r.term = {basis_code_distinct, 0, 0, 2};
    // The companion row points at the first coordinates and the separate second row at the second
    // ones, each with the length of its own list.
    r.companion = {1, store_points(fx, c.px), 0, static_cast<std::int64_t>(c.px.size())};
    const Inter_row second{1, store_points(fx, c.py), 0, static_cast<std::int64_t>(c.py.size())};
    // A copy, because spline() may change the mode: it becomes 1 when lists are paired and 2 when
    // paired lists were asked for but their lengths differ.
    std::int64_t mode = c.mode;
    fx.comm.output_to_file = true;
    Unit_capture listing(unit_listing);
    spline(fx.errh, {.name = "fac(x,y)", .code = basis_code_distinct, .x_column = 1, .y_column = 2, .n_records = 6,
                     .settings = &fx.core.design_rows.spline_settings, .store = &fx.core.fit_job.known_matrices,
                     .data = {.store = &fx.core.data_store, .recode = &fx.core.sorted_labels,
                              .fllkey = &fx.core.level_labels.fllkey, .n_fields = 2},
                     .listing_unit = listing.unit, .n_variables = &r.nvar, .term = &r.term, .companion = &r.companion,
                     .second_prediction = &second, .prediction_mode = &mode, .record_map = &r.map,
                     .values = &r.values, .n_columns = &r.columns, .n_points = &r.points});
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    EXPECT_EQ(r.points, c.points);
    EXPECT_EQ(mode, c.mode_after);
    const std::string text = listing.text();
    EXPECT_EQ(text.find("Notice: Although !PVALS was set") != std::string::npos, c.mode == -1) << text;
    if (c.points == 5) {
      const std::vector<double> pairs{1, 1, 1.5, 1, 2, 1, 3, 1, 1, 2};
      for (std::int64_t i = 1; i <= 10; ++i) EXPECT_EQ(r.values(i), pairs[static_cast<std::size_t>(i - 1)]) << i;
      // The pair (1.5,1) is inserted as point 2, so the data pairs after it move up by one and the
      // record map has to follow: (2,1) is now point 3 and (1,2) point 5.
      const std::vector<std::int64_t> map{5, 4, 5, 3, 4, 1};
      for (std::int64_t i = 1; i <= 6; ++i) EXPECT_EQ(r.map(i), map[static_cast<std::size_t>(i - 1)]) << i;
    }
    if (c.points == 4 + 40) {
      // The added pairs follow the data, in order of their second coordinate.
      EXPECT_EQ(r.values(2 * 5 - 1), 100.0);
      EXPECT_EQ(r.values(2 * 5), 200.0);
      EXPECT_EQ(r.values(2 * 44), 239.0);
    }
  }
}

TEST(Spline, UserKnotPoints) {
  {
    SCOPED_TRACE("not increasing: dropped, equal-spaced knots instead");
    Fixture fx;
    fx.variable("x", 1);
    fx.variable("y", 1);
    fx.data(one_column({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const std::int64_t p = store_points(fx, {1.0, 3.0, 2.0});
    const Spline_run r = run_spline(fx, basis_code_spline, 3, 1, std::nullopt, 1, 1000.0, p);
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    // The knot position is cleared in the term row, so later steps do not go back to the rejected
    // points. The three knots asked for then give a single column.
    EXPECT_EQ(inter_at(r.term, inter_known_position), 0);
    EXPECT_EQ(r.columns, 1);
    EXPECT_TRUE(fx.has_message("ignoring invalid user knot points:", etype_warning));
    EXPECT_TRUE(fx.has_message("     1.00     3.00     2.00", etype_continuation)) << fx.messages();
    // Three equal-spaced knots 0, 5, 10 scaled by 2/10.
    const Green_silverman gs({0.0, 1.0, 2.0});
    ASSERT_EQ(r.points, 11);
    // x = 3 is the fourth of 11 points, so its one basis value comes after the 11 points and three
    // earlier rows. The scaled position is 3 * 0.2 = 0.6.
    EXPECT_NEAR(r.values(11 + 3 + 1), gs.value(0, 0.6), 1e-12);  // x = 3
  }
  {
    SCOPED_TRACE("not covering the data: rescaled");
    Fixture fx;
    fx.variable("x", 1);
    fx.variable("y", 1);
    fx.data(one_column({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const std::int64_t p = store_points(fx, {20.0, 30.0, 40.0, 50.0});
    const Spline_run r = run_spline(fx, basis_code_spline, 4, 1, std::nullopt, 1, 1000.0, p);
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    EXPECT_TRUE(fx.has_message("user specified spline points [20.000, 50.000] do not adequately overlay X space "
                               "[0.000, 10.000]",
                               etype_warning))
        << fx.messages();
    // The reported factor is the data range over the range of the knots, 10 / 30.
    EXPECT_TRUE(fx.has_message("they have been rescaled by 0.33333", etype_continuation)) << fx.messages();
    // The knots are the user's points; the scale 9/30 times 30/10.
    ASSERT_EQ(r.columns, 2);
    std::vector<double> knots{20.0, 30.0, 40.0, 50.0};
    for (double& v : knots) v *= 0.9;
    const Green_silverman gs(knots);
    // The user points beyond the data are design points of their own.
    ASSERT_EQ(r.points, 15);
    EXPECT_EQ(r.values(15), 50.0);
    // With two columns the row of point u, counted from zero, starts after 15 + 2 * u values. x =
    // 5 has u = 5 and falls in the straight part below the first knot, and the knot at 30 has u =
    // 12.
    EXPECT_NEAR(r.values(15 + 2 * 5 + 1), gs.value(0, 5.0 * 0.9), 1e-12);  // x = 5, below the first knot
    EXPECT_NEAR(r.values(15 + 2 * 12 + 2), gs.value(1, 30.0 * 0.9), 1e-12);  // the knot at 30
  }
}

}  // namespace
}  // namespace tarvex
