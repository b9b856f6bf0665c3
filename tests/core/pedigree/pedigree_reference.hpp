// Independent references for the pedigree tests: the relationship matrix A
// built by the tabular method (A(k, j) = a_k A(m, j) + b_k A(f, j) for
// earlier j, and the diagonal from the genetic model of each mode), its
// inverse by Gauss-Jordan elimination and log det A by Cholesky, all with
// plain loops; and the dense form of a linked-list or pair-stored A-inverse.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/numerics/dense_reference.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex::testing_pedigree {

using i64 = std::int64_t;
using testing_dense::Dense;

struct Parents {
  i64 m = 0;
  i64 f = 0;
};

// The pedigree array (3, n) of the kernel.
Array2<i64> kernel_pedigree(const std::vector<Parents>& p);

struct Weights {
  double a = 0.5;
  double b = 0.5;
};

// Tabular A: identity k's covariances with earlier identities follow from
// its parents' with weights w(k); its variance is diag(k, A) (A filled for
// 1..k-1 and row/column k below the diagonal).
Dense tabular(const std::vector<Parents>& p, const std::function<Weights(i64)>& w,
              const std::function<double(i64, const Dense&)>& diag);

// The usual numerator relationship matrix: weights one half, A(k, k) = 1 + A(m, f) / 2.
Dense standard_a(const std::vector<Parents>& p);

// Groups 1..g as parents: the inverse of the covariance of (groups, animals)
// when each group has variance 1/o and each animal's Mendelian variance comes
// from the relationships with the groups taken as unknown parents.
Dense grouped_a(const std::vector<Parents>& p, i64 g, double o, std::vector<double>& inbreeding);

// Gauss-Jordan inverse with partial pivoting.
Dense inverse(const Dense& a);

// The symmetric matrix held as a lower triangle in linked-list form (row k's
// chain from slot k). `ok` turns false when a chain is not in ascending
// column order, holds a column above its row, or does not end at its diagonal.
Dense from_linked_list(const Sparse_mtx_llist& s, i64 n, bool& ok);

// The same from row/column pairs (kind 4), which must run row by row with
// ascending columns and the diagonal last.
Dense from_pairs(const Sparse_mtx_llist& s, i64 n, bool& ok);

double max_difference(const Dense& a, const Dense& b);

}  // namespace tarvex::testing_pedigree
