// Solutions of the equations that a fold of zero specific variances removed,
// against the dense extended model: after the absorption of the folded
// equations and g5vwve, every solution (removed, kept and the factors') is
// the BLUP G* Z*' P y of the unfolded effects (and the BLUEs stay), and
// folded_py holds Z_e' P y at the removed equations (0 for a level without
// records), 0 elsewhere.
#include <gtest/gtest.h>

#include "iteration/g5vwvg.hpp"
#include "xfa_fold_support.hpp"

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
    std::vector<char> removed(static_cast<std::size_t>(m.neq + 1), 0);
    for (const Xfa_removed_equation& r : s.folds[0].removed) removed[static_cast<std::size_t>(r.equation)] = 1;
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
