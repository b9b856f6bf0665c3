// Bodies of the helpers declared in split_plot.hpp.
#include "split_plot.hpp"

namespace tarvex::test {

// The order of the random draws is part of the result: one per block, one per whole plot, one per
// observation. Moving a draw changes all data that follow for a given seed.
Split_plot split_plot(const Split_plot_design& s, int blocks) {
  Portable_random r{s.seed};
  Split_plot d;
  for (int k = 0; k < blocks; ++k) {
    const double u = s.block_sd * r.normal();
    for (int i = 0; i < 3; ++i) {
      const double w = s.whole_plot_sd * r.normal();
      for (int j = 0; j < 4; ++j) {
        const double ab = (i == s.interaction_a && j == s.interaction_b) ? s.interaction : 0.0;
        const double y = s.mean + s.a_effects[i] + s.b_effects[j] + ab + u + w + s.residual_sd * r.normal();
        // The uniform number is drawn only when left_out is positive, so complete designs use up
        // normal draws alone.
        if (s.left_out > 0.0 && r.uniform() < s.left_out) continue;
        d.y.push_back(y);
        d.block.push_back(k + 1);
        d.a.push_back(i + 1);
        d.b.push_back(j + 1);
        // Whole plots are numbered across blocks: the third one in block 2 gets 1 * 3 + 2 + 1 = 6.
        d.wp.push_back(k * 3 + i + 1);
      }
    }
  }
  return d;
}

Split_plot balanced_split_plot() {
  return split_plot({.seed = 90210,
                     .mean = 20.0,
                     .a_effects = {0.0, 1.5, 2.5},
                     .b_effects = {0.0, 0.8, -0.4, 1.2},
                     .interaction_a = 2,
                     .interaction_b = 3,
                     .interaction = 1.0,
                     .block_sd = 1.5,
                     .whole_plot_sd = 1.0,
                     .residual_sd = 0.8});
}

// Valid only for complete data of 6 blocks by 3 by 4, 72 values, since the divisors are fixed. The
// degrees of freedom are 5, 5 * 2 = 10 and 3 * 5 * 3 = 45.
Split_plot_mean_squares split_plot_mean_squares(const Split_plot& d) {
  double grand = 0.0, bm[6] = {}, am[3] = {}, wm[6][3] = {}, cm[3][4] = {};
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    const int k = int(d.block[r]) - 1, i = int(d.a[r]) - 1, j = int(d.b[r]) - 1;
    grand += d.y[r] / 72.0;
    bm[k] += d.y[r] / 12.0;
    am[i] += d.y[r] / 24.0;
    wm[k][i] += d.y[r] / 4.0;
    cm[i][j] += d.y[r] / 6.0;
  }
  Split_plot_mean_squares m;
  for (int k = 0; k < 6; ++k) {
    m.block += 12.0 * (bm[k] - grand) * (bm[k] - grand) / 5.0;
    for (int i = 0; i < 3; ++i) {
      const double e = wm[k][i] - bm[k] - am[i] + grand;
      m.whole_plot += 4.0 * e * e / 10.0;
    }
  }
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    const int k = int(d.block[r]) - 1, i = int(d.a[r]) - 1, j = int(d.b[r]) - 1;
    const double e = d.y[r] - wm[k][i] - cm[i][j] + am[i];
    m.subplot += e * e / 45.0;
  }
  return m;
}

}  // namespace tarvex::test
