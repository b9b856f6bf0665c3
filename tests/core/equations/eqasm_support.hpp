// Test support for the assembly tests: hand-made structure tables whose
// inverses sit in a work store as dense packed matrices (served by row code
// 9), known matrices in a relationship store, and dense references built
// from the same numbers (Kronecker products, inverses, log-determinants).
#pragma once

#include <cstdint>
#include <vector>

#include "../variance_structures/vs_reference.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex::eqasm_test {

using i64 = std::int64_t;
using vs_reference::Full;

struct Structures {
  Error_handler errh;
  Ainv_mtxs work;
  Ainv_mtxs known;
  Array2<i64> struc;
  Array2<i64> strdsc;
  Array2<i64> gamdsc;
  Array1<i64> cursor = Array1<i64>::sized(64, 0);
  i64 n = 0;
  explicit Structures(i64 columns) {
    struc = Array2<i64>::sized(struc_rows, columns, 0);
    strdsc.allocate(7, 12, 1, columns, 0);
    gamdsc.allocate(1, 6, 1, 4, 0);
  }
  i64 put(const Array1<double>& v) {
    i64 id = 0, pos = 0;
    setup_der_mtx_id(errh, work, {.vector_length = v.size(), .out = {&id, &pos}});
    for (i64 k = 1; k <= v.size(); ++k) work.m(pos).ainv(k) = v(k);
    return id;
  }
  // Column j: a structure of order d whose inverse is the dense `inverse`.
  void dense(i64 j, const Full& inverse) {
    struc(struc_order, j) = inverse.n;
    struc(struc_class, j) = vclass_us;
    struc(struc_formed, j) = 1;
    strdsc(10, j) = rowcode_dense;
    strdsc(11, j) = 0;
    strdsc(12, j) = put(vs_reference::packed(inverse));
  }
  // Column j: an identity of order d (served without stored values).
  void identity(i64 j, i64 d) {
    struc(struc_order, j) = d;
    struc(struc_class, j) = vclass_identity;
    struc(struc_formed, j) = 1;
    strdsc(10, j) = rowcode_scalar;
  }
};

// A symmetric positive-definite matrix of order n from a seed.
inline Full spd(i64 n, double seed) {
  Full a(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const double v = i == j ? 2.0 + 0.3 * static_cast<double>(i) + seed
                              : 0.4 * std::sin(seed * 3.0 + static_cast<double>(i * 7 + j));
      a(i, j) = a(j, i) = v;
    }
  return a;
}

}  // namespace tarvex::eqasm_test
