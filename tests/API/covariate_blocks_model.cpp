// Bodies of the helpers declared in covariate_blocks_model.hpp.
#include "covariate_blocks_model.hpp"

namespace tarvex::test {

// Builds the design matrices and the covariances at one given p, with their derivatives, so a
// maximiser calls it again for each p it tries.
Reml_model covariate_and_blocks_model(const std::vector<double>& y, const std::vector<double>& z,
                                      const std::vector<double>& block, std::int64_t blocks,
                                      const std::vector<double>& p) {
  const std::int64_t n = static_cast<std::int64_t>(y.size());
  Reml_model m;
  m.y = y;
  m.X = Mat(n, 2);
  Mat zb(n, blocks);
  for (std::int64_t i = 1; i <= n; ++i) {
    m.X(i, 1) = 1.0;
    m.X(i, 2) = z[std::size_t(i - 1)];
    // Codes count from 1: a record of block 3 gets its single 1 in column 3.
    zb(i, static_cast<std::int64_t>(block[std::size_t(i - 1)])) = 1.0;
  }
  // G is linear in p[0], so its derivative is the identity whatever p is.
  m.random.push_back({.Z = zb, .G = p[0] * Mat::identity(blocks), .dG = {Mat::identity(blocks)}});
  m.R = p[1] * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

}  // namespace tarvex::test
