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
// the fit takes the inverse AI matrix (the dense reference does as the fit),
// and they stop at their own optimum. The fit's W is from its last update,
// slightly before the final parameters, so the adjustment (1 to 2% of F on
// the split plot) is matched to about 1% of itself: F to 3e-4. Against
// pbkrtest: split plot, A:B unscaled F 1.38787 against 1.39066, DenDF 30.37
// against 31.14, Lambda 0.99963 against 0.99965; two-way in blocks, F
// 3.92867 against 3.93019, DenDF 70.01 against 70.04.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api_fit.hpp"
#include "relationship_file_writers.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "split_plot.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

// An unbalanced split plot: 6 blocks, whole plots of A (3 levels), subplots
// of B (4 levels), about a fifth of the subplots missing (every A x B cell
// kept); block, whole-plot and residual SD 1.2, 0.9 and 0.7.
using test::Split_plot;

// Other seeds, whole-plot SD and block counts serve the fits that need
// more whole plots per level of A.
Split_plot unbalanced_split_plot(std::uint64_t seed = 20261218, double whole_plot_sd = 0.9, int blocks = 6) {
  return test::split_plot({.seed = seed,
                           .mean = 10.0,
                           .a_effects = {0.0, 1.2, 2.0},
                           .b_effects = {0.0, 0.7, -0.5, 1.1},
                           .interaction_a = 1,
                           .interaction_b = 2,
                           .interaction = 0.9,
                           .block_sd = 1.2,
                           .whole_plot_sd = whole_plot_sd,
                           .residual_sd = 0.7,
                           .left_out = 0.2},
                          blocks);
}

const char* const split_plot_model =
    R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
    R"( "random": {"terms": ["block", "wp"]}})";

std::string options(const std::string& root, bool adjusted) {
  return R"({"maxiterations": 30, "tmp_file_root": ")" + testing::TempDir() + root + "\"" +
         (adjusted ? R"(, "kadj": 1})" : "}");
}

// A two-factor layout with random factors: the response, the levels of A
// and B (1-based) and the level of each random factor per record.
// Optionally: covariances between pairs of random factors (k, l) of equal
// level counts, each a parameter of V with matrix Z_k Z_l' + Z_l Z_k'
// (listed after the random factors), and residual sections (1-based per
// record, a variance each; empty: one residual).
struct Layout {
  std::vector<double> y, a, b;
  std::vector<std::vector<double>> random;
  std::vector<int> random_levels;
  int levels_a = 0, levels_b = 0;
  std::vector<std::pair<int, int>> covariances = {};
  std::vector<double> section = {};
};

// The dense reference at the variances of the random factors and the
// residual (in that order).
struct Dense_kr {
  std::vector<double> F;        // incremental F of mu, A, B, A:B from Phi_A
  std::vector<double> F_plain;  // the same from Phi
  double F_con_A = 0.0, F_con_B = 0.0;  // A with B (A:B ignored), B with A, from Phi_A
  double F_con_B_plain = 0.0;           // the same from Phi
  double dendf_ab = 0.0, lambda_ab = 0.0;
  // DenDF and Lambda of A, B and A:B, each in the model of the terms fitted
  // up to it (the incremental tests)
  std::vector<double> dendf_inc, lambda_inc;
  double dendf_con_A = 0.0;  // A with B (A:B ignored)
};

// The leading c x c block of a.
Mat leading(const Mat& a, i64 c) {
  Mat s(c, c);
  for (i64 i = 1; i <= c; ++i)
    for (i64 j = 1; j <= c; ++j) s(i, j) = a(i, j);
  return s;
}

// DenDF and Lambda of the columns lo..hi tested in the model of columns
// 1..last: Phi = (X'V^-1X)^-1 over those columns, P_a = -X'V^-1 V_a V^-1 X
// over the same, Theta the inverse of the tested block of Phi, and the
// closed forms of the approximation with E* and V* spelled out.
std::pair<double, double> kenward_roger_test(const Mat& xtvix, const std::vector<Mat>& Pm, const Mat& W, i64 lo,
                                             i64 hi, i64 last) {
  const Mat phi = test::symmetric_pinv(leading(xtvix, last));
  Mat theta(last, last);
  {
    Mat s(hi - lo + 1, hi - lo + 1);
    for (i64 i = lo; i <= hi; ++i)
      for (i64 j = lo; j <= hi; ++j) s(i - lo + 1, j - lo + 1) = phi(i, j);
    const Mat inv = test::symmetric_pinv(s);
    for (i64 i = lo; i <= hi; ++i)
      for (i64 j = lo; j <= hi; ++j) theta(i, j) = inv(i - lo + 1, j - lo + 1);
  }
  const std::size_t q = Pm.size();
  std::vector<Mat> U;
  for (std::size_t a = 0; a < q; ++a) U.push_back(theta * phi * leading(Pm[a], last) * phi);
  double A1 = 0.0, A2 = 0.0;
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) {
      A1 += W(i64(a) + 1, i64(b) + 1) * test::trace(U[a]) * test::trace(U[b]);
      A2 += W(i64(a) + 1, i64(b) + 1) * test::trace(U[a] * U[b]);
    }
  const double l = static_cast<double>(hi - lo + 1);
  const double B = (A1 + 6.0 * A2) / (2.0 * l);
  const double g = ((l + 1.0) * A1 - (l + 4.0) * A2) / ((l + 2.0) * A2);
  const double den = 3.0 * l + 2.0 * (1.0 - g);
  const double c1 = g / den, c2 = (l - g) / den, c3 = (l + 2.0 - g) / den;
  const double e_star = 1.0 / (1.0 - A2 / l);
  const double v_star = (2.0 / l) * (1.0 + c1 * B) / ((1.0 - c2 * B) * (1.0 - c2 * B) * (1.0 - c3 * B));
  const double rho = v_star / (2.0 * e_star * e_star);
  const double dendf = 4.0 + (l + 2.0) / (l * rho - 1.0);
  return {dendf, dendf / (e_star * (dendf - 2.0))};
}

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

std::vector<i64> columns(i64 lo, i64 hi) {
  std::vector<i64> c;
  for (i64 i = lo; i <= hi; ++i) c.push_back(i);
  return c;
}

// Treatment coding: mu, A (levels 2..), B (levels 2..), A:B (both 2..);
// every cell must hold records, so that X has full rank.
// With `varvar` W is the fit's own (TABLE_VARVAR, packed, natural scale)
// instead of the inverse of the AI matrix formed here. With `held` >= 0
// the ratio of that random factor's variance to the residual variance is
// held: the parameters are the other variances and the residual variance,
// whose derivative matrix is then I + ratio Z Z'.
// The second derivatives of V (d2V[a][b], empty: zero) and the weight c of
// their term in the adjusted matrix, Phi + 2 Phi {sum_ij W_ij (Q_ij -
// P_i Phi P_j - c R_ij)} Phi with R_ij = X'V^-1 V_ij V^-1 X: c = 0 as the
// fit defines it, 1/4 the approximation's own full form.
struct Curvature {
  std::vector<std::vector<Mat>> d2V;
  double weight = 0.0;
};
Dense_kr dense_kr_at(const Layout& d, const Mat& V, const std::vector<Mat>& dV,
                     const std::vector<double>* varvar, const Curvature* curvature = nullptr);

Dense_kr dense_reference(const Layout& d, const std::vector<double>& sigma,
                         const std::vector<double>* varvar = nullptr, int held = -1) {
  const i64 n = static_cast<i64>(d.y.size());
  std::vector<Mat> G, Zs;
  for (std::size_t k = 0; k < d.random.size(); ++k) {
    Mat Z(n, d.random_levels[k]);
    for (i64 r = 1; r <= n; ++r) {
      // Level 0: the record is outside the term (a term at some levels of a factor).
      const i64 level = i64(d.random[k][static_cast<std::size_t>(r - 1)]);
      if (level >= 1) Z(r, level) = 1.0;
    }
    G.push_back(Z * test::transpose(Z));
    Zs.push_back(Z);
  }
  for (const auto& [k, l] : d.covariances) {
    const Mat c = Zs[static_cast<std::size_t>(k)] * test::transpose(Zs[static_cast<std::size_t>(l)]);
    G.push_back(c + test::transpose(c));
  }
  const std::size_t n_random = G.size();
  if (d.section.empty()) {
    G.push_back(Mat::identity(n));
  } else {
    const int sections = static_cast<int>(*std::max_element(d.section.begin(), d.section.end()));
    for (int k = 1; k <= sections; ++k) {
      Mat R(n, n);
      for (i64 r = 1; r <= n; ++r)
        if (static_cast<int>(d.section[static_cast<std::size_t>(r - 1)]) == k) R(r, r) = 1.0;
      G.push_back(R);
    }
  }
  Mat V(n, n);
  for (std::size_t k = 0; k < G.size(); ++k) V = V + sigma[k] * G[k];
  std::vector<Mat> dV;
  for (std::size_t k = 0; k < n_random; ++k)
    if (static_cast<int>(k) != held) dV.push_back(G[k]);
  if (held < 0)
    for (std::size_t k = n_random; k < G.size(); ++k) dV.push_back(G[k]);
  else
    dV.push_back(G.back() + (sigma[static_cast<std::size_t>(held)] / sigma.back()) * G[static_cast<std::size_t>(held)]);
  return dense_kr_at(d, V, dV, varvar);
}

// The same at any V with its derivatives dV (in the order of W).
Dense_kr dense_kr_at(const Layout& d, const Mat& V, const std::vector<Mat>& dV,
                     const std::vector<double>* varvar, const Curvature* curvature) {
  const i64 n = static_cast<i64>(d.y.size()), la = d.levels_a, lb = d.levels_b;
  const i64 first[5] = {1, 2, 1 + la, la + lb, la * lb + 1};
  const i64 p = la * lb;
  Mat X(n, p);
  for (i64 r = 1; r <= n; ++r) {
    const i64 i = i64(d.a[static_cast<std::size_t>(r - 1)]), j = i64(d.b[static_cast<std::size_t>(r - 1)]);
    X(r, 1) = 1.0;
    if (i >= 2) X(r, first[1] + i - 2) = 1.0;
    if (j >= 2) X(r, first[2] + j - 2) = 1.0;
    if (i >= 2 && j >= 2) X(r, first[3] + (i - 2) * (lb - 1) + (j - 2)) = 1.0;
  }
  const std::size_t q = dV.size();
  const Mat Vi = test::symmetric_pinv(V);
  const Mat Xt = test::transpose(X);
  const Mat phi = test::symmetric_pinv(Xt * Vi * X);
  const Mat y = Mat::column(d.y);
  const Mat beta = phi * (Xt * (Vi * y));
  const Mat P = Vi - Vi * X * phi * Xt * Vi;
  const Mat Py = P * y;
  const i64 qi = static_cast<i64>(q);
  Mat ai(qi, qi);
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) ai(i64(a) + 1, i64(b) + 1) = 0.5 * test::quadratic(dV[a] * Py, P, dV[b] * Py);
  Mat W = test::symmetric_pinv(ai);
  if (varvar != nullptr)
    for (i64 a = 1; a <= qi; ++a)
      for (i64 b = 1; b <= a; ++b) W(a, b) = W(b, a) = (*varvar)[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)];
  std::vector<Mat> Pm, ViGi;
  for (std::size_t a = 0; a < q; ++a) {
    ViGi.push_back(Vi * dV[a]);
    Pm.push_back(-1.0 * (Xt * ViGi.back() * Vi * X));
  }
  Mat inner(p, p);
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) {
      const Mat Q = Xt * ViGi[a] * ViGi[b] * Vi * X;
      inner = inner + W(i64(a) + 1, i64(b) + 1) * (Q - Pm[a] * phi * Pm[b]);
      if (curvature != nullptr && a < curvature->d2V.size() && b < curvature->d2V[a].size() &&
          curvature->d2V[a][b].rows == n)
        inner = inner - (curvature->weight * W(i64(a) + 1, i64(b) + 1)) * (Xt * Vi * curvature->d2V[a][b] * Vi * X);
    }
  const Mat phiA = phi + 2.0 * (phi * inner * phi);
  Dense_kr r{};
  // Incremental: the forms over the term and all later ones, less those
  // over the later ones (the sweeps of the earlier-fitted terms).
  for (int t = 0; t < 4; ++t) {
    const double df = static_cast<double>(first[t + 1] - first[t]);
    const std::vector<i64> all = columns(first[t], p), later = columns(first[t + 1], p);
    const double later_A = later.empty() ? 0.0 : form(phiA, beta, later);
    const double later_plain = later.empty() ? 0.0 : form(phi, beta, later);
    r.F.push_back((form(phiA, beta, all) - later_A) / df);
    r.F_plain.push_back((form(phi, beta, all) - later_plain) / df);
  }
  // The conditional tests: the A:B block swept out (the difference of the
  // forms with and without the tested block), the other main effect kept.
  const std::vector<i64> ab = columns(first[3], p);
  std::vector<i64> a_ab = columns(first[1], first[2] - 1), b_ab = columns(first[2], first[3] - 1);
  a_ab.insert(a_ab.end(), ab.begin(), ab.end());
  b_ab.insert(b_ab.end(), ab.begin(), ab.end());
  r.F_con_A = (form(phiA, beta, a_ab) - form(phiA, beta, ab)) / double(la - 1);
  r.F_con_B = (form(phiA, beta, b_ab) - form(phiA, beta, ab)) / double(lb - 1);
  r.F_con_B_plain = (form(phi, beta, b_ab) - form(phi, beta, ab)) / double(lb - 1);
  // Denominator DF and Lambda of A:B in the full model, and of each term
  // in its incremental model.
  const Mat xtvix = Xt * Vi * X;
  std::tie(r.dendf_ab, r.lambda_ab) = kenward_roger_test(xtvix, Pm, W, first[3], p, p);
  for (int t = 1; t < 4; ++t) {
    const auto [dendf, lambda] = kenward_roger_test(xtvix, Pm, W, first[t], first[t + 1] - 1, first[t + 1] - 1);
    r.dendf_inc.push_back(dendf);
    r.lambda_inc.push_back(lambda);
  }
  r.dendf_con_A = kenward_roger_test(xtvix, Pm, W, first[1], first[2] - 1, first[3] - 1).first;
  return r;
}

// The incremental DenDF and Lambda of A, B and A:B (rows 2..4 of
// TABLE_INCRWALD) against the dense values.
void expect_incremental_dendf(Api_fit& fit, const Dense_kr& ref, double dendf_tolerance, double lambda_tolerance) {
  const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
  const std::vector<double> lambda = fit.real_output("TABLE_INCRWALD:LAMBDA");
  ASSERT_EQ(dendf.size(), 4u);
  ASSERT_EQ(lambda.size(), 4u);
  for (std::size_t t = 1; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_NEAR(dendf[t], ref.dendf_inc[t - 1], dendf_tolerance);
    EXPECT_NEAR(lambda[t], ref.lambda_inc[t - 1], lambda_tolerance);
  }
}

Layout split_plot_layout(const Split_plot& d) {
  return {.y = d.y, .a = d.a, .b = d.b, .random = {d.block, d.wp}, .random_levels = {6, 18}, .levels_a = 3,
          .levels_b = 4};
}

// An unbalanced two-way layout in 5 random blocks: A and B (3 levels
// each), 1 to 3 records per cell and block; block and residual SD 1.
Layout two_way_in_blocks() {
  test::Portable_random r{777013};
  Layout d{.random = {{}}, .random_levels = {5}, .levels_a = 3, .levels_b = 3};
  const double ea[3] = {0.0, 0.9, -0.6}, eb[3] = {0.0, 0.5, 1.3};
  for (int k = 0; k < 5; ++k) {
    const double u = r.normal();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int reps = 1 + static_cast<int>(3.0 * r.uniform());
        for (int t = 0; t < reps; ++t) {
          d.y.push_back(5.0 + ea[i] + eb[j] + (i == 2 && j == 1 ? 0.8 : 0.0) + u + r.normal());
          d.random[0].push_back(k + 1);
          d.a.push_back(i + 1);
          d.b.push_back(j + 1);
        }
      }
  }
  return d;
}

// One layout: its fit and the pbkrtest values of A:B (the unscaled F from
// Phi_A, the DenDF and the scale factor), recorded from R.
struct Adjusted_case {
  const char* name;
  Layout layout;
  std::vector<Api_fit::Column> columns;
  const char* model;
  std::size_t records;
  double pbkr_f, pbkr_dendf, pbkr_scaling;
  double dendf_tolerance;   // against pbkrtest (W differs)
  bool adjustment_visible;  // the adjustment moves F by more than 0.1%
};

std::vector<Adjusted_case> adjusted_cases() {
  const Split_plot sp = unbalanced_split_plot();
  const Layout tw = two_way_in_blocks();
  // Split plot: the same formulas with W the inverse AI at lme4's estimates
  // give DenDF 30.417 and Lambda 0.99963 (computed in R), so the DenDF
  // differs from pbkrtest's by W alone.
  return {{"unbalanced split plot", split_plot_layout(sp),
           {{"y", sp.y}, {"block", sp.block, 6}, {"A", sp.a, 3}, {"B", sp.b, 4}, {"wp", sp.wp, 18}},
           split_plot_model, 56, 1.39066232519, 31.1407191695, 0.999647040649, 1.0, true},
          {"unbalanced two-way in blocks", tw,
           {{"y", tw.y}, {"block", tw.random[0], 5}, {"A", tw.a, 3}, {"B", tw.b, 3}},
           R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
           R"( "random": {"terms": ["block"]}})",
           83, 3.93019300501, 70.0381846307, 0.99999997159, 0.5, false}};
}

// Both derivative routes: the numerical one takes Phi_A from second
// differences of the fixed-effect matrix on the variance scale, the
// algebraic one from the derivative set and its second-order base.
TEST(WaldAdjustedFit, AdjustedIncrementalFMatchDenseKenwardRoger) {
  for (const Adjusted_case& c : adjusted_cases())
    for (const char* route : {"numeric", "algebraic"}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(route);
      ASSERT_EQ(c.layout.y.size(), c.records);
      Api_fit fit(c.columns);
      fit.process(c.model, options("wald_kadj", true), std::string(R"(, "wald": {"den_df": ")") + route + "\"}");
      ASSERT_LT(fit.status, 4) << fit.messages();
      const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
      ASSERT_EQ(sigma.size(), c.layout.random.size() + 1);
      const Dense_kr ref = dense_reference(c.layout, sigma);
      const std::vector<double> F = fit.real_output("TABLE_INCRWALD:FVALUE");
      const std::vector<double> lambda = fit.real_output("TABLE_INCRWALD:LAMBDA");
      const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
      const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
      ASSERT_EQ(F.size(), 4u);
      ASSERT_EQ(finc.size(), 4u);
      for (std::size_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        if (c.adjustment_visible && t > 0) {
          EXPECT_GT(std::abs(ref.F[t] - ref.F_plain[t]), 1e-3 * ref.F[t]);
        }
        EXPECT_NEAR(F[t], ref.F[t], 3e-4 * ref.F[t]);
        EXPECT_NEAR(finc[t], lambda[t] * F[t], 1e-9 * finc[t]);
      }
      EXPECT_NEAR(dendf[3], ref.dendf_ab, 1e-2);
      EXPECT_NEAR(lambda[3], ref.lambda_ab, 1e-5);
      EXPECT_NEAR(F[3], c.pbkr_f, 3e-3 * c.pbkr_f);
      EXPECT_NEAR(dendf[3], c.pbkr_dendf, c.dendf_tolerance);
      EXPECT_NEAR(lambda[3], c.pbkr_scaling, 1e-3);
      EXPECT_NE(fit.json("TABLE_WALD:FOOTNOTES").find("F-values are adjusted to account for uncertainty in variance "
                                                     "parameters"),
                std::string::npos);
    }
}

// Every column of the Wald tables comes from one point, the parameters the
// fit reports (its last update moves them after the last solve): the
// incremental F and the conditional F are the dense GLS F at the reported
// components (taken at the last solve instead, the incremental F differed
// by up to 0.7 % on the split plot while F-con was at the final point).
TEST(WaldAdjustedFit, IncrementalAndConditionalFAreThoseOfTheReportedComponents) {
  for (const Adjusted_case& c : adjusted_cases())
    for (const char* route : {"numeric", "algebraic"}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(route);
      const std::string request = std::string(R"(, "wald": {"den_df": ")") + route + "\"";
      Api_fit fit(c.columns), conditional(c.columns);
      fit.process(c.model, options("wald_same_point", false), request + "}");
      conditional.process(c.model, options("wald_same_point_con", false), request + R"(, "ss_type": "conditional"})");
      ASSERT_LT(fit.status, 4) << fit.messages();
      ASSERT_LT(conditional.status, 4) << conditional.messages();
      const Dense_kr ref = dense_reference(c.layout, fit.real_output("TABLE_VARCOMP:SIGMA"));
      const std::vector<double> F = fit.real_output("TABLE_INCRWALD:FVALUE");
      ASSERT_EQ(F.size(), 4u);
      for (std::size_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(F[t], ref.F_plain[t], 1e-6 * ref.F_plain[t]);
      }
      const Dense_kr ref_con = dense_reference(c.layout, conditional.real_output("TABLE_VARCOMP:SIGMA"));
      const std::vector<double> fcon = conditional.real_output("TABLE_CONDRWALD:FVALUE");
      ASSERT_EQ(fcon.size(), 4u);
      EXPECT_NEAR(fcon[2], ref_con.F_con_B_plain, 1e-6 * ref_con.F_con_B_plain);
      EXPECT_NEAR(fcon[3], ref_con.F_plain[3], 1e-6 * ref_con.F_plain[3]);
    }
}

// Denominator DF by algebraic derivatives (the derivative of the fixed
// effects' coefficient block with respect to each variance parameter,
// formed from the absorbed equations): each term tested in the model of
// the terms fitted before it, as the dense computation here does it, and A
// in its conditional model (B kept, A:B ignored). A:B, tested in the full
// model by both routes, has the DenDF of the numerical derivatives (forward
// differences with a relative step of 1e-4) to their truncation error.
// W is the fit's (TABLE_VARVAR), which is that of its last update: with
// the inverse AI matrix at the reported variances instead, A's DenDF in
// the whole-plot stratum of the split plot moves from 9.4830 to 9.4035,
// the others by less than 0.005; the derivatives are checked apart from
// that. Numerical derivatives on the same reduced models (as the
// library formed them before) give 9.48299 for A, as the dense value.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfMatchDenseKenwardRoger) {
  for (const Adjusted_case& c : adjusted_cases()) {
    SCOPED_TRACE(c.name);
    Api_fit fit(c.columns);
    fit.process(c.model, options("wald_alg", false), R"(, "wald": {"den_df": "algebraic"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_EQ(fit.messages().find("algebraic Denominator DF calculation is not available"), std::string::npos);
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), c.layout.random.size() + 1);
    const std::vector<double> varvar = fit.real_output("TABLE_VARVAR:VALUES");
    const Dense_kr ref = dense_reference(c.layout, sigma, &varvar);
    const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
    ASSERT_EQ(dendf.size(), 4u);
    expect_incremental_dendf(fit, ref, 1e-4, 1e-8);
    Api_fit numeric(c.columns);
    numeric.process(c.model, options("wald_num", false), R"(, "wald": {"den_df": "numeric"})");
    ASSERT_LT(numeric.status, 4) << numeric.messages();
    const std::vector<double> num = numeric.real_output("TABLE_INCRWALD:DENDF");
    ASSERT_EQ(num.size(), 4u);
    EXPECT_NEAR(dendf[3], num[3], 1e-3 * num[3]);
    // Every term, not only the last fitted, takes the DenDF of its own
    // incremental test on the numerical route too (before, each was tested
    // in the fitted model: A of the unbalanced split plot got 34.7 there).
    expect_incremental_dendf(numeric, ref, 0.01, 1e-4);
    Api_fit conditional(c.columns);
    conditional.process(c.model, options("wald_alg_con", false),
                        R"(, "wald": {"den_df": "algebraic", "ss_type": "conditional"})");
    ASSERT_LT(conditional.status, 4) << conditional.messages();
    const std::vector<double> con = conditional.real_output("TABLE_CONDRWALD:DENDF");
    ASSERT_EQ(con.size(), 4u);
    EXPECT_NEAR(con[1], ref.dendf_con_A, 1e-4);
    // The numerical route's conditional test of A is in the same model.
    Api_fit numeric_con(c.columns);
    numeric_con.process(c.model, options("wald_num_con", false),
                        R"(, "wald": {"den_df": "numeric", "ss_type": "conditional"})");
    ASSERT_LT(numeric_con.status, 4) << numeric_con.messages();
    const std::vector<double> ncon = numeric_con.real_output("TABLE_CONDRWALD:DENDF");
    ASSERT_EQ(ncon.size(), 4u);
    EXPECT_NEAR(ncon[1], ref.dendf_con_A, 0.01);
  }
}

// W in the dense reference's parameter order from TABLE_VARVAR (packed,
// the fit's order): order[a] is the fit's position of the dense parameter a.
std::vector<double> varvar_in_order(const std::vector<double>& varvar, const std::vector<int>& order) {
  const std::size_t q = order.size();
  std::vector<double> w(q * (q + 1) / 2, 0.0);
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      const std::size_t x = static_cast<std::size_t>(std::max(order[a], order[b]));
      const std::size_t y = static_cast<std::size_t>(std::min(order[a], order[b]));
      w[a * (a + 1) / 2 + b] = varvar[x * (x + 1) / 2 + y];
    }
  return w;
}

// The checks of a fit on the algebraic route against the dense reference:
// no stand-in notice; the incremental DenDF and Lambda at the fit's W
// (TABLE_VARVAR; `sigma_order` and `varvar_order` give the fit's positions
// of the dense parameters in TABLE_VARCOMP and TABLE_VARVAR); A:B against
// the numerical route; A's conditional DenDF; the bias-adjusted F at W the
// inverse AI matrix (to `inverse_ai_tolerance` of F: the fit's W is that
// of its last update) and at the fit's W (to `fit_w_tolerance`).
// `reference` gives the dense values at the parameters (in the dense
// order) with W given or, when null, the inverse AI matrix. `extra` is
// added to the job (a relationship file's member). With
// `leading_scale_row` TABLE_VARCOMP leads with the held residual scale.
using Dense_at = std::function<Dense_kr(const std::vector<double>& natural, const std::vector<double>* w)>;

void expect_algebraic_route_matches(const std::vector<Api_fit::Column>& data, const std::string& model,
                                    const std::vector<int>& sigma_order, const std::vector<int>& varvar_order,
                                    const Dense_at& reference, const std::string& extra = "",
                                    double inverse_ai_tolerance = 3e-4, double fit_w_tolerance = 1e-8,
                                    bool leading_scale_row = false) {
  const auto natural = [&](Api_fit& fit) {
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    std::vector<double> v;
    for (int k : sigma_order) v.push_back(k < static_cast<int>(sigma.size()) ? sigma[static_cast<std::size_t>(k)] : 0.0);
    return v;
  };
  Api_fit fit(data);
  fit.process(model, options("wald_alg_route", false), R"(, "wald": {"den_df": "algebraic"})" + extra);
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(fit.messages().find("algebraic Denominator DF calculation is not available"), std::string::npos)
      << fit.messages();
  ASSERT_EQ(fit.real_output("TABLE_VARCOMP:SIGMA").size(), sigma_order.size() + (leading_scale_row ? 1 : 0))
      << fit.json("TABLE_VARCOMP");
  for (double v : natural(fit)) ASSERT_GT(std::abs(v), 0.05) << "a parameter at its bound";
  const std::vector<double> varvar = fit.real_output("TABLE_VARVAR:VALUES");
  const std::size_t q = varvar_order.size();
  const int largest = *std::max_element(varvar_order.begin(), varvar_order.end());
  ASSERT_EQ(varvar.size(), static_cast<std::size_t>((largest + 1) * (largest + 2) / 2));
  ASSERT_EQ(q, sigma_order.size());
  const std::vector<double> w = varvar_in_order(varvar, varvar_order);
  const Dense_kr ref = reference(natural(fit), &w);
  const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
  ASSERT_EQ(dendf.size(), 4u);
  expect_incremental_dendf(fit, ref, 1e-4, 1e-7);
  Api_fit numeric(data);
  numeric.process(model, options("wald_num_route", false), R"(, "wald": {"den_df": "numeric"})" + extra);
  ASSERT_LT(numeric.status, 4) << numeric.messages();
  const std::vector<double> num = numeric.real_output("TABLE_INCRWALD:DENDF");
  ASSERT_EQ(num.size(), 4u);
  EXPECT_NEAR(dendf[3], num[3], 1e-3 * num[3]);
  Api_fit conditional(data);
  conditional.process(model, options("wald_alg_route_con", false),
                      R"(, "wald": {"den_df": "algebraic", "ss_type": "conditional"})" + extra);
  ASSERT_LT(conditional.status, 4) << conditional.messages();
  const std::vector<double> con = conditional.real_output("TABLE_CONDRWALD:DENDF");
  ASSERT_EQ(con.size(), 4u);
  EXPECT_NEAR(con[1], ref.dendf_con_A, 1e-4 * ref.dendf_con_A);
  Api_fit adjusted(data);
  adjusted.process(model, options("wald_kadj_route", true), R"(, "wald": {"den_df": "algebraic"})" + extra);
  ASSERT_LT(adjusted.status, 4) << adjusted.messages();
  const Dense_kr ref_a = reference(natural(adjusted), nullptr);
  // The same at the fit's W (that of its last update).
  const std::vector<double> wa = varvar_in_order(adjusted.real_output("TABLE_VARVAR:VALUES"), varvar_order);
  const Dense_kr ref_w = reference(natural(adjusted), &wa);
  const std::vector<double> F = adjusted.real_output("TABLE_INCRWALD:FVALUE");
  ASSERT_EQ(F.size(), 4u);
  for (std::size_t t = 1; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(std::abs(ref_a.F[t] - ref_a.F_plain[t]), 1e-4 * ref_a.F[t]);
    EXPECT_NEAR(F[t], ref_a.F[t], inverse_ai_tolerance * ref_a.F[t]);
    EXPECT_NEAR(F[t], ref_w.F[t], fit_w_tolerance * ref_w.F[t]);
  }
}

// The same with V linear in the parameters of the layout, or formed by
// `dense` (when given) from the dense parameters and W where it is not.
void expect_algebraic_route_matches(const std::vector<Api_fit::Column>& data, const std::string& model,
                                    const Layout& layout, const std::vector<int>& sigma_order,
                                    const std::vector<int>& varvar_order, const Dense_at& dense = {},
                                    double ai_w_tolerance = 3e-4, bool leading_scale_row = false) {
  expect_algebraic_route_matches(
      data, model, sigma_order, varvar_order,
      [&](const std::vector<double>& natural, const std::vector<double>* w) {
        return dense ? dense(natural, w) : dense_reference(layout, natural, w);
      },
      "", ai_w_tolerance, 1e-8, leading_scale_row);
}

// A whole-plot variance per level of A, written as diag(A):wp and as
// at(A):wp: the derivative of the term's G-inverse with respect to the
// variance of level j is the term's G-inverse over the whole plots of level
// j divided by that variance, so the algebraic route covers it without the
// stand-in notice. The dense computation takes the whole plots of each level
// as a random factor of their own (records of other levels outside it) and
// W from TABLE_VARVAR; A:B, tested in the full model, has the DenDF of the
// numerical route to its truncation error.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfAVariancePerLevelMatchDenseKenwardRoger) {
  // 8 blocks, so that each level of A has 8 whole plots.
  const Split_plot sp = unbalanced_split_plot(20261219, 1.4, 8);
  Layout layout = split_plot_layout(sp);
  layout.random = {sp.block};
  layout.random_levels = {8};
  for (int level = 1; level <= 3; ++level) {
    std::vector<double> wp(sp.y.size(), 0.0);
    for (std::size_t r = 0; r < sp.y.size(); ++r)
      if (static_cast<int>(sp.a[r]) == level) wp[r] = sp.wp[r];
    layout.random.push_back(wp);
    layout.random_levels.push_back(24);
  }
  const std::vector<Api_fit::Column> data = {
      {"y", sp.y}, {"block", sp.block, 8}, {"A", sp.a, 3}, {"B", sp.b, 4}, {"wp", sp.wp, 24}};
  // Each form with the positions in TABLE_VARCOMP of the block variance,
  // the three level variances and the residual: diag lists the residual
  // after the block, at gives a term per level listed in model order.
  struct Case {
    const char* name;
    const char* term;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"diag", R"({"interaction": [{"name": "diag", "arguments": ["A"]}, "wp"]})", {0, 2, 3, 4, 1}},
      {"at", R"({"interaction": [{"name": "at", "arguments": ["A"]}, "wp"]})", {0, 1, 2, 3, 4}},
  };
  for (const auto& [name, term, order] : cases) {
    SCOPED_TRACE(name);
    const std::string model =
        std::string(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
                    R"( "random": {"terms": ["block", )") + term + "]}}";
    expect_algebraic_route_matches(data, model, layout, order, order);
  }
}

// A split plot over 8 blocks whose residual variance differs between two
// sites (odd and even blocks, so that the records of a site are not
// together): residual SD 0.5 and 1.3, block and whole-plot SD 1.
Layout sectioned_split_plot() {
  test::Portable_random r{20261220};
  Layout d{.random = {{}, {}}, .random_levels = {8, 24}, .levels_a = 3, .levels_b = 4};
  const double ea[3] = {0.0, 1.1, 1.9}, eb[4] = {0.0, 0.6, -0.4, 1.0};
  for (int k = 0; k < 8; ++k) {
    const double u = r.normal();
    for (int i = 0; i < 3; ++i) {
      const double w = r.normal();
      for (int j = 0; j < 4; ++j) {
        const double e = (k % 2 == 0 ? 0.5 : 1.3) * r.normal();
        if (r.uniform() < 0.2) continue;
        d.y.push_back(10.0 + ea[i] + eb[j] + (i == 1 && j == 2 ? 0.9 : 0.0) + u + w + e);
        d.random[0].push_back(k + 1);
        d.random[1].push_back(k * 3 + i + 1);
        d.a.push_back(i + 1);
        d.b.push_back(j + 1);
        d.section.push_back(k % 2 + 1);
      }
    }
  }
  return d;
}

// A residual variance per site, written as dsum(units | site) and as
// at(site):units: the derivative of the fixed-effect block with respect to
// a section's variance is formed from that section's own equations, so the
// algebraic route covers it without the stand-in notice. The dense
// computation takes V = s_b ZZ' + s_w WW' + sum_k s_k I_k and W from
// TABLE_VARVAR; the numerical route gives the same DenDF to its truncation
// error, and the bias-adjusted F take their base from the same pieces.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfWithAResidualVariancePerSectionMatchDenseKenwardRoger) {
  const Layout layout = sectioned_split_plot();
  ASSERT_GT(layout.y.size(), 60u);
  const std::vector<Api_fit::Column> data = {{"y", layout.y},           {"block", layout.random[0], 8},
                                             {"wp", layout.random[1], 24}, {"A", layout.a, 3},
                                             {"B", layout.b, 4},           {"site", layout.section, 2}};
  for (const char* residual : {"dsum(units | site)", "at(site):units"}) {
    SCOPED_TRACE(residual);
    const std::string model =
        std::string(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
                    R"( "random": {"terms": ["block", "wp"]}, "residual": ")") + residual + "\"}";
    // TABLE_VARCOMP and TABLE_VARVAR: block, wp, the two sites.
    expect_algebraic_route_matches(data, model, layout, {0, 1, 2, 3}, {0, 1, 2, 3});
  }
  // Without random terms the sections' own dense blocks are the derivatives
  // (V = s_1 I_1 + s_2 I_2: the block and whole-plot effects go to the
  // residual).
  SCOPED_TRACE("no random terms");
  Layout alone = layout;
  alone.random.clear();
  alone.random_levels.clear();
  expect_algebraic_route_matches(
      data,
      R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
      R"j( "residual": "dsum(units | site)"})j",
      alone, {0, 1}, {0, 1});
}

// Environments (A) x three treatments (B) with genotypes whose effects in
// the environments are correlated by G_f (by default three environments,
// 24 genotypes and G_f = [1 .6 .3; .6 1.5 .5; .3 .5 .8]), each genotype in
// every environment under two of the treatments (rotating), about a tenth
// of the records left out; residual SD 0.6; with `along`, a genotype's
// effects are correlated with the previous genotype's by that much
// (autoregressive along the genotypes). The random factors of the
// layout are the genotypes within each environment (records of the other
// environments outside), with their covariances.
Layout genotypes_by_environments(const std::vector<std::vector<double>>& g = {{1.0, 0.6, 0.3},
                                                                               {0.6, 1.5, 0.5},
                                                                               {0.3, 0.5, 0.8}},
                                 int genotypes = 24, std::uint64_t seed = 20261221, double along = 0.0) {
  test::Portable_random r{seed};
  const int e = static_cast<int>(g.size());
  Layout d{.random = std::vector<std::vector<double>>(static_cast<std::size_t>(e)),
           .random_levels = std::vector<int>(static_cast<std::size_t>(e), genotypes), .levels_a = e, .levels_b = 3};
  for (int i = 1; i < e; ++i)
    for (int j = 0; j < i; ++j) d.covariances.emplace_back(i, j);
  // The lower Cholesky factor of G_f.
  std::vector<std::vector<double>> l(static_cast<std::size_t>(e), std::vector<double>(static_cast<std::size_t>(e)));
  for (std::size_t i = 0; i < l.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double v = g[i][j];
      for (std::size_t k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
      l[i][j] = i == j ? std::sqrt(v) : v / l[j][j];
    }
  const double ea[5] = {0.0, 0.8, -0.5, 0.3, -0.2}, eb[3] = {0.0, 0.4, 0.9};
  std::vector<double> z(static_cast<std::size_t>(e), 0.0);
  for (int gen = 0; gen < genotypes; ++gen) {
    for (double& v : z) v = along * v + std::sqrt(1.0 - along * along) * r.normal();
    for (int i = 0; i < e; ++i) {
      double u = 0.0;
      for (std::size_t k = 0; k < z.size(); ++k) u += l[static_cast<std::size_t>(i)][k] * z[k];
      for (int j = 0; j < 3; ++j) {
        if (j == (gen + i) % 3) continue;
        const double err = 0.6 * r.normal();
        if (r.uniform() < 0.1) continue;
        d.y.push_back(6.0 + ea[i % 5] + eb[j] + (i == 2 && j == 1 ? 0.7 : 0.0) + u + err);
        d.a.push_back(i + 1);
        d.b.push_back(j + 1);
        for (int k = 0; k < e; ++k) d.random[static_cast<std::size_t>(k)].push_back(k == i ? gen + 1 : 0);
      }
    }
  }
  return d;
}

// An unstructured genotype x environment matrix, us(A):gen: the derivative
// of G^-1 with respect to element (i, j) of G_f is -(G_f^-1 E_ij G_f^-1) (x) I,
// formed exactly, so the algebraic route covers it without the stand-in
// notice. The dense computation takes V = sum_ij g_ij Z (E_ij (x) I) Z' +
// s I and W from TABLE_VARVAR; A:B has the DenDF of the numerical route to
// its truncation error, and the bias-adjusted F (W the inverse AI matrix)
// take their base from the same pieces.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfAnUnstructuredMatrixMatchDenseKenwardRoger) {
  const Layout layout = genotypes_by_environments();
  std::vector<double> gen;
  for (std::size_t r = 0; r < layout.y.size(); ++r)
    gen.push_back(layout.random[0][r] + layout.random[1][r] + layout.random[2][r]);
  const std::vector<Api_fit::Column> data = {{"y", layout.y}, {"A", layout.a, 3}, {"B", layout.b, 3}, {"gen", gen, 24}};
  const std::string model =
      R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
      R"( "random": {"terms": [{"interaction": [{"name": "us", "arguments": ["A"]}, "gen"]}]}})";
  // Both tables list the residual first, then G_f by rows: (1,1), (2,1),
  // (2,2), (3,1), (3,2), (3,3); the dense order is g11, g22, g33, g21, g31,
  // g32, residual.
  expect_algebraic_route_matches(data, model, layout, {1, 3, 6, 2, 4, 5, 0}, {1, 3, 6, 2, 4, 5, 0});
}

// G_f of a genotype x environment term at its parameters, with its
// derivative with respect to each of them (in the same order).
struct Environment_matrix {
  Mat g;
  std::vector<Mat> dg;
};
using Environment_model = std::function<Environment_matrix(const std::vector<double>&, i64)>;

// corgh: correlations r_21, r_31, r_32, ... (by rows), then the variances;
// G_f = D C D with D = diag(sqrt(v)).
Environment_matrix correlation_with_variances(const std::vector<double>& t, i64 e) {
  const std::size_t nr = static_cast<std::size_t>(e * (e - 1) / 2);
  Mat c = Mat::identity(e);
  std::vector<double> sd;
  for (i64 i = 1; i <= e; ++i) sd.push_back(std::sqrt(t[nr + static_cast<std::size_t>(i - 1)]));
  std::size_t x = 0;
  for (i64 i = 2; i <= e; ++i)
    for (i64 j = 1; j < i; ++j) c(i, j) = c(j, i) = t[x++];
  Environment_matrix m{.g = Mat(e, e)};
  for (i64 i = 1; i <= e; ++i)
    for (i64 j = 1; j <= e; ++j) m.g(i, j) = c(i, j) * sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)];
  for (i64 i = 2; i <= e; ++i)
    for (i64 j = 1; j < i; ++j) {
      Mat d(e, e);
      d(i, j) = d(j, i) = sd[static_cast<std::size_t>(i - 1)] * sd[static_cast<std::size_t>(j - 1)];
      m.dg.push_back(d);
    }
  for (i64 i = 1; i <= e; ++i) {
    Mat d(e, e);
    const double si = sd[static_cast<std::size_t>(i - 1)];
    for (i64 j = 1; j <= e; ++j) d(i, j) = d(j, i) = i == j ? 1.0 : c(i, j) * sd[static_cast<std::size_t>(j - 1)] / (2.0 * si);
    m.dg.push_back(d);
  }
  return m;
}

// corh: one correlation for every pair, then the variances.
Environment_matrix uniform_correlation_with_variances(const std::vector<double>& t, i64 e) {
  const std::size_t nr = static_cast<std::size_t>(e * (e - 1) / 2);
  std::vector<double> full(nr, t[0]);
  full.insert(full.end(), t.begin() + 1, t.end());
  Environment_matrix m = correlation_with_variances(full, e);
  Mat d(e, e);
  for (std::size_t x = 0; x < nr; ++x) d = d + m.dg[x];
  m.dg.erase(m.dg.begin(), m.dg.begin() + static_cast<std::ptrdiff_t>(nr));
  m.dg.insert(m.dg.begin(), d);
  return m;
}

// ar1 with a variance: G_f(i, j) = v rho^|i - j|; parameters rho, v.
Environment_matrix autoregressive_with_variance(const std::vector<double>& t, i64 e) {
  const double rho = t[0], v = t[1];
  const Mat c = test::ar1_matrix(e, rho);
  return Environment_matrix{.g = v * c, .dg = {v * test::ar1_matrix(e, rho, 1), c}};
}

// One factor: G_f = lambda lambda' + diag(psi); parameters psi_1..psi_e,
// then lambda_1..lambda_e.
Environment_matrix one_factor(const std::vector<double>& t, i64 e) {
  const std::size_t ne = static_cast<std::size_t>(e);
  auto lambda = [&](i64 i) { return t[ne + static_cast<std::size_t>(i - 1)]; };
  Environment_matrix m{.g = Mat(e, e)};
  for (i64 i = 1; i <= e; ++i)
    for (i64 j = 1; j <= e; ++j) m.g(i, j) = lambda(i) * lambda(j) + (i == j ? t[static_cast<std::size_t>(i - 1)] : 0.0);
  for (i64 i = 1; i <= e; ++i) {
    Mat d(e, e);
    d(i, i) = 1.0;
    m.dg.push_back(d);
  }
  for (i64 i = 1; i <= e; ++i) {
    Mat d(e, e);
    for (i64 j = 1; j <= e; ++j) {
      d(i, j) += lambda(j);
      d(j, i) += lambda(j);
    }
    m.dg.push_back(d);
  }
  return m;
}

// The dense reference of a genotype x environment layout with G_f from a
// model: V = Z (G_f (x) I) Z' + s I over the genotypes within environments,
// the parameters those of G_f (the model's order), then s; with a
// relationship matrix K among the genotypes, G_f (x) K.
Dense_kr genotype_reference(const Layout& d, const Environment_model& model, const std::vector<double>& natural,
                            const std::vector<double>* w, const Mat* relationship) {
  const i64 n = static_cast<i64>(d.y.size()), e = d.levels_a;
  std::vector<i64> gen(static_cast<std::size_t>(n), 0);
  for (std::size_t r = 0; r < gen.size(); ++r)
    for (const std::vector<double>& z : d.random) gen[r] += static_cast<i64>(z[r]);
  const Environment_matrix m = model(std::vector<double>(natural.begin(), natural.end() - 1), e);
  auto spread = [&](const Mat& g) {
    Mat v(n, n);
    for (i64 r = 1; r <= n; ++r)
      for (i64 c = 1; c <= n; ++c) {
        const i64 gr = gen[static_cast<std::size_t>(r - 1)], gc = gen[static_cast<std::size_t>(c - 1)];
        const double k = relationship != nullptr ? (*relationship)(gr, gc) : gr == gc ? 1.0 : 0.0;
        if (k != 0.0)
          v(r, c) = k * g(i64(d.a[static_cast<std::size_t>(r - 1)]), i64(d.a[static_cast<std::size_t>(c - 1)]));
      }
    return v;
  };
  std::vector<Mat> dV;
  for (const Mat& g : m.dg) dV.push_back(spread(g));
  dV.push_back(Mat::identity(n));
  return dense_kr_at(d, spread(m.g) + natural.back() * Mat::identity(n), dV, w);
}

// Five environments and 30 genotypes, G_f of full rank with positive
// covariances.
Layout five_environments() {
  return genotypes_by_environments({{1.2, 0.8, 0.6, 0.9, 0.7},
                                    {0.8, 1.0, 0.5, 0.7, 0.6},
                                    {0.6, 0.5, 0.9, 0.5, 0.4},
                                    {0.9, 0.7, 0.5, 1.3, 0.6},
                                    {0.7, 0.6, 0.4, 0.6, 0.8}},
                                   30, 20261222);
}

// Genotype x environment terms whose G_f is not linear in its parameters:
// correlations with a variance per environment (corgh, and corh with one
// correlation), a first-order autoregressive correlation with a variance
// (ar1v, or ar1 with the variance on the genotypes) and one factor
// (fa(A, 1), its factor scores extra equations of the term); corgh also
// crossed with a relationship matrix among the genotypes. The
// derivative of G^-1 with respect to a parameter is -G^-1 ((dG_f/dtheta)
// G_f^-1 (x) I), with dG_f/dtheta G_f^-1 from the structure's own inverse
// and derivative rows, so the algebraic route covers them without the
// stand-in notice. The dense computation takes V = Z (G_f (x) I) Z' + s I
// with dG_f/dtheta in closed form here and W from TABLE_VARVAR; A:B has the
// DenDF of the numerical route to its truncation error, and the
// bias-adjusted F (W the inverse AI matrix) take their base from the same
// pieces.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfCorrelationAndFactorModelsMatchDenseKenwardRoger) {
  const Layout three = genotypes_by_environments();
  const Layout five = five_environments();
  // Genotypes related within families of four (0.25), read as a G-inverse file.
  Mat K = Mat::identity(24);
  for (i64 i = 1; i <= 24; ++i)
    for (i64 j = 1; j <= 24; ++j)
      if (i != j && (i - 1) / 4 == (j - 1) / 4) K(i, j) = 0.25;
  const std::string dir = testing::TempDir() + "wald_structured_known/";
  std::filesystem::create_directories(dir);
  test::write_text_sparse(dir + "gen.giv", test::symmetric_pinv(K));
  const std::string grm = R"(, "grm_file": {"name": ")" + dir + R"(gen.giv"})";
  struct Case {
    const char* name;
    const Layout* layout;
    const char* structure;
    Environment_model model;
    std::vector<int> sigma_order, varvar_order;  // the fit's positions of the dense parameters
    const char* genotypes = R"("gen")";
    const Mat* relationship = nullptr;
  };
  const Case cases[] = {
      {"corgh", &three, R"({"name": "corgh", "arguments": ["A"]})", correlation_with_variances,
       {1, 2, 3, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6, 0}},
      {"corgh on related genotypes", &three, R"({"name": "corgh", "arguments": ["A"]})", correlation_with_variances,
       {1, 2, 3, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6, 0},
       R"({"name": "giv", "arguments": ["gen", 1], "already_processed": true})", &K},
      {"corh", &three, R"({"name": "corh", "arguments": ["A"]})", uniform_correlation_with_variances,
       {1, 2, 3, 4, 0}, {1, 2, 3, 4, 0}},
      {"ar1v", &five, R"({"name": "ar1v", "arguments": ["A"]})", autoregressive_with_variance,
       {1, 2, 0}, {1, 2, 0}},
      {"ar1 with the variance on gen", &five, R"({"name": "ar1", "arguments": ["A"]})", autoregressive_with_variance,
       {1, 2, 0}, {1, 2, 0}},
      {"fa", &five, R"({"name": "fa", "arguments": ["A", 1]})", one_factor,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout& layout = *c.layout;
    std::vector<double> gen;
    for (std::size_t r = 0; r < layout.y.size(); ++r) {
      double g = 0.0;
      for (const std::vector<double>& z : layout.random) g += z[r];
      gen.push_back(g);
    }
    const std::vector<Api_fit::Column> data = {
        {"y", layout.y}, {"A", layout.a, layout.levels_a}, {"B", layout.b, 3}, {"gen", gen, layout.random_levels[0]}};
    const std::string model =
        std::string(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
                    R"( "random": {"terms": [{"interaction": [)") + c.structure + ", " + c.genotypes + "]}]}}";
    expect_algebraic_route_matches(
        data, model, c.sigma_order, c.varvar_order,
        [&](const std::vector<double>& natural, const std::vector<double>* w) {
          return genotype_reference(layout, c.model, natural, w, c.relationship);
        },
        c.relationship != nullptr ? grm : "");
  }
}

// L D L' with L unit lower: parameters packed lower by rows, d_i at (i, i)
// and L(i, m) at (i, m), m < i.
Environment_matrix cholesky_factors(const std::vector<double>& t, i64 e) {
  auto at = [&](i64 i, i64 m) { return t[static_cast<std::size_t>(i * (i - 1) / 2 + m - 1)]; };
  Mat L = Mat::identity(e), D(e, e);
  for (i64 i = 1; i <= e; ++i) {
    D(i, i) = at(i, i);
    for (i64 m = 1; m < i; ++m) L(i, m) = at(i, m);
  }
  Environment_matrix r{.g = L * D * test::transpose(L)};
  for (i64 i = 1; i <= e; ++i)
    for (i64 m = 1; m <= i; ++m) {
      Mat d(e, e);
      if (i == m) {
        for (i64 a = 1; a <= e; ++a)
          for (i64 b = 1; b <= e; ++b) d(a, b) = L(a, m) * L(b, m);
      } else {
        // d(L D L')/dL(i, m) = e_i (d_m l_m)' + (d_m l_m) e_i'.
        for (i64 b = 1; b <= e; ++b) {
          d(i, b) += D(m, m) * L(b, m);
          d(b, i) += D(m, m) * L(b, m);
        }
      }
      r.dg.push_back(d);
    }
  return r;
}

// The same with the factors L(i, m) of the packed positions `held` (0-based)
// held at 0, which are no parameters: chol(f, k) holds those below its band
// (i - m > k), cholc(f, k) those after its first k columns (m > k).
Environment_model cholesky_with_held(std::vector<std::size_t> held) {
  return [held](const std::vector<double>& t, i64 e) {
    std::vector<double> full;
    for (std::size_t p = 0, x = 0; p < static_cast<std::size_t>(e * (e + 1) / 2); ++p)
      full.push_back(std::find(held.begin(), held.end(), p) != held.end() ? 0.0 : t[x++]);
    Environment_matrix r = cholesky_factors(full, e);
    for (auto p = held.rbegin(); p != held.rend(); ++p) r.dg.erase(r.dg.begin() + static_cast<std::ptrdiff_t>(*p));
    return r;
  };
}

// G_f packed lower by rows (the unstructured model).
Environment_matrix unstructured_by_rows(const std::vector<double>& t, i64 e) {
  Environment_matrix r{.g = Mat(e, e)};
  for (i64 i = 1; i <= e; ++i)
    for (i64 m = 1; m <= i; ++m) {
      r.g(i, m) = r.g(m, i) = t[static_cast<std::size_t>(i * (i - 1) / 2 + m - 1)];
      Mat d(e, e);
      d(i, m) = d(m, i) = 1.0;
      r.dg.push_back(d);
    }
  return r;
}

// A correlation among the genotypes with its derivatives, from its own
// parameters (the genotypes' side of G = G_f (x) K).
using Genotype_model = std::function<Environment_matrix(const std::vector<double>&, i64)>;

// rho^|g - h| over the genotypes in their order; the one parameter rho.
Environment_matrix autoregressive_genotypes(const std::vector<double>& t, i64 n) {
  return Environment_matrix{.g = test::ar1_matrix(n, t[0]), .dg = {test::ar1_matrix(n, t[0], 1)}};
}

// V = Z (G_f (x) K) Z' + s I with parameters those of G_f (`env_count` of
// them), then those of K, then s; dV/dtheta from both sides' closed forms.
// With `ratios` G_f's parameters are ratios to s (V = s (Z (G_f (x) K) Z' +
// I), as a model whose parameters are not variances reports them).
Dense_kr crossed_reference(const Layout& d, const Environment_model& env, std::size_t env_count,
                           const Genotype_model& genotypes, const std::vector<double>& natural,
                           const std::vector<double>* w, bool ratios) {
  const i64 n = static_cast<i64>(d.y.size()), e = d.levels_a, q = d.random_levels[0];
  std::vector<i64> gen(static_cast<std::size_t>(n), 0);
  for (std::size_t r = 0; r < gen.size(); ++r)
    for (const std::vector<double>& z : d.random) gen[r] += static_cast<i64>(z[r]);
  const auto first = natural.begin() + static_cast<std::ptrdiff_t>(env_count);
  const Environment_matrix g = env(std::vector<double>(natural.begin(), first), e);
  const Environment_matrix k = genotypes(std::vector<double>(first, natural.end() - 1), q);
  auto spread = [&](const Mat& gf, const Mat& kk) {
    Mat v(n, n);
    for (i64 r = 1; r <= n; ++r)
      for (i64 c = 1; c <= n; ++c)
        v(r, c) = kk(gen[static_cast<std::size_t>(r - 1)], gen[static_cast<std::size_t>(c - 1)]) *
                  gf(i64(d.a[static_cast<std::size_t>(r - 1)]), i64(d.a[static_cast<std::size_t>(c - 1)]));
    return v;
  };
  const double s = natural.back(), scale = ratios ? s : 1.0;
  std::vector<Mat> dV;
  for (const Mat& dg : g.dg) dV.push_back(scale * spread(dg, k.g));
  for (const Mat& dk : k.dg) dV.push_back(scale * spread(g.g, dk));
  const Mat zgz = spread(g.g, k.g);
  dV.push_back(ratios ? zgz + Mat::identity(n) : Mat::identity(n));
  return dense_kr_at(d, scale * zgz + s * Mat::identity(n), dV, w);
}

// Genotype x environment terms whose G_f has other forms: Cholesky factors
// of G_f (chol with the full band, and banded forms whose other factors are
// held at 0; the L D L' parameters are reported as they are, ratios to the
// residual variance), an unstructured G_f crossed
// with an autoregressive correlation among the genotypes (us(A):ar1(gen)),
// and G_f held doubled over twice the environments (a second factor env of
// 6 levels, of which the records use the first 3: G* = [[G_f, I], [I, 0]]),
// unstructured or by correlations with variances. Each parameter's
// derivative of G^-1 is -G^-1 (I (x) A (x) I) with A = (dG_c/dtheta) G_c^-1
// from the working variates of the component, so the algebraic route
// covers them without the stand-in notice. The dense computation takes V =
// Z (G_f (x) K) Z' + s I (a doubled G_f: the plain model over the first
// levels) with dV/dtheta in closed form here and W from TABLE_VARVAR; with
// the genotypes' correlation the fit's W (from its last update) moves the
// adjusted F by up to 0.1% from their values at the inverse AI matrix.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfCholeskyCrossedAndDoubledModelsMatchDenseKenwardRoger) {
  const Layout three = genotypes_by_environments();
  const Layout along =
      genotypes_by_environments({{1.0, 0.6, 0.3}, {0.6, 1.5, 0.5}, {0.3, 0.5, 0.8}}, 24, 20261224, 0.4);
  const auto no_genotype_parameters = [](const std::vector<double>&, i64 n) {
    return Environment_matrix{.g = Mat::identity(n)};
  };
  struct Case {
    const char* name;
    const Layout* layout;
    const char* term;  // the random term
    Environment_model env;
    std::size_t env_count;
    Genotype_model genotypes;
    std::vector<int> sigma_order, varvar_order;
    bool ratios = false;
    double inverse_ai_tolerance = 3e-4;
  };
  const Case cases[] = {
      {"chol", &three, R"({"interaction": [{"name": "chol", "arguments": ["A", 2]}, "gen"]})", cholesky_factors, 6,
       no_genotype_parameters, {1, 2, 3, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6, 0}, true},
      {"chol with L(3, 1) held", &three, R"({"interaction": [{"name": "chol", "arguments": ["A", 1]}, "gen"]})",
       cholesky_with_held({3}), 5, no_genotype_parameters, {1, 2, 3, 4, 5, 0}, {1, 2, 3, 4, 5, 0}, true},
      {"cholc with L(3, 2) held", &three, R"({"interaction": [{"name": "cholc", "arguments": ["A", 1]}, "gen"]})",
       cholesky_with_held({4}), 5, no_genotype_parameters, {1, 2, 3, 4, 5, 0}, {1, 2, 3, 4, 5, 0}, true},
      {"us crossed with ar1", &along, R"({"interaction": [{"name": "us", "arguments": ["A"]}, )"
                              R"({"name": "ar1", "arguments": ["gen"]}]})",
       unstructured_by_rows, 6, autoregressive_genotypes, {1, 2, 3, 4, 5, 6, 7, 0}, {1, 2, 3, 4, 5, 6, 7, 0}, false,
       2e-3},
      {"us held doubled", &three,
       R"({"interaction": [{"name": "us", "arguments": [{"term_name": "env", "sing": true}]}, "gen"]})",
       unstructured_by_rows, 6, no_genotype_parameters, {1, 2, 3, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6, 0}},
      {"corgh held doubled", &three,
       R"({"interaction": [{"name": "corgh", "arguments": [{"term_name": "env", "sing": true}]}, "gen"]})",
       correlation_with_variances, 6, no_genotype_parameters, {1, 2, 3, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout& layout = *c.layout;
    std::vector<double> gen;
    for (std::size_t r = 0; r < layout.y.size(); ++r)
      gen.push_back(layout.random[0][r] + layout.random[1][r] + layout.random[2][r]);
    const std::vector<Api_fit::Column> data = {
        {"y", layout.y}, {"A", layout.a, 3}, {"B", layout.b, 3}, {"gen", gen, 24}, {"env", layout.a, 6}};
    const std::string model =
        std::string(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
                    R"( "random": {"terms": [)") + c.term + "]}}";
    expect_algebraic_route_matches(
        data, model, c.sigma_order, c.varvar_order,
        [&](const std::vector<double>& natural, const std::vector<double>* w) {
          return crossed_reference(layout, c.env, c.env_count, c.genotypes, natural, w, c.ratios);
        },
        "", c.inverse_ai_tolerance);
  }
}

// A field of 10 rows x 6 columns of plots: A (3 levels) x B (2 levels)
// in ten replicates, each replicate's six treatments at random in its
// own six plots (the replicates fill the field row by row, so a
// replicate spans parts of two rows); a random field of variance 1.0
// with first-order autoregressive correlations 0.6 between rows and 0.4
// between columns; residual SD 0.5. The layout's random factors hold the
// row and the column of each plot.
Layout random_field_trial() {
  test::Portable_random r{20261223};
  const int rows = 10, cols = 6;
  Layout d{.random = {{}, {}}, .random_levels = {rows, cols}, .levels_a = 3, .levels_b = 2};
  // The field's lower Cholesky factor, AR(1) x AR(1) over the plots (row slowest).
  const int n = rows * cols;
  std::vector<double> g(static_cast<std::size_t>(n * n)), l(static_cast<std::size_t>(n * n), 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      g[static_cast<std::size_t>(p * n + q)] = std::pow(0.6, std::abs(p / cols - q / cols)) * std::pow(0.4, std::abs(p % cols - q % cols));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = g[static_cast<std::size_t>(i * n + j)];
      for (int k = 0; k < j; ++k) v -= l[static_cast<std::size_t>(i * n + k)] * l[static_cast<std::size_t>(j * n + k)];
      l[static_cast<std::size_t>(i * n + j)] = i == j ? std::sqrt(v) : v / l[static_cast<std::size_t>(j * n + j)];
    }
  std::vector<double> z(static_cast<std::size_t>(n)), u(static_cast<std::size_t>(n), 0.0);
  for (double& v : z) v = r.normal();
  for (int i = 0; i < n; ++i)
    for (int k = 0; k <= i; ++k) u[static_cast<std::size_t>(i)] += l[static_cast<std::size_t>(i * n + k)] * z[static_cast<std::size_t>(k)];
  const double ea[3] = {0.0, 0.9, 1.6}, eb[2] = {0.0, 0.5};
  for (int rep = 0; rep < 10; ++rep) {
    int order[6] = {0, 1, 2, 3, 4, 5};
    for (int k = 5; k > 0; --k) std::swap(order[k], order[static_cast<int>(r.uniform() * (k + 1)) % (k + 1)]);
    for (int k = 0; k < 6; ++k) {
      const int plot = rep * 6 + k, i = order[k] / 2, j = order[k] % 2;
      d.y.push_back(8.0 + ea[i] + eb[j] + (i == 1 && j == 1 ? 0.6 : 0.0) + u[static_cast<std::size_t>(plot)] +
                    0.5 * r.normal());
      d.a.push_back(i + 1);
      d.b.push_back(j + 1);
      d.random[0].push_back(plot / cols + 1);
      d.random[1].push_back(plot % cols + 1);
    }
  }
  return d;
}

// A random field ar1(row):ar1(col): two components with correlation
// parameters, the field's variance added to the second. Each parameter's
// derivative of G^-1 is -G^-1 (I (x) A (x) I) along its own component, and
// the base of the adjusted matrix crosses the pieces of both. The dense
// computation takes V = v (R_row (x) R_col) + s I over the plots.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfARandomFieldMatchDenseKenwardRoger) {
  const Layout layout = random_field_trial();
  const std::vector<Api_fit::Column> data = {{"y", layout.y},           {"A", layout.a, 3},
                                             {"B", layout.b, 2},           {"row", layout.random[0], 10},
                                             {"col", layout.random[1], 6}};
  const std::string model =
      R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
      R"( "random": {"terms": [{"interaction": [{"name": "ar1", "arguments": ["row"]},)"
      R"( {"name": "ar1", "arguments": ["col"]}]}]}})";
  // Parameters: rho_row, rho_col, v, then s.
  const auto reference = [&](const std::vector<double>& t, const std::vector<double>* w) {
    const i64 n = static_cast<i64>(layout.y.size());
    Mat V(n, n), d_row(n, n), d_col(n, n), d_v(n, n);
    for (i64 p = 1; p <= n; ++p)
      for (i64 q = 1; q <= n; ++q) {
        const int lr = static_cast<int>(std::abs(layout.random[0][static_cast<std::size_t>(p - 1)] -
                                                 layout.random[0][static_cast<std::size_t>(q - 1)]));
        const int lc = static_cast<int>(std::abs(layout.random[1][static_cast<std::size_t>(p - 1)] -
                                                 layout.random[1][static_cast<std::size_t>(q - 1)]));
        const double cr = std::pow(t[0], lr), cc = std::pow(t[1], lc);
        d_v(p, q) = cr * cc;
        d_row(p, q) = lr == 0 ? 0.0 : t[2] * lr * std::pow(t[0], lr - 1) * cc;
        d_col(p, q) = lc == 0 ? 0.0 : t[2] * cr * lc * std::pow(t[1], lc - 1);
        V(p, q) = t[2] * cr * cc + (p == q ? t[3] : 0.0);
      }
    return dense_kr_at(layout, V, {d_row, d_col, d_v, Mat::identity(n)}, w);
  };
  // The fit's W (from its last update) moves the adjusted F by up to 0.1%
  // from their values at the inverse AI matrix of the final parameters.
  expect_algebraic_route_matches(data, model, {1, 2, 3, 0}, {1, 2, 3, 0}, reference, "", 2e-3);
}

// A factor-analytic term whose specific variance is held at 0 has a
// singular G (its equations are folded out): neither route forms DenDF,
// the notice says so, and the table keeps its F-inc layout.
TEST(WaldAdjustedFit, NoDenominatorDfForAFactorModelWithAZeroSpecificVariance) {
  const Layout layout = five_environments();
  std::vector<double> gen;
  for (std::size_t r = 0; r < layout.y.size(); ++r)
    gen.push_back(layout.random[0][r] + layout.random[1][r] + layout.random[2][r] + layout.random[3][r] +
                  layout.random[4][r]);
  const std::string model =
      R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
      R"( "random": {"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "A", )"
      R"("values": [0.3, 0.3, 0.4, 0, 0.3, 1.0, 0.6, 0.6, 1.0, 0.7], "ps_constraints": "PPPFPPPPPP"}, 1]}, "gen"]}]}})";
  for (const char* route : {"algebraic", "numeric"}) {
    SCOPED_TRACE(route);
    Api_fit fit({{"y", layout.y}, {"A", layout.a, 5}, {"B", layout.b, 3}, {"gen", gen, 30}});
    fit.process(model, options("wald_xfa_zero", false), std::string(R"(, "wald": {"den_df": ")") + route + "\"}");
    const std::string messages = fit.messages();
    ASSERT_LT(fit.status, 4) << messages;
    EXPECT_NE(messages.find("DenDF calculations are not performed for XFA models with zero PSIs"), std::string::npos)
        << messages;
    EXPECT_EQ(messages.find("algebraic Denominator DF calculation is not available"), std::string::npos) << messages;
    const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
    ASSERT_EQ(finc.size(), 4u);
    EXPECT_GT(finc[3], 0.0);
    EXPECT_EQ(fit.json("TABLE_WALD").find("\"DENDF\""), std::string::npos);
  }
}

// A fixed term on a known matrix, giv(B, 1) in place of B: in the fixed
// part it is coded as B's level indicators (its matrix takes no part), so
// it is tested as B. With the variance ratios held (no update moves the
// parameters after the last solve) its incremental F and F-con are the
// dense GLS F of B at the reported variances; in the conditional table it
// carries no marginality letter (a term on a known matrix shows none).
// Fitted freely, its F and DenDF by both routes equal those of the fit
// with B itself, and its algebraic DenDF the dense Kenward-Roger values
// at the fit's W (TABLE_VARVAR).
TEST(WaldAdjustedFit, AFixedTermOnAKnownMatrixIsTestedAsItsFactor) {
  const Split_plot sp = unbalanced_split_plot();
  const Layout layout = split_plot_layout(sp);
  const std::string dir = testing::TempDir() + "wald_fixed_known/";
  std::filesystem::create_directories(dir);
  Mat K = Mat::identity(4);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 4; ++j)
      if (i != j) K(i, j) = 0.3;
  test::write_text_sparse(dir + "b.giv", test::symmetric_pinv(K));
  const std::string grm = R"(, "grm_file": {"name": ")" + dir + R"(b.giv"})";
  const std::vector<Api_fit::Column> data = {
      {"y", sp.y}, {"block", sp.block, 6}, {"A", sp.a, 3}, {"B", sp.b, 4}, {"wp", sp.wp, 18}};
  const auto model_with = [](const char* b_term, const char* random) {
    return std::string(R"j({"response": "y", "fixed": {"terms": ["mu", "A", )j") + b_term +
           R"j(, {"interaction": ["A", "B"]}]}, "random": {"terms": )j" + random + "}}";
  };
  const char* const giv_b = R"j({"name": "giv", "arguments": ["B", 1], "already_processed": true})j";
  {
    SCOPED_TRACE("ratios held");
    const char* const held =
        R"j([{"name": "idv", "arguments": [{"term_name": "block", "values": [2.0], "ps_constraints": "F"}]},)j"
        R"j( {"name": "idv", "arguments": [{"term_name": "wp", "values": [1.5], "ps_constraints": "F"}]}])j";
    Api_fit fit(data);
    fit.process(model_with(giv_b, held), options("wald_fixed_known_held", false),
                R"(, "wald": {"ss_type": "conditional"})" + grm);
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u);
    // The residual variance, then the held structures' variances.
    const std::vector<double> natural = {sigma[1], sigma[2], sigma[0]};
    ASSERT_NEAR(natural[0] / natural[2], 2.0, 1e-9);
    const Dense_kr ref = dense_reference(layout, natural);
    const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
    const std::vector<double> fcon = fit.real_output("TABLE_WALD:FCON");
    ASSERT_EQ(finc.size(), 4u);
    ASSERT_EQ(fcon.size(), 4u);
    for (std::size_t t = 1; t < 4; ++t) {
      SCOPED_TRACE(t);
      EXPECT_NEAR(finc[t], ref.F_plain[t], 1e-6 * ref.F_plain[t]);
    }
    EXPECT_NEAR(fcon[2], ref.F_con_B_plain, 1e-6 * ref.F_con_B_plain);
    const std::vector<std::string> flags = fit.strings("TABLE_WALD:FLG");
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_EQ(flags[2], ".");
    EXPECT_NE(flags[1], ".");
  }
  const char* const random = R"(["block", "wp"])";
  for (const char* route : {"algebraic", "numeric"}) {
    SCOPED_TRACE(route);
    const std::string request = std::string(R"(, "wald": {"den_df": ")") + route + "\"}";
    Api_fit fit(data), plain(data);
    fit.process(model_with(giv_b, random), options("wald_fixed_known", false), request + grm);
    plain.process(model_with("\"B\"", random), options("wald_fixed_plain", false), request);
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_LT(plain.status, 4) << plain.messages();
    EXPECT_EQ(fit.messages().find("algebraic Denominator DF calculation is not available"), std::string::npos)
        << fit.messages();
    for (const char* id : {"TABLE_INCRWALD:FVALUE", "TABLE_INCRWALD:DENDF", "TABLE_WALD:PINC"}) {
      SCOPED_TRACE(id);
      const std::vector<double> a = fit.real_output(id), b = plain.real_output(id);
      ASSERT_EQ(a.size(), 4u);
      ASSERT_EQ(b.size(), 4u);
      for (std::size_t t = 0; t < 4; ++t) EXPECT_NEAR(a[t], b[t], 1e-8 * std::max(1.0, std::abs(b[t])));
    }
    if (std::string(route) == "algebraic") {
      const std::vector<double> varvar = fit.real_output("TABLE_VARVAR:VALUES");
      ASSERT_EQ(varvar.size(), 6u);
      const Dense_kr ref = dense_reference(layout, fit.real_output("TABLE_VARCOMP:SIGMA"), &varvar);
      expect_incremental_dendf(fit, ref, 1e-4, 1e-7);
    }
  }
}

// The conditional tests take the adjusted matrix too: A with B present and
// A:B ignored, B with A present, and A:B (its conditional test is its
// incremental one).
TEST(WaldAdjustedFit, ConditionalTestsUseTheAdjustedMatrix) {
  const Split_plot d = unbalanced_split_plot();
  for (const char* route : {"numeric", "algebraic"}) {
    SCOPED_TRACE(route);
    Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}});
    fit.process(split_plot_model, options("wald_kadj_con", true),
                std::string(R"(, "wald": {"den_df": ")") + route + R"(", "ss_type": "conditional"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u);
    const Dense_kr ref = dense_reference(split_plot_layout(d), sigma);
    const std::vector<double> fcon = fit.real_output("TABLE_CONDRWALD:FVALUE");
    ASSERT_EQ(fcon.size(), 4u);
    EXPECT_NEAR(fcon[1], ref.F_con_A, 3e-4 * ref.F_con_A);
    EXPECT_NEAR(fcon[2], ref.F_con_B, 3e-4 * ref.F_con_B);
    EXPECT_NEAR(fcon[3], ref.F[3], 3e-4 * ref.F[3]);
  }
}

// A variance ratio held fixed (constraint F) has no derivative: the
// adjusted matrix and the DenDF are those of the model whose parameters
// are the block variance and the residual variance, the whole-plot
// variance moving with the residual one at the held ratio (the dense
// computation here, with W the inverse of its 2 x 2 AI matrix).
TEST(WaldAdjustedFit, AHeldVarianceRatioTakesNoPartInTheAdjustment) {
  const Split_plot d = unbalanced_split_plot();
  const double ratio = 1.5;
  for (const char* route : {"numeric", "algebraic"}) {
    SCOPED_TRACE(route);
    Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
                R"( "random": {"terms": ["block", {"name": "idv", "arguments": [{"term_name": "wp", "values": [)" +
                    std::to_string(ratio) + R"(], "ps_constraints": "F"}]}]}})",
                options("wald_kadj_held", true), std::string(R"(, "wald": {"den_df": ")") + route + "\"}");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u);
    // The table lists the structure's variance after the residual.
    const std::vector<double> natural = {sigma[0], sigma[2], sigma[1]};
    ASSERT_NEAR(natural[1] / natural[2], ratio, 1e-9 * ratio);
    const Dense_kr ref = dense_reference(split_plot_layout(d), natural, nullptr, 1);
    const std::vector<double> F = fit.real_output("TABLE_INCRWALD:FVALUE");
    const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
    ASSERT_EQ(F.size(), 4u);
    ASSERT_EQ(dendf.size(), 4u);
    for (std::size_t t = 1; t < 4; ++t) {
      SCOPED_TRACE(t);
      EXPECT_GT(std::abs(ref.F[t] - ref.F_plain[t]), 1e-4 * ref.F[t]);
      EXPECT_NEAR(F[t], ref.F[t], 3e-4 * ref.F[t]);
    }
    EXPECT_NEAR(dendf[3], ref.dendf_ab, 1e-2);
  }
}

// Variances tied at a fixed ratio by a constraint line ("wp block*0.5":
// the whole-plot variance is twice the block variance, or "wp block": the
// two equal) have one parameter a: V = a (Z_b Z_b' + r Z_w Z_w') + s I. The
// derivatives with respect to a take the tied term's part r times over, on
// both routes (the numerical one moves the tied variance with a). The
// dense computation takes dV/da = Z_b Z_b' + r Z_w Z_w' and W the fit's
// over (a, s) (TABLE_VARVAR's block and residual entries); the adjusted F
// are those of the same pieces.
TEST(WaldAdjustedFit, VariancesTiedAtAFixedRatioShareOneDerivative) {
  const Split_plot d = unbalanced_split_plot();
  const Layout layout = split_plot_layout(d);
  const i64 n = static_cast<i64>(d.y.size());
  Mat Zb(n, 6), Zw(n, 18);
  for (i64 r = 1; r <= n; ++r) {
    Zb(r, static_cast<i64>(d.block[static_cast<std::size_t>(r - 1)])) = 1.0;
    Zw(r, static_cast<i64>(d.wp[static_cast<std::size_t>(r - 1)])) = 1.0;
  }
  const Mat block = Zb * test::transpose(Zb), plots = Zw * test::transpose(Zw);
  struct Case {
    const char* constraint;
    double ratio;  // whole-plot variance over block variance
  };
  for (const Case& c : {Case{"wp block*0.5", 2.0}, Case{"wp block", 1.0}})
    for (const char* route : {"algebraic", "numeric"})
      for (const bool adjusted : {false, true}) {
        SCOPED_TRACE(std::string(c.constraint) + ", " + route + (adjusted ? ", kadj" : ""));
        Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}});
        fit.process(split_plot_model, options("wald_tied", adjusted),
                    std::string(R"(, "vcc_constraint": ")") + c.constraint + R"(", "wald": {"den_df": ")" + route +
                        "\"}");
        ASSERT_LT(fit.status, 4) << fit.messages();
        EXPECT_EQ(fit.messages().find("algebraic Denominator DF calculation is not available"), std::string::npos)
            << fit.messages();
        // TABLE_VARCOMP: block, wp (tied), residual; TABLE_VARVAR in the same order.
        const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
        const std::vector<double> varvar = fit.real_output("TABLE_VARVAR:VALUES");
        ASSERT_EQ(sigma.size(), 3u);
        ASSERT_EQ(varvar.size(), 6u);
        ASSERT_NEAR(sigma[1], c.ratio * sigma[0], 1e-9 * sigma[1]);
        // The tied variance's rows are the block variance's times the ratio
        // (its square on the diagonal).
        EXPECT_NEAR(varvar[1], c.ratio * varvar[0], 1e-9 * varvar[2]);
        EXPECT_NEAR(varvar[2], c.ratio * c.ratio * varvar[0], 1e-9 * varvar[2]);
        EXPECT_NEAR(varvar[4], c.ratio * varvar[3], 1e-9 * varvar[2]);
        const Mat K = block + c.ratio * plots;
        const std::vector<double> w = {varvar[0], varvar[3], varvar[5]};
        const Dense_kr ref = dense_kr_at(layout, sigma[0] * K + sigma[2] * Mat::identity(n), {K, Mat::identity(n)}, &w);
        const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
        ASSERT_EQ(dendf.size(), 4u);
        // The numerical route tests every term in the whole model: A:B only
        // is the same test, to its truncation error.
        if (std::string(route) == "algebraic")
          expect_incremental_dendf(fit, ref, 1e-4, 1e-7);
        else
          EXPECT_NEAR(dendf[3], ref.dendf_ab, 1e-3 * ref.dendf_ab);
        if (!adjusted) continue;
        const std::vector<double> F = fit.real_output("TABLE_INCRWALD:FVALUE");
        ASSERT_EQ(F.size(), 4u);
        for (std::size_t t = 1; t < 4; ++t) {
          SCOPED_TRACE(t);
          EXPECT_GT(std::abs(ref.F[t] - ref.F_plain[t]), 1e-4 * ref.F[t]);
          EXPECT_NEAR(F[t], ref.F[t], (std::string(route) == "algebraic" ? 1e-8 : 3e-4) * ref.F[t]);
        }
      }
}

// A residual section's variance tied to a random term's ("7 6": site 1's
// residual variance equal to the whole-plot variance, parameters numbered
// as the fit numbers them) is not carried by the section pieces of the
// algebraic route: numerical derivatives stand in, with the notice, and
// their perturbed runs move the section's variance with the whole-plot
// one. The dense computation takes V = s_b Z_b Z_b' + a (Z_w Z_w' + I_1) +
// s_2 I_2 and W the fit's over (s_b, a, s_2).
TEST(WaldAdjustedFit, AResidualVarianceTiedToARandomTermTakesNumericalDerivatives) {
  const Layout layout = sectioned_split_plot();
  const std::vector<Api_fit::Column> data = {{"y", layout.y},           {"block", layout.random[0], 8},
                                             {"wp", layout.random[1], 24}, {"A", layout.a, 3},
                                             {"B", layout.b, 4},           {"site", layout.section, 2}};
  const i64 n = static_cast<i64>(layout.y.size());
  Mat Zb(n, 8), Zw(n, 24), I1(n, n), I2(n, n);
  for (i64 r = 1; r <= n; ++r) {
    const std::size_t x = static_cast<std::size_t>(r - 1);
    Zb(r, static_cast<i64>(layout.random[0][x])) = 1.0;
    Zw(r, static_cast<i64>(layout.random[1][x])) = 1.0;
    (layout.section[x] == 1.0 ? I1 : I2)(r, r) = 1.0;
  }
  const Mat block = Zb * test::transpose(Zb), tied = Zw * test::transpose(Zw) + I1;
  for (const char* route : {"algebraic", "numeric"}) {
    SCOPED_TRACE(route);
    Api_fit fit(data);
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
                R"j( "random": {"terms": ["block", "wp"]}, "residual": "dsum(units | site)"})j",
                options("wald_tied_section", false),
                std::string(R"(, "vcc_constraint": "7 6", "wald": {"den_df": ")") + route + "\"}");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const bool notice = fit.messages().find("algebraic Denominator DF calculation is not available, numerical "
                                            "derivatives will be used") != std::string::npos;
    EXPECT_EQ(notice, std::string(route) == "algebraic") << fit.messages();
    // TABLE_VARCOMP: block, wp, site 1 (tied), site 2; TABLE_VARVAR the
    // same without the tied site 1.
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    const std::vector<double> varvar = fit.real_output("TABLE_VARVAR:VALUES");
    ASSERT_EQ(sigma.size(), 4u);
    ASSERT_EQ(varvar.size(), 10u);
    ASSERT_NEAR(sigma[2], sigma[1], 1e-9 * sigma[1]);
    const std::vector<double> w = varvar_in_order(varvar, {0, 1, 3});
    const Dense_kr ref = dense_kr_at(layout, sigma[0] * block + sigma[1] * tied + sigma[3] * I2, {block, tied, I2}, &w);
    const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
    ASSERT_EQ(dendf.size(), 4u);
    if (notice)
      for (std::size_t t = 1; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(dendf[t], ref.dendf_inc[t - 1], 1e-3 * ref.dendf_inc[t - 1]);
      }
    EXPECT_NEAR(dendf[3], ref.dendf_ab, 1e-3 * ref.dendf_ab);
  }
}

// Series of AR1 errors of unit variance along the last index of a
// (slow, fast) array, or along the first.
void ar1_along(std::vector<double>& e, int slow, int fast, double rho, bool along_fast) {
  const double c = std::sqrt(1.0 - rho * rho);
  if (along_fast) {
    for (int i = 0; i < slow; ++i)
      for (int j = 1; j < fast; ++j)
        e[std::size_t(i * fast + j)] = rho * e[std::size_t(i * fast + j - 1)] + c * e[std::size_t(i * fast + j)];
  } else {
    for (int j = 0; j < fast; ++j)
      for (int i = 1; i < slow; ++i)
        e[std::size_t(i * fast + j)] = rho * e[std::size_t((i - 1) * fast + j)] + c * e[std::size_t(i * fast + j)];
  }
}

// A field trial on an 8 x 9 grid of plots (rows slowest): A on three strips
// of three columns, B (4 varieties) randomised within each strip, six
// plots of each; errors sigma^2 (AR1(0.6) over rows x AR1(0.4) over
// columns), sigma 0.8.
struct Field_trial {
  Layout layout;
  std::vector<double> row, col;
  std::vector<Api_fit::Column> columns() const {
    return {{"y", layout.y}, {"row", row, 8}, {"col", col, 9}, {"A", layout.a, 3}, {"B", layout.b, 4}};
  }
};

// The trial's model, with the residual term (and weights) given.
std::string field_trial_model(const std::string& residual) {
  return R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
         R"( "residual": )" + residual + "}";
}

Field_trial field_trial() {
  test::Portable_random r{20261222};
  Field_trial f;
  f.layout = {.levels_a = 3, .levels_b = 4};
  const int rows = 8, cols = 9;
  // Varieties within each strip: a shuffled list of six of each.
  std::vector<std::vector<int>> strip(3);
  for (auto& v : strip) {
    for (int b = 1; b <= 4; ++b)
      for (int k = 0; k < 6; ++k) v.push_back(b);
    for (std::size_t i = v.size() - 1; i > 0; --i)
      std::swap(v[i], v[static_cast<std::size_t>(r.uniform() * static_cast<double>(i + 1))]);
  }
  std::vector<double> e(std::size_t(rows * cols));
  for (double& x : e) x = r.normal();
  ar1_along(e, rows, cols, 0.4, true);
  ar1_along(e, rows, cols, 0.6, false);
  const double ea[3] = {0.0, 0.8, 1.5}, eb[4] = {0.0, 0.5, -0.4, 1.0};
  std::vector<std::size_t> used(3, 0);
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= cols; ++j) {
      const int a = (j - 1) / 3 + 1;
      const int b = strip[std::size_t(a - 1)][used[std::size_t(a - 1)]++];
      f.layout.y.push_back(20.0 + ea[a - 1] + eb[b - 1] + (a == 2 && b == 3 ? 0.6 : 0.0) +
                           0.8 * e[std::size_t((i - 1) * cols + j - 1)]);
      f.layout.a.push_back(a);
      f.layout.b.push_back(b);
      f.row.push_back(i);
      f.col.push_back(j);
    }
  return f;
}

// The residual of a field trial, sigma^2 (AR1(rho_r) x AR1(rho_c)) with the
// records in row-major order: dV/dsigma^2 = AR1 x AR1, dV/drho_r =
// sigma^2 AR1' x AR1 and dV/drho_c = sigma^2 AR1 x AR1' (rows of the dense
// reference: sigma^2, rho_r, rho_c). The algebraic route takes the
// derivatives of the fixed-effect block with respect to the correlations
// from the derivative rows of R^-1 (sparse, tridiagonal Kronecker
// products), without the stand-in notice; the numerical route gives A:B's
// DenDF to its truncation error.
TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfASpatialResidualMatchDenseKenwardRoger) {
  const Field_trial f = field_trial();
  const std::vector<Api_fit::Column> data = f.columns();
  const std::string model = field_trial_model(R"j("ar1(row):ar1(col)")j");
  const Dense_at dense = [&](const std::vector<double>& q, const std::vector<double>* varvar) {
    const Mat Rr = test::ar1_matrix(8, q[1]), Rc = test::ar1_matrix(9, q[2]);
    const Mat V = q[0] * test::kron(Rr, Rc);
    const std::vector<Mat> dV = {test::kron(Rr, Rc), q[0] * test::kron(test::ar1_matrix(8, q[1], 1), Rc),
                                 q[0] * test::kron(Rr, test::ar1_matrix(9, q[2], 1))};
    return dense_kr_at(f.layout, V, dV, varvar);
  };
  expect_algebraic_route_matches(data, model, f.layout, {0, 1, 2}, {0, 1, 2}, dense);
}

// Residual sections with record weights (V = s_b ZZ' + s_w WW' + sum_k s_k
// D^2 I_k) stay on the algebraic route: each section's equations carry its
// weights.
TEST(WaldAdjustedFit, WeightedResidualSectionsStayOnTheAlgebraicRoute) {
  const Layout layout = sectioned_split_plot();
  std::vector<double> w;
  for (std::size_t r = 0; r < layout.y.size(); ++r) w.push_back(1.0 + static_cast<double>((r * 7) % 5) / 4.0);
  Api_fit fit({{"y", layout.y}, {"block", layout.random[0], 8}, {"wp", layout.random[1], 24}, {"A", layout.a, 3},
               {"B", layout.b, 4}, {"site", layout.section, 2}, {"w", w}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
              R"j( "random": {"terms": ["block", "wp"]}, "residual": "dsum(units | site)", "weights": "w"})j",
              options("wald_weighted_sections", false), R"(, "wald": {"den_df": "algebraic"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(fit.messages().find("algebraic Denominator DF calculation is not available"), std::string::npos)
      << fit.messages();
  const std::vector<double> q = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(q.size(), 4u);
  const std::vector<double> w_fit = varvar_in_order(fit.real_output("TABLE_VARVAR:VALUES"), {0, 1, 2, 3});
  const i64 n = static_cast<i64>(w.size());
  std::vector<Mat> dV;
  for (std::size_t k = 0; k < 2; ++k) {
    Mat Z(n, layout.random_levels[k]);
    for (i64 r = 1; r <= n; ++r) Z(r, i64(layout.random[k][static_cast<std::size_t>(r - 1)])) = 1.0;
    dV.push_back(Z * test::transpose(Z));
  }
  for (int site = 1; site <= 2; ++site) {
    Mat R(n, n);
    for (i64 r = 1; r <= n; ++r)
      if (static_cast<int>(layout.section[static_cast<std::size_t>(r - 1)]) == site)
        R(r, r) = 1.0 / w[static_cast<std::size_t>(r - 1)];
    dV.push_back(R);
  }
  Mat V(n, n);
  for (std::size_t k = 0; k < 4; ++k) V = V + q[k] * dV[k];
  expect_incremental_dendf(fit, dense_kr_at(layout, V, dV, &w_fit), 1e-4, 1e-7);
}

// Repeated measures: 18 subjects in three groups of 4, 6 and 8 (A), five
// times, a treatment (B, 3 levels) drawn at each time, a random subject
// effect (SD 1.2) and an AR1(0.5) series within each subject (SD 1): V =
// s_u ZZ' + sigma^2 (I x AR1(rho)), the correlation's derivative taken
// through the sparse equations of the subjects.
struct Repeated_measures {
  Layout layout;
  std::vector<double> subject, time;
  int times = 5;
  std::vector<Api_fit::Column> columns() const {
    return {{"y", layout.y}, {"subj", subject, 18}, {"A", layout.a, 3}, {"B", layout.b, 3}, {"time", time, times}};
  }
};

Repeated_measures repeated_measures(double subject_sd, int times = 5) {
  test::Portable_random r{20261223};
  Repeated_measures d{.layout = {.random = {{}}, .random_levels = {18}, .levels_a = 3, .levels_b = 3},
                      .times = times};
  Layout& layout = d.layout;
  const double ea[3] = {0.0, 0.9, 1.4}, eb[3] = {0.0, 0.6, 1.1};
  for (int s = 1; s <= 18; ++s) {
    const int a = s <= 4 ? 1 : s <= 10 ? 2 : 3;
    const double u = subject_sd * r.normal();
    std::vector<double> e(static_cast<std::size_t>(times));
    for (double& x : e) x = r.normal();
    ar1_along(e, 1, times, 0.5, true);
    for (int t = 1; t <= times; ++t) {
      const int b = 1 + static_cast<int>(3.0 * r.uniform());
      layout.y.push_back(8.0 + ea[a - 1] + eb[b - 1] + (a == 3 && b == 2 ? 0.7 : 0.0) + u +
                         e[std::size_t(t - 1)]);
      layout.a.push_back(a);
      layout.b.push_back(b);
      layout.random[0].push_back(s);
      d.subject.push_back(s);
      d.time.push_back(t);
    }
  }
  return d;
}

const char* const repeated_measures_model =
    R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
    R"j( "random": {"terms": ["subj"]}, "residual": "id(subj):ar1(time)"})j";

TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfRepeatedMeasuresMatchDenseKenwardRoger) {
  const Repeated_measures d = repeated_measures(1.2);
  const Layout& layout = d.layout;
  const Dense_at dense = [&](const std::vector<double>& q, const std::vector<double>* varvar) {
    const i64 n = static_cast<i64>(layout.y.size());
    Mat Z(n, 18);
    for (i64 i = 1; i <= n; ++i) Z(i, i64(d.subject[std::size_t(i - 1)])) = 1.0;
    const Mat I = Mat::identity(18), ZZ = Z * test::transpose(Z);
    const Mat R = test::kron(I, test::ar1_matrix(5, q[2]));
    const Mat V = q[0] * ZZ + q[1] * R;
    const std::vector<Mat> dV = {ZZ, R, q[1] * test::kron(I, test::ar1_matrix(5, q[2], 1))};
    return dense_kr_at(layout, V, dV, varvar);
  };
  // The adjustment is 3 % of F here, and the fit's W moves it by 2 % of itself.
  expect_algebraic_route_matches(d.columns(), repeated_measures_model, layout, {0, 1, 2}, {0, 1, 2}, dense, 1e-3);
}

// The bias-adjusted F of the two routes on the spatial field trial, whose
// correlations enter V non-linearly. The numerical route's matrix is
// Phi - sum_ij W_ij d2(Phi)/dv_i dv_j (central second differences of the
// fixed-effect matrix); with d2(Phi)/dv_i dv_j = 2 Phi P_i Phi P_j Phi -
// Phi (Q_ij + Q_ji - R_ij) Phi, R_ij = X'V^-1 (d2V/dv_i dv_j) V^-1 X, that
// is Phi + 2 Phi {sum_ij W_ij (Q_ij - P_i Phi P_j - R_ij / 2)} Phi. The
// algebraic route takes the second-derivative terms R_ij as zero, and the
// approximation's own full form weights them by 1/4. Fixed-effect matrices
// at nearby parameters cannot tell R_ij from Q_ij (only Q_ij + Q_ji - R_ij
// moves them), so the numerical route keeps the curvature of V in full:
// A's adjusted F is 14.26 by it, 11.14 by the algebraic route and 12.48 by
// the full form, where the plain F is 11.81. For variance components (V
// linear, R_ij = 0) the routes agree (the split plot above). Each route
// against the dense matrix at the fit's W: the numerical one to the error
// of its second differences.
TEST(WaldAdjustedFit, TheNumericalAdjustedFKeepTheCurvatureOfACorrelatedResidual) {
  const Field_trial f = field_trial();
  const std::vector<Api_fit::Column> data = f.columns();
  const std::string model = field_trial_model(R"j("ar1(row):ar1(col)")j");
  struct Route {
    const char* den_df;
    double curvature_weight;
    double tolerance;  // relative, of F
  };
  for (const Route& route : {Route{"numeric", 0.5, 1e-6}, Route{"algebraic", 0.0, 1e-8}}) {
    SCOPED_TRACE(route.den_df);
    Api_fit fit(data);
    fit.process(model, options("wald_kadj_curvature", true),
                std::string(R"(, "wald": {"den_df": ")") + route.den_df + "\"}");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> q = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(q.size(), 3u);
    const std::vector<double> w = fit.real_output("TABLE_VARVAR:VALUES");
    ASSERT_EQ(w.size(), 6u);
    // Parameters sigma^2, rho_row, rho_col: V = sigma^2 (R_r x R_c).
    const Mat Rr = test::ar1_matrix(8, q[1]), Rc = test::ar1_matrix(9, q[2]);
    const Mat Dr = test::ar1_matrix(8, q[1], 1), Dc = test::ar1_matrix(9, q[2], 1);
    const std::vector<Mat> dV = {test::kron(Rr, Rc), q[0] * test::kron(Dr, Rc), q[0] * test::kron(Rr, Dc)};
    const Curvature c{.d2V = {{Mat(), test::kron(Dr, Rc), test::kron(Rr, Dc)},
                              {test::kron(Dr, Rc), q[0] * test::kron(test::ar1_matrix(8, q[1], 2), Rc),
                               q[0] * test::kron(Dr, Dc)},
                              {test::kron(Rr, Dc), q[0] * test::kron(Dr, Dc),
                               q[0] * test::kron(Rr, test::ar1_matrix(9, q[2], 2))}},
                      .weight = route.curvature_weight};
    const Dense_kr ref = dense_kr_at(f.layout, q[0] * test::kron(Rr, Rc), dV, &w, &c);
    const std::vector<double> F = fit.real_output("TABLE_INCRWALD:FVALUE");
    ASSERT_EQ(F.size(), 4u);
    for (std::size_t t = 1; t < 4; ++t) {
      SCOPED_TRACE(t);
      EXPECT_GT(std::abs(ref.F[t] - ref.F_plain[t]), 0.05 * ref.F[t]);
      EXPECT_NEAR(F[t], ref.F[t], route.tolerance * ref.F[t]);
    }
  }
}

// Record weights with a structured residual: R = sigma^2 D R0 D, D =
// diag(w^-1/2). The rows of R^-1 and of R^-1 (dR/dtheta) R^-1 that form
// the derivative equations, and the working variates of the second-order
// base, carry the weights as the fit's own equations do, so the weighted
// residual stays on the algebraic route. The dense reference puts D in V
// and in every dV/dtheta. (Before, the derivative rows were unweighted and
// the route was refused: A:B's DenDF on the weighted field trial was 58.9
// against the dense 41.09.)
TEST(WaldAdjustedFit, AWeightedResidualStructureStaysOnTheAlgebraicRoute) {
  const auto weights = [](std::size_t n) {
    std::vector<double> w;
    for (std::size_t r = 0; r < n; ++r) w.push_back(1.0 + static_cast<double>((r * 7) % 5) / 4.0);
    return w;
  };
  const auto root_inverse = [](const std::vector<double>& w) {
    const i64 n = static_cast<i64>(w.size());
    Mat D(n, n);
    for (i64 i = 1; i <= n; ++i) D(i, i) = 1.0 / std::sqrt(w[static_cast<std::size_t>(i - 1)]);
    return D;
  };
  struct Weighted_case {
    const char* name;
    std::vector<Api_fit::Column> data;
    std::string model;
    Layout layout;
    Dense_at dense;
    double inverse_ai_tolerance;
    // The fit's positions of the dense parameters in TABLE_VARCOMP and
    // TABLE_VARVAR.
    std::vector<int> sigma_order = {0, 1, 2}, varvar_order = {0, 1, 2};
  };
  std::vector<Weighted_case> cases;
  {
    const Field_trial f = field_trial();
    const std::vector<double> w = weights(f.layout.y.size());
    const Mat D = root_inverse(w);
    std::vector<Api_fit::Column> data = f.columns();
    data.push_back({"w", w});
    cases.push_back(
        {"field trial, ar1(row):ar1(col)", data, field_trial_model(R"j("ar1(row):ar1(col)", "weights": "w")j"),
         f.layout,
         [D, f](const std::vector<double>& q, const std::vector<double>* varvar) {
           const Mat Rr = test::ar1_matrix(8, q[1]), Rc = test::ar1_matrix(9, q[2]);
           const Mat S = D * test::kron(Rr, Rc) * D;
           const std::vector<Mat> dV = {S, q[0] * (D * test::kron(test::ar1_matrix(8, q[1], 1), Rc) * D),
                                        q[0] * (D * test::kron(Rr, test::ar1_matrix(9, q[2], 1)) * D)};
           return dense_kr_at(f.layout, q[0] * S, dV, varvar);
         },
         3e-4});
  }
  {
    const Repeated_measures d = repeated_measures(1.2);
    std::vector<Api_fit::Column> data = d.columns();
    const std::vector<double> w = weights(d.layout.y.size());
    data.push_back({"w", w});
    const Mat D = root_inverse(w);
    cases.push_back(
        {"repeated measures, id(subj):ar1(time)", data,
         R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
         R"j( "random": {"terms": ["subj"]}, "residual": "id(subj):ar1(time)", "weights": "w"})j",
         d.layout,
         [D, d](const std::vector<double>& q, const std::vector<double>* varvar) {
           const i64 n = static_cast<i64>(d.layout.y.size());
           Mat Z(n, 18);
           for (i64 i = 1; i <= n; ++i) Z(i, i64(d.subject[std::size_t(i - 1)])) = 1.0;
           const Mat I = Mat::identity(18), ZZ = Z * test::transpose(Z);
           const Mat R = D * test::kron(I, test::ar1_matrix(5, q[2])) * D;
           const std::vector<Mat> dV = {ZZ, R, q[1] * (D * test::kron(I, test::ar1_matrix(5, q[2], 1)) * D)};
           return dense_kr_at(d.layout, q[0] * ZZ + q[1] * R, dV, varvar);
         },
         1e-3});
  }
  {
    // Two sites, each its own section with its own scale and correlations
    // (the second site's rows of the weights start after the first's): the
    // field trial, and its plots again with the responses in reverse order
    // and noise of SD 0.5 added.
    const Field_trial f = field_trial();
    Layout layout = f.layout;
    std::vector<double> row = f.row, col = f.col, site(72, 1.0);
    test::Portable_random r{99};
    for (std::size_t i = 0; i < 72; ++i) {
      layout.y.push_back(f.layout.y[71 - i] + 0.5 * r.normal());
      layout.a.push_back(f.layout.a[i]);
      layout.b.push_back(f.layout.b[i]);
      row.push_back(f.row[i]);
      col.push_back(f.col[i]);
      site.push_back(2.0);
    }
    const std::vector<double> w = weights(layout.y.size());
    const Mat D = root_inverse(w);
    cases.push_back(
        {"two sites, dsum(ar1(row):ar1(col) | site)",
         {{"y", layout.y}, {"row", row, 8}, {"col", col, 9}, {"A", layout.a, 3}, {"B", layout.b, 4},
          {"site", site, 2}, {"w", w}},
         field_trial_model(R"j("dsum(ar1(row):ar1(col) | site)", "weights": "w")j"), layout,
         [D, layout](const std::vector<double>& q, const std::vector<double>* varvar) {
           // Parameters per site k: sigma_k^2, rho_row, rho_col.
           const auto on_site = [](int k, const Mat& m) {
             Mat out(144, 144);
             for (i64 i = 1; i <= 72; ++i)
               for (i64 j = 1; j <= 72; ++j) out(72 * k + i, 72 * k + j) = m(i, j);
             return out;
           };
           Mat V(144, 144);
           std::vector<Mat> dV;
           for (int k = 0; k < 2; ++k) {
             const double s = q[std::size_t(3 * k)], rr = q[std::size_t(3 * k + 1)], rc = q[std::size_t(3 * k + 2)];
             const Mat Rr = test::ar1_matrix(8, rr), Rc = test::ar1_matrix(9, rc);
             const Mat S = D * on_site(k, test::kron(Rr, Rc)) * D;
             V = V + s * S;
             dV.push_back(S);
             dV.push_back(s * (D * on_site(k, test::kron(test::ar1_matrix(8, rr, 1), Rc)) * D));
             dV.push_back(s * (D * on_site(k, test::kron(Rr, test::ar1_matrix(9, rc, 1))) * D));
           }
           return dense_kr_at(layout, V, dV, varvar);
         },
         // TABLE_VARVAR leads with a held parameter.
         3e-4, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}});
  }
  for (const Weighted_case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_algebraic_route_matches(c.data, c.model, c.layout, c.sigma_order, c.varvar_order, c.dense,
                                   c.inverse_ai_tolerance);
  }
}

// A general correlation matrix with a variance per time over three times,
// id(subj):corgh(time), R = I x S with S_ij = r_ij sqrt(v_i v_j): dS/dr_ij
// = sqrt(v_i v_j) (E_ij + E_ji), dS/dv_i = (S E_ii + E_ii S) / (2 v_i).
TEST(WaldAdjustedFit, AlgebraicDenominatorDfOfAGeneralCorrelationResidualMatchDenseKenwardRoger) {
  const Repeated_measures d = repeated_measures(0.0, 3);
  const Layout& layout = d.layout;
  const std::string model =
      R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
      R"j( "residual": "id(subj):corgh(time)"})j";
  // Dense order: r21, r31, r32, v1, v2, v3.
  const Dense_at dense = [&](const std::vector<double>& q, const std::vector<double>* varvar) {
    const double r[3][3] = {{1.0, q[0], q[1]}, {q[0], 1.0, q[2]}, {q[1], q[2], 1.0}};
    const double v[3] = {q[3], q[4], q[5]};
    Mat S(3, 3);
    for (i64 i = 1; i <= 3; ++i)
      for (i64 j = 1; j <= 3; ++j) S(i, j) = r[i - 1][j - 1] * std::sqrt(v[i - 1] * v[j - 1]);
    const Mat I = Mat::identity(18);
    std::vector<Mat> dV;
    const std::pair<i64, i64> pairs[3] = {{2, 1}, {3, 1}, {3, 2}};
    for (const auto& [i, j] : pairs) {
      Mat E(3, 3);
      E(i, j) = E(j, i) = std::sqrt(v[i - 1] * v[j - 1]);
      dV.push_back(test::kron(I, E));
    }
    for (i64 i = 1; i <= 3; ++i) {
      Mat E(3, 3);
      for (i64 j = 1; j <= 3; ++j) {
        E(i, j) += S(i, j) / (2.0 * v[i - 1]);
        E(j, i) += S(j, i) / (2.0 * v[i - 1]);
      }
      dV.push_back(test::kron(I, E));
    }
    return dense_kr_at(layout, test::kron(I, S), dV, varvar);
  };
  // Both tables lead with the residual scale, held at 1, then list the
  // correlations and the variances.
  expect_algebraic_route_matches(d.columns(), model, layout, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, dense, 3e-4,
                                 true);
}

// With a smaller subject SD (0.7) the subject term is dropped at its bound
// (its derivative set, laid out by the fit's AI positions, was once read past
// its end, which stopped the host). The fit's final iteration runs at the
// final parameters without the term, so the algebraic route forms its
// derivatives from that system: no numerical stand-in is needed, and the
// last term's DenDF, whose incremental test is its whole-model test, is the
// numerical route's.
TEST(WaldAdjustedFit, AVarianceTakenToItsBoundDoesNotUpsetTheAlgebraicRoute) {
  const Repeated_measures d = repeated_measures(0.7);
  for (const char* kadj : {"0", "1"}) {
    SCOPED_TRACE(kadj);
    Api_fit fit(d.columns());
    fit.process(repeated_measures_model,
                R"({"maxiterations": 30, "kadj": )" + std::string(kadj) + R"(, "tmp_file_root": ")" +
                    testing::TempDir() + "wald_bound\"}",
                R"(, "wald": {"den_df": "algebraic"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.messages().find("subj dropped from model"), std::string::npos) << fit.messages();
    EXPECT_EQ(fit.messages().find("algebraic Denominator DF calculation is not available"), std::string::npos)
        << fit.messages();
    const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
    ASSERT_EQ(dendf.size(), 4u);
    for (std::size_t t = 1; t < 4; ++t) EXPECT_TRUE(std::isfinite(dendf[t]) && dendf[t] > 1.0) << dendf[t];
    Api_fit numeric(d.columns());
    numeric.process(repeated_measures_model,
                    R"({"maxiterations": 30, "kadj": )" + std::string(kadj) + R"(, "tmp_file_root": ")" +
                        testing::TempDir() + "wald_bound\"}",
                    R"(, "wald": {"den_df": "numeric"})");
    ASSERT_LT(numeric.status, 4) << numeric.messages();
    const std::vector<double> numeric_dendf = numeric.real_output("TABLE_INCRWALD:DENDF");
    ASSERT_EQ(numeric_dendf.size(), 4u);
    EXPECT_NEAR(dendf[3], numeric_dendf[3], 1e-3 * numeric_dendf[3]);
  }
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

namespace tarvex {
namespace {

// A split plot laid out in a field: each of 6 blocks is a row of 12 plots,
// its three whole plots (A at random) four columns wide, B at random within
// each whole plot; block SD 1.2, whole-plot SD 0.9 and errors sigma^2
// (AR1(0.5) over rows x AR1(0.6) over columns), sigma 0.7.
struct Field_split_plot {
  Layout layout;
  std::vector<double> row, col;
  int blocks = 6;
  std::vector<Api_fit::Column> columns() const {
    return {{"y", layout.y},     {"block", layout.random[0], blocks}, {"wp", layout.random[1], 3 * blocks},
            {"row", row, blocks}, {"col", col, 12},                    {"A", layout.a, 3},
            {"B", layout.b, 4}};
  }
};

Field_split_plot field_split_plot(std::uint64_t seed, int blocks) {
  test::Portable_random r{seed};
  Field_split_plot f;
  f.blocks = blocks;
  f.layout = {.random = {{}, {}}, .random_levels = {blocks, 3 * blocks}, .levels_a = 3, .levels_b = 4};
  const int rows = blocks, cols = 12;
  std::vector<double> e(std::size_t(rows * cols));
  for (double& x : e) x = r.normal();
  ar1_along(e, rows, cols, 0.6, true);
  ar1_along(e, rows, cols, 0.5, false);
  const double ea[3] = {0.0, 1.0, 1.8}, eb[4] = {0.0, 0.6, -0.3, 0.9};
  for (int k = 0; k < rows; ++k) {
    const double u = 1.2 * r.normal();
    int a_order[3] = {1, 2, 3};
    for (int i = 2; i > 0; --i) std::swap(a_order[i], a_order[static_cast<int>(r.uniform() * (i + 1))]);
    for (int w = 0; w < 3; ++w) {
      const double wp = 0.9 * r.normal();
      int b_order[4] = {1, 2, 3, 4};
      for (int i = 3; i > 0; --i) std::swap(b_order[i], b_order[static_cast<int>(r.uniform() * (i + 1))]);
      for (int j = 0; j < 4; ++j) {
        const int a = a_order[w], b = b_order[j], c = w * 4 + j;
        f.layout.y.push_back(10.0 + ea[a - 1] + eb[b - 1] + (a == 2 && b == 3 ? 0.7 : 0.0) + u + wp +
                             0.7 * e[std::size_t(k * cols + c)]);
        f.layout.random[0].push_back(k + 1);
        f.layout.random[1].push_back(k * 3 + a);
        f.layout.a.push_back(a);
        f.layout.b.push_back(b);
        f.row.push_back(k + 1);
        f.col.push_back(c + 1);
      }
    }
  }
  return f;
}

// The terms whose DenDF the approximation cannot give: on two blocks the
// variance parameters are too poorly determined (the block variance goes
// to its bound), and for A:B (seed 2) and B (seed 8) the Kenward-Roger
// formulas at the fit's W give a negative value (-1.239 and -0.690, the
// dense computation here as the fit). Such a term has no DenDF, a notice
// says why, and TABLE_WALD shows no P-value for it; every other term has
// the dense value, on both routes and in both tables. Six blocks give
// every term its DenDF. The dense computation takes V = s_b ZbZb' + s_w
// ZwZw' + sigma^2 (AR1 x AR1) over the parameters not at zero, and W from
// TABLE_VARVAR. Before, the negative values were reported as DenDF in
// TABLE_INCRWALD and TABLE_CONDRWALD (and the next term's fallback took
// them), TABLE_WALD showed nothing for them, and no message was given.
TEST(WaldAdjustedFit, ADenominatorDfIsPositiveOrNotFormedWithANotice) {
  const std::string model =
      R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
      R"j( "random": {"terms": ["block", "wp"]}, "residual": "ar1(row):ar1(col)"})j";
  const char* const names[3] = {"A", "B", "A:B"};
  struct Case {
    std::uint64_t seed;
    int blocks;
    int not_formed;  // the term (0: A, 1: B, 2: A:B) without a DenDF, -1 none
  };
  for (const Case& c : {Case{2, 2, 2}, Case{8, 2, 1}, Case{20261224, 6, -1}}) {
    SCOPED_TRACE(c.seed);
    const Field_split_plot f = field_split_plot(c.seed, c.blocks);
    for (const char* route : {"algebraic", "numeric"}) {
      SCOPED_TRACE(route);
      Api_fit fit(f.columns());
      fit.process(model, options("wald_field_sp", false),
                  std::string(R"(, "wald": {"den_df": ")") + route + R"(", "ss_type": "conditional"})");
      ASSERT_LT(fit.status, 4) << fit.messages();
      const std::vector<double> q = fit.real_output("TABLE_VARCOMP:SIGMA");
      const std::vector<double> vv = fit.real_output("TABLE_VARVAR:VALUES");
      ASSERT_EQ(q.size(), 5u);
      const i64 n = static_cast<i64>(f.layout.y.size());
      Mat Zb(n, c.blocks), Zw(n, 3 * c.blocks);
      for (i64 i = 1; i <= n; ++i) {
        Zb(i, i64(f.layout.random[0][std::size_t(i - 1)])) = 1.0;
        Zw(i, i64(f.layout.random[1][std::size_t(i - 1)])) = 1.0;
      }
      const Mat Bm = Zb * test::transpose(Zb), Wm = Zw * test::transpose(Zw);
      const Mat Rr = test::ar1_matrix(c.blocks, q[3]), Rc = test::ar1_matrix(12, q[4]);
      const Mat V = q[0] * Bm + q[1] * Wm + q[2] * test::kron(Rr, Rc);
      const std::vector<Mat> all = {Bm, Wm, test::kron(Rr, Rc),
                                    q[2] * test::kron(test::ar1_matrix(c.blocks, q[3], 1), Rc),
                                    q[2] * test::kron(Rr, test::ar1_matrix(12, q[4], 1))};
      std::vector<Mat> dV;
      for (std::size_t k = 0; k < all.size(); ++k)
        if (q[k] != 0.0) dV.push_back(all[k]);
      ASSERT_EQ(vv.size(), dV.size() * (dV.size() + 1) / 2);
      ASSERT_EQ(q[0] == 0.0, c.blocks == 2);
      const Dense_kr ref = dense_kr_at(f.layout, V, dV, &vv);
      const std::vector<double> inc = fit.real_output("TABLE_INCRWALD:DENDF");
      const std::vector<double> con = fit.real_output("TABLE_CONDRWALD:DENDF");
      const std::vector<double> wald = fit.real_output("TABLE_WALD:DENDF");
      const std::vector<double> p = fit.real_output("TABLE_WALD:PCON");
      ASSERT_EQ(inc.size(), 4u);
      ASSERT_EQ(con.size(), 4u);
      ASSERT_EQ(wald.size(), 4u);
      ASSERT_EQ(p.size(), 4u);
      const std::string messages = fit.messages();
      const double tolerance = std::string(route) == "algebraic" ? 1e-4 : 2e-2;
      for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(names[t]);
        const std::size_t row = static_cast<std::size_t>(t) + 1;
        const double want = ref.dendf_inc[static_cast<std::size_t>(t)];
        const std::string notice = std::string("the Denominator DF of ") + names[t] +
                                   " is not formed: the small-sample approximation gives ";
        if (t == c.not_formed) {
          EXPECT_LT(want, 0.0);
          EXPECT_TRUE(std::isnan(inc[row])) << inc[row];
          EXPECT_TRUE(std::isnan(con[row])) << con[row];
          EXPECT_TRUE(std::isnan(wald[row])) << wald[row];
          EXPECT_TRUE(std::isnan(p[row])) << p[row];
          EXPECT_NE(messages.find(notice), std::string::npos) << messages;
          continue;
        }
        ASSERT_GT(want, 0.0);
        EXPECT_NEAR(inc[row], want, tolerance * want);
        if (t > 0) {
          EXPECT_NEAR(con[row], want, tolerance * want);
        }
        // TABLE_WALD shows the conditional table's DenDF.
        EXPECT_NEAR(wald[row], con[row], 1e-12 * con[row]);
        EXPECT_GE(p[row], 0.0);
        EXPECT_LE(p[row], 1.0);
        EXPECT_EQ(messages.find(notice), std::string::npos) << messages;
      }
      // The conditional test of A keeps B (A:B ignored); those of B and A:B
      // are their incremental ones.
      EXPECT_NEAR(con[1], ref.dendf_con_A, tolerance * ref.dendf_con_A);
    }
  }
}

}  // namespace
}  // namespace tarvex
