// Simulated genotypes in three environments with two replicates each, the
// genotype effects correlated across environments (u = L z, L lower
// triangular): y = 5 e + u(g, e) + 0.7 noise, records genotype by
// genotype, environment by environment.
#pragma once

#include <cstdint>
#include <vector>

#include "portable_random.hpp"

namespace tarvex::test {

inline constexpr int met_envs = 3;

struct Met {
  int gens = 0;
  std::vector<double> y, env, gen;
};

Met simulate_met(std::uint64_t seed, int gens);

}  // namespace tarvex::test
