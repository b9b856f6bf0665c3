// Specific variances of extended factor-analytic structures on their bound:
// the floor they are held at, their release by the score with the other
// parameters at their Newton step (a 2 x 2 solve written here), the
// curvature a loading's information takes from its specific variance's
// score, and the growth test of the convergence check.
#include "iteration/psi_bound_release.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "iteration/g5vupd.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// One structure over `envs` environments with `k` factors: the specific
// variances first, then the loadings factor by factor; every parameter at
// its own AI position.
struct Xfa {
  i64 envs, k, np;
  Array2<i64> struc = Array2<i64>(1, struc_rows, 1, 1, 0);
  Array2<i64> map;
  Array1<double> gammas;
  Array1<i64> codes;
  Xfa(i64 e, i64 factors, const std::vector<double>& values)
      : envs(e), k(factors), np(e * (factors + 1)) {
    struc(struc_order, 1) = e + factors;
    struc(struc_argument, 1) = factors;
    struc(struc_class, 1) = vclass_xfa;
    struc(struc_first, 1) = 1;
    struc(struc_nparam, 1) = np;
    map = Array2<i64>(1, 2, 1, np, 0);
    for (i64 i = 1; i <= np; ++i) map(1, i) = map(2, i) = i;
    gammas = Array1<double>(1, np, 0.0);
    for (i64 i = 1; i <= np; ++i) gammas(i) = values[static_cast<std::size_t>(i - 1)];
    codes = Array1<i64>(1, np, gcon_positive);
  }
};

// A packed AI matrix of order n followed by the n scores.
Array1<double> ai_and_scores(const std::vector<std::vector<double>>& a, const std::vector<double>& g) {
  const i64 n = static_cast<i64>(g.size());
  Array1<double> out(1, n * (n + 1) / 2 + n, 0.0);
  for (i64 i = 1; i <= n; ++i) {
    for (i64 j = 1; j <= i; ++j) out(packed_lower(i, j)) = a[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
    out(n * (n + 1) / 2 + i) = g[static_cast<std::size_t>(i - 1)];
  }
  return out;
}

// The floor is 1e-5 of the environment's variance with every loading
// counted (three here: a floor from the first two alone was 2e-5), and not
// below 1e-6 of the structure's largest environment variance: an
// environment whose own variance is 1e-4 was held at 1e-9, where its
// equations lost their accuracy.
TEST(PsiBoundRelease, SpecificVarianceFloor) {
  struct Case {
    const char* name;
    i64 envs, k;
    std::vector<double> values;
    i64 z;
    double floor;  // 0: the value is above its floor and stays
  };
  const Case cases[] = {
      {"three loadings counted", 2, 3, {1e-9, 1.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0}, 1, 1e-5 * (3.0 + 1e-9)},
      {"tiny environment, largest one's floor", 2, 1, {0.5, 1e-12, 1.0, 0.01}, 2, 1.5e-6},
      {"own variance's floor", 2, 1, {0.5, 1e-12, 1.0, 0.8}, 2, 1e-5 * (0.64 + 1e-12)},
      {"above the floor", 2, 1, {0.5, 1e-3, 1.0, 0.01}, 2, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xfa x(c.envs, c.k, c.values);
    const double before = x.gammas(c.z);
    const i64 held = hold_specific_variances_above_their_floor(1, x.struc, x.gammas, x.codes);
    if (c.floor > 0.0) {
      EXPECT_EQ(held, 1);
      EXPECT_NEAR(x.gammas(c.z), c.floor, 1e-12 * c.floor);
      EXPECT_EQ(x.codes(c.z), gcon_boundary);
    } else {
      EXPECT_EQ(held, 0);
      EXPECT_EQ(x.gammas(c.z), before);
      EXPECT_EQ(x.codes(c.z), gcon_positive);
    }
  }
}

// One environment, one factor: psi (held on its bound at 1e-3) and its
// loading (1.0, estimated). With the loading at its Newton step the score
// of psi is g1 - a12 g2 / a22. Released where that is positive, also when
// psi's own score is negative (the raw score alone held it); otherwise
// psi moves down towards its floor by the step rules' factor.
TEST(PsiBoundRelease, ReleaseByTheScoreWithTheOthersAtTheirNewtonStep) {
  struct Case {
    const char* name;
    double a12, g1, g2;
    bool released;
  };
  const Case cases[] = {
      {"own score negative, released", -1.0, -0.1, 1.0, true},
      {"own score positive, held", 1.0, 0.1, 1.0, false},
      {"no coupling, own score positive", 0.0, 0.1, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xfa x(1, 1, {1e-3, 1.0});
    x.codes(1) = gcon_boundary;
    const Array1<double> ai = ai_and_scores({{4.0, 0.0}, {c.a12, 1.0}}, {c.g1, c.g2});
    std::vector<Held_move> moves;
    const i64 released =
        release_specific_variances_at_their_bound(1, x.struc, x.gammas, x.codes, x.map, ai, 3, &moves);
    EXPECT_EQ(released, c.released ? 1 : 0);
    EXPECT_EQ(x.codes(1), c.released ? gcon_positive : gcon_boundary);
    EXPECT_EQ(x.gammas(1), 1e-3);  // values move only through the update
    if (c.released) {
      EXPECT_TRUE(moves.empty());
    } else {
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].parameter, 1);
      EXPECT_NEAR(moves[0].value, 1.5e-3 / std::sqrt(250.0), 1e-9);
    }
  }
}

// The information of a loading gains -2 times its environment's specific
// variance score where that is negative and larger than the AI term.
TEST(PsiBoundRelease, LoadingCurvatureFromTheSpecificVarianceScore) {
  struct Case {
    const char* name;
    double psi_score, loading_ai;
    i64 loading_code;
    double expected;
  };
  const Case cases[] = {
      {"dominant, added", -3.0, 1.0, gcon_positive, 7.0},
      {"smaller than the AI term", -3.0, 10.0, gcon_positive, 10.0},
      {"score pointing inside", 3.0, 1.0, gcon_positive, 1.0},
      {"fixed loading", -3.0, 1.0, gcon_fixed, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xfa x(1, 1, {1e-3, 0.01});
    x.codes(2) = c.loading_code;
    const Array1<double> scores = ai_and_scores({{2.0, 0.0}, {0.5, c.loading_ai}}, {c.psi_score, 0.2});
    Array1<double> ai = scores;
    add_loading_curvature(1, x.struc, x.map, x.codes, scores, 3, ai);
    EXPECT_EQ(ai(packed_lower(2, 2)), c.expected);
    EXPECT_EQ(ai(packed_lower(1, 1)), 2.0);
    EXPECT_EQ(ai(packed_lower(2, 1)), 0.5);
  }
}

TEST(PsiBoundRelease, SpecificVarianceStillGrowing) {
  struct Case {
    const char* name;
    double before, now;
    i64 code;
    bool growing;
  };
  const Case cases[] = {
      {"more than doubled", 1e-4, 2.1e-4, gcon_positive, true},
      {"modified step, more than doubled", 1e-4, 1.6e-3, pspace_modified_offset + gcon_positive, true},
      {"less than doubled", 1e-4, 1.9e-4, gcon_positive, false},
      {"held on its bound", 1e-4, 3e-4, gcon_boundary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xfa x(2, 1, {c.now, 0.5, 1.0, 0.8});
    Variance_structure_tables vs;
    vs.nstruc = 1;
    vs.ngamma = x.np;
    vs.struc = x.struc;
    vs.gammas = x.gammas;
    vs.gcon = x.codes;
    vs.gcon(1) = c.code;
    const std::vector<double> before{c.before, 0.5, 1.0, 0.8};
    EXPECT_EQ(specific_variance_still_growing(vs, before), c.growing);
  }
}

}  // namespace
}  // namespace tarvex
