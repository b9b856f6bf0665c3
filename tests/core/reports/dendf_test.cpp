// Denominator degrees of freedom: the per-term Lambda and DenDF against the
// exact F tests of balanced designs (one-way: the intercept on a-1 df;
// randomised blocks with random blocks: treatments on (b-1)(t-1), the grand
// mean on b-1), with the derivative matrices and the expected information
// computed densely here, also with the residual scale as a parameter; the
// notices of the fallbacks; the adjusted variance matrix against the dense
// formula Phi - 2 sum W_ij Phi D_i Phi D_j Phi; the sequential Wald F
// statistics against refits without the swept terms; the cross products.
#include "reports/dendf.hpp"

#include <gtest/gtest.h>

#include <random>

#include "dense_support.hpp"
#include "reports/packed_fixed_effects.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

struct Balanced {
  test::Dense_lmm m;
  std::size_t groups = 0;
};

// Records in `groups` random groups of `per` records; fixed part from make_x.
template <class F>
Balanced grouped(std::size_t groups, std::size_t per, std::vector<double> theta, F make_x) {
  Balanced b;
  b.groups = groups;
  const std::size_t n = groups * per;
  Mat zz = test::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) zz[i][j] = (i / per == j / per) ? 1.0 : 0.0;
  b.m.Vdot = {zz, test::identity(n)};
  b.m.theta = std::move(theta);
  b.m.X = make_x(n, per);
  b.m.compute();
  return b;
}

struct Test_inputs {
  Array1<double> phi;
  std::vector<Array1<double>> P;
  Array1<double> W;
  i64 nb = 0;
};

// Bordered Phi, the derivative matrices through dendf_derivative_matrices
// and W = inverse expected information, for parameters with derivatives
// D_i of Phi^-1 (or the residual scale at index `scale`).
Test_inputs inputs(const Mat& phi, const std::vector<Mat>& D, const Mat& info, i64 scale = 0, double s = 1.0) {
  Test_inputs t;
  t.nb = static_cast<i64>(phi.size()) + 1;
  t.phi = test::pack(phi, 1);
  const i64 len = t.nb * (t.nb + 1) / 2;
  const i64 q = static_cast<i64>(D.size());
  Array2<double> dotd(1, len, 0, q, 0.0);
  Array1<i64> listed(1, q, 0);
  for (i64 i = 1; i <= q; ++i) {
    listed(i) = i;
    const Array1<double> d = test::pack(D[static_cast<std::size_t>(i - 1)], 1);
    for (i64 k = 1; k <= len; ++k) dotd(k, i) = d(k);
  }
  t.P = dendf_derivative_matrices(
      {.phi = &t.phi, .n = t.nb, .DOTD = &dotd, .algebraic = true, .listed = &listed, .residual_scale = scale, .s = s});
  t.W = test::pack(test::inverse(info));
  return t;
}

struct Result {
  double dendf, lambda, largest;
  Error_handler errh;
};

Result run_term(const Test_inputs& t, i64 a, i64 k, i64 l, double residual_df, double running = 0.0) {
  Result r{running, 0.0, 0.0, {}};
  term_dendf(r.errh, {.phi = &t.phi, .n = t.nb, .P = &t.P, .W = &t.W, .a = a, .k = k, .l = l,
                      .residual_df = residual_df, .term_name = "term  ", .dendf = &r.dendf,
                      .largest_dendf = &r.largest, .lambda = &r.lambda});
  return r;
}

TEST(Dendf, BalancedOneWayIntercept) {
  for (std::vector<double> theta : {std::vector<double>{2.0, 1.0}, {0.1, 3.0}}) {
    SCOPED_TRACE(theta[0]);
    Balanced b = grouped(5, 4, theta, [](std::size_t n, std::size_t) { return Mat(n, std::vector<double>{1.0}); });
    const Test_inputs t = inputs(b.m.Phi, {b.m.D(0), b.m.D(1)}, b.m.expected_information());
    const Result r = run_term(t, 1, 1, 1, 19.0);
    EXPECT_NEAR(r.dendf, 4.0, 1e-8);
    EXPECT_NEAR(r.lambda, 1.0, 1e-8);
    EXPECT_EQ(r.errh.count, 0);
  }
}

TEST(Dendf, ResidualScaleAsParameter) {
  // V = s (gamma ZZ' + I): derivatives for gamma, Phi/s for the scale.
  const double gamma = 0.5, s = 2.0;
  Balanced b = grouped(6, 3, {gamma * s, s},
                       [](std::size_t n, std::size_t) { return Mat(n, std::vector<double>{1.0}); });
  test::Dense_lmm& m = b.m;
  const Mat vg = [&] {
    Mat v = m.Vdot[0];
    for (auto& row : v)
      for (double& x : row) x *= s;
    return v;
  }();
  const Mat vs = test::add(m.Vdot[1], m.Vdot[0], gamma);
  const Mat XtVi = test::mul(test::transpose(m.X), m.Vi);
  const Mat Dg = test::mul(test::mul(XtVi, vg), test::transpose(XtVi));
  Mat info = test::zeros(2, 2);
  const std::vector<Mat> dots{vg, vs};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      info[i][j] = 0.5 * test::trace(test::mul(test::mul(m.P, dots[i]), test::mul(m.P, dots[j])));
  const Test_inputs t = inputs(m.Phi, {Dg, test::zeros(1, 1)}, info, 2, s);
  const Result r = run_term(t, 1, 1, 1, 17.0);
  EXPECT_NEAR(r.dendf, 5.0, 1e-8);
  EXPECT_NEAR(r.lambda, 1.0, 1e-8);
}

TEST(Dendf, RandomisedBlocks) {
  const std::size_t blocks = 6, treatments = 4;
  // Grand mean and sum-to-zero treatment contrasts.
  Balanced b = grouped(blocks, treatments, {1.5, 0.7}, [&](std::size_t n, std::size_t per) {
    Mat X(n, std::vector<double>{1.0});
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t l = 0; l + 1 < treatments; ++l)
        X[r].push_back(r % per == l ? 1.0 : (r % per == treatments - 1 ? -1.0 : 0.0));
    return X;
  });
  const Test_inputs t = inputs(b.m.Phi, {b.m.D(0), b.m.D(1)}, b.m.expected_information());
  const double residual = double(blocks * treatments - treatments);
  const Result trt = run_term(t, 2, 3, 3, residual);
  EXPECT_NEAR(trt.dendf, double((blocks - 1) * (treatments - 1)), 1e-7);
  EXPECT_NEAR(trt.lambda, 1.0, 1e-8);
  const Result mean = run_term(t, 1, 1, 1, residual);
  EXPECT_NEAR(mean.dendf, double(blocks - 1), 1e-7);
  EXPECT_NEAR(mean.lambda, 1.0, 1e-8);
}

TEST(Dendf, FallbackNotices) {
  struct Case {
    const char* name;
    Mat phi;
    bool zero_derivatives;
    i64 k, l;
    const char* notice;
    double dendf;  // running value 17 on entry, residual DF 20, two parameters
  };
  const Case cases[] = {
      {"scale problem", {{1e-21}}, false, 1, 1, "Scale problem calculating DenDF for term", -1.0},
      {"no parameter affects the term", {{2.0, 0.5}, {0.5, 1.0}}, true, 2, 2,
       "rounding errors calculating DenDF for term", 18.0},
      {"singular block", {{1.0, 1.0}, {1.0, 1.0}}, false, 2, 2, "Rounding errors calculating DenDF for term", 17.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.phi.size();
    Mat d1 = test::identity(n), d2 = test::zeros(n, n);
    d2[0][0] = 0.3;
    if (c.zero_derivatives) {
      d1 = test::zeros(n, n);
      d2 = test::zeros(n, n);
    }
    const Test_inputs t = inputs(c.phi, {d1, d2}, Mat{{2.0, 0.1}, {0.1, 1.0}});
    const Result r = run_term(t, 1, c.k, c.l, 20.0, 17.0);
    ASSERT_GE(r.errh.count, 1);
    EXPECT_EQ(r.errh.message(1).message, c.notice);
    EXPECT_EQ(r.errh.message(1).etype, etype_notice);
    EXPECT_FALSE(r.errh.terminate);
    if (c.dendf >= 0.0) {
      EXPECT_DOUBLE_EQ(r.dendf, c.dendf);
      EXPECT_DOUBLE_EQ(r.lambda, 1.0);
    }
  }
}

TEST(Dendf, AdjustedVarianceMatrix) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> nd;
  const std::size_t p = 4;
  auto random_sym = [&](double diag) {
    Mat a = test::zeros(p, p);
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j <= i; ++j) a[i][j] = a[j][i] = 0.2 * nd(gen) + (i == j ? diag : 0.0);
    return a;
  };
  Mat phi = random_sym(2.0);
  for (std::size_t j = 0; j < p; ++j) phi[2][j] = phi[j][2] = 0.0;  // an inactive equation
  const std::vector<Mat> D{random_sym(0.5), random_sym(0.5), random_sym(0.5)};
  const double s = 2.0;
  // Parameter 2 is absent; parameter 3 is the residual scale.
  const Mat W{{0.3, 0.05}, {0.05, 0.2}};
  const i64 nb = static_cast<i64>(p) + 1, len = nb * (nb + 1) / 2;
  Array2<double> dotd(1, len, 0, 3, 0.0);
  for (i64 i = 1; i <= 3; ++i) {
    const Array1<double> d = test::pack(D[static_cast<std::size_t>(i - 1)], 1);
    for (i64 k = 1; k <= len; ++k) dotd(k, i) = d(k);
  }
  Array1<double> bordered = test::pack(phi, 1);
  for (i64 i = 1; i <= nb; ++i) bordered(packed_lower(i, 1)) = 0.5 + double(i);  // a border to be cleared
  Array1<double> theta = Array1<double>::from({0.4, gamma_missing, s});
  Array1<double> Wp = test::pack(W), out(1, len, -7.0);
  Error_handler errh;
  g5vkpa(errh, {.DOTD = &dotd, .packed_length = len, .nparam = 3, .theta = &theta, .bordered = &bordered,
                .output = &out, .n = nb, .W = &Wp, .s = s, .residual_scale = 3});
  ASSERT_FALSE(errh.terminate);
  // left_i Phi right_j with left = Phi D_i, right = D_j Phi (I/s for the scale).
  const Mat Is = [&] {
    Mat m = test::identity(p);
    for (std::size_t i = 0; i < p; ++i) m[i][i] = 1.0 / s;
    return m;
  }();
  const std::vector<Mat> left{test::mul(phi, D[0]), Is}, right{test::mul(D[0], phi), Is};
  Mat expect = phi;
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      expect = test::add(expect, test::mul(test::mul(left[i], phi), right[j]), -2.0 * W[i][j]);
  for (i64 r = 1; r <= nb; ++r)
    EXPECT_DOUBLE_EQ(out(packed_lower(r, 1)), 0.0);
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t c = 0; c <= r; ++c) {
      const double want = r == 2 ? phi[r][c] : expect[r][c];
      EXPECT_NEAR(out(packed_lower(static_cast<i64>(r) + 2, static_cast<i64>(c) + 2)), want, 1e-12)
          << r << "," << c;
    }
}

TEST(Dendf, SequentialWaldStatisticsEqualRefits) {
  // Regression with three terms in equation order; F_j is the Wald F of
  // block j in the model without blocks 1..j-1.
  std::mt19937_64 gen(9);
  std::normal_distribution<double> nd;
  const std::size_t n = 30;
  const std::vector<std::size_t> sizes{2, 1, 2};
  Mat X = test::zeros(n, 5);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < 5; ++c) X[r][c] = c == 4 ? 1.0 : nd(gen);
    y[r] = 1.0 + 0.8 * X[r][0] - 0.5 * X[r][2] + nd(gen);
  }
  auto fit = [&](std::size_t first) {
    Mat Xr = test::zeros(n, 5 - first);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = first; c < 5; ++c) Xr[r][c - first] = X[r][c];
    const Mat V = test::inverse(test::mul(test::transpose(Xr), Xr));
    Mat yv = test::zeros(n, 1);
    for (std::size_t r = 0; r < n; ++r) yv[r][0] = y[r];
    return std::make_pair(V, test::mul(test::mul(V, test::transpose(Xr)), yv));
  };
  const double scale = 1.7;
  auto [V, b] = fit(0);
  Array1<double> bordered = test::pack(V, 1);
  Array1<double> est(1, 6, 0.0);
  for (i64 i = 2; i <= 6; ++i) est(i) = b[static_cast<std::size_t>(i - 2)][0];
  g5vkds(bordered, 6, scale, est);
  // A fourth block does not fit in the matrix and is not reached; a block
  // with no numerator DF gets no statistic but is swept all the same.
  Array1<double> F(1, 4, -1.0);
  Array1<i64> numdf = Array1<i64>::from({2, 0, 2, 1}), sz = Array1<i64>::from({2, 1, 2, 1});
  Error_handler errh;
  g5vkai(errh, {.bordered = &bordered, .packed_length = 21, .n = 6, .F = &F, .NUMDF = &numdf, .sizes = &sz,
                .nblocks = 4});
  ASSERT_FALSE(errh.terminate);
  EXPECT_DOUBLE_EQ(F(2), -1.0);
  EXPECT_DOUBLE_EQ(F(4), -1.0);
  std::size_t first = 0;
  for (std::size_t j = 0; j < 3; ++j) {
    if (j == 1) {
      first += sizes[j];
      continue;
    }
    auto [Vr, br] = fit(first);
    Mat M = test::zeros(sizes[j], sizes[j]);
    Mat bj = test::zeros(sizes[j], 1);
    for (std::size_t r = 0; r < sizes[j]; ++r) {
      bj[r][0] = br[r][0];
      for (std::size_t c = 0; c < sizes[j]; ++c) M[r][c] = Vr[r][c];
    }
    const double q = test::mul(test::mul(test::transpose(bj), test::inverse(M)), bj)[0][0];
    EXPECT_NEAR(F(static_cast<i64>(j) + 1), q / scale / double(sizes[j]), 1e-10) << j;
    first += sizes[j];
  }
}

TEST(Dendf, CrossProducts) {
  const i64 n = 4, k = 3;
  Array1<double> R(1, n * k), S(1, n * k), Q(1, 10, -1.0);
  for (i64 i = 1; i <= n * k; ++i) {
    R(i) = 0.5 * double(i);
    S(i) = 1.0 / double(i);
  }
  g5vkaxp(Q, R, S, n, k);
  for (i64 r = 1; r <= n; ++r)
    for (i64 c = 1; c <= r; ++c) {
      double want = -1.0;
      if (c >= 2) {
        want = 0.0;
        for (i64 l = 1; l <= k; ++l) want += R((l - 1) * n + r) * S((l - 1) * n + c);
      }
      EXPECT_DOUBLE_EQ(Q(packed_lower(r, c)), want);
    }
  g5vkaxp(Q, R, S, n, 0);
  EXPECT_DOUBLE_EQ(Q(packed_lower(3, 2)), 0.0);
}

}  // namespace
}  // namespace tarvex
