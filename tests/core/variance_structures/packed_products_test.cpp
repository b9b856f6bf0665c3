// Packed symmetric products against naive dense products written here, the
// small closed cases, the 1e-12 skip threshold, and the sparse row reader
// walking a lower-stored matrix row by row.
#include "variance_structures/packed_products.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;
using Full = std::vector<std::vector<double>>;

Full unpack(const Array1<double>& p, i64 n) {
  Full a(n, std::vector<double>(n));
  // Packed positions count from 1 while the nested vectors count from 0, hence the shifts. Each
  // stored element fills both halves, so the dense reference needs no symmetry rule.
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) a[i - 1][j - 1] = a[j - 1][i - 1] = p(i * (i - 1) / 2 + j);
  return a;
}
Full mul(const Full& a, const Full& b) {
  const std::size_t n = a.size();
  Full c(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < n; ++j) c[i][j] += a[i][k] * b[k][j];
  return c;
}
Array1<double> random_packed(i64 n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Array1<double> p = Array1<double>::sized(n * (n + 1) / 2);
  for (auto& x : p) x = u(rng);
  return p;
}

TEST(PackedProducts, AgreeWithDenseProducts) {
  std::mt19937_64 rng(7);
  for (i64 n : {1, 2, 5, 9}) {
    SCOPED_TRACE(n);
    const Array1<double> a = random_packed(n, rng);
    const Array1<double> b = random_packed(n, rng);
    const Full fa = unpack(a, n), fb = unpack(b, n);
    const Full ab = mul(fa, fb), aba = mul(ab, fa);
    // The fill of 99 would show up in the results if g5vvab added to its output or left elements
    // unwritten. The 5.0 in d below serves the same purpose for g5vvaa.
    Array1<double> w = Array1<double>::sized(n * n, 99.0);
    g5vvab(w, a, b, n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) EXPECT_NEAR(w((j - 1) * n + i), ab[i - 1][j - 1], 1e-13);
    Array1<double> d = Array1<double>::sized(n * (n + 1) / 2, 5.0);
    g5vvaa(d, a, b, w, n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) EXPECT_NEAR(d(i * (i - 1) / 2 + j), aba[i - 1][j - 1], 1e-12);
    // The in-place form overwrites its middle matrix with A B A, so it works on a copy and b stays
    // intact for the trace and the later products.
    Array1<double> x = b;
    g5vvaa_inplace(x, a, w, n);
    for (i64 k = 1; k <= d.size(); ++k) EXPECT_NEAR(x(k), d(k), 1e-13);
    double tr = 0.0;
    for (i64 i = 0; i < n; ++i) tr += ab[i][i];
    EXPECT_NEAR(g5vvtr(a, b, n), tr, 1e-13);
    // Q + s (W P + (W P)') with W = A B as a full matrix.
    const Array1<double> p = random_packed(n, rng);
    Array1<double> q = random_packed(n, rng);
    // g5vvas adds to q, so the starting values are kept to form the expected sum.
    const Array1<double> q0 = q;
    // A B is formed again because w has served as workspace for the two triple products since it
    // was last checked.
    g5vvab(w, a, b, n);
    g5vvas(q, 0.5, p, w, n);
    const Full wp = mul(ab, unpack(p, n));
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j)
        EXPECT_NEAR(q(i * (i - 1) / 2 + j), q0(i * (i - 1) / 2 + j) + 0.5 * (wp[i - 1][j - 1] + wp[j - 1][i - 1]),
                    1e-12);
  }
}

TEST(PackedProducts, SmallClosedCasesAndOrderZero) {
  const Array1<double> a = Array1<double>::from({2.0, 1.0, 3.0});
  const Array1<double> id = Array1<double>::from({1.0, 0.0, 1.0});
  Array1<double> d = Array1<double>::sized(3);
  Array1<double> w = Array1<double>::sized(4);
  g5vvaa(d, a, id, w, 2);
  EXPECT_EQ(d.vec(), (std::vector<double>{5.0, 5.0, 10.0}));
  EXPECT_DOUBLE_EQ(g5vvtr(a, a, 2), 15.0);
  Array1<double> x = Array1<double>::from({4.0, -1.0, 2.0});
  g5vvaa_inplace(x, id, w, 2);
  EXPECT_EQ(x.vec(), (std::vector<double>{4.0, -1.0, 2.0}));
  Array1<double> empty = Array1<double>::sized(0);
  EXPECT_EQ(g5vvtr(empty, empty, 0), 0.0);
  Array1<double> q = Array1<double>::from({1.0});
  // Order zero must leave the output untouched and read nothing from the empty arrays; q keeps its
  // 1.0 through both calls.
  g5vvas(q, 2.0, empty, empty, 0);
  EXPECT_EQ(q(1), 1.0);
  g5vvaa_aba(q, empty, empty, 0);
  EXPECT_EQ(q(1), 1.0);
}

TEST(PackedProducts, ElementsBelowTheThresholdFeedNothing) {
  // A = [[1, e], [e, 1]] with B = I: the off-diagonal of A B is e only when e is not skipped.
  const Array1<double> id = Array1<double>::from({1.0, 0.0, 1.0});
  Array1<double> w = Array1<double>::sized(4);
  // The two values lie on either side of the rule: 5e-13 is skipped, while exactly 1e-12 still
  // counts, so the comparison is strict.
  for (double e : {5e-13, 1e-12}) {
    SCOPED_TRACE(e);
    const Array1<double> a = Array1<double>::from({1.0, e, 1.0});
    g5vvab(w, a, id, 2);
    EXPECT_EQ(w(2), e == 1e-12 ? e : 0.0);
    Array1<double> d = Array1<double>::sized(3);
    g5vvaa(d, a, id, w, 2);
    // In A B A the off-diagonal is 2e when e is used and exactly zero when it is skipped.
    EXPECT_EQ(d(2) != 0.0, e == 1e-12);
  }
  // The threshold applies to the outer matrix only, never to B.
  const Array1<double> a = Array1<double>::from({1.0, 0.0, 1.0});
  const Array1<double> b = Array1<double>::from({1.0, 5e-13, 1.0});
  g5vvab(w, a, b, 2);
  EXPECT_EQ(w(2), 5e-13);
}

TEST(PackedProducts, SparseRowsWithTheirUpperParts) {
  // Rows {(1,1)}, {(2,1),(2,2)}, {(3,2),(3,3)} of a 3 x 3 matrix.
  const std::vector<i64> starts{0, 1, 3};
  const std::vector<i64> columns{1, 1, 2, 2, 3};
  const std::vector<double> values{4.0, 1.0, 5.0, 2.0, 6.0};
  Error_handler errh;
  // The cursor lives outside the loop because it is carried from one row to the next, and the rows
  // are read in ascending order.
  Array1<i64> cursor;
  const std::vector<std::vector<i64>> expected_cols{{1, 2}, {1, 2, 3}, {2, 3}};
  const Full dense{{4, 1, 0}, {1, 5, 2}, {0, 2, 6}};
  for (i64 r = 1; r <= 3; ++r) {
    SCOPED_TRACE(r);
    // Positions whose column is not listed in cols are not checked, so a caller should read row
    // through cols, as the loop below does.
    Array1<double> row = Array1<double>::sized(3, -7.0);
    Array1<i64> cols = Array1<i64>::sized(3);
    i64 count = 0;
    // With lower_only at 0 the reader also returns elements right of the diagonal, taken from
    // later rows. Row 1 stores just (1,1) but yields columns 1 and 2, with values 2 x 4 = 8 and 2
    // x 1 = 2 after scaling by s.
    g5vvar(errh, G5vvar_args{.row = row, .cols = cols, .count = count, .s = 2.0, .r = r, .n = 3,
                             .matrix = {values.data(), starts.data(), columns.data()}, .lower_only = 0,
                             .cursor = cursor});
    // The count is asserted first, since a larger one would index past the expected columns.
    ASSERT_EQ(count, static_cast<i64>(expected_cols[r - 1].size()));
    for (i64 k = 1; k <= count; ++k) {
      EXPECT_EQ(cols(k), expected_cols[r - 1][k - 1]);
      EXPECT_EQ(row(cols(k)), 2.0 * dense[r - 1][cols(k) - 1]);
    }
  }
  EXPECT_EQ(errh.stack.count, 0);
}

}  // namespace
}  // namespace tarvex
