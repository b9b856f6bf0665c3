// The block trial of block_trial.hpp, from the portable random stream.
#include "block_trial.hpp"

#include "portable_random.hpp"

namespace tarvex::test {

Block_trial block_trial(const Block_trial_design& design) {
  Portable_random r{design.seed};
  Block_trial d;
  std::vector<double> u(static_cast<std::size_t>(design.blocks));
  for (double& v : u) v = design.block_sd * r.normal();
  for (int i = 0; i < design.plots; ++i) {
    d.b.push_back(i % design.blocks + 1);
    d.y.push_back(design.mean + u[static_cast<std::size_t>(i % design.blocks)] + r.normal());
  }
  return d;
}

}  // namespace tarvex::test
