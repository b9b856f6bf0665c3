// Test support for the mixed-model equation tests: a store assembled from a
// dense symmetric matrix (lower triangle, equation 1 the response), and a
// symbolic fill count of an elimination order computed by plain set
// operations, independent of the library's pattern code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "equations/equation_store.hpp"

namespace tarvex::test {

using i64 = std::int64_t;
using Dense = std::vector<std::vector<double>>;  // 1-based, (n+1) x (n+1)

Dense dense_zero(i64 n);

// Store and packed dense block holding the lower triangle of c (symmetric).
struct Assembled {
  Sparse_mtx_llist store;
  Array1<double> xsmd;
};

Assembled assemble(const Dense& c, i64 neqd);

// Fill entries among sparse positions created by eliminating positions
// n .. neqd+1 in the given order (order(2, p) the equation at p).
i64 fill_count(const Dense& c, i64 neqd, const Array2<i64>& order);

Array2<i64> natural_order(i64 n);

}  // namespace tarvex::test
