// A one-way trial of blocks for fits whose numbers are not the point (message
// and refusal tests): plot i lies in block i mod n_blocks + 1, and
// y = mean + block effect + a standard normal error, the block effects drawn
// first with the given standard deviation.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex::test {

struct Block_trial {
  std::vector<double> y, b;
};

struct Block_trial_design {
  std::uint64_t seed = 1;
  int blocks = 4;
  int plots = 24;
  double mean = 0.0;
  double block_sd = 1.0;
};

Block_trial block_trial(const Block_trial_design& design);

}  // namespace tarvex::test
