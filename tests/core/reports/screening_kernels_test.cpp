// The screen's kernels: the subset generator against its Gray-code order
// (the listed sequences, forced candidates, fixed sizes reached by
// exchanges), the block rearrangement against the row order it must give,
// and the forward and reverse sweeps against inverses from LAPACK's
// Cholesky routines on random positive definite matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"
#include "portable_random.hpp"
#include "reports/screening_kernels.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

std::vector<i64> members(const Subset_generator& g) {
  std::vector<i64> out;
  for (i64 v = 1; v <= g.nv; ++v)
    if (g.included(v) != 0) out.push_back(v);
  return out;
}

TEST(Scrgen, VisitsTheGrayCodeOrderWithinTheSizeRange) {
  struct Case {
    std::string name;
    i64 nv, forced, lower, upper;
    std::vector<std::vector<i64>> subsets;
    bool ends_on_last_code;
  };
  const std::vector<Case> cases = {
      {"three candidates, all sizes", 3, 0, 0, 3, {{1}, {1, 2}, {2}, {2, 3}, {1, 2, 3}, {1, 3}, {3}}, true},
      {"four candidates up to two",
       4,
       0,
       0,
       2,
       {{1}, {1, 2}, {2}, {2, 3}, {1, 3}, {3}, {3, 4}, {2, 4}, {1, 4}, {4}},
       true},
      {"four candidates of size two", 4, 0, 2, 2, {{2, 3}, {1, 3}, {3, 4}, {2, 4}, {1, 4}}, false},
      {"one forced candidate",
       4,
       1,
       1,
       4,
       {{1, 2}, {1, 2, 3}, {1, 3}, {1, 3, 4}, {1, 2, 3, 4}, {1, 2, 4}, {1, 4}},
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Subset_generator g{.nv = k.nv, .forced = k.forced, .lower = k.lower, .upper = k.upper};
    std::vector<i64> previous;
    for (i64 v = 1; v <= k.lower; ++v) previous.push_back(v);
    for (std::size_t s = 0; s < k.subsets.size(); ++s) {
      i64 dropped = -1, added = -1;
      const i64 status = scrgen(g, dropped, added);
      const std::vector<i64> now = members(g);
      ASSERT_EQ(now, k.subsets[s]) << s;
      const bool last = s + 1 == k.subsets.size() && k.ends_on_last_code;
      EXPECT_EQ(status, last ? scrgen_last_code : static_cast<i64>(now.size()));
      // The move reported is the difference of the two subsets.
      std::set<i64> in(now.begin(), now.end()), before(previous.begin(), previous.end());
      for (i64 v = 1; v <= k.nv; ++v) {
        if (in.count(v) && !before.count(v)) {
          EXPECT_EQ(added, v);
        }
        if (!in.count(v) && before.count(v)) {
          EXPECT_EQ(dropped, v);
        }
      }
      if (added != 0) {
        EXPECT_TRUE(in.count(added) && !before.count(added));
      }
      if (dropped != 0) {
        EXPECT_TRUE(before.count(dropped) && !in.count(dropped));
      }
      // A forced candidate never leaves.
      EXPECT_TRUE(dropped == 0 || dropped > k.forced);
      previous = now;
    }
    if (!k.ends_on_last_code) {
      i64 dropped = -1, added = -1;
      EXPECT_EQ(scrgen(g, dropped, added), scrgen_exhausted);
      EXPECT_EQ(members(g), previous);
    }
  }
}

// A fixed size: every subset of that size once, each reached by an exchange.
TEST(Scrgen, FixedSizeVisitsEverySubsetOnceByExchanges) {
  Subset_generator g{.nv = 6, .forced = 0, .lower = 3, .upper = 3};
  std::set<std::vector<i64>> seen{{1, 2, 3}};
  for (;;) {
    i64 dropped = 0, added = 0;
    const i64 status = scrgen(g, dropped, added);
    if (status == scrgen_exhausted) break;
    EXPECT_NE(dropped, 0);
    EXPECT_NE(added, 0);
    EXPECT_TRUE(seen.insert(members(g)).second);
  }
  EXPECT_EQ(seen.size(), 20u);  // 6 choose 3
}

// Packed matrix of order n whose element (r, c) names its rows: 100 max + min.
Array1<double> labelled(i64 n) {
  Array1<double> a = Array1<double>::sized(packed_size(n), 0.0);
  for (i64 r = 1; r <= n; ++r)
    for (i64 c = 1; c <= r; ++c) a(packed_lower(r, c)) = 100.0 * r + c;
  return a;
}

// The old row held at each position, read back from the labels.
std::vector<i64> row_order(const Array1<double>& a, i64 n) {
  std::vector<i64> out;
  for (i64 r = 1; r <= n; ++r) out.push_back(static_cast<i64>(a(packed_lower(r, r))) % 100);
  // Off-diagonal elements must follow their rows.
  for (i64 r = 1; r <= n; ++r)
    for (i64 c = 1; c < r; ++c) {
      const i64 x = out[static_cast<std::size_t>(r - 1)], y = out[static_cast<std::size_t>(c - 1)];
      EXPECT_EQ(a(packed_lower(r, c)), 100.0 * std::max(x, y) + std::min(x, y)) << r << ", " << c;
    }
  return out;
}

TEST(Smspvp, RearrangesBlocksAndRefusesBadRequests) {
  Array1<i64> sizes = Array1<i64>::sized(3, 0);
  sizes(1) = 2;
  sizes(2) = 3;
  sizes(3) = 1;
  struct Case {
    std::string name;
    i64 i, j, code;
    std::vector<i64> order;  // A = 1 2, B = 3 4 5, C = 6
  };
  const std::vector<Case> cases = {
      {"exchange 1 and 3", 1, 3, smspvp_ok, {6, 3, 4, 5, 1, 2}},
      {"exchange 3 and 2", 3, 2, smspvp_ok, {1, 2, 6, 3, 4, 5}},
      {"move 1 after 3", -1, 3, smspvp_ok, {3, 4, 5, 6, 1, 2}},
      {"move 3 to the front", -3, 0, smspvp_ok, {6, 1, 2, 3, 4, 5}},
      {"move 3 after 1", -3, 1, smspvp_ok, {1, 2, 6, 3, 4, 5}},
      {"exchange 2 with itself", 2, 2, smspvp_ok, {1, 2, 3, 4, 5, 6}},
      {"move 2 where it stands", -2, 1, smspvp_ok, {1, 2, 3, 4, 5, 6}},
      {"first block 0", 0, 2, smspvp_first_block_zero, {1, 2, 3, 4, 5, 6}},
      {"both bad", 0, -1, smspvp_bad_second_block, {1, 2, 3, 4, 5, 6}},
      {"second negative", 1, -2, smspvp_bad_second_block, {1, 2, 3, 4, 5, 6}},
      {"second 0 for an exchange", 1, 0, smspvp_bad_second_block, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Array1<double> a = labelled(6);
    EXPECT_EQ(smspvp(a, k.i, k.j, sizes, 6), k.code);
    EXPECT_EQ(row_order(a, 6), k.order);
  }
  // Blocks beyond the order, or ending on the same row (an empty block).
  Array1<double> a = labelled(5);
  EXPECT_EQ(smspvp(a, 1, 3, sizes, 5), smspvp_beyond_order);
  EXPECT_EQ(row_order(a, 5), (std::vector<i64>{1, 2, 3, 4, 5}));
  Array1<i64> empty = sizes;
  empty(3) = 0;
  Array1<double> b = labelled(6);
  EXPECT_EQ(smspvp(b, 2, 3, empty, 6), smspvp_same_end);
  Array1<i64> negative = sizes;
  negative(1) = -1;
  EXPECT_EQ(smspvp(b, 2, 3, negative, 6), smspvp_negative_size);
  EXPECT_EQ(row_order(b, 6), (std::vector<i64>{1, 2, 3, 4, 5, 6}));
}

// A dense symmetric matrix (row-major, order n).
struct Full {
  i64 n = 0;
  std::vector<double> v;
  double& operator()(i64 r, i64 c) { return v[static_cast<std::size_t>((r - 1) * n + (c - 1))]; }
  double operator()(i64 r, i64 c) const { return v[static_cast<std::size_t>((r - 1) * n + (c - 1))]; }
};

Full random_spd(std::uint64_t seed, i64 n) {
  test::Portable_random r{seed};
  Full x{n, std::vector<double>(static_cast<std::size_t>(n * n))}, m{n, std::vector<double>(static_cast<std::size_t>(n * n))};
  for (double& e : x.v) e = r.normal();
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (i64 k = 1; k <= n; ++k) s += x(i, k) * x(j, k);
      m(i, j) = s;
    }
  return m;
}

// The inverse and log-determinant of the block rows/columns lo..hi by
// LAPACK's Cholesky factorisation and inverse.
Full lapack_inverse(const Full& m, i64 lo, i64 hi, double* logdet = nullptr) {
  const i64 k = hi - lo + 1;
  Full out{k, std::vector<double>(static_cast<std::size_t>(k * k))};
  for (i64 i = 1; i <= k; ++i)
    for (i64 j = 1; j <= k; ++j) out(i, j) = m(lo + i - 1, lo + j - 1);
  const blas_int nk = static_cast<blas_int>(k);
  blas_int info = 0;
  dpotrf_("L", &nk, out.v.data(), &nk, &info, 1);
  EXPECT_EQ(info, 0);
  if (logdet != nullptr) {
    *logdet = 0.0;
    for (i64 i = 1; i <= k; ++i) *logdet += 2.0 * std::log(out(i, i));
  }
  dtrtri_("L", "N", &nk, out.v.data(), &nk, &info, 1, 1);
  EXPECT_EQ(info, 0);
  dlauum_("L", &nk, out.v.data(), &nk, &info, 1);
  EXPECT_EQ(info, 0);
  // The lower triangle (column-major "L") is the upper of the row-major view.
  for (i64 i = 1; i <= k; ++i)
    for (i64 j = 1; j < i; ++j) out(i, j) = out(j, i);
  return out;
}

double packed_at(const Array1<double>& a, i64 r, i64 c) {
  return r >= c ? a(packed_lower(r, c)) : a(packed_lower(c, r));
}

// smifwd from (A_LL, A_TL, A_TT^-1) gives M^-1; smirev then gives back
// A_TT^-1 in the trailing block and V_LL^-1 in the leading one, with the
// log-determinants of the blocks it inverted.
TEST(ScreenSweeps, ForwardThenReverseAgainstLapackInverses) {
  for (const i64 m : {i64{1}, i64{3}, i64{7}}) {
    SCOPED_TRACE("leading block of " + std::to_string(m));
    const i64 n = 7;
    const Full M = random_spd(17 + static_cast<std::uint64_t>(m), n);
    const Full Minv = lapack_inverse(M, 1, n);
    Array1<double> a = Array1<double>::sized(packed_size(n), 0.0);
    for (i64 r = 1; r <= n; ++r)
      for (i64 c = 1; c <= r; ++c) a(packed_lower(r, c)) = M(r, c);
    if (m < n) {
      const Full W = lapack_inverse(M, m + 1, n);
      for (i64 r = 1; r <= n - m; ++r)
        for (i64 c = 1; c <= r; ++c) a(packed_lower(m + r, m + c)) = W(r, c);
    }
    Error_handler errh;
    const Sweep_result fwd = smifwd(errh, a, m, n);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(fwd.nonpositive, 0);
    for (i64 r = 1; r <= n; ++r)
      for (i64 c = 1; c <= r; ++c) EXPECT_NEAR(packed_at(a, r, c), Minv(r, c), 1e-10 * std::fabs(Minv(r, r))) << r << c;

    double logdet_vll = 0.0;
    const Full Vll_inv = lapack_inverse(Minv, 1, m, &logdet_vll);
    const Sweep_result rev = smirev(errh, a, m, n);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(rev.nonpositive, 0);
    EXPECT_NEAR(rev.logdet, logdet_vll, 1e-10 * std::max(1.0, std::fabs(logdet_vll)));
    for (i64 r = 1; r <= m; ++r)
      for (i64 c = 1; c <= r; ++c) EXPECT_NEAR(packed_at(a, r, c), Vll_inv(r, c), 1e-9 * std::fabs(Vll_inv(r, r)));
    if (m < n) {
      const Full W = lapack_inverse(M, m + 1, n);
      for (i64 r = 1; r <= n - m; ++r)
        for (i64 c = 1; c <= r; ++c)
          EXPECT_NEAR(packed_at(a, m + r, m + c), W(r, c), 1e-9 * std::fabs(W(r, r))) << r << c;
    }
  }
}

// A singular leading block is counted, not refused.
TEST(ScreenSweeps, SingularLeadingBlockIsCounted) {
  const i64 n = 3;
  Array1<double> a = Array1<double>::sized(packed_size(n), 0.0);
  // Leading block [[1, 1], [1, 1]] with a trailing identity and no coupling.
  a(packed_lower(1, 1)) = 1.0;
  a(packed_lower(2, 1)) = 1.0;
  a(packed_lower(2, 2)) = 1.0;
  a(packed_lower(3, 3)) = 1.0;
  Error_handler errh;
  const Sweep_result fwd = smifwd(errh, a, 2, n);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(fwd.nonpositive, 1);
  EXPECT_DOUBLE_EQ(a(packed_lower(3, 3)), 1.0);
}

}  // namespace
}  // namespace tarvex
