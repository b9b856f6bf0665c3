// The residual scale held at its bound where the residual variance's
// maximum is 0: a single-section fit whose scale the update marked
// singular while a variance ratio still rises, with the residual small
// against the random terms' variances, holds the scale at 1e-6 of the
// largest of them (code B) and carries the ratios to variances (values,
// previous values and history alike); models it cannot carry are left
// alone. A held scale whose score, from y'Py - nu = 2 (b U_b + sum v_j U_j),
// points above its bound is released and the variances go back to ratios.
#include <gtest/gtest.h>

#include <cstdint>

#include "error_handler_type.hpp"
#include "iteration/fit_state_type.hpp"
#include "iteration/keepgm.hpp"
#include "iteration/residual_scale_bound.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Parameter 1 the residual scale (value 1, singular), 2 a variance ratio
// of 500, 3 a spatial correlation of 0.25; the residual variance 0.002, so
// the field's variance is 1. All three in the AI system.
struct Fit {
  Variance_structure_tables vs;
  Fit_state s;
  Parameter_history history;
};

Fit singular_scale_fit() {
  Fit f;
  Variance_structure_tables& vs = f.vs;
  vs.nsect = 1;
  vs.ntrt = 1;
  vs.nrsect = Array2<i64>::sized(3, 1, 0);
  vs.nrsect(nrsect_variance, 1) = 1;
  vs.ngamma = 3;
  vs.gammas = Array1<double>::sized(3, 0.0);
  vs.gtype = Array1<i64>::sized(3, 0);
  vs.gcon = Array1<i64>::sized(3, gcon_positive);
  vs.glink = Array1<i64>::sized(3, 0);
  vs.gammas(1) = 1.0;
  vs.gammas(2) = 500.0;
  vs.gammas(3) = 0.25;
  vs.gtype(1) = gtype_variance;
  vs.gtype(2) = gtype_gamma;
  vs.gtype(3) = gtype_partial_correlation;
  vs.gcon(1) = gcon_singular;
  f.s.sigma2 = 0.002;
  f.s.previous = vs.gammas;
  f.s.nvp = 3;
  f.s.pmap = Array2<i64>::sized(2, 3, 0);
  for (i64 j = 1; j <= 3; ++j) f.s.pmap(1, j) = f.s.pmap(2, j) = j;
  f.s.scores = Array1<double>::sized(3, 0.0);
  Error_handler errh;
  EXPECT_TRUE(keepgm_initialise(errh, f.history, 3));
  return f;
}

struct Hold_case {
  const char* name;
  void (*change)(Fit&);
  double gain;
  bool held;
};

TEST(ResidualScaleBound, AResidualHeadingForZeroIsHeldAtItsBound) {
  const Hold_case cases[] = {
      {"scale singular, ratio rising, residual small", [](Fit&) {}, 1e-3, true},
      {"no ratio rising", [](Fit&) {}, 0.0, false},
      {"scale not singular", [](Fit& f) { f.vs.gcon(1) = gcon_positive; }, 1e-3, false},
      {"residual not small against the field", [](Fit& f) { f.s.sigma2 = 0.02; f.vs.gammas(2) = 50.0; }, 1e-3,
       false},
      {"a ratio tied to another", [](Fit& f) { f.vs.glink(2) = 2; }, 1e-3, false},
      {"a ratio fixed by the job", [](Fit& f) { f.vs.gcon(2) = gcon_fixed; }, 1e-3, false},
      {"a loading in the model", [](Fit& f) { f.vs.gtype(3) = gtype_loading; }, 1e-3, false},
      {"two residual sections", [](Fit& f) { f.vs.nsect = 2; }, 1e-3, false},
      {"released before", [](Fit& f) { f.s.scale_released = true; }, 1e-3, false},
  };
  for (const Hold_case& c : cases) {
    SCOPED_TRACE(c.name);
    Fit f = singular_scale_fit();
    c.change(f);
    const Variance_structure_tables before = f.vs;
    f.history.H(1, 2) = f.vs.gammas(2);
    EXPECT_EQ(hold_residual_scale_at_bound(f.vs, f.s, f.history, c.gain), c.held);
    if (!c.held) {
      for (i64 p = 1; p <= 3; ++p) {
        EXPECT_EQ(f.vs.gammas(p), before.gammas(p)) << p;
        EXPECT_EQ(f.vs.gcon(p), before.gcon(p)) << p;
      }
      EXPECT_FALSE(f.s.scale_held);
      continue;
    }
    // The field's variance 1 is its parameter now; the scale is 1e-6 of it.
    EXPECT_DOUBLE_EQ(f.vs.gammas(2), 1.0);
    EXPECT_DOUBLE_EQ(f.s.previous(2), 1.0);
    EXPECT_DOUBLE_EQ(f.history.H(1, 2), 1.0);
    EXPECT_EQ(f.vs.gammas(3), 0.25);
    EXPECT_DOUBLE_EQ(f.vs.gammas(1), 1e-6);
    EXPECT_EQ(f.vs.gcon(1), gcon_boundary);
    EXPECT_DOUBLE_EQ(f.s.sigma2, 1e-6);
    EXPECT_TRUE(f.s.scale_held);
  }
}

TEST(ResidualScaleBound, AHeldScaleWhoseScorePointsUpIsReleased) {
  constexpr double nu = 63.0, field_score = 0.5;
  for (const double scale_score : {-0.3, 0.3}) {
    SCOPED_TRACE(scale_score);
    Fit f = singular_scale_fit();
    ASSERT_TRUE(hold_residual_scale_at_bound(f.vs, f.s, f.history, 1e-3));
    f.s.scores(2) = field_score;
    const double b = f.vs.gammas(1);
    const double ypy = nu + 2.0 * (b * scale_score + f.s.previous(2) * field_score);
    EXPECT_NEAR(held_residual_scale_score(f.vs, f.s, ypy, nu), scale_score, 1e-6);
    const bool released = release_residual_scale_from_bound(f.vs, f.s, f.history, ypy, nu);
    EXPECT_EQ(released, scale_score > 0.0);
    if (!released) {
      EXPECT_EQ(f.vs.gcon(1), gcon_boundary);
      continue;
    }
    // Ratios to the bound again, the scale's ratio-form value and code.
    EXPECT_NEAR(f.vs.gammas(2), 1e6, 1e-6);
    EXPECT_EQ(f.vs.gammas(1), 1.0);
    EXPECT_EQ(f.vs.gcon(1), gcon_positive);
    EXPECT_FALSE(f.s.scale_held);
    EXPECT_TRUE(f.s.scale_released);
    EXPECT_NEAR(f.s.sigma2, b * ypy / nu, 1e-18);
  }
}

}  // namespace
}  // namespace tarvex
