// g5vwvq: the stored K^-1 of a known matrix, in sparse, dense and diagonal
// storage, applied as K to vectors, against K formed in the test by LAPACK
// (Cholesky inverse of the stored matrix): a sparse chain with long links, a
// pedigree inverse (whose elimination fill cancels),
// levels past the stored order (identity levels), a scale of the axis'
// inverse, vectors strided through an array, and a singular row refused.
#include "iteration/working_variates/g5vwvq.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/variance_structures/vs_reference.hpp"
#include "numerics/ainv_mtx_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using vs_reference::Full;

// Entry 1 of a known store holding `stored` in the given storage kind.
Ainv_mtxs store_of(const Full& stored, i64 kind) {
  Error_handler errh;
  Ainv_mtxs known;
  const i64 p = amtxs_get_free_pos(errh, known);
  EXPECT_EQ(p, 1);
  Ainv_mtx& e = known.m(p);
  e.storage_type = kind;
  e.nrow = stored.n;
  if (kind == storage_sparse) {
    const vs_reference::Sparse_rows rows = vs_reference::sparse_rows(stored);
    e.ainv = rows.values;
    e.lainv = rows.index;
  } else if (kind == storage_dense) {
    e.ainv = vs_reference::packed(stored);
  } else {
    e.ainv = Array1<double>::sized(stored.n, 0.0);
    for (i64 i = 1; i <= stored.n; ++i) e.ainv(i) = stored(i, i);
  }
  return known;
}

Full diagonal_part(const Full& a) {
  Full d(a.n);
  for (i64 i = 1; i <= a.n; ++i) d(i, i) = a(i, i);
  return d;
}

// The inverse of a pedigree's relationship matrix by Henderson's rules (no
// inbreeding): parents (0 unknown) before their offspring. Eliminated from
// the last animal, the links between mates cancel once their offspring are
// gone.
Full henderson_inverse(const std::vector<std::array<i64, 2>>& ped) {
  const i64 n = static_cast<i64>(ped.size());
  Full a(n);
  for (i64 i = 1; i <= n; ++i) {
    const i64 s = ped[static_cast<std::size_t>(i - 1)][0], d = ped[static_cast<std::size_t>(i - 1)][1];
    const double b = s && d ? 2.0 : (s || d ? 4.0 / 3.0 : 1.0);
    a(i, i) += b;
    for (const i64 p : {s, d}) {
      if (p == 0) continue;
      a(i, p) -= b / 2.0;
      a(p, i) -= b / 2.0;
      for (const i64 q : {s, d})
        if (q != 0) a(p, q) += b / 4.0;
    }
  }
  return a;
}

TEST(G5vwvq, AppliesTheStoredInverseAsKToVectors) {
  const Full chain = vs_reference::sparse_spd(12);
  const Full pedigree = henderson_inverse(
      {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 3}, {2, 0}, {4, 5}, {4, 6}, {5, 6}, {7, 8}, {7, 3}, {9, 10}});
  struct Case {
    const char* name;
    Full stored;
    i64 kind;
    i64 order;     // levels of the axis (>= stored order)
    double scale;  // the axis' G^-1 is scale times the stored matrix
    i64 stride;
  };
  const Case cases[] = {
      {"sparse chain", chain, storage_sparse, 12, 1.0, 1},
      {"pedigree inverse, sparse", pedigree, storage_sparse, 12, 1.0, 1},
      {"pedigree inverse, dense", pedigree, storage_dense, 12, 1.0, 1},
      {"dense packed", chain, storage_dense, 12, 1.0, 1},
      {"diagonal", diagonal_part(chain), storage_diagonal, 12, 1.0, 1},
      {"sparse, two levels past the stored order", chain, storage_sparse, 14, 1.0, 1},
      {"dense, scaled inverse", chain, storage_dense, 12, 2.5, 1},
      {"sparse, vector strided through its array", chain, storage_sparse, 12, 1.0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ainv_mtxs known = store_of(c.stored, c.kind);
    const Full K = vs_reference::lapack_inverse(c.stored);
    Error_handler errh;
    Known_solver solver;
    ASSERT_TRUE(g5vwvq_factor(errh, known, 1, c.order, c.scale, solver));
    ASSERT_FALSE(errh.terminate);
    // x(level l) at 2 + (l - 1) * stride.
    Array1<double> x = Array1<double>::sized(2 + c.order * c.stride, 0.0);
    std::vector<double> v(static_cast<std::size_t>(c.order));
    for (i64 l = 1; l <= c.order; ++l) {
      v[static_cast<std::size_t>(l - 1)] = std::sin(1.3 * static_cast<double>(l)) + 0.2;
      x(2 + (l - 1) * c.stride) = v[static_cast<std::size_t>(l - 1)];
    }
    g5vwvq_apply(solver, x, 2, c.stride);
    for (i64 l = 1; l <= c.order; ++l) {
      double expect = 0.0;
      if (l <= c.stored.n) {
        for (i64 m = 1; m <= c.stored.n; ++m) expect += K(l, m) * v[static_cast<std::size_t>(m - 1)];
      } else {
        expect = v[static_cast<std::size_t>(l - 1)];
      }
      expect /= c.scale;
      EXPECT_NEAR(x(2 + (l - 1) * c.stride), expect, 1e-12 * std::fmax(1.0, std::fabs(expect))) << l;
    }
    // The elements between the strided ones are left alone.
    if (c.stride > 1) {
      EXPECT_EQ(x(3), 0.0);
    }
  }
}

// A row of the stored inverse that is zero (a Lagrange row) has no pivot.
TEST(G5vwvq, ASingularRowIsRefused) {
  for (const i64 kind : {storage_sparse, storage_dense, storage_diagonal}) {
    SCOPED_TRACE(kind);
    Full stored = vs_reference::sparse_spd(6);
    for (i64 j = 1; j <= 6; ++j) stored(4, j) = stored(j, 4) = 0.0;
    const Ainv_mtxs known = store_of(stored, kind);
    Error_handler errh;
    Known_solver solver;
    EXPECT_FALSE(g5vwvq_factor(errh, known, 1, 6, 1.0, solver));
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(eht_last_message(errh), " CANNOT handle Lagrange equations in sparse Ainverse");
  }
}

}  // namespace
}  // namespace tarvex
