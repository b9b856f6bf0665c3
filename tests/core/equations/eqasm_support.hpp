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

// The assembled equations as a full symmetric matrix (1-based, order neq).
inline Full read_store(const Array1<double>& xsmd, const Sparse_mtx_llist& store, i64 neq, i64 neqd) {
  Full c(neq);
  for (i64 i = 1; i <= neqd; ++i)
    for (i64 j = 1; j <= i; ++j) c(i, j) = c(j, i) = xsmd(packed_lower(i, j));
  for (i64 i = neqd + 1; i <= neq; ++i) {
    i64 e = i - neqd;
    while (true) {
      const i64 j = store.IX(1, e);
      if (j >= 1) {
        c(i, j) += store.X(e);
        if (j != i) c(j, i) += store.X(e);
      }
      if (store.IX(2, e) <= 0) break;
      e = store.IX(2, e);
    }
  }
  return c;
}

// Design rows from dense rows (zeros left out), columns ascending.
inline Design_mtx design_from(const std::vector<std::vector<double>>& rows) {
  Design_mtx d;
  std::vector<double> v;
  std::vector<i64> c;
  d.row_start = Array1<i64>::sized(static_cast<i64>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    d.row_start(static_cast<i64>(r) + 1) = static_cast<i64>(v.size());
    for (std::size_t j = 0; j < rows[r].size(); ++j)
      if (rows[r][j] != 0.0) {
        v.push_back(rows[r][j]);
        c.push_back(static_cast<i64>(j) + 1);
      }
  }
  d.nentries = static_cast<i64>(v.size());
  v.push_back(0.0);
  c.push_back(0);
  d.values = Array1<double>::from(v);
  d.columns = Array1<i64>::from(c);
  d.is_setup = d.is_finalised = true;
  return d;
}

// W' M W for records x equations W and a full records x records M.
inline Full sandwich(const std::vector<std::vector<double>>& w, const Full& m) {
  const i64 n = static_cast<i64>(w.size());
  const i64 q = static_cast<i64>(w[0].size());
  Full c(q);
  for (i64 a = 1; a <= q; ++a)
    for (i64 b = 1; b <= q; ++b) {
      double s = 0.0;
      for (i64 i = 1; i <= n; ++i)
        for (i64 k = 1; k <= n; ++k)
          s += w[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(a - 1)] * m(i, k) *
               w[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(b - 1)];
      c(a, b) = s;
    }
  return c;
}

inline double max_abs_diff(const Full& a, const Full& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < a.v.size(); ++k) d = std::max(d, std::abs(a.v[k] - b.v[k]));
  return d;
}

}  // namespace tarvex::eqasm_test
