// The factor-analytic models FA (correlation form) and FACV (covariance
// form) through the evaluation and the row server: V against the dense
// definition, V^-1 against the Woodbury identity, log|V| against LAPACK, and
// every parameter's derivative matrix, inverse-side matrix and trace term
// against central differences of the dense definition. Also the start values
// from an unstructured matrix (exact for a rank-one correlation), the cut of
// a communality above 0.999, the variance floor and the order-1 case.
#include <gtest/gtest.h>

#include <functional>

#include "variance_structures/factor_analytic_models.hpp"
#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;

// The dense V of either class from the parameters (loadings factor by
// factor, then the n variances).
Full fa_matrix(i64 cls, i64 n, i64 k, const std::vector<double>& th) {
  // Loadings are stored factor by factor, and th counts from 0. With n = 4, level 2 of factor 2 is
  // th[(2 - 1) * 4 + 2 - 1] = th[5].
  auto lam = [&](i64 i, i64 r) { return th[static_cast<std::size_t>((r - 1) * n + i - 1)]; };
  // The n variances follow the k * n loadings.
  auto psi = [&](i64 i) { return th[static_cast<std::size_t>(k * n + i - 1)]; };
  Full v(n);
  for (i64 a = 1; a <= n; ++a)
    for (i64 b = 1; b <= n; ++b) {
      double s = 0.0;
      for (i64 r = 1; r <= k; ++r) s += lam(a, r) * lam(b, r);
      // In the correlation form the diagonal is set to 1 whatever the loadings are, and psi scales
      // rows and columns. For FA(1), v(1,2) = 0.8 * 0.5 * sqrt(1.5 * 2.0), about 0.693, and v(1,1)
      // = 1.5.
      if (cls == vclass_fa) {
        if (a == b) s = 1.0;
        s *= std::sqrt(psi(a) * psi(b));
      } else if (a == b) {
        // In the covariance form psi is the specific variance, added on the diagonal only: for
        // FACV(1), v(1,1) = 1.21 + 0.5 = 1.71.
        s += psi(a);
      }
      v(a, b) = s;
    }
  return v;
}

Variance_structure_tables fa_tables(i64 cls, i64 n, i64 k, const std::vector<double>& th) {
  Variance_structure_tables t = tables({{n, n * (k + 1), cls, 1}}, th);
  t.struc(struc_argument, 1) = k;
  // The flag says the parameters already are loadings and variances. Without it the evaluation
  // takes them as an unstructured matrix, which the start-value test relies on.
  t.struc(struc_fa_flag, 1) = 1;
  return t;
}

// Woodbury: (D + L L')^-1 = D^-1 - D^-1 L (I + L' D^-1 L)^-1 L' D^-1.
Full woodbury(const Full& d_diag, const std::vector<std::vector<double>>& L) {
  // L is held by factor, L[r - 1][i - 1], so its length is the number of factors. Every diagonal
  // element of D must be nonzero, as the code divides by it.
  const i64 n = d_diag.n, k = static_cast<i64>(L.size());
  Full small(k);
  for (i64 r = 1; r <= k; ++r)
    for (i64 s = 1; s <= k; ++s) {
      // This builds I + L' D^-1 L, of order k only, so the dense inverse is taken of a much
      // smaller matrix than V.
      double v = r == s ? 1.0 : 0.0;
      for (i64 i = 1; i <= n; ++i)
        v += L[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(i - 1)] *
             L[static_cast<std::size_t>(s - 1)][static_cast<std::size_t>(i - 1)] / d_diag(i, i);
      small(r, s) = v;
    }
  const Full si = lapack_inverse(small);
  Full out(n);
  for (i64 a = 1; a <= n; ++a)
    for (i64 b = 1; b <= n; ++b) {
      double v = a == b ? 1.0 / d_diag(a, a) : 0.0;
      for (i64 r = 1; r <= k; ++r)
        for (i64 s = 1; s <= k; ++s)
          v -= L[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(a - 1)] * si(r, s) *
               L[static_cast<std::size_t>(s - 1)][static_cast<std::size_t>(b - 1)] / (d_diag(a, a) * d_diag(b, b));
      out(a, b) = v;
    }
  return out;
}

// The largest absolute difference of any element, so one tolerance covers the whole matrix. b must
// have at least the order of a.
double max_diff(const Full& a, const Full& b) {
  double m = 0.0;
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
  return m;
}

struct Fa_case {
  const char* name;
  i64 cls, n, k;
  std::vector<double> theta;
};

std::vector<Fa_case> cases() {
  return {
      {"FA(1), 4 levels", vclass_fa, 4, 1, {0.8, 0.5, -0.3, 0.6, 1.5, 2.0, 0.7, 3.0}},
      {"FA(2), 5 levels", vclass_fa, 5, 2,
       {0.7, 0.5, 0.6, -0.4, 0.3, 0.0, 0.4, -0.3, 0.5, 0.2, 1.2, 0.8, 2.5, 1.0, 0.6}},
      {"FACV(1), 4 levels", vclass_facv, 4, 1, {1.1, 0.7, -0.6, 0.9, 0.5, 0.8, 0.3, 1.2}},
      {"FACV(2), 5 levels", vclass_facv, 5, 2,
       {1.0, 0.8, 0.6, -0.5, 0.9, 0.0, 0.6, -0.4, 0.7, 0.3, 0.5, 0.4, 0.9, 0.6, 0.7}},
  };
}

TEST(FactorAnalytic, MatrixInverseAndLogDeterminantAgreeWithDenseReferences) {
  for (const Fa_case& c : cases()) {
    SCOPED_TRACE(c.name);
    Evaluation r;
    Variance_structure_tables t = fa_tables(c.cls, c.n, c.k, c.theta);
    r.eval(t, {.iteration = 3});
    ASSERT_FALSE(r.errh.terminate);
    const Full v = fa_matrix(c.cls, c.n, c.k, c.theta);
    // Row 7 of the structure's descriptors leads to V and row 10 to its inverse.
    const i64* fwd = &r.ev.strdsc(7, 1);
    const i64* inv = &r.ev.strdsc(10, 1);
    EXPECT_LT(max_diff(read_matrix(r, t, 1, fwd), v), 1e-12);
    // Woodbury on D + L L' with D the specific part, then the scales.
    Full d(c.n);
    std::vector<std::vector<double>> L(static_cast<std::size_t>(c.k), std::vector<double>(static_cast<std::size_t>(c.n)));
    std::vector<double> s(static_cast<std::size_t>(c.n), 1.0);
    for (i64 i = 1; i <= c.n; ++i) {
      double u = 0.0;
      for (i64 q = 1; q <= c.k; ++q) {
        const double l = c.theta[static_cast<std::size_t>((q - 1) * c.n + i - 1)];
        L[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(i - 1)] = l;
        u += l * l;
      }
      const double psi = c.theta[static_cast<std::size_t>(c.k * c.n + i - 1)];
      // In the correlation form the specific part is what the loadings leave of 1: for level 1 of
      // FA(1), 1 - 0.64 = 0.36.
      d(i, i) = c.cls == vclass_fa ? 1.0 - u : psi;
      if (c.cls == vclass_fa) s[static_cast<std::size_t>(i - 1)] = std::sqrt(psi);
    }
    Full w = woodbury(d, L);
    // V is S C S with S the diagonal of standard deviations, so the inverse of C is divided by
    // both scales. For FACV the scales are 1 and nothing changes.
    for (i64 a = 1; a <= c.n; ++a)
      for (i64 b = 1; b <= c.n; ++b) w(a, b) /= s[static_cast<std::size_t>(a - 1)] * s[static_cast<std::size_t>(b - 1)];
    EXPECT_LT(max_diff(read_matrix(r, t, 1, inv), w), 1e-10);
    EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(v), 1e-10);
  }
}

TEST(FactorAnalytic, DerivativesAgreeWithCentralDifferences) {
  // The step balances the two errors of a central difference: truncation falls with h squared,
  // while rounding grows as h shrinks. The tolerances below leave room for both.
  const double h = 1e-6;
  for (const Fa_case& c : cases()) {
    SCOPED_TRACE(c.name);
    Evaluation r;
    Variance_structure_tables t = fa_tables(c.cls, c.n, c.k, c.theta);
    r.eval(t, {.iteration = 3});
    ASSERT_FALSE(r.errh.terminate);
    const i64 np = c.n * (c.k + 1);
    const i64 nonscale = t.struc(struc_nonscale, 1);
    // In the FA form the n variances are pure scales and are not counted here; in FACV every
    // parameter is.
    EXPECT_EQ(nonscale, c.cls == vclass_fa ? c.n * c.k : np);
    for (i64 q = 1; q <= np; ++q) {
      SCOPED_TRACE("parameter " + std::to_string(q));
      std::vector<double> up = c.theta, dn = c.theta;
      up[static_cast<std::size_t>(q - 1)] += h;
      dn[static_cast<std::size_t>(q - 1)] -= h;
      const Full vu = fa_matrix(c.cls, c.n, c.k, up), vd = fa_matrix(c.cls, c.n, c.k, dn);
      const Full iu = lapack_inverse(vu), id = lapack_inverse(vd);
      Full dv(c.n), dvi(c.n);
      for (i64 a = 1; a <= c.n; ++a)
        for (i64 b = 1; b <= c.n; ++b) {
          dv(a, b) = (vu(a, b) - vd(a, b)) / (2 * h);
          // The derivative of the inverse is -V^-1 dV V^-1. The evaluation keeps the product
          // without the minus sign, so the difference is negated.
          dvi(a, b) = -(iu(a, b) - id(a, b)) / (2 * h);
        }
      // b is 0 for a parameter that is not a scale, otherwise the level its variance belongs to.
      // In FA(1) with 4 levels, nonscale is 4, so parameter 6 gives b = 2. The inverse side is
      // read with -b.
      const i64 b = std::max<i64>(0, q - nonscale);
      EXPECT_LT(max_diff(read_matrix(r, t, 1, &r.ev.gamdsc(1, q), b), dv), 1e-7);
      EXPECT_LT(max_diff(read_matrix(r, t, 1, &r.ev.gamdsc(4, q), -b), dvi), 1e-6);
      // The trace of V^-1 dV equals the derivative of log|V|, so the determinants alone can check
      // it.
      EXPECT_NEAR(r.ev.gamdld(q), (lapack_logdet(vu) - lapack_logdet(vd)) / (2 * h), 1e-7);
    }
  }
}

TEST(FactorAnalytic, StartValuesFromAnUnstructuredMatrix) {
  // A rank-one correlation a a' (plus the unit diagonal) with variances s^2:
  // the start rule recovers the loadings a exactly.
  const std::vector<double> a{0.9, 0.8, 0.7, 0.6}, s{1.0, 2.0, 3.0, 4.0};
  for (const i64 cls : {vclass_fa, vclass_facv}) {
    SCOPED_TRACE(cls);
    std::vector<double> us;
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= i; ++j) {
        // The values are pushed as a packed lower triangle by rows. Element (2,1) is 0.9 * 0.8 * 1
        // * 2 = 1.44.
        const double rho = i == j ? 1.0 : a[static_cast<std::size_t>(i - 1)] * a[static_cast<std::size_t>(j - 1)];
        us.push_back(rho * s[static_cast<std::size_t>(i - 1)] * s[static_cast<std::size_t>(j - 1)]);
      }
    Evaluation r;
    // tables() is used directly, so the factor-analytic flag is not set by the test and the 10
    // values count as an unstructured matrix of order 4.
    Variance_structure_tables t = tables({{4, 10, cls, 1}}, us);
    t.struc(struc_argument, 1) = 3;  // more factors than 4 levels allow: (4 - 1) div 2 = 1
    r.eval(t);
    ASSERT_FALSE(r.errh.terminate) << r.errh.message(r.errh.count).message << r.errh.message(r.errh.count).location;
    EXPECT_EQ(t.struc(struc_argument, 1), 1);
    // One factor needs 4 loadings and 4 variances. Two of the 10 places are left over, and the
    // last loop expects them to be zero and fixed.
    EXPECT_EQ(t.struc(struc_nparam, 1), 8);
    EXPECT_EQ(t.struc(struc_fa_flag, 1), 1);
    for (i64 i = 1; i <= 4; ++i) {
      const double ai = a[static_cast<std::size_t>(i - 1)], si = s[static_cast<std::size_t>(i - 1)];
      // FA keeps the loadings on the correlation scale, while FACV multiplies them by the standard
      // deviation. Level 2 gives 0.8 and variance 4 for FA, but 1.6 and 4 * (1 - 0.64) = 1.44 for
      // FACV.
      EXPECT_NEAR(t.gammas(i), cls == vclass_fa ? ai : ai * si, 1e-12);
      EXPECT_NEAR(t.gammas(4 + i), cls == vclass_fa ? si * si : si * si * (1.0 - ai * ai), 1e-12);
      EXPECT_EQ(t.gtype(4 + i), gtype_variance);
    }
    for (i64 q = 9; q <= 10; ++q) {
      EXPECT_EQ(t.gammas(q), 0.0);
      EXPECT_EQ(t.gcon(q), gcon_fixed);
    }
  }
}

TEST(FactorAnalytic, CommunalityAboveTheBoundIsCut) {
  // Level 1: loadings 0.8 and 0.7 give 0.64 + 0.49 > 0.999; the second is cut.
  Evaluation r;
  Variance_structure_tables t = fa_tables(vclass_fa, 3, 2, {0.8, 0.3, 0.2, -0.7, 0.1, 0.4, 1.0, 1.0, 1.0});
  // With 3 levels and 2 factors, position 4 is level 1 of the second factor, the -0.7. It starts
  // as positive so that the change to boundary can be seen.
  t.gcon(4) = gcon_positive;
  r.eval(t, {.iteration = 3});
  ASSERT_FALSE(r.errh.terminate);
  // The cut loading takes what the first leaves and keeps its sign: -sqrt(0.999 - 0.64), about
  // -0.599. The bound is a single-precision constant, so it has to be widened here in the same
  // way.
  EXPECT_DOUBLE_EQ(t.gammas(4), -std::sqrt(std::fabs(static_cast<double>(0.999f) - 0.64)));
  EXPECT_EQ(t.gcon(4), gcon_boundary);
  EXPECT_EQ(t.gcon(1), gcon_positive);
}

TEST(FactorAnalytic, Failures) {
  {
    SCOPED_TRACE("variance below 1e-8");
    Evaluation r;
    // Positions 4 to 6 are the variances, and only level 2 has one that is too small.
    Variance_structure_tables t = fa_tables(vclass_fa, 3, 1, {0.5, 0.5, 0.5, 1.0, 1e-9, 1.0});
    r.eval(t, {.iteration = 3});
    ASSERT_TRUE(r.errh.terminate);
    EXPECT_EQ(r.errh.message(r.errh.count).message, "Variance structure is not positive definite");
    EXPECT_EQ(r.errh.message(r.errh.count).iv, 1010);
  }
  {
    SCOPED_TRACE("unstructured start values of the wrong length");
    Evaluation r;
    // An unstructured matrix of order 3 needs 3 * 4 / 2 = 6 values; five cannot be read as one.
    Variance_structure_tables t = tables({{3, 5, vclass_facv, 1}}, {1.0, 0.1, 1.0, 0.1, 1.0});
    t.struc(struc_argument, 1) = 1;
    r.eval(t);
    ASSERT_TRUE(r.errh.terminate);
    EXPECT_EQ(r.errh.message(r.errh.count).message, "Variance structure is not positive definite");
  }
  {
    SCOPED_TRACE("one level");
    Evaluation r;
    Variance_structure_tables t = fa_tables(vclass_fa, 1, 1, {0.5, 2.0});
    r.eval(t, {.iteration = 3});
    ASSERT_FALSE(r.errh.terminate);
    // With a single level there is no covariance to model, so the structure becomes an identity
    // with one parameter instead of failing.
    EXPECT_EQ(t.struc(struc_class, 1), vclass_identity);
    EXPECT_EQ(t.struc(struc_nparam, 1), 1);
  }
}

}  // namespace
}  // namespace tarvex
