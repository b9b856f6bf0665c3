// Weights of the levels of associated (nested) factors, written out for
// tests of predictions: an outer factor at one level or averaged equally,
// and a nested factor that shares each outer level's weight equally among
// the levels within it.
#pragma once

#include <cstddef>
#include <vector>

namespace tarvex::test {

// 1 at level `at` (1-based), or 1 / levels on every level when `at` is 0.
std::vector<double> outer_weights(int levels, int at);

// Level j of the nested factor lies in outer level parent[j - 1]: it takes
// that level's weight over the number of levels within it.
std::vector<double> nested_weights(const std::vector<double>& w_outer, const int* parent, int levels);

// The weights of one cell over two association lists: outer factor 1 with
// the factor nested in it, outer factor 2 with the factor nested in it.
struct Two_list_weights {
  std::vector<double> outer1, inner1, outer2, inner2;
};

// The cells of five statements, in order: outer factor 1 classified; both
// outer factors (factor 1 slowest); the nested factor of list 1; the
// nested factor of list 2; outer factor 2. Levels of the nested factors lie
// in the outer levels parent1 and parent2.
std::vector<Two_list_weights> two_list_cells(int outer1, const int* parent1, int inner1, int outer2, const int* parent2,
                                             int inner2);

}  // namespace tarvex::test
