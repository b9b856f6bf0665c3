// The end of a marker-weighting fit and the first search for its term: a
// fit whose last weighting step still moved the weights is not reported as
// converged; the offset of the weighting rule becomes 0 only for an
// estimated term variance with "rtmethod" 0.
#include "fit_job/marker_weighting_stage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

// Type and text must match in the same message, so an error with the same wording does not count
// as a warning.
bool has_warning(const Error_handler& errh, const std::string& part) {
  for (std::int64_t i = 1; i <= errh.count; ++i)
    if (errh.message(i).etype == etype_warning && errh.message(i).message.find(part) != std::string::npos) return true;
  return false;
}

TEST(MarkerWeightingStage, WeightsStillMovingAtTheEndAreNotConvergence) {
  struct Case {
    const char* name;
    std::int64_t method;
    double change;
    const char* status;
    const char* expected;
    bool warned;
  };
  // A change of 1e-5 counts as still moving and 1e-9 as settled. In the second row just the
  // leading part of the status is replaced and the note after the semicolon survives. In the third
  // the status is already right and stays as it is, yet the warning is still given. Method 0 is
  // exempt even with a change of 1e-5.
  const Case cases[] = {
      {"moving", 4, 1e-5, "LogL Converged", " Warning: LogL not converged", true},
      {"moving, status with a note", 4, 1e-5, "LogL Converged; Possibly a local maxima",
       " Warning: LogL not converged; Possibly a local maxima", true},
      {"moving, not converged anyway", 4, 1e-5, " Warning: LogL not converged", " Warning: LogL not converged", true},
      {"settled", 4, 1e-9, "LogL Converged", "LogL Converged", false},
      {"plain relationship", 0, 1e-5, "LogL Converged", "LogL Converged", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_unique<Core_data>();
    core->marker_data.read = true;
    core->marker_data.method = c.method;
    Marker_weighting_state state;
    state.weight_change = c.change;
    Error_handler errh;
    std::string status = c.status;
    // The status is both input and output: it is rewritten in place where the weights still moved.
    marker_weighting_end(errh, *core, state, status);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(has_warning(errh, "the marker weights still changed by"), c.warned);
  }
}

TEST(MarkerWeightingStage, OffsetDroppedOnlyForAnEstimatedVarianceWithoutRtmethod) {
  struct Case {
    const char* name;
    std::int64_t constraint;
    std::int64_t rtmethod;
    std::int64_t offset;
  };
  // Every row starts from an offset of 2, so 0 means it was dropped. The last row has a positive
  // variance like the first and keeps its 2 because of rtmethod.
  const Case cases[] = {{"positive", gcon_positive, 0, 0}, {"unbounded", gcon_unbounded, 0, 0},
                        {"fixed", gcon_fixed, 0, 2},       {"positive, rtmethod 2", gcon_positive, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_unique<Core_data>();
    core->vstructs.gcon = Array1<std::int64_t>::sized(3, gcon_positive);
    // Of the three parameters just the second takes the case's constraint, the one the term below
    // names as its parameter. Reading a neighbour would find gcon_positive and fail the fixed row.
    core->vstructs.gcon(2) = c.constraint;
    core->marker_data.mdfoffset = 2;
    core->marker_data.rtmethod = c.rtmethod;
    marker_term_found(*core, Marker_term{.term = 2, .structure = 1, .parameter = 2});
    EXPECT_EQ(core->marker_data.mdfoffset, c.offset);
    // The term is recorded whether or not the offset was dropped.
    EXPECT_EQ(core->marker_data.term_index, 1);
    // Only the first search decides.
    core->vstructs.gcon(2) = gcon_fixed;
    core->marker_data.mdfoffset = 2;
    marker_term_found(*core, Marker_term{.term = 2, .structure = 1, .parameter = 2});
    EXPECT_EQ(core->marker_data.mdfoffset, 2);
  }
}

}  // namespace
}  // namespace tarvex
