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

inline Split_plot split_plot(const Split_plot_design& s, int blocks = 6) {
  Portable_random r{s.seed};
  Split_plot d;
  for (int k = 0; k < blocks; ++k) {
    const double u = s.block_sd * r.normal();
    for (int i = 0; i < 3; ++i) {
      const double w = s.whole_plot_sd * r.normal();
      for (int j = 0; j < 4; ++j) {
        const double ab = (i == s.interaction_a && j == s.interaction_b) ? s.interaction : 0.0;
        const double y = s.mean + s.a_effects[i] + s.b_effects[j] + ab + u + w + s.residual_sd * r.normal();
        if (s.left_out > 0.0 && r.uniform() < s.left_out) continue;
        d.y.push_back(y);
        d.block.push_back(k + 1);
        d.a.push_back(i + 1);
        d.b.push_back(j + 1);
        d.wp.push_back(k * 3 + i + 1);
      }
    }
  }
  return d;
}

}  // namespace tarvex::test
