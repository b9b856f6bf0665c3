// Zero specific variances of an extended factor-analytic term whose
// equations were folded out, against the dense marginal model
// V = sigma2 I + Z (L L' + Psi (x) I) Z' (reml_reference.hpp):
// - g5vscx: B(p + l, z) is the trace part -½ tr(P dV/dlambda(z, l)) of the
//   score of a loading of a variable without specific variance;
// - g5vscy: every stored C^-1 entry of a removed equation (its row, its
//   column in other rows, its diagonal) is the unfolded one: the
//   prediction-error covariance G* - G* Z*'P Z* G* of the extended effects,
//   -(X'V^-1 X)^-1 X'V^-1 Z* G* against the fixed effects;
// - g5vscg on the whole term: the trace part of every parameter's score.
// Both positions of the structure, one and two factors, one and two zero
// variances, the fixed effects in the dense block or not.
#include <gtest/gtest.h>

#include "iteration/scores/cinv_blocks.hpp"
#include "iteration/scores/g5vscg.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "../xfa_fold_support.hpp"

namespace tarvex {
namespace {

using namespace xfa_test;

double half_trace(const Reference& ref, const Mat& dv) { return -0.5 * test::trace(ref.r.P * dv); }

TEST(G5vscx, LoadingsOfZeroVarianceVariablesTakeTheirTracePart) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    System s;
    build(c, m, s);
    ASSERT_FALSE(s.errh.terminate);
    const Parameters p = parameters(s, m);
    const Reference ref = reference(m, p);
    Array1<double> B = Array1<double>::sized(packed_lower(m.N, m.N), 7.0);
    g5vscx(s.errh, view(s, m), c.position, s.folds[0], s.folds, s.t.gammas, B);
    ASSERT_FALSE(s.errh.terminate);
    for (i64 z = 1; z <= m.n; ++z)
      for (i64 l = 1; l <= m.k; ++l) {
        const double got = B(packed_lower(m.n + l, z));
        if (p.psi(z) != 0.0) {
          EXPECT_EQ(got, 7.0) << z << "," << l;  // not touched
          continue;
        }
        const double want = half_trace(ref, ref.dV_loadings[static_cast<std::size_t>((l - 1) * m.n + z - 1)]);
        EXPECT_NEAR(got, want, 1e-9 * (1.0 + std::abs(want))) << z << "," << l;
      }
  }
}

TEST(G5vscx, OnlyTheEndsOfTheProductAreAdjusted) {
  const Case& c = cases()[0];
  const Model m = make_model(c);
  System s;
  build(c, m, s);
  ASSERT_FALSE(s.errh.terminate);
  Array1<double> B = Array1<double>::sized(packed_lower(m.N, m.N), 0.0);
  for (const i64 position : {i64{0}, i64{3}}) {
    Error_handler errh;
    g5vscx(errh, view(s, m), position, s.folds[0], s.folds, s.t.gammas, B);
    EXPECT_TRUE(errh.terminate);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "XFA structures can only be used cross I for now");
    EXPECT_EQ(errh.message(1).etype, etype_error);
    EXPECT_EQ(errh.message(1).iv, 3015);
  }
}

TEST(G5vscy, RemovedEquationsTakeTheUnfoldedInverse) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    System s;
    build(c, m, s);
    ASSERT_FALSE(s.errh.terminate);
    const Reference ref = reference(m, parameters(s, m));
    const Cinv_view v = view(s, m);
    const std::vector<char> removed = removed_marks(s, m);
    // Before: the removed equations have no inverse; the kept ones already
    // hold the unfolded values.
    Array1<double> before = s.dpiv;
    g5vscy(v, s.cinv, s.dpiv, s.folds[0], s.folds, s.t.gammas);
    double scale = 0.0;
    for (i64 e = m.off + 1; e <= m.neq; ++e) scale = std::max(scale, std::abs(ref.pev(e - m.off, e - m.off)));
    i64 rewritten = 0;
    for (i64 i = m.neqd + 1; i <= m.neq; ++i)
      for (i64 q = s.cinv_last(i - 1) + 1; q <= s.cinv_last(i); ++q) {
        const i64 j = s.cinv.IX(1, q);
        if (j < 2) continue;
        const bool touched = removed[static_cast<std::size_t>(i)] || removed[static_cast<std::size_t>(j)];
        rewritten += touched ? 1 : 0;
        EXPECT_NEAR(s.cinv.X(q), unfolded_cinv(ref, m, i, j), 1e-9 * scale) << i << "," << j;
      }
    EXPECT_GT(rewritten, 0);
    for (i64 e = 2; e <= m.neq; ++e) {
      EXPECT_NEAR(s.dpiv(e), unfolded_cinv(ref, m, e, e), 1e-9 * scale) << e;
      if (!removed[static_cast<std::size_t>(e)]) {
        EXPECT_EQ(s.dpiv(e), before(e)) << e;
      }
    }
  }
}

TEST(G5vscg, TracePartsOfAnExtendedFactorAnalyticTermWithZeroSpecificVariances) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    System s;
    build(c, m, s);
    ASSERT_FALSE(s.errh.terminate);
    const Parameters p = parameters(s, m);
    const Reference ref = reference(m, p);
    const i64 np = m.n * (m.k + 1), first = p.first;
    Array2<i64> map = Array2<i64>::sized(2, s.t.gammas.size(), 0);
    for (i64 x = 1; x <= np; ++x) {
      map(1, first + x - 1) = x;
      map(2, x) = first + x - 1;
    }
    const Array1<i64> sizes = Array1<i64>::from({m.n, m.N * m.L});
    const Array1<i64> codes = Array1<i64>::from({0, 20001});
    const Array1<i64> marks = Array1<i64>::from({0, 0});
    const Structure_rows_source src{.struc = &s.t.struc, .strdsc = &s.ev.ev.strdsc, .gamdsc = &s.ev.ev.gamdsc,
                                    .work = &s.ev.ev.work, .known = &s.ev.known};
    Array1<double> U;
    g5vscg(s.errh, view(s, m), src,
           G5vscg_args{.param_map = &map, .NFACT = 2, .term_sizes = &sizes, .marks = &marks, .GAMMAS = &s.t.gammas,
                       .gcodes = &codes, .cinv_diag = &s.dpiv, .NEQ = m.neq, .tau = &s.ev.ev.gamdld,
                       .NGAMMA = s.t.gammas.size(), .nvp = np, .scores = &U, .folds = &s.folds,
                       .cinv_rows = &s.cinv, .cinv_diag_rw = &s.dpiv});
    ASSERT_FALSE(s.errh.terminate) << eht_last_message(s.errh);
    for (i64 i = 1; i <= m.n; ++i) {
      const double want = p.psi(i) == 0.0 ? 0.0 : half_trace(ref, ref.dV_psi[static_cast<std::size_t>(i - 1)]);
      EXPECT_NEAR(U(i), want, 1e-8 * (1.0 + std::abs(want))) << "psi " << i;
      for (i64 l = 1; l <= m.k; ++l) {
        const double w = half_trace(ref, ref.dV_loadings[static_cast<std::size_t>((l - 1) * m.n + i - 1)]);
        EXPECT_NEAR(U(m.n + (l - 1) * m.n + i), w, 1e-8 * (1.0 + std::abs(w))) << "lambda " << i << "," << l;
      }
    }
    // The removed equations' inverse was rewritten on the way.
    for (const Xfa_removed_equation& r : s.folds[0].removed)
      EXPECT_NEAR(s.dpiv(r.equation), ref.pev(r.equation - m.off, r.equation - m.off),
                  1e-9 * (1.0 + ref.pev(r.equation - m.off, r.equation - m.off)));
  }
}

}  // namespace
}  // namespace tarvex
