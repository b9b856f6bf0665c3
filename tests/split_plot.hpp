// Split-plot layouts of the Wald-test fits: blocks, whole plots of factor A
// (3 levels) within blocks, subplots of factor B (4 levels) within whole
// plots, with normal block, whole-plot and residual effects, and optionally
// a share of the subplots left out at random.
#pragma once

#include <cstdint>
#include <vector>

#include "portable_random.hpp"

namespace tarvex::test {

struct Split_plot {
  std::vector<double> y, block, a, b, wp;
};

struct Split_plot_design {
  std::uint64_t seed = 1;
  double mean = 0.0;
  double a_effects[3] = {};
  double b_effects[4] = {};
  int interaction_a = 0, interaction_b = 0;  // the one A x B cell (0-based) with an extra effect
  double interaction = 0.0;
  double block_sd = 1.0, whole_plot_sd = 1.0, residual_sd = 1.0;
  double left_out = 0.0;  // the chance of leaving a subplot out (none drawn when 0)
};

Split_plot split_plot(const Split_plot_design& s, int blocks = 6);

// A complete split plot of 6 blocks with block variance 2.25, whole-plot
// variance 1 and residual variance 0.64, and an A x B effect in one cell.
Split_plot balanced_split_plot();

// The mean squares of the three strata of a complete split plot of 6
// blocks: blocks (5 DF), whole plots (A x blocks, 10 DF) and subplots
// (45 DF), from the analysis of variance.
struct Split_plot_mean_squares {
  double block = 0.0, whole_plot = 0.0, subplot = 0.0;
};

Split_plot_mean_squares split_plot_mean_squares(const Split_plot& d);

}  // namespace tarvex::test
