// The adjusted Wald statistics ("kadj") of a whole fit through the C
// interface. Two independent references:
//  - a dense computation here, at the variance parameters the fit reports:
//    V, the average-information matrix AI(i, j) = y'P V_i P V_j P y / 2,
//    W = AI^-1, and the bias-adjusted matrix
//    Phi_A = Phi + 2 Phi {sum_ij W_ij (Q_ij - P_i Phi P_j)} Phi
//    (P_i = -X'V^-1 V_i V^-1 X, Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X) with the
//    incremental Wald F as differences of nested quadratic forms in Phi_A;
//  - pbkrtest 0.5.2 (KRmodcomp of the full model against the model without
//    A:B, lme4 1.1-31, REML) on the same simulated data, written to a file
//    and read in R.
// The reference programs take W as the inverse expected information where
// the fit takes the inverse AI matrix, and they stop at their own optimum:
// on this design the unscaled F of A:B differs from theirs by about 2e-4
// (relative), the DenDF by 0.06 and Lambda by 1e-4.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

// An unbalanced split plot: 6 blocks, whole plots of A (3 levels), subplots
// of B (4 levels), about a fifth of the subplots missing (every A x B cell
// kept); block, whole-plot and residual SD 1.2, 0.9 and 0.7.
struct Split_plot {
  std::vector<double> y, block, a, b, wp;
};

Split_plot unbalanced_split_plot() {
  test::Portable_random r{20261218};
  Split_plot d;
  const double ea[3] = {0.0, 1.2, 2.0}, eb[4] = {0.0, 0.7, -0.5, 1.1};
  for (int k = 0; k < 6; ++k) {
    const double u = 1.2 * r.normal();
    for (int i = 0; i < 3; ++i) {
      const double w = 0.9 * r.normal();
      for (int j = 0; j < 4; ++j) {
        const double ab = (i == 1 && j == 2) ? 0.9 : 0.0;
        const double y = 10.0 + ea[i] + eb[j] + ab + u + w + 0.7 * r.normal();
        if (r.uniform() < 0.2) continue;
        d.y.push_back(y);
        d.block.push_back(k + 1);
        d.a.push_back(i + 1);
        d.b.push_back(j + 1);
        d.wp.push_back(k * 3 + i + 1);
      }
    }
  }
  return d;
}

const char* const split_plot_model =
    R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
    R"( "random": {"terms": ["block", "wp"]}})";

std::string options(const std::string& root, bool adjusted) {
  return R"({"maxiterations": 30, "tmp_file_root": ")" + testing::TempDir() + root + "\"" +
         (adjusted ? R"(, "kadj": 1})" : "}");
}

// The dense reference at variances (block, whole plot, residual).
struct Dense_kr {
  double F[4];  // incremental F of mu, A, B, A:B from Phi_A
  double F_plain[4];
  double F_con_A = 0.0, F_con_B = 0.0;  // A with B (A:B ignored), B with A, from Phi_A
  double dendf_ab = 0.0, lambda_ab = 0.0;
};

// beta_S' (A_SS)^-1 beta_S over the columns listed.
double form(const Mat& a, const Mat& beta, const std::vector<i64>& cols) {
  const i64 k = static_cast<i64>(cols.size());
  Mat s(k, k), b(k, 1);
  for (i64 i = 1; i <= k; ++i) {
    b(i, 1) = beta(cols[static_cast<std::size_t>(i - 1)], 1);
    for (i64 j = 1; j <= k; ++j) s(i, j) = a(cols[static_cast<std::size_t>(i - 1)], cols[static_cast<std::size_t>(j - 1)]);
  }
  return test::quadratic(b, test::symmetric_pinv(s), b);
}

Mat submatrix(const Mat& a, i64 lo, i64 hi) {
  Mat s(hi - lo + 1, hi - lo + 1);
  for (i64 i = lo; i <= hi; ++i)
    for (i64 j = lo; j <= hi; ++j) s(i - lo + 1, j - lo + 1) = a(i, j);
  return s;
}

// beta_S' (A_SS)^-1 beta_S over columns lo..12.
double tail_form(const Mat& a, const Mat& beta, i64 lo) {
  const i64 p = beta.rows;
  const Mat inv = test::symmetric_pinv(submatrix(a, lo, p));
  Mat b(p - lo + 1, 1);
  for (i64 i = lo; i <= p; ++i) b(i - lo + 1, 1) = beta(i, 1);
  return test::quadratic(b, inv, b);
}

Dense_kr dense_reference(const Split_plot& d, const double sigma[3]) {
  const i64 n = static_cast<i64>(d.y.size()), p = 12;
  Mat X(n, p), Zb(n, 6), Zw(n, 18);
  for (i64 r = 1; r <= n; ++r) {
    const int i = int(d.a[r - 1]), j = int(d.b[r - 1]);
    X(r, 1) = 1.0;
    if (i >= 2) X(r, i) = 1.0;          // A2, A3: columns 2, 3
    if (j >= 2) X(r, 2 + j) = 1.0;      // B2..B4: columns 4..6
    if (i >= 2 && j >= 2) X(r, 6 + (i - 2) * 3 + (j - 1)) = 1.0;  // A:B columns 7..12
    Zb(r, i64(d.block[r - 1])) = 1.0;
    Zw(r, i64(d.wp[r - 1])) = 1.0;
  }
  const Mat G[3] = {Zb * test::transpose(Zb), Zw * test::transpose(Zw), Mat::identity(n)};
  Mat V = sigma[0] * G[0] + sigma[1] * G[1] + sigma[2] * G[2];
  const Mat Vi = test::symmetric_pinv(V);
  const Mat Xt = test::transpose(X);
  const Mat phi = test::symmetric_pinv(Xt * Vi * X);
  const Mat y = Mat::column(d.y);
  const Mat beta = phi * (Xt * (Vi * y));
  const Mat P = Vi - Vi * X * phi * Xt * Vi;
  const Mat Py = P * y;
  Mat ai(3, 3);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) ai(a + 1, b + 1) = 0.5 * test::quadratic(G[a] * Py, P, G[b] * Py);
  const Mat W = test::symmetric_pinv(ai);
  std::vector<Mat> Pm, ViGi;
  for (int a = 0; a < 3; ++a) {
    ViGi.push_back(Vi * G[a]);
    Pm.push_back(-1.0 * (Xt * ViGi.back() * Vi * X));
  }
  Mat inner(p, p);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const Mat Q = Xt * ViGi[a] * ViGi[b] * Vi * X;
      inner = inner + W(a + 1, b + 1) * (Q - Pm[a] * phi * Pm[b]);
    }
  const Mat phiA = phi + 2.0 * (phi * inner * phi);
  Dense_kr r{};
  const i64 first[5] = {1, 2, 4, 7, 13};
  const double df[4] = {1.0, 2.0, 3.0, 6.0};
  for (int t = 0; t < 4; ++t) {
    const double later_A = first[t + 1] <= p ? tail_form(phiA, beta, first[t + 1]) : 0.0;
    const double later = first[t + 1] <= p ? tail_form(phi, beta, first[t + 1]) : 0.0;
    r.F[t] = (tail_form(phiA, beta, first[t]) - later_A) / df[t];
    r.F_plain[t] = (tail_form(phi, beta, first[t]) - later) / df[t];
  }
  // The conditional tests: the A:B block swept out (the difference of the
  // forms with and without the tested block), the other main effect kept.
  const std::vector<i64> ab = {7, 8, 9, 10, 11, 12};
  std::vector<i64> a_ab = {2, 3}, b_ab = {4, 5, 6};
  a_ab.insert(a_ab.end(), ab.begin(), ab.end());
  b_ab.insert(b_ab.end(), ab.begin(), ab.end());
  r.F_con_A = (form(phiA, beta, a_ab) - form(phiA, beta, ab)) / 2.0;
  r.F_con_B = (form(phiA, beta, b_ab) - form(phiA, beta, ab)) / 3.0;
  // Denominator DF and Lambda of A:B in the full model.
  const Mat theta_ab = [&] {
    Mat t(p, p);
    const Mat inv = test::symmetric_pinv(submatrix(phi, 7, p));
    for (i64 i = 7; i <= p; ++i)
      for (i64 j = 7; j <= p; ++j) t(i, j) = inv(i - 6, j - 6);
    return t;
  }();
  std::vector<Mat> U;
  for (int a = 0; a < 3; ++a) U.push_back(theta_ab * phi * Pm[a] * phi);
  double A1 = 0.0, A2 = 0.0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      A1 += W(a + 1, b + 1) * test::trace(U[a]) * test::trace(U[b]);
      A2 += W(a + 1, b + 1) * test::trace(U[a] * U[b]);
    }
  const double l = 6.0;
  const double B = (A1 + 6.0 * A2) / (2.0 * l);
  const double g = ((l + 1.0) * A1 - (l + 4.0) * A2) / ((l + 2.0) * A2);
  const double den = 3.0 * l + 2.0 * (1.0 - g);
  const double c1 = g / den, c2 = (l - g) / den, c3 = (l + 2.0 - g) / den;
  const double e_star = 1.0 / (1.0 - A2 / l);
  const double v_star = (2.0 / l) * (1.0 + c1 * B) / ((1.0 - c2 * B) * (1.0 - c2 * B) * (1.0 - c3 * B));
  const double rho = v_star / (2.0 * e_star * e_star);
  r.dendf_ab = 4.0 + (l + 2.0) / (l * rho - 1.0);
  r.lambda_ab = r.dendf_ab / (e_star * (r.dendf_ab - 2.0));
  return r;
}

// pbkrtest for A:B: unscaled F from Phi_A, DenDF and the scale factor.
constexpr double pbkr_ab_unscaled_f = 1.39066232519;
constexpr double pbkr_ab_dendf = 31.1407191695;
constexpr double pbkr_ab_scaling = 0.999647040649;

TEST(WaldAdjustedFit, SplitPlotAdjustedIncrementalFMatchDenseKenwardRoger) {
  const Split_plot d = unbalanced_split_plot();
  ASSERT_EQ(d.y.size(), 56u);
  Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}});
  fit.process(split_plot_model, options("wald_kadj", true), R"(, "wald": {"den_df": "numeric"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 3u);
  const double s[3] = {sigma[0], sigma[1], sigma[2]};
  const Dense_kr ref = dense_reference(d, s);
  const std::vector<double> F = fit.real_output("TABLE_INCRWALD:FVALUE");
  const std::vector<double> lambda = fit.real_output("TABLE_INCRWALD:LAMBDA");
  const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  ASSERT_EQ(F.size(), 4u);
  ASSERT_EQ(finc.size(), 4u);
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    // The adjustment is not negligible here: it moves F by far more than
    // the tolerance.
    if (t > 0) {
      EXPECT_GT(std::abs(ref.F[t] - ref.F_plain[t]), 1e-3 * ref.F[t]);
    }
    EXPECT_NEAR(F[static_cast<std::size_t>(t)], ref.F[t], 3e-4 * ref.F[t]);
    EXPECT_NEAR(finc[static_cast<std::size_t>(t)], lambda[static_cast<std::size_t>(t)] * F[static_cast<std::size_t>(t)],
                1e-9 * finc[static_cast<std::size_t>(t)]);
  }
  EXPECT_NEAR(dendf[3], ref.dendf_ab, 1e-2);
  EXPECT_NEAR(lambda[3], ref.lambda_ab, 1e-5);
  // Against pbkrtest, whose W is the inverse expected information: the
  // same formulas with W the inverse AI at lme4's estimates give DenDF
  // 30.417 and Lambda 0.99963 (computed in R), so the DenDF differs from
  // pbkrtest's by W alone.
  EXPECT_NEAR(F[3], pbkr_ab_unscaled_f, 3e-3 * pbkr_ab_unscaled_f);
  EXPECT_NEAR(dendf[3], pbkr_ab_dendf, 1.0);
  EXPECT_NEAR(lambda[3], pbkr_ab_scaling, 1e-3);
  EXPECT_NE(fit.json("TABLE_WALD:FOOTNOTES").find("F-values are adjusted to account for uncertainty in variance "
                                                 "parameters"),
            std::string::npos);
}

// The conditional tests take the adjusted matrix too: A with B present and
// A:B ignored, B with A present, and A:B (its conditional test is its
// incremental one).
TEST(WaldAdjustedFit, ConditionalTestsUseTheAdjustedMatrix) {
  const Split_plot d = unbalanced_split_plot();
  Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}});
  fit.process(split_plot_model, options("wald_kadj_con", true),
              R"(, "wald": {"den_df": "numeric", "ss_type": "conditional"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 3u);
  const double s[3] = {sigma[0], sigma[1], sigma[2]};
  const Dense_kr ref = dense_reference(d, s);
  const std::vector<double> fcon = fit.real_output("TABLE_CONDRWALD:FVALUE");
  ASSERT_EQ(fcon.size(), 4u);
  EXPECT_NEAR(fcon[1], ref.F_con_A, 3e-4 * ref.F_con_A);
  EXPECT_NEAR(fcon[2], ref.F_con_B, 3e-4 * ref.F_con_B);
  EXPECT_NEAR(fcon[3], ref.F[3], 3e-4 * ref.F[3]);
}

// Without random terms V = s I is linear in its one parameter, so the
// fixed-effect variance matrix is too and the adjustment vanishes: the
// adjusted F equal the plain ones (ordinary least squares, computed here).
TEST(WaldAdjustedFit, WithOnlyTheResidualTheAdjustedFAreThePlainOnes) {
  test::Portable_random r{5150};
  std::vector<double> y, a, x;
  for (int i = 0; i < 30; ++i) {
    const int level = i % 3;
    const double xi = r.uniform() * 4.0;
    y.push_back(2.0 + 0.5 * level + 0.8 * xi + r.normal());
    a.push_back(level + 1);
    x.push_back(xi);
  }
  // Sequential sums of squares: mu, A, then x.
  const i64 n = 30;
  auto rss = [&](int columns) {
    Mat X(n, columns);
    for (i64 i = 1; i <= n; ++i) {
      X(i, 1) = 1.0;
      if (columns >= 3) {
        if (a[static_cast<std::size_t>(i - 1)] == 2) X(i, 2) = 1.0;
        if (a[static_cast<std::size_t>(i - 1)] == 3) X(i, 3) = 1.0;
      }
      if (columns == 4) X(i, 4) = x[static_cast<std::size_t>(i - 1)];
    }
    const Mat Y = Mat::column(y);
    const Mat Xt = test::transpose(X);
    const Mat b = test::symmetric_pinv(Xt * X) * (Xt * Y);
    const Mat e = Y - X * b;
    return test::quadratic(e, Mat::identity(n), e);
  };
  const double s2 = rss(4) / 26.0;
  const double f_a = (rss(1) - rss(3)) / 2.0 / s2, f_x = (rss(3) - rss(4)) / s2;
  Api_fit fit({{"y", y}, {"A", a, 3}, {"x", x}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "x"]}})", options("wald_kadj_ols", true));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  ASSERT_EQ(finc.size(), 3u);
  EXPECT_NEAR(finc[1], f_a, 1e-7 * f_a);
  EXPECT_NEAR(finc[2], f_x, 1e-7 * f_x);
}

}  // namespace
}  // namespace tarvex
