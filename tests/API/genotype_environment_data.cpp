// Bodies of the helpers declared in genotype_environment_data.hpp.
#include "genotype_environment_data.hpp"

namespace tarvex::test {

Met simulate_met(std::uint64_t seed, int gens) {
  const double L[met_envs][met_envs] = {{1.2, 0.0, 0.0}, {0.7, 0.8, 0.0}, {0.5, 0.4, 0.9}};
  Portable_random r{seed};
  Met m;
  m.gens = gens;
  for (int g = 1; g <= gens; ++g) {
    double z[met_envs];
    // Drawn once per genotype, before the noise: the three environments share z, which correlates
    // their effects, and reordering draws changes the data of a seed.
    for (double& v : z) v = r.normal();
    for (int e = 1; e <= met_envs; ++e) {
      double u = 0.0;
      // For e = 2, u = 0.7 z[0] + 0.8 z[1], of variance 0.49 + 0.64 = 1.13.
      for (int k = 0; k < e; ++k) u += L[e - 1][k] * z[k];
      for (int rep = 0; rep < 2; ++rep) {
        // Both replicates share u; only the noise is redrawn.
        m.y.push_back(5.0 * e + u + 0.7 * r.normal());
        m.env.push_back(e);
        m.gen.push_back(g);
      }
    }
  }
  return m;
}

}  // namespace tarvex::test
