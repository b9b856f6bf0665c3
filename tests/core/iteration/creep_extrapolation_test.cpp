// Aitken's extrapolation of creeping updates: two updates of a geometric
// sequence (x_k = x* + r^k d) give its limit x* exactly, for a sequence
// that keeps its direction (0 < r < 1) and one that swings about its limit
// (r < 0); it is refused for steps in one direction whose ratio is near 1,
// where it would take a positive parameter below
// half its value, where LogL still rises by much, where the free
// parameters changed between the two updates, and for a parameter that is
// not a variance or a correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "iteration/creep_extrapolation.hpp"
#include "iteration/g5vupd.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// A variance (code P) and a correlation (code U) of no structure.
Variance_structure_tables two_parameters() {
  Variance_structure_tables vs;
  vs.ngamma = 2;
  vs.gammas = Array1<double>::sized(3, 0.0);
  vs.gtype = Array1<i64>::sized(2, 0);
  vs.gcon = Array1<i64>::sized(2, 0);
  vs.glink = Array1<i64>::sized(3, 0);
  vs.gtype(1) = gtype_variance;
  vs.gcon(1) = gcon_positive;
  vs.gtype(2) = gtype_correlation;
  vs.gcon(2) = gcon_unbounded;
  return vs;
}

struct Case {
  const char* name;
  double r;                // ratio of the sequence
  std::vector<double> d;   // x_0 - x*
  double logl_change;      // of the second update
  bool codes_change;       // the correlation is held between the updates
  bool extrapolates;
  std::int64_t second_type = gtype_correlation;  // of the second parameter
};

TEST(CreepExtrapolation, TwoUpdatesOfAGeometricSequenceGiveItsLimit) {
  const std::vector<double> limit{0.5, 0.6};
  const Case cases[] = {
      {"creeping on", 0.7, {-0.2, -0.1}, 1e-4, false, true},
      {"swinging about the limit", -0.5, {0.05, -0.04}, 1e-4, false, true},
      {"swinging slowly about the limit", -0.9, {0.05, -0.04}, 1e-4, false, true},
      // Two steps in one direction at a ratio near 1 do not show where a
      // sequence goes (steps that grew and now shrink look the same).
      {"creeping at a ratio near 1", 0.9, {-0.02, -0.01}, 1e-4, false, false},
      {"a variance taken below half its value", 0.7, {1.5, -0.1}, 1e-4, false, false},
      {"LogL still rising by much", 0.7, {-0.2, -0.1}, 0.5, false, false},
      {"the correlation held between the updates", 0.7, {-0.2, -0.1}, 1e-4, true, false},
      {"a range with its own lower bound", 0.7, {-0.2, -0.1}, 1e-4, false, false, gtype_bounded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variance_structure_tables vs = two_parameters();
    vs.gtype(2) = c.second_type;
    auto x = [&](int k) {
      return std::vector<double>{limit[0] + std::pow(c.r, k) * c.d[0], limit[1] + std::pow(c.r, k) * c.d[1]};
    };
    Creep_extrapolation st;
    // The first update (x_0 to x_1) is recorded.
    std::vector<double> before = x(0);
    vs.gammas(1) = x(1)[0];
    vs.gammas(2) = x(1)[1];
    if (c.codes_change) vs.gcon(2) = gcon_boundary;
    EXPECT_FALSE(creep_extrapolate(vs, {.before = &before, .logl_change = 1e-3, .previous_change = 2e-3,
                                        .full_step = true},
                                   st));
    if (c.codes_change) vs.gcon(2) = gcon_unbounded;
    // The second (x_1 to x_2) continues it.
    before = x(1);
    vs.gammas(1) = x(2)[0];
    vs.gammas(2) = x(2)[1];
    const bool done = creep_extrapolate(
        vs, {.before = &before, .logl_change = c.logl_change, .previous_change = 1.0, .full_step = true}, st);
    EXPECT_EQ(done, c.extrapolates);
    const std::vector<double> expected = c.extrapolates ? limit : x(2);
    EXPECT_NEAR(vs.gammas(1), expected[0], 1e-12);
    EXPECT_NEAR(vs.gammas(2), expected[1], 1e-12);
    EXPECT_EQ(st.extrapolations, c.extrapolates ? 1 : 0);
  }
}

}  // namespace
}  // namespace tarvex
