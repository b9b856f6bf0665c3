// Algebraic derivatives of the fixed-effect block: for a model with two
// crossed random terms (one with identity, one with a known correlation
// matrix) and R = I, column i of DOTD equals X'V^-1 Z_t A_t Z_t' V^-1 X
// computed densely from V = Z1 A1 Z1' t1 + Z2 A2 Z2' t2 + I; then the same
// with an unstructured term and two residual sections.
#include "reports/g5vkad.hpp"

#include <gtest/gtest.h>

#include <random>

#include "dense_support.hpp"
#include "equations/equation_store.hpp"
#include "reports/dendf.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

// The rows of the equations' design: the response, the columns of X, then
// those of Z1 and Z2.
Mat equation_rows(const std::vector<double>& y, const Mat& X, const Mat& Z1, const Mat& Z2) {
  const std::size_t p = X[0].size(), l1 = Z1[0].size(), l2 = Z2[0].size();
  Mat Wd = test::zeros(y.size(), 1 + p + l1 + l2);
  for (std::size_t r = 0; r < y.size(); ++r) {
    Wd[r][0] = y[r];
    for (std::size_t k = 0; k < p; ++k) Wd[r][1 + k] = X[r][k];
    for (std::size_t k = 0; k < l1; ++k) Wd[r][1 + p + k] = Z1[r][k];
    for (std::size_t k = 0; k < l2; ++k) Wd[r][1 + p + l1 + k] = Z2[r][k];
  }
  return Wd;
}

TEST(G5vkad, DerivativesEqualDenseComputation) {
  std::mt19937_64 gen(21);
  std::normal_distribution<double> nd;
  const std::size_t n = 24, l1 = 4, l2 = 3;
  const double t1 = 0.8, t2 = 1.7;
  Mat X = test::zeros(n, 2), Z1 = test::zeros(n, l1), Z2 = test::zeros(n, l2);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    X[r][0] = 1.0;
    X[r][1] = nd(gen);
    Z1[r][r % l1] = 1.0;
    Z2[r][(r / 2) % l2] = 1.0;
    y[r] = nd(gen);
  }
  const Mat A2{{1.0, 0.3, 0.1}, {0.3, 1.0, 0.2}, {0.1, 0.2, 1.0}};
  test::Dense_lmm m;
  m.X = X;
  m.Vdot = {test::mul(Z1, test::transpose(Z1)), test::mul(test::mul(Z2, A2), test::transpose(Z2)),
            test::identity(n)};
  m.theta = {t1, t2, 1.0};
  m.compute();

  // Equations: response, the two fixed columns, then Z1 and Z2.
  const Mat Wd = equation_rows(y, X, Z1, Z2);
  const Mat C = test::mul(test::transpose(Wd), Wd);
  const Array1<double> equations = test::pack(C);
  const Mat A2i = test::inverse(A2);
  Mat g1 = test::zeros(l1, l1), d1 = test::zeros(l1, l1), g2 = A2i, d2 = A2i;
  for (std::size_t k = 0; k < l1; ++k) {
    g1[k][k] = 1.0 / t1;
    d1[k][k] = -1.0 / (t1 * t1);
  }
  for (auto& row : g2)
    for (double& x : row) x /= t2;
  for (auto& row : d2)
    for (double& x : row) x *= -1.0 / (t2 * t2);
  const Array1<double> G1 = test::pack(g1), D1 = test::pack(d1), G2 = test::pack(g2), D2 = test::pack(d2);
  const std::vector<G5vkad_block> ginv{{.first = 4, .size = 4, .values = &G1}, {.first = 8, .size = 3, .values = &G2}};
  const std::vector<G5vkad_piece> pieces{{.first = 4, .size = 4, .column = 1, .dGinv = &D1},
                                         {.first = 8, .size = 3, .column = 2, .dGinv = &D2}};
  Array2<double> dotd;
  Error_handler errh;
  g5vkad(errh, {.equations = &equations, .NEQ = 10, .NEQD = 3, .ginv = &ginv, .pieces = &pieces, .DOTD = &dotd,
                .ncolumns = 2});
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(dotd.rows(), 6);
  for (i64 col = 1; col <= 2; ++col) {
    const Mat D = m.D(static_cast<std::size_t>(col - 1));
    const Array1<double> want = test::pack(D, 1);
    for (i64 k = 1; k <= 6; ++k) EXPECT_NEAR(dotd(k, col), want(k), 1e-11) << col << ":" << k;
  }
  for (i64 k = 1; k <= 6; ++k) EXPECT_DOUBLE_EQ(dotd(k, 0), 0.0);

  // Given W over the two parameters (off-diagonal included), column 0 is
  // sum_ij W_ij X'V^-1 V_i V^-1 V_j V^-1 X, V_i = Z_i A_i Z_i'.
  const double w11 = 0.3, w21 = -0.1, w22 = 0.5;
  Array1<double> W(1, 3, 0.0);
  W(1) = w11;
  W(2) = w21;
  W(3) = w22;
  std::vector<G5vkad_piece> second = pieces;
  second[0].gamma = t1;
  second[1].gamma = t2;
  g5vkad(errh, {.equations = &equations, .NEQ = 10, .NEQD = 3, .ginv = &ginv, .pieces = &second, .DOTD = &dotd,
                .ncolumns = 2, .W = &W});
  ASSERT_FALSE(errh.terminate);
  const Mat XtVi = test::mul(test::transpose(X), m.Vi);
  Mat base = test::zeros(2, 2);
  const double w[2][2] = {{w11, w21}, {w21, w22}};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      base = test::add(base, test::mul(test::mul(test::mul(test::mul(XtVi, m.Vdot[i]), m.Vi), m.Vdot[j]),
                                       test::transpose(XtVi)),
                       w[i][j]);
  const Array1<double> want = test::pack(base, 1);
  for (i64 k = 2; k <= 6; ++k) EXPECT_NEAR(dotd(k, 0), want(k), 1e-11) << k;
}

// A (x) I_m, the second factor fastest.
Mat kron_identity(const Mat& a, std::size_t m) {
  Mat k = test::zeros(a.size() * m, a.size() * m);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j)
      for (std::size_t g = 0; g < m; ++g) k[i * m + g][j * m + g] = a[i][j];
  return k;
}

// The pieces of an unstructured term (G = G_f (x) I over 2 environments x 3
// genotypes, G_f by rows from its parameters g11, g21, g22) and of two
// residual sections (R = s_1 I_1 + s_2 I_2, records of the sections
// interleaved), beside a plain term t1 Z1 Z1': every column of DOTD is
// X'V^-1 V_i V^-1 X and, given W, column 0 is sum_ij W_ij X'V^-1 V_i V^-1
// V_j V^-1 X, all from V = t1 Z1Z1' + sum_q g_q Z2 (E_q (x) I) Z2' + R.
TEST(G5vkad, UnstructuredAndResidualSectionDerivativesEqualDenseComputation) {
  std::mt19937_64 gen(33);
  std::normal_distribution<double> nd;
  const std::size_t n = 30, l1 = 4, envs = 2, genotypes = 3, l2 = envs * genotypes;
  const double t1 = 0.8, s1 = 0.7, s2 = 1.9;
  const Mat Gf{{1.2, 0.4}, {0.4, 0.9}};
  Mat X = test::zeros(n, 2), Z1 = test::zeros(n, l1), Z2 = test::zeros(n, l2), R1 = test::zeros(n, n), R2 = R1;
  std::vector<double> y(n);
  std::vector<int> section(n);
  for (std::size_t r = 0; r < n; ++r) {
    X[r][0] = 1.0;
    X[r][1] = nd(gen);
    Z1[r][r % l1] = 1.0;
    Z2[r][(r % envs) * genotypes + (r / 2) % genotypes] = 1.0;
    section[r] = r % 3 == 0 ? 2 : 1;
    (section[r] == 1 ? R1 : R2)[r][r] = 1.0;
    y[r] = nd(gen);
  }
  // E_q by rows of the lower triangle: (1,1), (2,1), (2,2).
  const std::vector<Mat> E{{{1.0, 0.0}, {0.0, 0.0}}, {{0.0, 1.0}, {1.0, 0.0}}, {{0.0, 0.0}, {0.0, 1.0}}};
  const double g[3] = {Gf[0][0], Gf[1][0], Gf[1][1]};
  test::Dense_lmm m;
  m.X = X;
  m.Vdot = {test::mul(Z1, test::transpose(Z1))};
  for (const Mat& e : E) m.Vdot.push_back(test::mul(test::mul(Z2, kron_identity(e, genotypes)), test::transpose(Z2)));
  m.Vdot.push_back(R1);
  m.Vdot.push_back(R2);
  m.theta = {t1, g[0], g[1], g[2], s1, s2};
  m.compute();

  // Equations: response, the two fixed columns, Z1, then Z2; C = W'R^-1W,
  // and each section's part W_k'W_k / s_k in a dense block and sparse rows.
  const i64 neqd = 3, neq = static_cast<i64>(3 + l1 + l2);
  const Mat Wd = equation_rows(y, X, Z1, Z2);
  Error_handler errh;
  Mat C = test::zeros(static_cast<std::size_t>(neq), static_cast<std::size_t>(neq));
  std::vector<Array1<double>> dense(2);
  std::vector<Sparse_mtx_llist> store(2);
  for (int k = 1; k <= 2; ++k) {
    Mat Wk = Wd;
    for (std::size_t r = 0; r < n; ++r)
      for (double& v : Wk[r]) v = section[r] == k ? v / std::sqrt(k == 1 ? s1 : s2) : 0.0;
    const Mat Ck = test::mul(test::transpose(Wk), Wk);
    C = test::add(C, Ck);
    Array1<double>& xsmd = dense[static_cast<std::size_t>(k - 1)];
    xsmd = Array1<double>(1, neqd * (neqd + 1) / 2, 0.0);
    Sparse_mtx_llist& st = store[static_cast<std::size_t>(k - 1)];
    eqs_init_store(errh, st, neq, neqd, neq);
    for (i64 i = 1; i <= neq; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const double v = Ck[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
        if (v != 0.0) eqs_add(errh, xsmd, st, neqd, i, j, v);
      }
    ASSERT_FALSE(errh.terminate);
  }
  const Array1<double> equations = test::pack(C);
  Mat g1 = test::zeros(l1, l1), d1 = g1;
  for (std::size_t k = 0; k < l1; ++k) {
    g1[k][k] = 1.0 / t1;
    d1[k][k] = -1.0 / (t1 * t1);
  }
  const Mat Gfi = test::inverse(Gf);
  const Array1<double> G1 = test::pack(g1), D1 = test::pack(d1), G2 = test::pack(kron_identity(Gfi, genotypes));
  std::vector<Array1<double>> dG2, maps;
  for (const Mat& e : E) {
    Mat d = test::mul(test::mul(Gfi, e), Gfi);
    for (auto& row : d)
      for (double& x : row) x = -x;
    dG2.push_back(test::pack(kron_identity(d, genotypes)));
    const Mat a = test::mul(e, Gfi);
    Array1<double> map(1, 4, 0.0);
    for (i64 r = 1; r <= 2; ++r)
      for (i64 c = 1; c <= 2; ++c) map((c - 1) * 2 + r) = a[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(c - 1)];
    maps.push_back(map);
  }
  const i64 f2 = static_cast<i64>(4 + l1), k2 = static_cast<i64>(l2);
  const std::vector<G5vkad_block> ginv{{.first = 4, .size = static_cast<i64>(l1), .values = &G1},
                                       {.first = f2, .size = k2, .values = &G2}};
  std::vector<G5vkad_piece> pieces{{.first = 4, .size = static_cast<i64>(l1), .column = 1, .dGinv = &D1, .gamma = t1}};
  for (std::size_t q = 0; q < 3; ++q)
    pieces.push_back({.first = f2, .size = k2, .column = static_cast<i64>(q) + 2, .dGinv = &dG2[q], .gamma = g[q],
                      .level_map = &maps[q], .levels = 2, .stride = static_cast<i64>(genotypes)});
  const std::vector<G5vkad_section> sections{{.column = 5, .dense = &dense[0], .store = &store[0], .variance = s1},
                                             {.column = 6, .dense = &dense[1], .store = &store[1], .variance = s2}};
  // W: symmetric with every pair weighted.
  Array1<double> W(1, 21, 0.0);
  Mat w = test::zeros(6, 6);
  for (i64 i = 1; i <= 6; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const double v = i == j ? 0.2 + 0.1 * double(i) : 0.03 * double(i - j) - 0.02;
      W(packed_lower(i, j)) = v;
      w[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)] = w[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(i - 1)] = v;
    }
  Array2<double> dotd;
  g5vkad(errh, {.equations = &equations, .NEQ = neq, .NEQD = neqd, .ginv = &ginv, .pieces = &pieces,
                .sections = &sections, .DOTD = &dotd, .ncolumns = 6, .W = &W});
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(dotd.rows(), 6);
  for (i64 col = 1; col <= 6; ++col) {
    const Array1<double> want = test::pack(m.D(static_cast<std::size_t>(col - 1)), 1);
    for (i64 k = 2; k <= 6; ++k) EXPECT_NEAR(dotd(k, col), want(k), 1e-11) << col << ":" << k;
  }
  const Mat XtVi = test::mul(test::transpose(X), m.Vi);
  Mat base = test::zeros(2, 2);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      base = test::add(base, test::mul(test::mul(test::mul(test::mul(XtVi, m.Vdot[i]), m.Vi), m.Vdot[j]),
                                       test::transpose(XtVi)),
                       w[i][j]);
  const Array1<double> want = test::pack(base, 1);
  for (i64 k = 2; k <= 6; ++k) EXPECT_NEAR(dotd(k, 0), want(k), 1e-11) << k;
}

// The whole algebraic route on a balanced one-way layout in the ratio
// parameterisation (equations with R = I, G^-1 = I/gamma, residual scale s):
// the intercept is tested on a - 1 denominator degrees of freedom.
TEST(G5vkad, AlgebraicRouteGivesTheExactOneWayDegrees) {
  const std::size_t groups = 5, per = 3, n = groups * per;
  const double gamma = 0.6, s = 2.5;
  Mat X(n, std::vector<double>{1.0}), Z = test::zeros(n, groups);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    Z[r][r / per] = 1.0;
    y[r] = double(r % 4);
  }
  test::Dense_lmm h;  // H = gamma ZZ' + I: V = s H
  h.X = X;
  h.Vdot = {test::mul(Z, test::transpose(Z)), test::identity(n)};
  h.theta = {gamma, 1.0};
  h.compute();
  Mat Wd = test::zeros(n, 2 + groups);
  for (std::size_t r = 0; r < n; ++r) {
    Wd[r][0] = y[r];
    Wd[r][1] = 1.0;
    for (std::size_t k = 0; k < groups; ++k) Wd[r][2 + k] = Z[r][k];
  }
  const Array1<double> equations = test::pack(test::mul(test::transpose(Wd), Wd));
  Mat g = test::zeros(groups, groups), dg = g;
  for (std::size_t k = 0; k < groups; ++k) {
    g[k][k] = 1.0 / gamma;
    dg[k][k] = -1.0 / (gamma * gamma);
  }
  const Array1<double> G = test::pack(g), DG = test::pack(dg);
  const i64 first = 3, size = static_cast<i64>(groups);
  const std::vector<G5vkad_block> ginv{{.first = first, .size = size, .values = &G}};
  const std::vector<G5vkad_piece> pieces{{.first = first, .size = size, .column = 1, .dGinv = &DG}};
  Array2<double> dotd;
  Error_handler errh;
  g5vkad(errh, {.equations = &equations, .NEQ = 2 + size, .NEQD = 2, .ginv = &ginv, .pieces = &pieces,
                .DOTD = &dotd, .ncolumns = 2});
  ASSERT_FALSE(errh.terminate);
  // Expected information of (gamma, s) for V = s H (P of V is P of H over s).
  const std::vector<Mat> dots{test::add(test::zeros(n, n), h.Vdot[0], s), h.V};  // dV/dgamma, dV/ds
  Mat info = test::zeros(2, 2);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      info[i][j] = 0.5 * test::trace(test::mul(test::mul(h.P, dots[i]), test::mul(h.P, dots[j]))) / (s * s);
  const Array1<double> phi = test::pack(h.Phi, 1), W = test::pack(test::inverse(info));
  const Array1<i64> listed = Array1<i64>::from({1, 2});
  const std::vector<Array1<double>> P = dendf_derivative_matrices(
      {.phi = &phi, .n = 2, .DOTD = &dotd, .algebraic = true, .listed = &listed, .residual_scale = 2, .s = s});
  double dendf = 0.0, largest = 0.0, lambda = 0.0;
  term_dendf(errh, {.phi = &phi, .n = 2, .P = &P, .W = &W, .a = 1, .k = 1, .l = 1,
                    .residual_df = double(n - 1), .term_name = "mu", .dendf = &dendf, .largest_dendf = &largest,
                    .lambda = &lambda});
  EXPECT_NEAR(dendf, double(groups - 1), 1e-8);
  EXPECT_NEAR(lambda, 1.0, 1e-8);
}

}  // namespace
}  // namespace tarvex
