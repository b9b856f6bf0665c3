// Taking back a step that lowered LogL: after an accepted evaluation (its
// AI matrix A and scores g), an evaluation whose LogL fell by more than the
// tolerance restores the iteration's start and moves the free parameters to
// a damped Newton step s from the accepted point: (A + lambda D) s = g for
// one lambda >= 0 (D the diagonal of A), of scaled length within half the
// failed step's, keeping a variance above a tenth of its value. Small falls,
// the first fall of a fit, a step that put a spatial correlation on its
// limit and models with a free matrix structure are left to the update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "iteration/fit_state_type.hpp"
#include "iteration/g5vupd.hpp"
#include "iteration/rejected_step.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// A variance ratio (code P) and a spatial correlation (code P) at AI
// positions 1 and 2, no residual scale in the system.
Variance_structure_tables two_parameters(double ratio, double theta) {
  Variance_structure_tables vs;
  vs.ngamma = 2;
  vs.gammas = Array1<double>::sized(2, 0.0);
  vs.gtype = Array1<i64>::sized(2, 0);
  vs.gcon = Array1<i64>::sized(2, gcon_positive);
  vs.glink = Array1<i64>::sized(2, 0);
  vs.gtype(1) = gtype_gamma;
  vs.gtype(2) = gtype_partial_correlation;
  vs.gammas(1) = ratio;
  vs.gammas(2) = theta;
  return vs;
}

// The evaluation's AI matrix [[a11, a21], [a21, a22]] and scores.
void evaluated(Fit_state& s, double a11, double a21, double a22, double g1, double g2) {
  s.nvp = 2;
  s.pmap = Array2<i64>::sized(2, 2, 0);
  s.pmap(1, 1) = 1;
  s.pmap(1, 2) = 2;
  s.pmap(2, 1) = 1;
  s.pmap(2, 2) = 2;
  s.ai_matrix = Array1<double>::sized(packed_size(2), 0.0);
  s.ai_matrix(packed_lower(1, 1)) = a11;
  s.ai_matrix(packed_lower(2, 1)) = a21;
  s.ai_matrix(packed_lower(2, 2)) = a22;
  s.scores = Array1<double>::sized(2, 0.0);
  s.scores(1) = g1;
  s.scores(2) = g2;
}

struct Case {
  const char* name;
  double g1;                   // the ratio's score at the accepted point
  std::vector<double> failed;  // the parameters the accepted point's update reached
  double fall;                 // of LogL there
  bool taken_back;
  bool matrix_structure = false;  // the model has a free unstructured matrix
  bool earlier_fall = true;       // LogL fell once before in the fit
};

TEST(RejectedStep, AFallenStepIsReplacedByADampedStepFromTheAcceptedPoint) {
  const std::vector<double> point{0.1, 0.3};
  constexpr double a11 = 40.0, a21 = 6.0, a22 = 9.0, g2 = 1.5;
  const Case cases[] = {
      {"LogL fell by 0.3", 2.0, {0.3, 0.9}, 0.3, true},
      // The Newton step would take the ratio to -0.15.
      {"a Newton step sending the ratio below 0", -8.0, {0.0001, 0.9}, 0.3, true},
      {"LogL fell by less than the tolerance", 2.0, {0.3, 0.9}, 0.005, false},
      {"the correlation put on its limit", 2.0, {0.3, power_theta_high}, 0.3, false},
      {"a free unstructured matrix in the model", 2.0, {0.3, 0.9}, 0.3, false, true},
      {"the first fall of the fit", 2.0, {0.3, 0.9}, 0.3, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variance_structure_tables vs = two_parameters(point[0], point[1]);
    if (c.matrix_structure) {
      // A 2 x 2 unstructured matrix whose three parameters follow.
      vs.ngamma = 5;
      vs.gammas = Array1<double>::sized(5, 0.5);
      vs.gtype = Array1<i64>::sized(5, gtype_covariance);
      vs.gcon = Array1<i64>::sized(5, gcon_positive);
      vs.glink = Array1<i64>::sized(5, 0);
      vs.gtype(1) = gtype_gamma;
      vs.gtype(2) = gtype_partial_correlation;
      vs.gammas(1) = point[0];
      vs.gammas(2) = point[1];
      vs.nstruc = 1;
      vs.struc = Array2<i64>::sized(20, 1, 0);
      vs.struc(struc_class, 1) = vclass_us;
      vs.struc(struc_first, 1) = 3;
      vs.struc(struc_nparam, 1) = 3;
    }
    Fit_state s;
    s.previous = Array1<double>::sized(vs.ngamma, 0.0);
    Error_handler errh;
    Rejected_step st;

    // An evaluation before `point`, whose LogL was higher when the fit
    // fell once before.
    rejected_step_start(vs, s, st);
    evaluated(s, 1.0, 0.0, 1.0, 0.0, 0.0);
    EXPECT_FALSE(rejected_step_check(errh, vs, s, c.earlier_fall ? -9.0 : -10.5, st));
    // The accepted evaluation at `point`; its update moves on to `failed`.
    rejected_step_start(vs, s, st);
    const double g1 = c.g1;
    evaluated(s, a11, a21, a22, g1, g2);
    EXPECT_FALSE(rejected_step_check(errh, vs, s, -10.0, st));
    vs.gammas(1) = c.failed[0];
    vs.gammas(2) = c.failed[1];
    s.previous(1) = point[0];
    s.step = 0.7;
    s.settled.keep_order = 5;
    s.evaluation.logl = -10.0;
    s.request.residual_pass = false;

    // The next iteration starts there and finds LogL fallen.
    rejected_step_start(vs, s, st);
    evaluated(s, 1.0, 0.0, 1.0, 0.0, 0.0);
    s.previous(1) = c.failed[0];
    s.step = 0.2;
    s.settled.keep_order = 9;
    s.evaluation.logl = -10.0 - c.fall;
    s.request.residual_pass = true;
    vs.gammas(1) = 7.0;  // where that iteration's own update went
    const bool back = rejected_step_check(errh, vs, s, -10.0 - c.fall, st);
    EXPECT_EQ(back, c.taken_back);
    if (!back) continue;
    // The start of the failed iteration is back.
    EXPECT_EQ(s.previous(1), point[0]);
    EXPECT_EQ(s.step, 0.7);
    EXPECT_EQ(s.settled.keep_order, 5);
    EXPECT_EQ(s.evaluation.logl, -10.0);
    EXPECT_FALSE(s.request.residual_pass);
    // The step solves (A + lambda D) s = g with the same lambda >= 0 in both rows.
    const double s1 = vs.gammas(1) - point[0], s2 = vs.gammas(2) - point[1];
    const double lambda1 = (g1 - a11 * s1 - a21 * s2) / (a11 * s1);
    const double lambda2 = (g2 - a21 * s1 - a22 * s2) / (a22 * s2);
    EXPECT_GE(lambda1, 0.0);
    EXPECT_NEAR(lambda1, lambda2, 1e-9 * std::max(1.0, lambda1));
    // It is at most half as long as the failed step, scaled by D, and keeps
    // the ratio above a tenth of its value.
    const double f1 = c.failed[0] - point[0], f2 = c.failed[1] - point[1];
    EXPECT_LE(std::sqrt(a11 * s1 * s1 + a22 * s2 * s2), 0.5 * std::sqrt(a11 * f1 * f1 + a22 * f2 * f2) + 1e-12);
    EXPECT_GE(vs.gammas(1), 0.1 * point[0]);
  }
}

}  // namespace
}  // namespace tarvex
