// The dense REML engine's model of a mean, one covariate column and
// independent random blocks, for the fits of covariate terms.
#pragma once

#include <cstdint>
#include <vector>

#include "reml_reference.hpp"

namespace tarvex::test {

// y = mean + slope z + block + residual, the blocks coded 1..blocks in
// `block`; p = (block variance, residual variance).
Reml_model covariate_and_blocks_model(const std::vector<double>& y, const std::vector<double>& z,
                                      const std::vector<double>& block, std::int64_t blocks,
                                      const std::vector<double>& p);

}  // namespace tarvex::test
