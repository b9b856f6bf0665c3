// The old-method and the parent-column A-inverse kernels against the tabular
// method (A built from the parents in the test, inverted by Gauss-Jordan,
// log det by Cholesky), and against each other and the main kernel on a
// large random pedigree, element by element.
#include "pedigree/ainv_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/pedigree/pedigree_reference.hpp"
#include "pedigree/g5vaig.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using testing_dense::Dense;
using testing_pedigree::Parents;
namespace tp = testing_pedigree;

// Generations of random matings among the previous two generations, with
// selfing, unknown parents and full sibs, so that inbreeding builds up.
std::vector<Parents> random_pedigree(std::uint64_t seed, i64 founders, i64 generations, i64 per_generation) {
  std::mt19937_64 g(seed);
  std::vector<Parents> p(static_cast<std::size_t>(founders));
  i64 lo = 1;
  for (i64 gen = 1; gen <= generations; ++gen) {
    const i64 hi = static_cast<i64>(p.size());
    std::uniform_int_distribution<i64> pick(lo, hi);
    for (i64 k = 0; k < per_generation; ++k) {
      Parents q{pick(g), pick(g)};
      const auto r = g() % 20;
      if (r == 0) q.m = 0;
      if (r == 1) q.f = 0;
      if (r == 2) q.f = q.m;  // selfing
      if (r == 3 && !p.empty() && k > 0) q = p.back();  // a full sib of the last one
      p.push_back(q);
    }
    lo = std::max<i64>(1, hi - per_generation + 1);
  }
  return p;
}

struct Result {
  Error_handler errh;
  Sparse_mtx_llist store;
  std::vector<double> F;  // 1..n at 0..n-1
  double logdet = 0.0;
};

Result run_old(const std::vector<Parents>& p) {
  Result r;
  const i64 n = static_cast<i64>(p.size());
  const Array2<i64> ped = tp::kernel_pedigree(p);
  Array1<std::pair<double, double>> pairs;
  i64 errors = 0;
  g5vain(r.errh, n, r.store, ped, n, r.logdet, pairs, errors);
  EXPECT_EQ(errors, 0);
  for (i64 k = 1; k <= n && errors == 0; ++k) r.F.push_back(pairs(k).first - 1.0);
  return r;
}

Result run_parent_columns(const std::vector<Parents>& p) {
  Result r;
  const i64 n = static_cast<i64>(p.size());
  const Array2<i64> ped = tp::kernel_pedigree(p);
  Array1<double> F(0, n, 0.0);
  G5vaisic_args a{.n = n};
  g5vaisic(r.errh, r.store, ped, F, a);
  r.logdet = a.logdet;
  EXPECT_EQ(F(0), -1.0);
  for (i64 k = 1; k <= n; ++k) r.F.push_back(F(k));
  return r;
}

Result run_main(const std::vector<Parents>& p) {
  Result r;
  const i64 n = static_cast<i64>(p.size());
  const Array2<i64> ped = tp::kernel_pedigree(p);
  Array1<double> F(0, n, 0.0);
  G5vaig_args a{.n = n};
  g5vaig(r.errh, r.store, ped, F, a);
  EXPECT_EQ(a.fault, 0);
  r.logdet = a.logdet;
  for (i64 k = 1; k <= n; ++k) r.F.push_back(F(k));
  return r;
}

// The lower triangle as (row, column) -> value; false when a chain is broken.
bool elements(const Sparse_mtx_llist& s, i64 n, std::map<std::pair<i64, i64>, double>& out) {
  if (s.kind != sm_linked_list) return false;
  for (i64 k = 1; k <= n; ++k) {
    i64 previous = 0;
    for (i64 e = k; e > 0; e = s.IX(2, e)) {
      const i64 c = s.IX(1, e);
      if (c <= previous || c > k) return false;
      out[{k, c}] += s.X(e);
      previous = c;
    }
    if (previous != k) return false;
  }
  return true;
}

TEST(OtherAinvKernels, MatchTheTabularInverseOnAnInbredPedigree) {
  const std::vector<Parents> p = random_pedigree(52, 12, 6, 25);
  const i64 n = static_cast<i64>(p.size());
  const Dense a = tp::standard_a(p);
  const Dense ainv = tp::inverse(a);
  const double logdet = testing_dense::cholesky_logdet(a);
  double fmax = 0.0;
  for (i64 k = 1; k <= n; ++k) fmax = std::max(fmax, a(k, k) - 1.0);
  ASSERT_GT(fmax, 0.2) << "the pedigree must carry real inbreeding";
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "old method" : "parent columns");
    const Result r = old ? run_old(p) : run_parent_columns(p);
    ASSERT_FALSE(r.errh.terminate);
    ASSERT_EQ(r.errh.count, 0);
    bool ok = false;
    const Dense got = tp::from_linked_list(r.store, n, ok);
    EXPECT_TRUE(ok) << "rows must run in ascending column order and end at the diagonal";
    EXPECT_LT(tp::max_difference(got, ainv), 1e-9);
    EXPECT_NEAR(r.logdet, logdet, 1e-9);
    ASSERT_EQ(static_cast<i64>(r.F.size()), n);
    for (i64 k = 1; k <= n; ++k) EXPECT_NEAR(r.F[std::size_t(k - 1)], a(k, k) - 1.0, 1e-12) << k;
  }
}

// Two founders and their offspring: the closed form of the inverse.
TEST(OtherAinvKernels, FounderTrio) {
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {1, 2}};
  for (const bool old : {true, false}) {
    const Result r = old ? run_old(p) : run_parent_columns(p);
    std::map<std::pair<i64, i64>, double> e;
    ASSERT_TRUE(elements(r.store, 3, e));
    const std::map<std::pair<i64, i64>, double> want = {{{1, 1}, 1.5}, {{2, 1}, 0.5},  {{2, 2}, 1.5},
                                                         {{3, 1}, -1.0}, {{3, 2}, -1.0}, {{3, 3}, 2.0}};
    EXPECT_EQ(e, want);
    EXPECT_DOUBLE_EQ(r.logdet, std::log(0.5));
  }
}

// A selfed line that becomes fully inbred: the old method replaces the
// vanishing Mendelian variance by 0.01 (inverse 100).
TEST(OtherAinvKernels, OldMethodReplacesAVanishingVariance) {
  std::vector<Parents> p = {{0, 0}};
  for (i64 k = 2; k <= 25; ++k) p.push_back({k - 1, k - 1});
  const Result r = run_old(p);
  std::map<std::pair<i64, i64>, double> e;
  ASSERT_TRUE(elements(r.store, 25, e));
  // D_k = 1 - a(k-1)/2 = 0.5^(k-1) until it falls to 1e-5 or below.
  i64 first_replaced = 0;
  for (i64 k = 2; k <= 25 && first_replaced == 0; ++k)
    if (std::ldexp(1.0, static_cast<int>(1 - k)) <= 1e-5) first_replaced = k;
  ASSERT_GT(first_replaced, 0);
  EXPECT_NEAR(e.at({first_replaced - 1, first_replaced - 1}), std::ldexp(1.0, static_cast<int>(first_replaced - 2)) + 100.0,
              1e-6);
  EXPECT_DOUBLE_EQ(e.at({first_replaced, first_replaced - 1}), -100.0);
}

// Faults: a parent after its progeny is listed and counted by the old
// method, and stops the parent-column kernel with a fault index.
TEST(OtherAinvKernels, ParentsAfterProgenyAreFaults) {
  const std::vector<Parents> p = {{0, 0}, {3, 1}, {0, 0}};
  {
    Result r;
    const Array2<i64> ped = tp::kernel_pedigree(p);
    Array1<std::pair<double, double>> pairs;
    i64 errors = 0;
    g5vain(r.errh, 3, r.store, ped, 3, r.logdet, pairs, errors);
    EXPECT_EQ(errors, 1);
    ASSERT_GE(r.errh.count, 1);
    EXPECT_EQ(r.errh.message(1).message, "Pedigree ERROR 2 : 3 PROGENY PRECEDES PARENT!");
    g5vain(r.errh, 3, r.store, ped, 4, r.logdet, pairs, errors);
    EXPECT_TRUE(r.errh.terminate);
    EXPECT_EQ(r.errh.message(r.errh.count).message, "Was not expecting LPED > NAN");
  }
  {
    Result r;
    const Array2<i64> ped = tp::kernel_pedigree(p);
    Array1<double> F(0, 3, 0.0);
    G5vaisic_args a{.n = 3};
    g5vaisic(r.errh, r.store, ped, F, a);
    EXPECT_EQ(a.fault, 2);
    EXPECT_FALSE(r.errh.terminate);
  }
}

// Ten thousand identities over twenty generations: the three kernels store
// the same elements and agree on the inbreeding and the log-determinant.
TEST(OtherAinvKernels, AllKernelsAgreeOnALargePedigree) {
  const std::vector<Parents> p = random_pedigree(2026, 200, 20, 490);
  const i64 n = static_cast<i64>(p.size());
  ASSERT_EQ(n, 10000);
  const Result main = run_main(p), old = run_old(p), cols = run_parent_columns(p);
  std::map<std::pair<i64, i64>, double> em, eo, ec;
  ASSERT_TRUE(elements(main.store, n, em));
  ASSERT_TRUE(elements(old.store, n, eo));
  ASSERT_TRUE(elements(cols.store, n, ec));
  ASSERT_EQ(eo.size(), em.size());
  ASSERT_EQ(ec.size(), em.size());
  double worst_o = 0.0, worst_c = 0.0;
  for (const auto& [key, v] : em) {
    worst_o = std::max(worst_o, std::fabs(eo.at(key) - v) / std::max(1.0, std::fabs(v)));
    worst_c = std::max(worst_c, std::fabs(ec.at(key) - v) / std::max(1.0, std::fabs(v)));
  }
  EXPECT_LT(worst_o, 1e-9);
  EXPECT_LT(worst_c, 1e-9);
  double fmax = 0.0;
  for (i64 k = 0; k < n; ++k) {
    fmax = std::max(fmax, main.F[std::size_t(k)]);
    EXPECT_NEAR(old.F[std::size_t(k)], main.F[std::size_t(k)], 1e-10) << k + 1;
    EXPECT_NEAR(cols.F[std::size_t(k)], main.F[std::size_t(k)], 1e-10) << k + 1;
  }
  EXPECT_GT(fmax, 0.3);
  EXPECT_NEAR(old.logdet, main.logdet, 1e-7 * std::fabs(main.logdet));
  EXPECT_NEAR(cols.logdet, main.logdet, 1e-7 * std::fabs(main.logdet));
}

}  // namespace
}  // namespace tarvex
