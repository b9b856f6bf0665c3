// Bodies of the helpers declared in nested_weights.hpp.
#include "nested_weights.hpp"

namespace tarvex::test {

// Builds prediction weights for outer factors and the factors nested in them. outer_weights either
// picks one level or averages them all; nested_weights splits each outer weight over its nested
// levels, and two_list_cells combines both for two independent lists. Levels are 1-based in
// arguments and 0-based in the vectors.
std::vector<double> outer_weights(int levels, int at) {
  std::vector<double> w(static_cast<std::size_t>(levels), at == 0 ? 1.0 / levels : 0.0);
  if (at != 0) w[static_cast<std::size_t>(at - 1)] = 1.0;
  return w;
}

std::vector<double> nested_weights(const std::vector<double>& w_outer, const int* parent, int levels) {
  std::vector<double> w(static_cast<std::size_t>(levels), 0.0);
  for (int j = 0; j < levels; ++j) {
    int within = 0;
    // The count includes level j itself, so the divisor is at least 1. Parents {1, 1, 2} with
    // outer weights {0.5, 0.5} give {0.25, 0.25, 0.5}.
    for (int q = 0; q < levels; ++q) within += parent[q] == parent[j] ? 1 : 0;
    w[static_cast<std::size_t>(j)] = w_outer[static_cast<std::size_t>(parent[j] - 1)] / within;
  }
  return w;
}

std::vector<Two_list_weights> two_list_cells(int outer1, const int* parent1, int inner1, int outer2, const int* parent2,
                                             int inner2) {
  const auto at1 = [&](int a) { return outer_weights(outer1, a); };
  const auto at2 = [&](int b) { return outer_weights(outer2, b); };
  const auto in1 = [&](const std::vector<double>& w) { return nested_weights(w, parent1, inner1); };
  const auto in2 = [&](const std::vector<double>& w) { return nested_weights(w, parent2, inner2); };
  std::vector<Two_list_weights> out;
  for (int a = 1; a <= outer1; ++a) out.push_back({at1(a), in1(at1(a)), at2(0), in2(at2(0))});
  for (int a = 1; a <= outer1; ++a)
    for (int b = 1; b <= outer2; ++b) out.push_back({at1(a), in1(at1(a)), at2(b), in2(at2(b))});
  // A chosen nested level also fixes its outer level through parent1, while list 2 is averaged.
  for (int g = 1; g <= inner1; ++g) out.push_back({at1(parent1[g - 1]), outer_weights(inner1, g), at2(0), in2(at2(0))});
  for (int s = 1; s <= inner2; ++s) out.push_back({at1(0), in1(at1(0)), at2(parent2[s - 1]), outer_weights(inner2, s)});
  for (int b = 1; b <= outer2; ++b) out.push_back({at1(0), in1(at1(0)), at2(b), in2(at2(b))});
  return out;
}

}  // namespace tarvex::test
