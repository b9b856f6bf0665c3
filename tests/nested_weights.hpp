// Weights of the levels of associated (nested) factors, written out for
// tests of predictions: an outer factor at one level or averaged equally,
// and a nested factor that shares each outer level's weight equally among
// the levels within it.
#pragma once

#include <cstddef>
#include <vector>

namespace tarvex::test {

// 1 at level `at` (1-based), or 1 / levels on every level when `at` is 0.
inline std::vector<double> outer_weights(int levels, int at) {
  std::vector<double> w(static_cast<std::size_t>(levels), at == 0 ? 1.0 / levels : 0.0);
  if (at != 0) w[static_cast<std::size_t>(at - 1)] = 1.0;
  return w;
}

// Level j of the nested factor lies in outer level parent[j - 1]: it takes
// that level's weight over the number of levels within it.
inline std::vector<double> nested_weights(const std::vector<double>& w_outer, const int* parent, int levels) {
  std::vector<double> w(static_cast<std::size_t>(levels), 0.0);
  for (int j = 0; j < levels; ++j) {
    int within = 0;
    for (int q = 0; q < levels; ++q) within += parent[q] == parent[j] ? 1 : 0;
    w[static_cast<std::size_t>(j)] = w_outer[static_cast<std::size_t>(parent[j] - 1)] / within;
  }
  return w;
}

}  // namespace tarvex::test
