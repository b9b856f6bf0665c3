// Solutions of the equations that a fold of zero specific variances removed,
// against the dense extended model: after the absorption of the folded
// equations and g5vwve, every solution (removed, kept and the factors') is
// the BLUP G* Z*' P y of the unfolded effects (and the BLUEs stay), and
// folded_py holds Z_e' P y at the removed equations (0 for a level without
// records), 0 elsewhere. From them g5vwvg forms the working variates
// (dG*/dtheta) Z*'P y at every variable level (those the records see) and
// log|G_r (x) I| = L sum log psi over the non-zero psi; a known matrix
// before the structure is refused.
#include <gtest/gtest.h>

#include "iteration/working_variates/g5vwvg.hpp"
#include "../wv_test_support.hpp"
#include "../xfa_fold_support.hpp"

namespace tarvex {
namespace {

using namespace xfa_test;

TEST(G5vwve, FoldedOutSolutionsAreTheUnfoldedBlups) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    System s;
    build(c, m, s);
    ASSERT_FALSE(s.errh.terminate);
    ASSERT_EQ(s.flag, 1);
    ASSERT_EQ(s.folds.size(), 1u);
    const Reference ref = reference(m, parameters(s, m));
    Array1<double> py;
    g5vwve(s.errh, s.folds, s.t.gammas, s.sol, m.neq, py);
    ASSERT_FALSE(s.errh.terminate);
    double scale = 0.0;
    for (i64 e = 1; e <= m.N * m.L; ++e) scale = std::max(scale, std::abs(ref.blup(e, 1)));
    const std::vector<char> removed = removed_marks(s, m);
    for (i64 e = m.off + 1; e <= m.neq; ++e) {
      EXPECT_NEAR(s.sol(e), ref.blup(e - m.off, 1), 1e-9 * scale) << "equation " << e;
      if (removed[static_cast<std::size_t>(e)]) {
        EXPECT_NEAR(py(e), ref.zpy(e - m.off, 1), 1e-9 * (1.0 + std::abs(ref.zpy(e - m.off, 1)))) << e;
      } else {
        EXPECT_EQ(py(e), 0.0) << e;
      }
    }
    // The BLUEs: (X'V^-1 X)^-1 X'V^-1 y.
    std::vector<double> y;
    for (const auto& row : m.rows) y.push_back(row[0]);
    const Mat beta = ref.xvx_inv * test::transpose(ref.X) * ref.r.Vinv * Mat::column(y);
    for (i64 e = 2; e <= m.off; ++e) EXPECT_NEAR(s.sol(e), beta(e - 1, 1), 1e-9 * std::abs(beta(e - 1, 1))) << e;
  }
}

TEST(G5vwvg, WorkingVariatesOfAFoldedTermAreThoseOfTheExtendedModel) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Model m = make_model(c);
    System s;
    build(c, m, s);
    ASSERT_FALSE(s.errh.terminate);
    const Parameters p = parameters(s, m);
    const Reference ref = reference(m, p);
    Array1<double> py;
    g5vwve(s.errh, s.folds, s.t.gammas, s.sol, m.neq, py);
    ASSERT_FALSE(s.errh.terminate);
    // Working-variate number 10 + x for the x-th parameter of the structure;
    // the specific variances held at 0 take no part.
    const i64 np = m.n * (m.k + 1);
    Array2<i64> map = Array2<i64>::sized(2, s.t.gammas.size(), 0);
    for (i64 x = 1; x <= np; ++x)
      if (x > m.n || p.psi(x) != 0.0) map(1, p.first + x - 1) = 10 + x;
    const Array1<i64> size = Array1<i64>::from({m.n, m.N * m.L});
    const Array1<i64> code = Array1<i64>::from({0, 20001});
    const Array1<i64> section = Array1<i64>::from({0, 0});
    Wv_pool pool = test::wv_pool_with(m.neq, 50 * m.neq);
    double logdet = 0.0;
    g5vwvg(s.errh, {.pool = pool, .parameter_map = map, .nfact = 2, .term_size = size, .term_section = section,
                    .section = 1, .gammas = s.t.gammas, .term_code = code, .solutions = s.sol, .neq = m.neq,
                    .struc = s.t.struc, .ev = s.ev.ev, .logdet = logdet, .term_levels = size, .known = s.ev.known,
                    .folded_py = &py});
    ASSERT_FALSE(s.errh.terminate) << eht_last_message(s.errh);
    double want_logdet = 0.0;
    for (i64 i = 1; i <= m.n; ++i)
      if (p.psi(i) != 0.0) want_logdet += static_cast<double>(m.L) * std::log(p.psi(i));
    EXPECT_NEAR(logdet, want_logdet, 1e-12 * std::abs(want_logdet));
    // (dG*/dtheta) s at variable z of level b, s = Z*'Py (0 at the factors).
    auto s_at = [&](i64 z, i64 b) { return ref.zpy(m.eq(z, b) - m.off, 1); };
    for (i64 b = 1; b <= m.L; ++b)
      for (i64 z = 1; z <= m.n; ++z) {
        const auto got = test::wv_list(pool, m.eq(z, b));
        auto value = [&](i64 key) { return got.count(key) ? got.at(key) : 0.0; };
        for (i64 i = 1; i <= m.n; ++i) {
          if (p.psi(i) != 0.0) {
            EXPECT_NEAR(value(10 + i), i == z ? s_at(z, b) : 0.0, 1e-8) << z << "," << b;
          }
          for (i64 l = 1; l <= m.k; ++l) {
            // d/dlambda(i, l): e_i lambda_l' + lambda_l e_i' on the variables.
            double w = p.lam(z, l) * s_at(i, b);
            if (z == i)
              for (i64 v = 1; v <= m.n; ++v) w += p.lam(v, l) * s_at(v, b);
            EXPECT_NEAR(value(10 + m.n + (l - 1) * m.n + i), w, 1e-8) << z << "," << b << " lambda " << i << "," << l;
          }
        }
      }
  }
}

TEST(G5vwvg, KnownMatrixBeforeAFoldedStructureIsRefused) {
  const Case& c = cases()[2];  // the structure last
  const Model m = make_model(c);
  System s;
  build(c, m, s);
  ASSERT_FALSE(s.errh.terminate);
  Array1<double> py;
  g5vwve(s.errh, s.folds, s.t.gammas, s.sol, m.neq, py);
  Array2<i64> map = Array2<i64>::sized(2, s.t.gammas.size(), 0);
  const Array1<i64> size = Array1<i64>::from({m.n, m.N * m.L});
  const Array1<i64> code = Array1<i64>::from({0, 20001});
  const Array1<i64> section = Array1<i64>::from({0, 0});
  s.t.struc(struc_class, 1) = -1;
  Wv_pool pool = test::wv_pool_with(m.neq, 10 * m.neq);
  double logdet = 0.0;
  g5vwvg(s.errh, {.pool = pool, .parameter_map = map, .nfact = 2, .term_size = size, .term_section = section,
                  .section = 1, .gammas = s.t.gammas, .term_code = code, .solutions = s.sol, .neq = m.neq,
                  .struc = s.t.struc, .ev = s.ev.ev, .logdet = logdet, .term_levels = size, .known = s.ev.known,
                  .folded_py = &py});
  EXPECT_TRUE(s.errh.terminate);
  EXPECT_EQ(s.errh.message(s.errh.count).message, "NRM/GRM term must be last in XFA.S.GRM structure");
}

TEST(G5vwve, BrokenFoldIsAnInternalError) {
  Xfa_fold f{.offset = 1, .first = 1, .position = 2, .factors = 1, .order = 3, .other_levels = 2, .variables = 2};
  f.removed.push_back({.equation = 3, .variable = 1, .level = 1});
  const Array1<double> gammas = Array1<double>::from({0.0, 1.0, 0.5, 0.7});
  Array1<double> sol = Array1<double>::sized(7, 1.0), py;
  {
    Error_handler errh;
    g5vwve(errh, {f}, gammas, sol, 7, py);
    ASSERT_FALSE(errh.terminate);
    EXPECT_DOUBLE_EQ(sol(3), 0.5 * sol(4));  // the factor of level 1 is equation 1 + 3
  }
  for (const i64 neq : {i64{3}, i64{5}}) {
    Error_handler errh;
    Xfa_fold g = f;
    if (neq == 5) g.removed[0].coefficients.emplace_back(9, 1.0);
    g5vwve(errh, {g}, gammas, sol, neq == 3 ? 3 : 7, py);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
  }
}

}  // namespace
}  // namespace tarvex
