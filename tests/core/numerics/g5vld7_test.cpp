// Sparse log-determinant: both the dense and the sparse path against LAPACK,
// and the counts of negative and singular pivots.
#include "numerics/g5vld7.hpp"

#include <gtest/gtest.h>

#include "../variance_structures/vs_reference.hpp"

namespace tarvex {
namespace {

using namespace vs_reference;

double run(const Full& a, i64& nsing, i64& nneg, Error_handler& errh) {
  const Sparse_rows s = sparse_rows(a);
  double ld = 0.0;
  g5vld7(errh, G5vld7_args{.n = a.n, .values = s.values.data(), .row_starts = s.index.data(),
                           .columns = s.index.data() + a.n, .logdet = ld, .n_singular = nsing,
                           .n_negative = nneg});
  return ld;
}

TEST(G5vld7, DenseAndSparsePathsAgreeWithLapack) {
  for (i64 n : {5, 60, 400}) {  // 5: dense path; 60 and 400: sparse path
    SCOPED_TRACE(n);
    const Full a = sparse_spd(n);
    Error_handler errh;
    i64 nsing = -1, nneg = -1;
    const double ld = run(a, nsing, nneg, errh);
    EXPECT_FALSE(errh.terminate);
    EXPECT_NEAR(ld, lapack_logdet(a), 1e-10 * n);
    EXPECT_EQ(nsing, 0);
    EXPECT_EQ(nneg, 0);
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(errh.count).etype, etype_note);
  }
}

TEST(G5vld7, NegativeAndSingularPivots) {
  // diag(2, -3) with a third row equal to the sum of the first two (a
  // singular pivot), checked on both paths.
  for (i64 pad : {0, 60}) {
    SCOPED_TRACE(pad);
    const i64 n = 3 + pad;
    Full a(n);
    a(1, 1) = 2.0;
    a(2, 2) = -3.0;
    a(3, 1) = a(1, 3) = 2.0;
    a(3, 2) = a(2, 3) = -3.0;
    a(3, 3) = -1.0;  // 2 - 3: pivot 0 after eliminating rows 1 and 2
    for (i64 i = 4; i <= n; ++i) a(i, i) = 1.0;
    Error_handler errh;
    i64 nsing = 0, nneg = 0;
    const double ld = run(a, nsing, nneg, errh);
    EXPECT_EQ(nsing, 1);
    EXPECT_EQ(nneg, 1);
    EXPECT_NEAR(ld, std::log(6.0), 1e-12);
  }
}

}  // namespace
}  // namespace tarvex
