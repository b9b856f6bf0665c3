// The eigen-decomposition g5vvev against LAPACK (eigenvalues to the
// bisection's relative width, vectors by their residual A u - lambda u and
// orthogonality), its documented special cases, and the eigenvalue repair
// g5vvpd / g5vvus: the smallest correlation eigenvalue lands on
// mean * (1 - v) with the variances kept, and the result flags.
#include "variance_structures/g5vvev.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/numerics/dense_reference.hpp"
#include "core/numerics/lapack_reference.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {
namespace {

using testing_dense::Dense;
using i64 = std::int64_t;

struct Decomposition {
  Array1<double> a, values, scaled;
  i64 status = -5;
};

Decomposition decompose(const Dense& m, i64 k) {
  Decomposition d;
  d.a = Array1<double>::sized(m.n * m.n);
  for (i64 i = 1; i <= m.n; ++i)
    for (i64 j = 1; j <= m.n; ++j) d.a((j - 1) * m.n + i) = m(i, j);
  Error_handler errh;
  g5vvev(errh, G5vvev_args{.n = m.n, .ld = m.n, .k = k, .a = d.a, .values = d.values, .scaled = d.scaled,
                           .status = d.status});
  EXPECT_FALSE(errh.terminate);
  return d;
}

Dense sample(i64 n) {
  Dense m(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j)
      m(i, j) = m(j, i) = i == j ? 2.0 + 0.3 * static_cast<double>(i) : std::sin(static_cast<double>(3 * i + 7 * j));
  return m;
}

TEST(G5vvev, AgainstLapack) {
  for (i64 n : {i64{3}, i64{5}, i64{8}}) {
    for (i64 k : {n, -n, i64{2}, i64{0}}) {
      SCOPED_TRACE(n * 100 + k);
      const Dense m = sample(n);
      Decomposition d = decompose(m, k);
      ASSERT_EQ(d.status, g5vvev_ok);
      std::vector<double> want = testing_dense::lapack_eigenvalues(m);  // ascending
      if (k >= 0) std::reverse(want.begin(), want.end());
      for (i64 i = 1; i <= n; ++i)
        EXPECT_NEAR(d.values(i), want[static_cast<std::size_t>(i - 1)],
                    2e-6 * std::fabs(want[static_cast<std::size_t>(i - 1)]) + 1e-12);
      for (i64 c = 1; c <= std::llabs(k); ++c) {
        const double l = d.values(c);
        double norm = 0.0;
        for (i64 i = 1; i <= n; ++i) {
          double r = -l * d.a((c - 1) * n + i);
          for (i64 j = 1; j <= n; ++j) r += m(i, j) * d.a((c - 1) * n + j);
          EXPECT_NEAR(r, 0.0, 1e-5 * std::fabs(l) + 1e-8);
          norm += d.a((c - 1) * n + i) * d.a((c - 1) * n + i);
          EXPECT_NEAR(d.scaled((c - 1) * n + i), d.a((c - 1) * n + i) * std::sqrt(std::fabs(l)), 1e-12);
        }
        EXPECT_NEAR(norm, 1.0, 1e-12);
        for (i64 e = 1; e < c; ++e) {
          double dot = 0.0;
          for (i64 i = 1; i <= n; ++i) dot += d.a((c - 1) * n + i) * d.a((e - 1) * n + i);
          EXPECT_NEAR(dot, 0.0, 1e-5);
        }
      }
    }
  }
}

TEST(G5vvev, SpecialCases) {
  Dense two(2);
  two(1, 1) = two(2, 2) = 2.0;
  two(1, 2) = two(2, 1) = 1.0;
  Decomposition d = decompose(two, 2);
  ASSERT_EQ(d.status, g5vvev_ok);
  EXPECT_NEAR(d.values(1), 3.0, 3e-6);
  EXPECT_NEAR(d.values(2), 1.0, 1e-6);
  EXPECT_NEAR(d.a(1), 1.0 / std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(d.a(2), 1.0 / std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(d.scaled(1), std::sqrt(d.values(1)) / std::sqrt(2.0), 1e-6);
  // A diagonal matrix of order 3: the first column is already zero below its sub-diagonal.
  Dense diag(3);
  diag(1, 1) = 1.0;
  diag(2, 2) = 2.0;
  diag(3, 3) = 3.0;
  EXPECT_EQ(decompose(diag, 3).status, g5vvev_zero_column);
  // A repeated eigenvalue (I + J of order 3: 4, 1, 1) still gives orthonormal vectors.
  Dense ij(3);
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) ij(i, j) = i == j ? 2.0 : 1.0;
  Decomposition r = decompose(ij, 3);
  ASSERT_EQ(r.status, g5vvev_ok);
  for (i64 c = 1; c <= 3; ++c)
    for (i64 e = 1; e <= c; ++e) {
      double dot = 0.0;
      for (i64 i = 1; i <= 3; ++i) dot += r.a((c - 1) * 3 + i) * r.a((e - 1) * 3 + i);
      EXPECT_NEAR(dot, c == e ? 1.0 : 0.0, 1e-6);
    }
  // Order 1: the value itself, also as the "scaled" vector.
  Dense one(1);
  one(1, 1) = 4.0;
  Decomposition o = decompose(one, 1);
  EXPECT_EQ(o.values(1), 4.0);
  EXPECT_EQ(o.a(1), 1.0);
  EXPECT_EQ(o.scaled(1), 4.0);
}

Array1<double> packed_of(const Dense& m) {
  Array1<double> p = Array1<double>::sized(m.n * (m.n + 1) / 2);
  for (i64 i = 1; i <= m.n; ++i)
    for (i64 j = 1; j <= i; ++j) p(packed_lower(i, j)) = m(i, j);
  return p;
}

TEST(G5vvpd, ShrinksTheCorrelationSpectrum) {
  // Variances (4, 1, 9) with correlations that make the matrix singular
  // (all 1) or indefinite (a negative eigenvalue). The eigenvectors come
  // from one inverse-iteration step after a bisection to 1e-6, so the
  // rebuilt matrix holds to about 1e-5 relative.
  const double sd[3] = {2.0, 1.0, 3.0};
  for (double r23 : {1.0, -0.9}) {
    SCOPED_TRACE(r23);
    const double corr[3][3] = {{1.0, 1.0, 1.0}, {1.0, 1.0, r23}, {1.0, r23, 1.0}};
    Dense v(3);
    for (i64 i = 1; i <= 3; ++i)
      for (i64 j = 1; j <= 3; ++j) v(i, j) = sd[i - 1] * sd[j - 1] * corr[i - 1][j - 1];
    Array1<double> a = packed_of(v);
    Error_handler errh;
    i64 repairs = 0;
    g5vvus(errh, a, 3, 0, 0, 0.99, repairs);
    EXPECT_EQ(repairs, 1);
    Dense c(3);
    for (i64 i = 1; i <= 3; ++i) {
      EXPECT_NEAR(a(packed_lower(i, i)), sd[i - 1] * sd[i - 1], 1e-4 * sd[i - 1] * sd[i - 1]);
      for (i64 j = 1; j <= 3; ++j) c(i, j) = (i >= j ? a(packed_lower(i, j)) : a(packed_lower(j, i))) / (sd[i - 1] * sd[j - 1]);
    }
    const std::vector<double> lam = testing_dense::lapack_eigenvalues(c);
    EXPECT_NEAR(lam[0], 0.01, 1e-4);  // mean eigenvalue 1 times (1 - 0.99)
    EXPECT_NEAR(lam[0] + lam[1] + lam[2], 3.0, 1e-4);
  }
  // Flags: positive definite enough, a variance below 1e-8, the mode returned.
  Dense pd(2);
  pd(1, 1) = pd(2, 2) = 1.0;
  pd(1, 2) = pd(2, 1) = 0.5;
  Error_handler errh;
  Array1<double> a = packed_of(pd);
  EXPECT_EQ(g5vvpd(errh, a, 2, 0, 0.99), g5vvpd_positive_definite);
  Dense tiny = pd;
  tiny(2, 2) = 1e-9;
  a = packed_of(tiny);
  EXPECT_EQ(g5vvpd(errh, a, 2, 0, 0.99), g5vvpd_nothing_done);
  Dense singular(2);
  singular(1, 1) = singular(2, 2) = singular(1, 2) = singular(2, 1) = 1.0;
  a = packed_of(singular);
  EXPECT_EQ(g5vvpd(errh, a, 2, 3, 0.99), 3);
  EXPECT_EQ(a(2), 1.0);  // unchanged
  // A diagonal matrix of order 3 is left alone (the decomposition stops).
  Dense d3(3);
  d3(1, 1) = d3(2, 2) = d3(3, 3) = 1.0;
  a = packed_of(d3);
  i64 repairs = 0;
  g5vvus(errh, a, 3, 0, 0, 0.99, repairs);
  EXPECT_EQ(repairs, 0);
}

}  // namespace
}  // namespace tarvex
