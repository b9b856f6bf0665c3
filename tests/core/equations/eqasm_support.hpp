// Test support for the assembly tests: hand-made structure tables whose
// inverses sit in a work store as dense packed matrices (served by row code
// 9), known matrices in a relationship store, and dense references built
// from the same numbers (Kronecker products, inverses, log-determinants).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../variance_structures/vs_reference.hpp"
#include "equations/equation_store.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/design_mtx_type.hpp"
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
Full spd(i64 n, double seed);

// The assembled equations as a full symmetric matrix (1-based, order neq).
Full read_store(const Array1<double>& xsmd, const Sparse_mtx_llist& store, i64 neq, i64 neqd);

// Design rows from dense rows (zeros left out), columns ascending.
Design_mtx design_from(const std::vector<std::vector<double>>& rows);

// W' M W for records x equations W and a full records x records M.
Full sandwich(const std::vector<std::vector<double>>& w, const Full& m);

double max_abs_diff(const Full& a, const Full& b);

}  // namespace tarvex::eqasm_test
