// Cholesky (V = L D L') and antedependence (V^-1 = U Delta U') models read
// back through the row server against their closed factorisations formed in
// the test: V, V^-1 (LAPACK), log|V| (LAPACK), and for every parameter the
// trace term, dV and -dV^-1 against central differences. Also start values
// given as a variance matrix, the band rules, the rescaling of a start matrix
// that is not positive definite, the pivot floors and caps, and order 1.
#include "variance_structures/ldl_models.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model_description/constraint_codes.hpp"
#include "vs_evaluation.hpp"
#include "vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;
using namespace vs_evaluation;
using Params = std::vector<double>;

// Smallest n whose triangle n(n+1)/2 holds p: 3, 6 and 10 values give orders 2, 3 and 4. The size
// must be exactly triangular, because 4 values would give order 3 and split would then read six.
i64 order_of(const Params& p) {
  i64 n = 0;
  while (n * (n + 1) / 2 < static_cast<i64>(p.size())) ++n;
  return n;
}

// Unit lower triangle from the packed strict lower part, pivots from the diagonal.
void split(const Params& p, Full& l, std::vector<double>& d) {
  const i64 n = order_of(p);
  l = Full(n);
  d.assign(static_cast<std::size_t>(n), 0.0);
  for (i64 i = 1; i <= n; ++i) {
    // Element (i, c) sits at packed position i(i-1)/2 + c counted from 1, less one for the vector.
    // L(3, 2) is position 5, index 4, and the third pivot is position 6.
    for (i64 c = 1; c < i; ++c) l(i, c) = p[static_cast<std::size_t>(i * (i - 1) / 2 + c - 1)];
    l(i, i) = 1.0;
    d[static_cast<std::size_t>(i - 1)] = p[static_cast<std::size_t>(i * (i + 1) / 2 - 1)];
  }
}

// L D L'.
Full ldl(const Params& p) {
  Full l;
  std::vector<double> d;
  split(p, l, d);
  Full v(l.n);
  // The sum over c runs the full order and relies on the zeros above the diagonal of L to drop the
  // terms beyond min(i, j). Since v is accumulated, it has to start at zero.
  for (i64 i = 1; i <= l.n; ++i)
    for (i64 j = 1; j <= l.n; ++j)
      for (i64 c = 1; c <= l.n; ++c) v(i, j) += l(i, c) * d[static_cast<std::size_t>(c - 1)] * l(j, c);
  return v;
}

// (U Delta U')^-1 with U' the stored lower triangle L: (L' Delta L)^-1.
Full ante(const Params& p) {
  Full l;
  std::vector<double> d;
  split(p, l, d);
  Full vi(l.n);
  // The indices of L are swapped against ldl, so the sum runs down columns. For p = {d1, l, d2}
  // this gives V^-1 = [[d1 + l^2 d2, l d2], [l d2, d2]], which is then inverted to return V like
  // ldl does.
  for (i64 i = 1; i <= l.n; ++i)
    for (i64 j = 1; j <= l.n; ++j)
      for (i64 c = 1; c <= l.n; ++c) vi(i, j) += l(c, i) * d[static_cast<std::size_t>(c - 1)] * l(c, j);
  return lapack_inverse(vi);
}

Full packed_to_full(const Params& p) {
  const i64 n = order_of(p);
  Full v(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 c = 1; c <= i; ++c) v(i, c) = v(c, i) = p[static_cast<std::size_t>(i * (i - 1) / 2 + c - 1)];
  return v;
}

// The tolerance is relative to the largest element of want but does not shrink below tol itself,
// so matrices of small values are compared absolutely. Both arguments must have the same order, as
// the loop takes its length from want.
void expect_close(const Full& got, const Full& want, double tol, const char* what) {
  SCOPED_TRACE(what);
  double scale = 1.0;
  for (double x : want.v) scale = std::max(scale, std::fabs(x));
  for (std::size_t k = 0; k < want.v.size(); ++k) EXPECT_NEAR(got.v[k], want.v[k], tol * scale) << "element " << k;
}

// One structure with its tables and its evaluation. An evaluation writes back into t (parameters,
// constraint codes, even the class), so the tests read t after eval to see what was changed.
struct Ldl {
  Evaluation r;
  Variance_structure_tables t;
  // The order follows from the number of parameters. With factors_given the values are taken as L
  // and the pivots; without it they are the packed lower triangle of a variance matrix, still to
  // be factorised.
  Ldl(i64 vclass, const Params& p, i64 band, bool factors_given) {
    const i64 n = order_of(p);
    t = tables({{n, static_cast<i64>(p.size()), vclass, 1}}, p);
    t.struc(struc_argument, 1) = band;
    t.struc(struc_fa_flag, 1) = factors_given ? 1 : 0;
  }
  // The iteration number matters: the treatment of extreme pivots is tested at particular
  // iterations.
  void eval(i64 iteration) {
    G5vvsf_args a;
    a.iteration = iteration;
    r.eval(t, a);
  }
  Params gammas() const {
    Params g;
    for (i64 q = 1; q <= t.ngamma; ++q) g.push_back(t.gammas(q));
    return g;
  }
};

TEST(LdlModels, AgainstClosedFactorisations) {
  struct Case {
    const char* name;
    i64 vclass;
    Params p;
    std::function<Full(const Params&)> dense;
  };
  // Order 4, packed lower by rows: pivots on the diagonal.
  const Params chol = {2.0, 0.3, 1.5, -0.4, 0.6, 0.8, 0.2, -0.5, 0.7, 1.2};
  const Params ant = {0.9, -0.2, 1.4, 0.5, 0.3, 0.6, 0.1, -0.4, 0.25, 2.0};
  const Case cases[] = {{"CHOL", vclass_chol, chol, ldl}, {"ANTE", vclass_ante, ant, ante}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Band 4 at order 4 holds no element at zero, so all ten parameters take part in the
    // comparison.
    Ldl m(c.vclass, c.p, 4, true);
    m.eval(2);
    Evaluation& r = m.r;
    ASSERT_FALSE(r.errh.terminate) << r.errh.message(r.errh.count).message;
    const Full v = c.dense(c.p);
    EXPECT_NEAR(r.ev.strldt(1), lapack_logdet(v), 1e-11);
    // Row 7 of the structure's descriptor column starts the description of V and row 10 that of
    // V^-1. For a parameter, rows 1 and 4 of gamdsc do the same for dV and -dV^-1.
    expect_close(read_matrix(r, m.t, 1, &r.ev.strdsc(7, 1)), v, 1e-12, "V");
    expect_close(read_matrix(r, m.t, 1, &r.ev.strdsc(10, 1)), lapack_inverse(v), 1e-11, "V^-1");
    // Central differences err by about h^2 = 1e-12 from truncation and about 1e-16 / h = 1e-10
    // from rounding, which leaves room under the 1e-7 tolerance.
    const double h = 1e-6;
    for (std::size_t q = 0; q < c.p.size(); ++q) {
      SCOPED_TRACE("parameter " + std::to_string(q + 1));
      Params tp = c.p, tm = c.p;
      tp[q] += h;
      tm[q] -= h;
      const Full vp = c.dense(tp), vm = c.dense(tm);
      const i64 g = static_cast<i64>(q) + 1;
      // The trace term is tr(V^-1 dV), which equals the derivative of log|V|, so it can be checked
      // without forming the product.
      EXPECT_NEAR(r.ev.gamdld(g), (lapack_logdet(vp) - lapack_logdet(vm)) / (2 * h), 1e-7);
      Full dv(v.n), dvi(v.n);
      const Full ip = lapack_inverse(vp), im = lapack_inverse(vm);
      for (std::size_t k = 0; k < v.v.size(); ++k) {
        dv.v[k] = (vp.v[k] - vm.v[k]) / (2 * h);
        // The sign is turned because the evaluation holds -dV^-1 = V^-1 dV V^-1.
        dvi.v[k] = -(ip.v[k] - im.v[k]) / (2 * h);
      }
      expect_close(read_matrix(r, m.t, 1, &r.ev.gamdsc(1, g)), dv, 1e-7, "dV");
      expect_close(read_matrix(r, m.t, 1, &r.ev.gamdsc(4, g)), dvi, 1e-7, "-dV^-1");
    }
  }
}

TEST(LdlModels, StartValuesGivenAsAVarianceMatrix) {
  const Params v = {4.0, 1.2, 3.0, -0.8, 0.5, 2.5};
  for (const i64 vclass : {vclass_chol, vclass_ante}) {
    SCOPED_TRACE(vclass == vclass_chol ? "CHOL" : "ANTE");
    Ldl m(vclass, v, 3, false);
    m.eval(1);
    ASSERT_FALSE(m.r.errh.terminate) << m.r.errh.message(m.r.errh.count).message;
    // The factors reproduce the start matrix.
    expect_close(read_matrix(m.r, m.t, 1, &m.r.ev.strdsc(7, 1)), packed_to_full(v), 1e-12, "V");
    // The evaluation has replaced the start values by factors, so the parameters read back must
    // rebuild the same matrix through the closed form of their own model.
    const Full from_factors = vclass == vclass_chol ? ldl(m.gammas()) : ante(m.gammas());
    expect_close(from_factors, packed_to_full(v), 1e-12, "factors");
    for (i64 q = 1; q <= 6; ++q) EXPECT_EQ(m.t.gtype(q), gtype_unknown);
  }
  // CHOL: D1 = V11, L21 = V21 / V11.
  Ldl c(vclass_chol, v, 3, false);
  c.eval(1);
  EXPECT_DOUBLE_EQ(c.t.gammas(1), 4.0);
  EXPECT_DOUBLE_EQ(c.t.gammas(2), 0.3);
}

TEST(LdlModels, BandRules) {
  const Params p = {2.0, 0.3, 1.5, -0.4, 0.6, 0.8, 0.2, -0.5, 0.7, 1.2};
  struct Case {
    const char* name;
    i64 vclass, band;
    std::vector<i64> held;  // packed positions held at zero
  };
  // At order 4 the positions 4, 7 and 8 are (3,1), (4,1) and (4,2), so b = 2 keeps the diagonal
  // and the first subdiagonal. Positions 5, 8 and 9 are (3,2), (4,2) and (4,3), so b = -2 keeps
  // the first column below the diagonal instead.
  const Case cases[] = {
      {"CHOL b = 2", vclass_chol, 2, {4, 7, 8}},
      {"CHOL b = -2", vclass_chol, -2, {5, 8, 9}},
      {"ANTE b = 2", vclass_ante, 2, {4, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ldl m(c.vclass, p, c.band, true);
    m.eval(1);
    ASSERT_FALSE(m.r.errh.terminate);
    Params want = p;
    for (i64 q = 1; q <= 10; ++q) {
      const bool held = std::find(c.held.begin(), c.held.end(), q) != c.held.end();
      // Comparing the two truth values checks both directions: held positions must be fixed, and
      // the others must not be.
      EXPECT_EQ(m.t.gcon(q) == gcon_fixed, held) << q;
      if (held) {
        EXPECT_EQ(m.t.gammas(q), 0.0);
        // A held parameter gets no derivative matrix, shown by a zero in its descriptor.
        EXPECT_EQ(m.r.ev.gamdsc(3, q), 0);
        want[static_cast<std::size_t>(q - 1)] = 0.0;
      }
    }
    const Full v = c.vclass == vclass_chol ? ldl(want) : ante(want);
    expect_close(read_matrix(m.r, m.t, 1, &m.r.ev.strdsc(7, 1)), v, 1e-12, "V");
  }
}

TEST(LdlModels, StartMatrixNotPositiveDefinite) {
  {
    SCOPED_TRACE("CHOL: 13 rescalings, then unusable");
    // Each rescaling multiplies variances by about 1.02 and covariances by about 0.95. After 13
    // rounds the covariance is still about 2.57 against a variance of 1.29, so the matrix remains
    // indefinite.
    Ldl m(vclass_chol, {1.0, 5.0, 1.0}, 2, false);
    m.eval(1);
    EXPECT_TRUE(m.r.errh.terminate);
    i64 notices = 0;
    for (i64 k = 1; k <= m.r.errh.count; ++k)
      notices += m.r.errh.message(k).message == "Rescale initial matrix for ANTE to make it PD" ? 1 : 0;
    EXPECT_EQ(notices, 13);
    EXPECT_EQ(m.r.errh.message(m.r.errh.count).iv, 1011);
  }
  {
    SCOPED_TRACE("CHOL: positive definite after 10 rescalings");
    Ldl m(vclass_chol, {1.0, 2.0, 1.0}, 2, false);
    m.eval(1);
    ASSERT_FALSE(m.r.errh.terminate);
    EXPECT_EQ(m.r.errh.count, 10);
    // After 9 rounds the covariance 1.26 still exceeds the variance 1.20; after 10 they are 1.197
    // and 1.219, which is positive definite. The factors are written as the single precision
    // values of 1.02 and 0.95, since rounded decimals would miss the 1e-12 tolerance.
    const double var = std::pow(1.0199999809265137, 10), cov = 2.0 * std::pow(0.949999988079071, 10);
    expect_close(read_matrix(m.r, m.t, 1, &m.r.ev.strdsc(7, 1)), packed_to_full({var, cov, var}), 1e-12, "V");
  }
  {
    SCOPED_TRACE("ANTE: unusable at once");
    Ldl m(vclass_ante, {1.0, 5.0, 1.0}, 2, false);
    m.eval(1);
    EXPECT_TRUE(m.r.errh.terminate);
    EXPECT_EQ(m.r.errh.message(m.r.errh.count).iv, 1012);
  }
}

TEST(LdlModels, SingCholeskyKeepsTheFactorsAndSkipsTheScales) {
  const Params p = {2.0, 0.3, 1.5};
  Ldl m(vclass_chol, p, 2, true);
  m.t.struc(struc_order, 1) = 4;  // held twice
  m.t.struc(struc_formed, 1) = struc_sing;
  m.eval(2);
  ASSERT_FALSE(m.r.errh.terminate);
  const i64* d = &m.r.ev.strdsc(7, 1);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[3], rowcode_dense);
  EXPECT_EQ(d[1], d[4]);
  // The matrix side names the factors, the inverse side V itself.
  i64 pos = 0, off = 0;
  // Turns the position in the descriptor into a matrix number in the work store and an offset into
  // its values, where V lies packed: 2.0, 0.6 and 0.3^2 x 2.0 + 1.5 = 1.68.
  amtxs_pos_integer_i8b(m.r.ev.work, d[5], pos, &off);
  const double* v = m.r.ev.work.m(pos).ainv.data() + off;
  const Full want = ldl(p);
  EXPECT_NEAR(v[0], want(1, 1), 1e-14);
  EXPECT_NEAR(v[1], want(2, 1), 1e-14);
  EXPECT_NEAR(v[2], want(2, 2), 1e-14);
  // The log-determinant stays at zero here, although log|V| for these pivots would be log 3.
  EXPECT_EQ(m.r.ev.strldt(1), 0.0);
  EXPECT_EQ(m.r.ev.gamdsc(1, 1), rowcode_chol + 1);
}

TEST(LdlModels, PivotFloorsAndCaps) {
  {
    SCOPED_TRACE("CHOL pivot 5e-7 at iteration 7: fixed with its column");
    // Position 3 is the second pivot, and position 5 is L(3,2), the one element below it. Position
    // 4 is L(3,1), which belongs to the first pivot and so keeps its code.
    Ldl m(vclass_chol, {2.0, 0.3, 5e-7, -0.4, 0.6, 0.8}, 3, true);
    m.eval(7);
    ASSERT_FALSE(m.r.errh.terminate);
    EXPECT_EQ(m.t.gcon(3), gcon_fixed);
    EXPECT_EQ(m.t.gcon(5), gcon_fixed);
    EXPECT_EQ(m.t.gammas(5), 0.0);
    EXPECT_EQ(m.t.gcon(4), gcon_positive);
  }
  {
    SCOPED_TRACE("ANTE pivot 2e5 at iteration 3: capped at 1e5 with code C");
    Ldl m(vclass_ante, {1.0, 0.3, 2e5}, 2, true);
    m.eval(3);
    ASSERT_FALSE(m.r.errh.terminate);
    EXPECT_EQ(m.t.gammas(3), 1e5);
    EXPECT_EQ(m.t.gcon(3), gcon_constrained);
  }
  {
    SCOPED_TRACE("ANTE pivot 2e6 at iteration 1: fixed");
    Ldl m(vclass_ante, {1.0, 0.3, 2e6}, 2, true);
    m.eval(1);
    ASSERT_FALSE(m.r.errh.terminate);
    EXPECT_EQ(m.t.gcon(3), gcon_fixed);
    // At this iteration the value is kept as given, not cut to 1e5.
    EXPECT_EQ(m.t.gammas(3), 2e6);
  }
  {
    SCOPED_TRACE("order 1 becomes a scaled identity");
    Ldl m(vclass_chol, {2.5}, 1, true);
    m.eval(2);
    ASSERT_FALSE(m.r.errh.terminate);
    EXPECT_EQ(m.t.struc(struc_class, 1), vclass_identity);
    EXPECT_NEAR(m.r.ev.strldt(1), std::log(2.5), 1e-14);
  }
}

}  // namespace
}  // namespace tarvex
