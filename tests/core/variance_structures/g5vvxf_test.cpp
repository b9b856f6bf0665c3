// The extended factor-analytic model through the evaluation and the row
// server: the extended matrix against its dense definition, R R^-1 = I when
// every specific variance is positive, log|R| against LAPACK, the derivative
// matrices, inverse-side matrices and trace terms against central
// differences; the closed-form inverse with a zero specific variance; the
// start-up of the staged fit and of small specific variances; the rotation
// to principal axes and the start values from an unstructured matrix
// against a LAPACK eigen decomposition.
#include <gtest/gtest.h>

#include "variance_structures/factor_analytic_models.hpp"
#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;

// Parameters: psi_1..psi_n, then the k loading vectors.
Full extended(i64 n, i64 k, const std::vector<double>& th) {
  auto psi = [&](i64 i) { return th[static_cast<std::size_t>(i - 1)]; };
  auto lam = [&](i64 i, i64 r) { return th[static_cast<std::size_t>(r * n + i - 1)]; };
  Full m(n + k);
  for (i64 a = 1; a <= n; ++a) {
    for (i64 b = 1; b <= n; ++b) {
      double s = a == b ? psi(a) : 0.0;
      for (i64 r = 1; r <= k; ++r) s += lam(a, r) * lam(b, r);
      m(a, b) = s;
    }
    for (i64 r = 1; r <= k; ++r) m(a, n + r) = m(n + r, a) = lam(a, r);
  }
  for (i64 r = 1; r <= k; ++r) m(n + r, n + r) = 1.0;
  return m;
}

Variance_structure_tables xfa_tables(i64 n, i64 k, const std::vector<double>& th) {
  Variance_structure_tables t = tables({{n + k, n * (k + 1), vclass_xfa, 1}}, th);
  t.struc(struc_argument, 1) = k;
  for (i64 p = n + 1; p <= n * (k + 1); ++p) t.gtype(p) = gtype_loading;
  for (i64 p = 1; p <= n; ++p) t.gtype(p) = gtype_variance;
  return t;
}

double max_diff(const Full& a, const Full& b) {
  double m = 0.0;
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
  return m;
}

const std::vector<double> theta_52{0.6, 0.9, 1.3, 0.4, 0.8,  1.0, 0.7,  -0.4, 0.9, 0.5,
                                   0.0, 0.6, 0.5,  -0.3, 0.4};

TEST(ExtendedFactorAnalytic, ProductWithItsInverseIsTheIdentity) {
  Evaluation r;
  Variance_structure_tables t = xfa_tables(5, 2, theta_52);
  r.eval(t, {.iteration = 3});
  ASSERT_FALSE(r.errh.terminate);
  const Full rr = read_matrix(r, t, 1, &r.ev.strdsc(7, 1));
  const Full ri = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
  EXPECT_LT(max_diff(rr, extended(5, 2, theta_52)), 1e-14);
  Full eye(7);
  for (i64 i = 1; i <= 7; ++i) eye(i, i) = 1.0;
  EXPECT_LT(max_diff(product(rr, ri), eye), 1e-12);
  EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(rr), 1e-12);
  EXPECT_EQ(t.struc(struc_setup_link, 1), 0);  // no zero specific variance
}

TEST(ExtendedFactorAnalytic, DerivativesAgreeWithCentralDifferences) {
  const double h = 1e-6;
  Evaluation r;
  Variance_structure_tables t = xfa_tables(5, 2, theta_52);
  r.eval(t, {.iteration = 3});
  ASSERT_FALSE(r.errh.terminate);
  for (i64 q = 1; q <= 15; ++q) {
    SCOPED_TRACE("parameter " + std::to_string(q));
    std::vector<double> up = theta_52, dn = theta_52;
    up[static_cast<std::size_t>(q - 1)] += h;
    dn[static_cast<std::size_t>(q - 1)] -= h;
    const Full vu = extended(5, 2, up), vd = extended(5, 2, dn);
    const Full iu = lapack_inverse(vu), id = lapack_inverse(vd);
    Full dv(7), dvi(7);
    for (i64 a = 1; a <= 7; ++a)
      for (i64 b = 1; b <= 7; ++b) {
        dv(a, b) = (vu(a, b) - vd(a, b)) / (2 * h);
        dvi(a, b) = -(iu(a, b) - id(a, b)) / (2 * h);
      }
    EXPECT_LT(max_diff(read_matrix(r, t, 1, &r.ev.gamdsc(1, q)), dv), 1e-8);
    EXPECT_LT(max_diff(read_matrix(r, t, 1, &r.ev.gamdsc(4, q)), dvi), 1e-6);
    EXPECT_NEAR(r.ev.gamdld(q), (lapack_logdet(vu) - lapack_logdet(vd)) / (2 * h), 1e-7);
  }
}

TEST(ExtendedFactorAnalytic, ZeroSpecificVarianceInTheClosedFormInverse) {
  // psi = (1, 2, 0), one factor with loadings (1, 1, 1).
  Evaluation r;
  Variance_structure_tables t = xfa_tables(3, 1, {1.0, 2.0, 0.0, 1.0, 1.0, 1.0});
  t.gcon(3) = gcon_fixed;
  r.eval(t, {.iteration = 3});
  ASSERT_FALSE(r.errh.terminate);
  const Full ri = read_matrix(r, t, 1, &r.ev.strdsc(10, 1));
  EXPECT_DOUBLE_EQ(ri(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(ri(2, 2), 0.5);
  EXPECT_DOUBLE_EQ(ri(3, 3), 0.0);
  EXPECT_DOUBLE_EQ(ri(4, 1), -1.0);
  EXPECT_DOUBLE_EQ(ri(4, 2), -0.5);
  EXPECT_DOUBLE_EQ(ri(4, 3), 0.0);
  EXPECT_DOUBLE_EQ(ri(4, 4), 2.5);
  EXPECT_DOUBLE_EQ(r.ev.strldt(1), std::log(2.0));
  EXPECT_EQ(t.struc(struc_setup_link, 1), 1);
  // The zero variance has no derivative; the loading of its level says so
  // by the sign of its trait count.
  EXPECT_EQ(r.ev.gamdsc(1, 3), -1);
  EXPECT_EQ(r.ev.gamdsc(2, 6), -3);
  EXPECT_EQ(r.ev.gamdsc(2, 4), 3);
}

TEST(ExtendedFactorAnalytic, FirstIterationStartUp) {
  struct Case {
    const char* name;
    std::vector<double> psi;
    bool keep;
    std::vector<i64> codes;
  };
  const std::vector<Case> cases{
      {"1e-6 below 1e-6 x 4 is zeroed", {4.0, 0.000001}, false, {gcon_positive, gcon_fixed}},
      {"1e-5 stays", {4.0, 0.00001}, false, {gcon_positive, gcon_positive}},
      {"the switch keeps it", {4.0, 0.000001}, true, {gcon_positive, gcon_positive}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Evaluation r;
    // A small loading on the second level keeps the later collapse rule
    // (psi below 1e-5 of the level's variance) out of the way.
    Variance_structure_tables t = xfa_tables(2, 1, {c.psi[0], c.psi[1], 0.5, 0.05});
    r.eval(t, {.keep_diagonal_variances = c.keep});
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_EQ(t.gcon(1), c.codes[0]);
    EXPECT_EQ(t.gcon(2), c.codes[1]);
    if (c.codes[1] == gcon_fixed) {
      EXPECT_EQ(t.gammas(2), 0.0);
    }
  }
}

i64 count_messages(const Error_handler& errh, const std::string& text) {
  i64 k = 0;
  for (i64 i = 1; i <= errh.count; ++i) k += errh.message(i).message == text ? 1 : 0;
  return k;
}

TEST(ExtendedFactorAnalytic, StagedFitChosenOnTheFirstIteration) {
  std::vector<double> th(4 * 4);
  for (i64 p = 1; p <= 4; ++p) th[static_cast<std::size_t>(p - 1)] = 1.0;
  for (i64 p = 5; p <= 16; ++p) th[static_cast<std::size_t>(p - 1)] = 0.3 + 0.05 * static_cast<double>(p);
  {
    SCOPED_TRACE("stage counter 20: lower vectors held");
    Evaluation r;
    Variance_structure_tables t = xfa_tables(4, 3, th);
    Xfa_schedule s{.stage = 20, .damping = 1};
    r.eval(t, {.xfa = &s});
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_EQ(count_messages(r.errh, " XFA model: lower loadings initially held fixed"), 1);
    for (i64 p = 5; p <= 12; ++p) EXPECT_EQ(t.gcon(p), gcon_xfa_held);
    for (i64 p = 13; p <= 16; ++p) EXPECT_EQ(t.gcon(p), gcon_positive);
    EXPECT_EQ(t.struc(struc_coord_set, 1), 1);
    EXPECT_EQ(s.damping, 6);
  }
  {
    SCOPED_TRACE("stage counter 5: triangle fixed and rotation");
    Evaluation r;
    Variance_structure_tables t = xfa_tables(4, 3, th);
    Xfa_schedule s{.stage = 5};
    r.eval(t, {.xfa = &s});
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_EQ(count_messages(r.errh, "XFA model fitted with rotation"), 1);
    // lambda_11 (position 5), lambda_12 and lambda_22 (positions 9, 10)
    for (const i64 p : {5, 9, 10}) EXPECT_EQ(t.gcon(p), gcon_fixed);
    for (const i64 p : {6, 7, 8, 11, 12, 13}) EXPECT_EQ(t.gcon(p), gcon_positive);
    // The rotation keeps L L' and makes L'L diagonal.
    Full before(4), after(4);
    for (i64 a = 1; a <= 4; ++a)
      for (i64 b = 1; b <= 4; ++b)
        for (i64 q = 1; q <= 3; ++q) {
          before(a, b) += th[static_cast<std::size_t>(q * 4 + a - 1)] * th[static_cast<std::size_t>(q * 4 + b - 1)];
          after(a, b) += t.gammas(q * 4 + a) * t.gammas(q * 4 + b);
        }
    EXPECT_LT(max_diff(before, after), 1e-10);
    for (i64 q = 1; q <= 3; ++q)
      for (i64 s2 = 1; s2 < q; ++s2) {
        double v = 0.0;
        for (i64 a = 1; a <= 4; ++a) v += t.gammas(q * 4 + a) * t.gammas(s2 * 4 + a);
        EXPECT_NEAR(v, 0.0, 1e-5);  // the eigenvectors are found to a relative width of 1e-6
      }
  }
  {
    SCOPED_TRACE("a loading fixed by the user: no stages");
    Evaluation r;
    Variance_structure_tables t = xfa_tables(4, 3, th);
    for (i64 p = 5; p <= 16; ++p) t.gcon(p) = gcon_fixed;
    r.eval(t);
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_EQ(t.struc(struc_coord_set, 1), 0);
  }
}

// Near convergence (LogL and loadings settled) a later iteration sets the
// parameters to their mean with those of the previous iteration. The
// derivative re-runs of the Wald statistics (iteration 2000) must form the
// matrices at the parameters they are given: they keep them.
TEST(ExtendedFactorAnalytic, TheConvergenceStepAveragesExceptInADerivativeRun) {
  const std::vector<double> th{1.0, 0.8, 0.6, 0.5, 0.7, 0.9};
  Array1<double> previous = Array1<double>::sized(6, 0.0);
  for (i64 p = 1; p <= 6; ++p) previous(p) = th[static_cast<std::size_t>(p - 1)] * (p > 3 ? 0.99 : 1.02);
  for (const i64 iteration : {i64{3}, i64{2000}}) {
    SCOPED_TRACE(iteration);
    Evaluation r;
    Variance_structure_tables t = xfa_tables(3, 1, th);
    Xfa_schedule s{};
    r.eval(t, {.iteration = iteration, .previous_gammas = &previous, .xfa = &s});
    ASSERT_FALSE(r.errh.terminate);
    for (i64 p = 1; p <= 6; ++p) {
      const double given = th[static_cast<std::size_t>(p - 1)];
      EXPECT_DOUBLE_EQ(t.gammas(p), iteration == 2000 ? given : 0.5 * (given + previous(p))) << p;
    }
    // The matrix is formed at the parameters the evaluation leaves.
    std::vector<double> left(6);
    for (i64 p = 1; p <= 6; ++p) left[static_cast<std::size_t>(p - 1)] = t.gammas(p);
    EXPECT_LT(max_diff(read_matrix(r, t, 1, &r.ev.strdsc(7, 1)), extended(3, 1, left)), 1e-14);
  }
}

TEST(ExtendedFactorAnalytic, RotationOfASingleFactorKeepsTheLoadings) {
  std::vector<double> l{0.5, -0.2, 0.9};
  Error_handler errh;
  g5vvxfar(errh, l.data(), 3, 1);
  EXPECT_EQ(errh.count, 0);
  EXPECT_DOUBLE_EQ(l[0], 0.5);
  EXPECT_DOUBLE_EQ(l[1], -0.2);
  EXPECT_DOUBLE_EQ(l[2], 0.9);
}

TEST(ExtendedFactorAnalytic, StartValuesFromAnUnstructuredMatrix) {
  // C = L L' + Psi for two factors; us2xfa keeps the leading eigen part of
  // C (computed here by LAPACK) as L L' and the rest of the diagonal as psi.
  const i64 n = 4, k = 2;
  const std::vector<double> th{0.5, 0.4, 0.6, 0.3, 1.0, 0.8, 0.6, 0.9, 0.2, -0.5, 0.4, 0.1};
  const Full c0 = extended(n, k, th);
  Full c(n);
  for (i64 a = 1; a <= n; ++a)
    for (i64 b = 1; b <= n; ++b) c(a, b) = c0(a, b);
  std::vector<double> out(static_cast<std::size_t>(n * (k + 1)), 7.0);
  Error_handler errh;
  us2xfa(errh, packed(c).data(), n, out.data(), k);
  Full e = c;
  blas_int nn = static_cast<blas_int>(n), lwork = 64, info = 0;
  std::vector<double> w(static_cast<std::size_t>(n)), work(64);
  dsyev_("V", "L", &nn, e.v.data(), &nn, w.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  for (i64 a = 1; a <= n; ++a)
    for (i64 b = 1; b <= n; ++b) {
      double ref = 0.0, got = 0.0;
      for (i64 r = 1; r <= k; ++r) {
        const i64 col = n - r + 1;  // ascending eigenvalues: the largest last
        ref += w[static_cast<std::size_t>(col - 1)] * e(a, col) * e(b, col);
        got += out[static_cast<std::size_t>(r * n + a - 1)] * out[static_cast<std::size_t>(r * n + b - 1)];
      }
      EXPECT_NEAR(got, ref, 1e-5);
      if (a == b) {
        EXPECT_NEAR(out[static_cast<std::size_t>(a - 1)], c(a, a) - got, 1e-12);
      }
    }
  std::vector<double> untouched(21 * 3, 7.0);
  std::vector<double> big(21 * 22 / 2, 0.1);
  us2xfa(errh, big.data(), 21, untouched.data(), 2);
  for (const double v : untouched) EXPECT_EQ(v, 7.0);
}

}  // namespace
}  // namespace tarvex
