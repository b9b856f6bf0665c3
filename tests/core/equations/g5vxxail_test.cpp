// Absorption against a dense elimination written here: the same positions
// eliminated in the same order with the same singularity rules give y'Py,
// log|C|, per-term sums of squares and degrees of freedom and the singular
// equations; the solutions, y'Py and log|C| are checked once more against a
// Gaussian solve of the non-singular equations (y'Py = y'R^-1y - r'C^-1r).
// Cases: random mixed models in fill-reducing and natural order, rank-
// deficient and aliased fixed terms (sparse and dense), untouched and
// zero-diagonal equations, an all-dense system, a kept structure refilled,
// 1 and 8 threads, the tolerance rule and the near-singular dense notice.
// Supernodes (sparse runs, the dense tail) against the single-pivot path.
#include "equations/g5vxxail.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <algorithm>
#include <numeric>
#include <random>

#include "equations/g5veorb.hpp"
#include "mme_test_support.hpp"
#include "thread_count.hpp"

namespace tarvex {
namespace {

using test::Dense;
using test::i64;

struct Model {
  Dense c;
  i64 neqd = 1;
  std::vector<i64> term;  // term number of each equation (index 1..n), 0 for the response
  i64 nterm = 0;
};

// Records with a response, fixed factors (levels per factor), random
// factors (levels, ratio lambda added to their diagonal) and covariates.
Model mixed_model(std::mt19937_64& gen, i64 nrec, const std::vector<i64>& fixed, const std::vector<i64>& random,
                  i64 ncov, double lambda, bool fixed_dense) {
  i64 n = 1;
  std::vector<i64> first;
  Model m;
  m.term.push_back(0);
  m.term.push_back(0);
  i64 t = 0;
  auto add_term = [&](i64 size) {
    first.push_back(n + 1);
    ++t;
    for (i64 k = 0; k < size; ++k) m.term.push_back(t);
    n += size;
  };
  for (i64 f : fixed) add_term(f);
  if (ncov > 0) add_term(ncov);
  for (i64 r : random) add_term(r);
  m.nterm = t;
  m.c = test::dense_zero(n);
  m.neqd = fixed_dense ? 1 + std::accumulate(fixed.begin(), fixed.end(), i64{0}) + ncov : 1;
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 r = 0; r < nrec; ++r) {
    std::vector<std::pair<i64, double>> row{{1, 10.0 + 2.0 * nd(gen)}};
    std::size_t ti = 0;
    for (i64 f : fixed) row.push_back({first[ti++] + std::uniform_int_distribution<i64>(0, f - 1)(gen), 1.0});
    if (ncov > 0) {
      for (i64 k = 0; k < ncov; ++k) row.push_back({first[ti] + k, nd(gen)});
      ++ti;
    }
    for (i64 rl : random) row.push_back({first[ti++] + std::uniform_int_distribution<i64>(0, rl - 1)(gen), 1.0});
    for (auto [i, vi] : row)
      for (auto [j, vj] : row) m.c[i][j] += vi * vj;
  }
  std::size_t ti = fixed.size() + (ncov > 0 ? 1 : 0);
  for (i64 rl : random) {
    for (i64 k = 0; k < rl; ++k) m.c[first[ti] + k][first[ti] + k] += lambda;
    ++ti;
  }
  return m;
}

struct Ref {
  double ypy = 0, logdet = 0;
  std::vector<double> termss;
  std::vector<i64> termdf;
  i64 nsing = 0;
  std::vector<char> singular;  // by equation
};

// Dense elimination of positions n..2 with the absorption's rules.
Ref dense_ldl(const Model& m, const Array2<i64>& order, double tol) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  Dense a = test::dense_zero(n);
  for (i64 p = 1; p <= n; ++p)
    for (i64 q = 1; q <= n; ++q) a[p][q] = m.c[order(2, p)][order(2, q)];
  Ref r;
  r.termss.assign(static_cast<std::size_t>(m.nterm + 1), 0.0);
  r.termdf.assign(static_cast<std::size_t>(m.nterm + 1), 0);
  r.singular.assign(static_cast<std::size_t>(n + 1), 0);
  for (i64 p = n; p >= 2; --p) {
    // The criterion is relative to the equation's assembled diagonal.
    const i64 e = order(2, p);
    const double c = m.c[e][e];
    const double crit = c != 0.0 ? std::abs(c) * tol : tol;
    const double d = a[p][p];
    const bool ok = p > m.neqd ? std::abs(d) > crit : std::abs(d) >= crit;
    if (!ok) {
      r.singular[static_cast<std::size_t>(e)] = 1;
      ++r.nsing;
      continue;
    }
    r.logdet += std::log(std::abs(d));
    const i64 t = m.term[static_cast<std::size_t>(e)];
    r.termss[static_cast<std::size_t>(t)] += a[1][p] * a[1][p] / d;
    r.termdf[static_cast<std::size_t>(t)] += 1;
    for (i64 i = 1; i < p; ++i)
      for (i64 j = 1; j < p; ++j) a[i][j] -= a[i][p] * a[j][p] / d;
  }
  r.ypy = a[1][1];
  return r;
}

// Gaussian solve of the non-singular equations: solutions (0 for singular),
// y'R^-1y - r'b and log|C_NN|.
struct Solve {
  std::vector<double> b;
  double ypy = 0, logdet = 0;
};
Solve gauss(const Model& m, const std::vector<char>& singular) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  std::vector<i64> idx;
  for (i64 e = 2; e <= n; ++e)
    if (!singular[static_cast<std::size_t>(e)]) idx.push_back(e);
  const std::size_t k = idx.size();
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) a[i][j] = m.c[idx[i]][idx[j]];
    a[i][k] = m.c[idx[i]][1];
  }
  Solve s;
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t piv = c;
    for (std::size_t i = c + 1; i < k; ++i)
      if (std::abs(a[i][c]) > std::abs(a[piv][c])) piv = i;
    std::swap(a[c], a[piv]);
    s.logdet += std::log(std::abs(a[c][c]));
    for (std::size_t i = c + 1; i < k; ++i) {
      const double f = a[i][c] / a[c][c];
      for (std::size_t j = c; j <= k; ++j) a[i][j] -= f * a[c][j];
    }
  }
  std::vector<double> x(k);
  for (std::size_t c = k; c-- > 0;) {
    double v = a[c][k];
    for (std::size_t j = c + 1; j < k; ++j) v -= a[c][j] * x[j];
    x[c] = v / a[c][c];
  }
  s.b.assign(static_cast<std::size_t>(n + 1), 0.0);
  s.ypy = m.c[1][1];
  for (std::size_t i = 0; i < k; ++i) {
    s.b[static_cast<std::size_t>(idx[i])] = x[i];
    s.ypy -= m.c[idx[i]][1] * x[i];
  }
  return s;
}

struct Absorbed {
  Error_handler errh;
  test::Assembled as;
  Sparse_mtx_llist factor;
  Absorption_symbolic symbolic;
  Array2<i64> eqorder;
  Array1<i64> coltop;
  Array1<double> dpiv, termss, sol;
  Array1<i64> termdf;
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
  double logdet = 0;
};

void absorb(Absorbed& r, const Model& m, i64 iteration = 1, i64 threads = 1, i64 single = 0,
            i64* snode_positions = nullptr) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  r.as = test::assemble(m.c, m.neqd);
  if (!r.coltop.allocated()) r.coltop.allocate(1, n, 0);
  if (!r.dpiv.allocated()) r.dpiv.allocate(1, n, 0.0);
  r.sol.allocate(1, n, 0.0);
  r.termss.allocate(1, std::max<i64>(m.nterm, 1), 0.0);
  r.termdf.allocate(1, std::max<i64>(m.nterm, 1), 0);
  for (i64 e = 1; e <= n; ++e) r.eqorder(1, e) = m.term[static_cast<std::size_t>(e)];
  g5vxxail(r.errh, G5vxxail_args{.NEQD = m.neqd, .NEQ = n, .nterm = m.nterm, .iteration = iteration,
                                 .threads = threads, .AIOPT61 = single, .xsmd = &r.as.xsmd, .store = &r.as.store,
                                 .factor = &r.factor, .symbolic = &r.symbolic, .eqorder = &r.eqorder,
                                 .coltop = &r.coltop, .dpiv = &r.dpiv,
                                 .AIOPT40 = &r.aiopt40, .nlagr = &r.nlagr, .logdet = &r.logdet,
                                 .termss = &r.termss, .termdf = &r.termdf, .nsing = &r.nsing, .sol = &r.sol,
                                 .status = &r.status, .snode_positions = snode_positions});
}

Array2<i64> fill_reducing(const Model& m) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  test::Assembled as = test::assemble(m.c, m.neqd);
  Array2<i64> o = Array2<i64>::sized(2, n);
  Error_handler errh;
  g5veorb(errh, as.store, o, G5veorb_args{.NEQD = m.neqd, .n = n, .ISORT = 2});
  EXPECT_FALSE(errh.terminate);
  return o;
}

void expect_matches(const Absorbed& r, const Model& m, const Array2<i64>& order) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  ASSERT_FALSE(r.errh.terminate);
  const Ref ref = dense_ldl(m, order, 1e-8);
  const double scale = std::abs(m.c[1][1]);
  EXPECT_NEAR(r.as.xsmd(1), ref.ypy, 1e-9 * scale);
  EXPECT_NEAR(r.logdet, ref.logdet, 1e-9 * std::max(1.0, std::abs(ref.logdet)));
  EXPECT_EQ(r.nsing, ref.nsing);
  for (i64 t = 1; t <= m.nterm; ++t) {
    EXPECT_EQ(r.termdf(t), ref.termdf[static_cast<std::size_t>(t)]) << t;
    EXPECT_NEAR(r.termss(t), ref.termss[static_cast<std::size_t>(t)], 1e-8 * scale) << t;
  }
  for (i64 p = 2; p <= n; ++p) {
    const i64 e = r.eqorder(2, p);
    EXPECT_EQ(r.dpiv(p) == 0.0, ref.singular[static_cast<std::size_t>(e)] != 0) << e;
  }
  const Solve s = gauss(m, ref.singular);
  EXPECT_NEAR(r.as.xsmd(1), s.ypy, 1e-8 * scale);
  EXPECT_NEAR(r.logdet, s.logdet, 1e-8 * std::max(1.0, std::abs(s.logdet)));
  for (i64 e = 2; e <= n; ++e) EXPECT_NEAR(r.sol(e), s.b[static_cast<std::size_t>(e)], 1e-7) << e;
}

void set_order(Absorbed& r, const Array2<i64>& order) {
  r.eqorder = Array2<i64>::sized(2, order.columns());
  for (i64 p = 1; p <= order.columns(); ++p) r.eqorder(2, p) = order(2, p);
}

TEST(G5vxxail, MixedModelsMatchTheDenseEliminationInTheSameOrder) {
  struct Case {
    const char* name;
    std::vector<i64> fixed, random;
    i64 ncov;
    bool dense, fill_reducing;
    i64 single;
  };
  const std::vector<Case> cases{
      {"one random term, natural order", {3}, {40}, 0, false, false, 0},
      {"crossed random terms, fill-reducing", {4}, {30, 25}, 2, false, true, 0},
      {"crossed, single pivots only", {4}, {30, 25}, 2, false, true, 1},
      {"fixed terms dense", {3, 5}, {20, 20}, 1, true, true, 0},
      {"rank-deficient fixed terms sparse", {3, 4}, {15}, 0, false, true, 0},
      {"rank-deficient fixed terms dense", {3, 4}, {15}, 0, true, false, 0},
  };
  std::mt19937_64 gen(42);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Model m = mixed_model(gen, 300, cs.fixed, cs.random, cs.ncov, 2.5, cs.dense);
    const i64 n = static_cast<i64>(m.c.size()) - 1;
    const Array2<i64> order = cs.fill_reducing ? fill_reducing(m) : test::natural_order(n);
    Absorbed r;
    set_order(r, order);
    absorb(r, m, 1, 1, cs.single);
    expect_matches(r, m, order);
    if (cs.name[0] == 'r') {
      EXPECT_GE(r.nsing, 1);
    }
  }
}

TEST(G5vxxail, RandomOrdersMatchTheDenseElimination) {
  // Random permutations of the sparse equations, with and without pairs,
  // some with rank-deficient fixed terms in the sparse part.
  std::mt19937_64 gen(77);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const bool deficient = round % 3 == 0;
    const Model m = mixed_model(gen, 80, deficient ? std::vector<i64>{3, 3} : std::vector<i64>{4}, {12, 9}, round % 2,
                                0.5 + round, round % 4 == 1);
    const i64 n = static_cast<i64>(m.c.size()) - 1;
    Array2<i64> order = test::natural_order(n);
    std::vector<i64> sparse;
    for (i64 e = m.neqd + 1; e <= n; ++e) sparse.push_back(e);
    std::shuffle(sparse.begin(), sparse.end(), gen);
    for (std::size_t k = 0; k < sparse.size(); ++k) {
      order(2, m.neqd + 1 + static_cast<i64>(k)) = sparse[k];
      order(1, sparse[k]) = m.neqd + 1 + static_cast<i64>(k);
    }
    Absorbed r;
    set_order(r, order);
    absorb(r, m, 1, 1 + round % 4, round % 2);
    expect_matches(r, m, order);
  }
}

TEST(G5vxxail, AliasedAndUntouchedEquationsAreSingular) {
  std::mt19937_64 gen(3);
  Model m = mixed_model(gen, 200, {4}, {25}, 0, 1.5, false);
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  // A copy of equation 3 (an aliased column) appended, and an untouched one.
  Model a;
  a.neqd = 1;
  a.nterm = m.nterm + 2;
  a.c = test::dense_zero(n + 2);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) a.c[i][j] = m.c[i][j];
  for (i64 j = 1; j <= n; ++j) a.c[n + 1][j] = a.c[j][n + 1] = m.c[3][j];
  a.c[n + 1][n + 1] = m.c[3][3];
  a.term = m.term;
  a.term.push_back(m.nterm + 1);
  a.term.push_back(m.nterm + 2);
  const Array2<i64> order = test::natural_order(n + 2);
  Absorbed r;
  set_order(r, order);
  absorb(r, a);
  expect_matches(r, a, order);
  EXPECT_EQ(r.termdf(m.nterm + 2), 0);
  EXPECT_EQ(r.termss(m.nterm + 2), 0.0);
  EXPECT_EQ(r.sol(n + 2), 0.0);
  EXPECT_GE(r.nsing, 2);  // the untouched equation and one of the aliased pair and the fixed aliasing
}

TEST(G5vxxail, SameResultsOnOneAndEightThreads) {
  // Long columns (crossed factors) and a dense block above 100 equations;
  // then two crossed factors in the natural order, whose tail of sparse
  // columns fills to a clique of 640 levels: those columns are eliminated in
  // the threads' team, single pivots (over 512 targets, shared out as
  // tasks) or supernodes (their trailing updates as tasks, each formed a
  // block of rows at a time).
  struct Case {
    const char* name;
    i64 nrec;
    std::vector<i64> random;
    i64 ncov;
    bool fill_reducing;
    i64 single;  // single pivots only
  };
  const std::vector<Case> cases{
      {"crossed with a dense block", 1500, {60, 50}, 110, true, 0},
      {"a clique of 640, single pivots", 4000, {640, 650}, 0, false, 1},
      {"a clique of 640, supernodes", 4000, {640, 650}, 0, false, 0},
      {"a clique of 1,300, supernodes", 8000, {1300, 1310}, 0, false, 0},
  };
  std::mt19937_64 gen(9);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Model m = mixed_model(gen, cs.nrec, {}, cs.random, cs.ncov, 1.0, true);
    const i64 n = static_cast<i64>(m.c.size()) - 1;
    const Array2<i64> order = cs.fill_reducing ? fill_reducing(m) : test::natural_order(n);
    Absorbed one, eight;
    set_order(one, order);
    set_order(eight, order);
    {
      test::ThreadCount tc(1);
      absorb(one, m, 1, 1, cs.single);
    }
    {
      test::ThreadCount tc(8);
      absorb(eight, m, 1, 8, cs.single);
    }
    ASSERT_FALSE(one.errh.terminate);
    ASSERT_FALSE(eight.errh.terminate);
    EXPECT_EQ(one.as.xsmd(1), eight.as.xsmd(1));
    EXPECT_EQ(one.logdet, eight.logdet);
    EXPECT_EQ(one.nsing, eight.nsing);
    for (i64 t = 1; t <= m.nterm; ++t) EXPECT_EQ(one.termss(t), eight.termss(t));
    for (i64 e = 1; e <= n; ++e) EXPECT_EQ(one.sol(e), eight.sol(e));
    for (i64 p = 1; p <= n; ++p) EXPECT_EQ(one.dpiv(p), eight.dpiv(p));
    // The single thread's path is held to the dense elimination elsewhere.
    if (cs.ncov > 0) expect_matches(eight, m, order);
  }
}

TEST(G5vxxail, KeptStructureIsRefilledWithFreshValues) {
  std::mt19937_64 gen(5);
  const Model m1 = mixed_model(gen, 250, {3}, {20, 15}, 0, 2.0, false);
  Model m2 = m1;
  for (auto& row : m2.c)
    for (double& v : row) v *= 1.5;
  for (i64 i = 2; i < static_cast<i64>(m2.c.size()); ++i) m2.c[i][1] = m2.c[1][i] = m1.c[i][1] * 0.5;
  const Array2<i64> order = fill_reducing(m1);
  Absorbed r;
  set_order(r, order);
  absorb(r, m1);
  expect_matches(r, m1, order);
  EXPECT_TRUE(r.symbolic.valid);
  // The second call forms the same sizes: the factor and the pattern keep
  // their storage, and the factor its slots.
  const i64 factor_size = r.factor.SIZE, pattern_size = r.symbolic.values.SIZE;
  const Spmt_index* factor_rows = r.factor.IX.data();
  const double* pattern_values = r.symbolic.values.X.data();
  const Array1<i64> coltop = r.coltop;
  absorb(r, m2, 2);
  expect_matches(r, m2, order);
  EXPECT_EQ(r.factor.SIZE, factor_size);
  EXPECT_EQ(r.factor.IX.data(), factor_rows);
  EXPECT_EQ(r.symbolic.values.SIZE, pattern_size);
  EXPECT_EQ(r.symbolic.values.X.data(), pattern_values);
  for (i64 p = 1; p <= coltop.ubound(); ++p) EXPECT_EQ(r.coltop(p), coltop(p)) << p;
}

// A later iteration whose store holds couplings that were zero when the
// structure was built (a correlation that has grown): the structure is
// built again for the same order and no value is lost.
TEST(G5vxxail, KeptStructureIsRebuiltWhenTheStoreGrows) {
  std::mt19937_64 gen(11);
  const Model m1 = mixed_model(gen, 120, {3}, {30}, 0, 2.0, false);
  Model m2 = m1;
  const i64 n = static_cast<i64>(m1.c.size()) - 1;
  i64 added = 0;
  for (i64 i = 5; i <= n; ++i)
    for (i64 j = 5; j < i; ++j)
      if (m1.c[i][j] == 0.0 && (i + j) % 7 == 0) {
        m2.c[i][j] = m2.c[j][i] = -0.3;
        ++added;
      }
  ASSERT_GT(added, 0);
  const Array2<i64> order = fill_reducing(m1);
  Absorbed r;
  set_order(r, order);
  absorb(r, m1);
  expect_matches(r, m1, order);
  ASSERT_TRUE(r.symbolic.valid);
  absorb(r, m2, 2);
  expect_matches(r, m2, order);
  EXPECT_EQ(r.errh.count, 0);
  for (i64 p = 1; p <= n; ++p) EXPECT_EQ(r.eqorder(2, p), order(2, p)) << p;
  // The rebuilt structure is kept for the next iteration.
  EXPECT_TRUE(r.symbolic.valid);
  absorb(r, m2, 3);
  expect_matches(r, m2, order);
}

TEST(G5vxxail, AllDenseSystem) {
  std::mt19937_64 gen(8);
  Model m = mixed_model(gen, 100, {3, 3}, {}, 2, 0.0, true);
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  ASSERT_EQ(m.neqd, n);
  Absorbed r;
  set_order(r, test::natural_order(n));
  absorb(r, m);
  expect_matches(r, m, test::natural_order(n));
  EXPECT_EQ(r.coltop(n), 1);
  EXPECT_EQ(r.nsing, 1);
}

TEST(G5vxxail, ZeroDiagonalIsRescuedInIterationOneAndSingularLater) {
  // Equation 4 has an exactly zero diagonal and couples to equation 3 only.
  const i64 n = 6;
  Model m;
  m.c = test::dense_zero(n);
  m.nterm = 1;
  m.term = {0, 0, 1, 1, 1, 1, 1};
  const double vals[7][7] = {{0}, {0, 20, 1, 2, 0.5, 1, 2}, {0, 1, 4, 1, 0, 0, 0}, {0, 2, 1, 5, 3, 0, 0},
                             {0, 0.5, 0, 3, 0, 0, 0}, {0, 1, 0, 0, 0, 4, 1}, {0, 2, 0, 0, 0, 1, 3}};
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) m.c[i][j] = vals[i][j];
  // Order 1 2 4 3 5 6: equation 3 (position 4) is eliminated before 4
  // (position 3), so the pre-pass leaves it and the pivot of 4 is 0 - 9/5.
  Array2<i64> order = test::natural_order(n);
  order(2, 3) = 4;
  order(2, 4) = 3;
  order(1, 4) = 3;
  order(1, 3) = 4;
  Absorbed r;
  set_order(r, order);
  absorb(r, m);
  expect_matches(r, m, order);
  // The natural order puts 4 above its neighbour: the pre-pass moves 3 up to
  // the position of 4, so 4 is eliminated right after it.
  Absorbed q;
  set_order(q, test::natural_order(n));
  absorb(q, m);
  ASSERT_FALSE(q.errh.terminate);
  EXPECT_EQ(q.eqorder(2, 4), 3);
  EXPECT_EQ(q.eqorder(2, 3), 4);
  Array2<i64> moved = test::natural_order(n);
  for (i64 p = 1; p <= n; ++p) {
    moved(2, p) = q.eqorder(2, p);
    moved(1, moved(2, p)) = p;
  }
  expect_matches(q, m, moved);
}

TEST(G5vxxail, ZeroPivotRescueMovesEquationsInIterationOne) {
  // After eliminating 4, the pivot of 3 is 2 - 2*2/2 = 0 exactly, while its
  // coupling to 2 stays 1: row 2 rescues position 3.
  const i64 n = 4;
  Model m;
  m.c = test::dense_zero(n);
  m.nterm = 1;
  m.term = {0, 0, 1, 1, 1};
  const double vals[5][5] = {{0}, {0, 9, 1, 1, 2}, {0, 1, 3, 1, 0}, {0, 1, 1, 2, 2}, {0, 2, 0, 2, 2}};
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) m.c[i][j] = vals[i][j];
  Absorbed r;
  set_order(r, test::natural_order(n));
  absorb(r, m, 1, 1, 1);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.nlagr, 1);
  EXPECT_FALSE(r.symbolic.valid);
  EXPECT_EQ(r.eqorder(2, 3), 2);
  EXPECT_EQ(r.eqorder(2, 2), 3);
  // Iteration 2 with the same situation: singular, no rescue.
  Absorbed s;
  set_order(s, test::natural_order(n));
  absorb(s, m, 2, 1, 1);
  ASSERT_FALSE(s.errh.terminate);
  EXPECT_EQ(s.nlagr, 0);
  EXPECT_EQ(s.nsing, 1);
  expect_matches(s, m, test::natural_order(n));
}

TEST(G5vxxail, SampledSolutionOnlyInTheRequestedRange) {
  std::mt19937_64 gen(12);
  const Model m = mixed_model(gen, 200, {3, 3}, {20}, 0, 2.0, false);
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  const Array2<i64> order = fill_reducing(m);
  Absorbed plain;
  set_order(plain, order);
  absorb(plain, m);
  ASSERT_FALSE(plain.errh.terminate);

  Absorbed r;
  set_order(r, order);
  r.as = test::assemble(m.c, m.neqd);
  r.coltop.allocate(1, n, 0);
  r.dpiv.allocate(1, n, 0.0);
  r.sol.allocate(1, 2 * n, 7.0);
  r.termss.allocate(1, m.nterm, 0.0);
  r.termdf.allocate(1, m.nterm, 0);
  for (i64 e = 1; e <= n; ++e) r.eqorder(1, e) = m.term[static_cast<std::size_t>(e)];
  Random_number_generators rng;
  std::int32_t used = 0;
  g5ursi(4711, 1, used, rng);
  rng.current_stream = 1;
  const i64 h1 = 1, h2 = 20;  // fixed equations 2..7 (one singular) and random 8..20 of 8..27
  g5vxxail(r.errh, G5vxxail_args{.NEQD = m.neqd, .NEQ = n, .nterm = m.nterm, .h1 = h1, .h2 = h2,
                                 .stream = &rng, .xsmd = &r.as.xsmd, .store = &r.as.store, .factor = &r.factor,
                                 .symbolic = &r.symbolic, .eqorder = &r.eqorder,
                                 .coltop = &r.coltop, .dpiv = &r.dpiv, .AIOPT40 = &r.aiopt40, .nlagr = &r.nlagr,
                                 .logdet = &r.logdet, .termss = &r.termss, .termdf = &r.termdf,
                                 .nsing = &r.nsing, .sol = &r.sol, .status = &r.status});
  ASSERT_FALSE(r.errh.terminate);
  std::vector<i64> pos(static_cast<std::size_t>(n + 1));
  for (i64 p = 1; p <= n; ++p) pos[static_cast<std::size_t>(r.eqorder(2, p))] = p;
  i64 drawn = 0;
  for (i64 e = 2; e <= n; ++e) {
    EXPECT_EQ(r.sol(e), plain.sol(e)) << e;  // the solutions themselves are unchanged
    const bool singular = r.dpiv(pos[static_cast<std::size_t>(e)]) == 0.0;
    if (e > h1 && e <= h2 && !singular) {
      EXPECT_NE(r.sol(n + e), 7.0) << e;
      ++drawn;
    } else {
      EXPECT_EQ(r.sol(n + e), 7.0) << e;
    }
  }
  EXPECT_GE(drawn, 10);
  EXPECT_GE(r.nsing, 1);  // two fixed factors with an intercept each
}

TEST(G5vxxail, ToleranceRule) {
  EXPECT_EQ(g5vxxail_tolerance(0, 1, 1, 100, false), 1e-8);
  EXPECT_EQ(g5vxxail_tolerance(2, 1, 1, 100, false), double(100.0f) * 1e-8);
  EXPECT_EQ(g5vxxail_tolerance(-1, 1, 1, 100, false), 1.0000000149011612e-01 * 1e-8);
  EXPECT_EQ(g5vxxail_tolerance(0, 1, 1, 2000000, false), 1e-8 * 5.0);
  EXPECT_EQ(g5vxxail_tolerance(0, 3, 3, 100, false), 1e-8 * 100.0);
  EXPECT_EQ(g5vxxail_tolerance(0, 3, 1, 100, true), 1e-9);
}

TEST(G5vxxail, NearSingularDensePivotNotice) {
  struct Case {
    const char* name;
    double excess;  // C33 - 1: the pivot of position 3 after 4
    bool eliminated;
    const char* continuation;
  };
  const Case cases[] = {
      {"rescued", 5e-9, true, "assuming it is not singular, so setting the tolerance option to -1"},
      {"kept singular", 5e-10, false, "set the tolerance option to -2 if it should not be singular"},
      {"plainly singular", 5e-11, false, nullptr},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const i64 n = 5;
    Model m;
    m.c = test::dense_zero(n);
    m.neqd = 5;
    m.nterm = 1;
    m.term = {0, 0, 1, 1, 1, 1};
    m.c[1][1] = 10;
    m.c[2][2] = 1;
    m.c[3][2] = m.c[2][3] = 0.5;
    m.c[3][3] = 1 + cs.excess;
    m.c[4][3] = m.c[3][4] = 1;
    m.c[4][4] = 1;
    m.c[5][5] = 2;
    m.c[5][1] = m.c[1][5] = 1;
    Absorbed r;
    set_order(r, test::natural_order(n));
    absorb(r, m);
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_EQ(r.dpiv(3) != 0.0, cs.eliminated);
    if (cs.continuation) {
      ASSERT_GE(r.errh.count, 2);
      EXPECT_EQ(r.errh.message(r.errh.count - 1).message, "equation 3 appears singular");
      EXPECT_EQ(r.errh.message(r.errh.count - 1).etype, etype_notice);
      EXPECT_EQ(r.errh.message(r.errh.count).message, cs.continuation);
    } else {
      EXPECT_EQ(r.errh.count, 0);
    }
    EXPECT_EQ(r.aiopt40, cs.eliminated ? -1 : 0);
  }
}


// Supernodes on (the default) and off (single pivots only) give the same
// y'Py, log|C|, per-term sums, singular equations and solutions, on 1 and 8
// threads: long runs of nested sparse columns (crossed random factors, with
// an aliased level and an equation already known singular inside the runs)
// and a dense block above 500 equations.
struct Outcome {
  double ypy = 0, logdet = 0;
  i64 nsing = 0, snodes = 0;
  std::vector<double> termss, sol, dpiv;
  std::vector<i64> termdf, eqterm;
};

Outcome run_path(const Model& m, const Array2<i64>& order, i64 single, int threads, const std::vector<i64>& known,
                 const std::vector<i64>& no_term) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  test::ThreadCount tc(threads);
  Absorbed r;
  set_order(r, order);
  Model mk = m;
  for (i64 e : known) mk.term[static_cast<std::size_t>(e)] = -mk.term[static_cast<std::size_t>(e)];
  for (i64 e : no_term) mk.term[static_cast<std::size_t>(e)] = 0;
  Outcome o;
  absorb(r, mk, 1, threads, single, &o.snodes);
  EXPECT_FALSE(r.errh.terminate);
  o.ypy = r.as.xsmd(1);
  o.logdet = r.logdet;
  o.nsing = r.nsing;
  for (i64 t = 1; t <= m.nterm; ++t) {
    o.termss.push_back(r.termss(t));
    o.termdf.push_back(r.termdf(t));
  }
  for (i64 e = 1; e <= n; ++e) {
    o.sol.push_back(r.sol(e));
    o.eqterm.push_back(r.eqorder(1, e));
  }
  for (i64 p = 1; p <= n; ++p) o.dpiv.push_back(r.dpiv(p));
  return o;
}

void expect_same(const Outcome& a, const Outcome& b, double scale) {
  EXPECT_NEAR(a.ypy, b.ypy, 1e-10 * scale);
  EXPECT_NEAR(a.logdet, b.logdet, 1e-10 * std::max(1.0, std::abs(a.logdet)));
  EXPECT_EQ(a.nsing, b.nsing);
  EXPECT_EQ(a.termdf, b.termdf);
  EXPECT_EQ(a.eqterm, b.eqterm);
  for (std::size_t t = 0; t < a.termss.size(); ++t) EXPECT_NEAR(a.termss[t], b.termss[t], 1e-9 * scale) << t;
  for (std::size_t p = 0; p < a.dpiv.size(); ++p) {
    EXPECT_EQ(a.dpiv[p] == 0.0, b.dpiv[p] == 0.0) << p + 1;
    EXPECT_NEAR(a.dpiv[p], b.dpiv[p], 1e-9 * std::abs(b.dpiv[p])) << p + 1;
  }
  for (std::size_t e = 0; e < a.sol.size(); ++e)
    EXPECT_NEAR(a.sol[e], b.sol[e], 1e-8 * std::max(1.0, std::abs(b.sol[e]))) << e + 1;
}

TEST(G5vxxail, SupernodesGiveTheSinglePivotResults) {
  struct Case {
    const char* name;
    std::vector<i64> fixed, random;
    i64 ncov, nrec;
    bool dense, fill_reducing, alias;
    std::vector<i64> known;    // equations whose term number is already negative
    std::vector<i64> no_term;  // equations with term number 0 (no fill passed on)
    i64 min_snodes;
  };
  const std::vector<Case> cases{
      {"crossed, natural order", {3}, {170, 140}, 0, 2500, false, false, false, {}, {}, 100},
      {"crossed, fill-reducing order", {3}, {170, 140}, 1, 2500, false, true, false, {}, {}, 50},
      {"aliased level and known singular ones inside runs", {3, 2}, {170, 140}, 0, 2500, false, false, true, {130, 160},
       {}, 50},
      {"equations without term inside runs", {3}, {170, 140}, 0, 2500, false, false, false, {}, {120, 150, 300}, 50},
      {"dense block of 560", {}, {120}, 560, 900, true, true, false, {}, {}, 80},
  };
  std::mt19937_64 gen(2027);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Model m = mixed_model(gen, cs.nrec, cs.fixed, cs.random, cs.ncov, 1.5, cs.dense);
    if (cs.alias) {
      // A copy of a level of the first random factor (position 150, inside
      // the runs of that factor), eliminated first.
      const i64 n0 = static_cast<i64>(m.c.size()) - 1;
      const i64 src = 150;
      Model a = m;
      a.c = test::dense_zero(n0 + 1);
      for (i64 i = 1; i <= n0; ++i)
        for (i64 j = 1; j <= n0; ++j) a.c[i][j] = m.c[i][j];
      for (i64 j = 1; j <= n0; ++j) a.c[n0 + 1][j] = a.c[j][n0 + 1] = m.c[src][j];
      a.c[n0 + 1][n0 + 1] = m.c[src][src];
      a.term.push_back(m.term[static_cast<std::size_t>(src)]);
      m = a;
    }
    const i64 n = static_cast<i64>(m.c.size()) - 1;
    const Array2<i64> order = cs.fill_reducing ? fill_reducing(m) : test::natural_order(n);
    const Outcome single = run_path(m, order, 1, 1, cs.known, cs.no_term);
    EXPECT_EQ(single.snodes, 0);
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      const Outcome sn = run_path(m, order, 0, threads, cs.known, cs.no_term);
      EXPECT_GE(sn.snodes, cs.min_snodes);
      expect_same(sn, single, std::abs(m.c[1][1]));
    }
    if (cs.known.empty() && cs.no_term.empty()) {
      Absorbed r;
      set_order(r, order);
      absorb(r, m, 1, 8);
      expect_matches(r, m, order);
    }
  }
}

// The dense tail of two crossed factors in a fill-reducing order: long
// columns whose nesting breaks now and then, taken into runs with the rows
// of all their positions (nested runs alone hold fewer than 600 positions
// here), and runs long enough for several panels of candidates. Equations
// known singular (a negative term number) inside the tail end runs there. Against the single pivots
// and, with no known singular ones, the dense elimination; 1 and 8 threads
// give the same values.
TEST(G5vxxail, RunsOfTheDenseTailGiveTheSinglePivotResults) {
  struct Case {
    const char* name;
    std::vector<i64> known_at;  // positions whose equations are known singular
    i64 min_snodes;
  };
  const std::vector<Case> cases{
      {"no singular equation", {}, 650},
      {"known singular ones in the first and a later panel", {600, 150}, 650},
  };
  std::mt19937_64 gen(3181);
  const Model m = mixed_model(gen, 40000, {3}, {400, 400}, 0, 1.5, false);
  const Array2<i64> order = fill_reducing(m);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<i64> known;
    for (i64 at : cs.known_at) known.push_back(order(2, at));
    const Outcome single = run_path(m, order, 1, 1, known, {});
    Outcome first;
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      const Outcome sn = run_path(m, order, 0, threads, known, {});
      EXPECT_GE(sn.snodes, cs.min_snodes);
      expect_same(sn, single, std::abs(m.c[1][1]));
      if (threads == 1) {
        first = sn;
        continue;
      }
      EXPECT_EQ(sn.ypy, first.ypy);
      EXPECT_EQ(sn.logdet, first.logdet);
      EXPECT_EQ(sn.sol, first.sol);
      EXPECT_EQ(sn.dpiv, first.dpiv);
    }
    if (known.empty()) {
      Absorbed r;
      set_order(r, order);
      absorb(r, m, 1, 1);
      expect_matches(r, m, order);
    }
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Equations of three shapes whose factors have long runs of nested columns:
// two crossed random factors, herds nested in farms (both random), and an
// animal effect with the inverse relationship matrix of a pedigree built
// here by the tabular rules (no inbreeding), with one record per animal.
// A mean and a fixed factor of three levels sit in the sparse part.
Model shaped_model(std::mt19937_64& gen, int shape) {
  std::normal_distribution<double> nd(0.0, 1.0);
  Model m;
  const i64 nfix = 3;
  i64 nr1 = 0, nr2 = 0, nrec = 0;
  if (shape == 0) nr1 = 150, nr2 = 120, nrec = 2500;
  if (shape == 1) nr1 = 40, nr2 = 200, nrec = 3000;  // farms, herds (5 per farm)
  if (shape == 2) nr1 = 600, nrec = 600;             // animals
  const i64 n = 1 + 1 + nfix + nr1 + nr2;
  m.c = test::dense_zero(n);
  m.term.assign(static_cast<std::size_t>(n + 1), 0);
  m.term[2] = 1;
  for (i64 e = 3; e <= 2 + nfix; ++e) m.term[static_cast<std::size_t>(e)] = 2;
  for (i64 e = 3 + nfix; e <= 2 + nfix + nr1; ++e) m.term[static_cast<std::size_t>(e)] = 3;
  for (i64 e = 3 + nfix + nr1; e <= n; ++e) m.term[static_cast<std::size_t>(e)] = 4;
  m.nterm = nr2 > 0 ? 4 : 3;
  const i64 f0 = 3, a0 = 3 + nfix, b0 = 3 + nfix + nr1;
  for (i64 r = 0; r < nrec; ++r) {
    std::vector<std::pair<i64, double>> row{{1, 10.0 + 2.0 * nd(gen)}, {2, 1.0}};
    row.push_back({f0 + std::uniform_int_distribution<i64>(0, nfix - 1)(gen), 1.0});
    if (shape == 0) {
      row.push_back({a0 + std::uniform_int_distribution<i64>(0, nr1 - 1)(gen), 1.0});
      row.push_back({b0 + std::uniform_int_distribution<i64>(0, nr2 - 1)(gen), 1.0});
    } else if (shape == 1) {
      const i64 herd = std::uniform_int_distribution<i64>(0, nr2 - 1)(gen);
      row.push_back({a0 + herd / 5, 1.0});
      row.push_back({b0 + herd, 1.0});
    } else {
      row.push_back({a0 + r, 1.0});
    }
    for (auto [i, vi] : row)
      for (auto [j, vj] : row) m.c[i][j] += vi * vj;
  }
  if (shape < 2) {
    for (i64 e = a0; e < b0; ++e) m.c[e][e] += 1.5;
    for (i64 e = b0; e <= n; ++e) m.c[e][e] += 2.5;
  } else {
    // Generations of 60 animals; parents from the previous generation,
    // sires from a few males, a parent sometimes unknown.
    const double ratio = 2.0;
    for (i64 k = 0; k < nr1; ++k) {
      i64 s = -1, d = -1;
      if (k >= 60) {
        const i64 prev = (k / 60 - 1) * 60;
        if (std::uniform_int_distribution<int>(0, 9)(gen) > 0) s = prev + 2 * std::uniform_int_distribution<i64>(0, 4)(gen);
        if (std::uniform_int_distribution<int>(0, 9)(gen) > 0) d = prev + 1 + 2 * std::uniform_int_distribution<i64>(0, 29)(gen);
      }
      const double inv = (s >= 0 && d >= 0) ? 2.0 : (s >= 0 || d >= 0) ? 4.0 / 3.0 : 1.0;
      std::vector<std::pair<i64, double>> v{{a0 + k, 1.0}};
      if (s >= 0) v.push_back({a0 + s, -0.5});
      if (d >= 0) v.push_back({a0 + d, -0.5});
      for (auto [i, vi] : v)
        for (auto [j, vj] : v) m.c[i][j] += ratio * inv * vi * vj;
    }
  }
  return m;
}

// Appends a copy of equation src (an aliased equation) with term number t.
Model with_copy(const Model& m, i64 src) {
  const i64 n = static_cast<i64>(m.c.size()) - 1;
  Model a = m;
  a.c = test::dense_zero(n + 1);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) a.c[i][j] = m.c[i][j];
  for (i64 j = 1; j <= n; ++j) a.c[n + 1][j] = a.c[j][n + 1] = m.c[src][j];
  a.c[n + 1][n + 1] = m.c[src][src];
  a.term.push_back(m.term[static_cast<std::size_t>(src)]);
  return a;
}

// Runs of nested columns, with an aliased equation (a singular column) among
// them, against the dense elimination in the same order; then the kept
// structure is refilled with new values, twice in the same shape (the
// second time from the slots the first found), then with one
// equation that has no entry left at all (its column is cut to its
// diagonal), each again against the dense elimination and on 1 and 8
// threads alike.
TEST(G5vxxail, RunsOfNestedColumnsWithASingularOneMatchTheDenseElimination) {
  struct Case {
    const char* name;
    int shape;
    i64 copied;      // equation whose copy is appended
    i64 min_snodes;  // positions eliminated inside runs at least
  };
  // The nested and pedigree factors have no run long enough: their columns
  // go through the single and pair pivots, whose targets are found the same
  // way.
  const std::vector<Case> cases{
      {"crossed", 0, 100, 50},
      {"nested", 1, 200, 0},
      {"pedigree", 2, 400, 0},
  };
  std::mt19937_64 gen(4049);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Model m1 = with_copy(shaped_model(gen, cs.shape), cs.copied);
    const i64 n = static_cast<i64>(m1.c.size()) - 1;
    const Array2<i64> order = fill_reducing(m1);
    // Second call: every coupling scaled, the right-hand sides changed.
    Model m2 = m1;
    for (i64 i = 2; i <= n; ++i) {
      for (i64 j = 2; j <= n; ++j) m2.c[i][j] *= 1.25;
      m2.c[i][1] = m2.c[1][i] = 0.5 * m1.c[i][1];
    }
    // Third call: the equation eliminated just below the first run's top
    // loses every entry.
    Model m3 = m2;
    const i64 cut = order(2, n - 40);
    for (i64 j = 1; j <= n; ++j) m3.c[cut][j] = m3.c[j][cut] = 0.0;
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      test::ThreadCount tc(threads);
      Absorbed r;
      set_order(r, order);
      i64 snodes = 0;
      absorb(r, m1, 1, threads, 0, &snodes);
      expect_matches(r, m1, order);
      EXPECT_GE(snodes, cs.min_snodes);
      ASSERT_TRUE(r.symbolic.valid);
      absorb(r, m2, 2, threads, 0, &snodes);
      expect_matches(r, m2, order);
      EXPECT_GE(snodes, cs.min_snodes);
      ASSERT_TRUE(r.symbolic.valid);
      // The same shape once more: the slots of the last refill serve.
      Model m2b = m2;
      for (i64 i = 1; i <= n; ++i)
        for (i64 j = 1; j <= n; ++j) m2b.c[i][j] *= i == j ? 0.9 : 0.7;
      absorb(r, m2b, 3, threads);
      expect_matches(r, m2b, order);
      ASSERT_TRUE(r.symbolic.valid);
      absorb(r, m3, 3, threads);
      expect_matches(r, m3, order);
      EXPECT_EQ(r.sol(cut), 0.0);
      // Its shape again, from the slots just found, the cut column included.
      Model m3b = m3;
      for (i64 i = 1; i <= n; ++i)
        for (i64 j = 1; j <= n; ++j) m3b.c[i][j] *= i == j ? 1.1 : 0.8;
      absorb(r, m3b, 3, threads);
      expect_matches(r, m3b, order);
      EXPECT_EQ(r.sol(cut), 0.0);
      // The cut equation has its entries again: its column gets back the
      // slots of the kept structure, which is refilled, not built again.
      absorb(r, m2, 4, threads);
      expect_matches(r, m2, order);
      EXPECT_TRUE(r.symbolic.valid);
      EXPECT_TRUE(r.symbolic.rows_in_place);
    }
  }
}

// A copy of a level of a crossed factor (an aliased equation) in the dense
// tail of a fill-reducing order: the second of the pair to be eliminated
// fails its pivot inside a relaxed run, after strips of its panel whose
// pivots passed, and the run ends there. Copies of levels of either factor
// land at different places of the runs. Against the single pivots and the
// dense elimination in the same order, on 1 and 8 threads.
TEST(G5vxxail, AnAliasedEquationEndsARunOfTheDenseTailInsideAPanel) {
  std::mt19937_64 gen(5179);
  const Model base = mixed_model(gen, 40000, {3}, {400, 400}, 0, 1.5, false);
  for (i64 copied : {120, 333, 610}) {
    SCOPED_TRACE(copied);
    const Model m = with_copy(base, copied);
    const i64 n = static_cast<i64>(m.c.size()) - 1;
    const Array2<i64> order = fill_reducing(m);
    const Outcome single = run_path(m, order, 1, 1, {}, {});
    EXPECT_TRUE(single.sol[static_cast<std::size_t>(n - 1)] == 0.0 ||
                single.sol[static_cast<std::size_t>(copied - 1)] == 0.0);
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      const Outcome sn = run_path(m, order, 0, threads, {}, {});
      EXPECT_GE(sn.snodes, 600);
      expect_same(sn, single, std::abs(m.c[1][1]));
      test::ThreadCount tc(threads);
      Absorbed r;
      set_order(r, order);
      absorb(r, m, 1, threads);
      expect_matches(r, m, order);
    }
  }
}

// The contiguous tails kept with the structure are checked against the
// column starts of each call: tails that claim more rows than the columns
// hold (as after the caller set its column starts from a copy of its own)
// are not trusted, and the refill still matches the dense elimination.
TEST(G5vxxail, TailsThatDisagreeWithTheColumnsAreNotTrusted) {
  std::mt19937_64 gen(6101);
  const Model m1 = shaped_model(gen, 0);
  const i64 n = static_cast<i64>(m1.c.size()) - 1;
  const Array2<i64> order = fill_reducing(m1);
  Model m2 = m1;
  for (i64 i = 2; i <= n; ++i) m2.c[i][1] = m2.c[1][i] = -0.75 * m1.c[i][1];
  Absorbed r;
  set_order(r, order);
  absorb(r, m1, 1);
  expect_matches(r, m1, order);
  ASSERT_TRUE(r.symbolic.valid);
  i64 claimed = 0;
  for (i64 p = m1.neqd + 1; p <= n; ++p) {
    if (r.symbolic.tail_low(p) > m1.neqd + 1) ++claimed;
    r.symbolic.tail_low(p) = m1.neqd + 1;
  }
  ASSERT_GT(claimed, n / 2);
  absorb(r, m2, 2);
  expect_matches(r, m2, order);
}

// The pattern slots that the updates found are kept for the later
// absorptions of the fit. Against a twin that goes through the same calls
// but forgets them before each (so that every update's slots come from a
// search in that same call), the factor, pivots, solutions and log|C| agree
// bit for bit: after a refill of the same shape, after values that change
// which pivots are single (an equation that loses every entry, its column
// cut, and gets them back), with a store that had room for only some of
// the pivots (the others search), once the structure is built again for
// couplings it lacked, with term numbers that end runs elsewhere and with
// known singular equations that take pairs apart; calls of each shape
// against the dense elimination too.
TEST(G5vxxail, KeptUpdateSlotsGiveTheFactorOfSearchedOnes) {
  struct Case {
    const char* name;
    int shape;        // of shaped_model; -1 two crossed factors of 400 levels
    i64 single;       // single pivots only
    i64 no_response;  // every no_response-th equation without a response (0 none)
  };
  // Equations without a response leave a pair's partner to be eliminated
  // alone (the pair's first pivot then updates its targets as a single
  // one); the larger crossed factors have a dense tail of relaxed runs,
  // whose extents are kept (held to the twin alone: its dense elimination
  // is too large to repeat here).
  const std::vector<Case> cases{
      {"crossed", 0, 0, 0},
      {"crossed, single pivots", 0, 1, 0},
      {"pedigree", 2, 0, 0},
      {"pedigree, a third of it without records", 2, 0, 3},
      {"crossed, 400 x 400", -1, 0, 0},
  };
  std::mt19937_64 gen(7717);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Model m1 = cs.shape >= 0 ? shaped_model(gen, cs.shape) : mixed_model(gen, 40000, {3}, {400, 400}, 0, 1.5, false);
    const i64 n = static_cast<i64>(m1.c.size()) - 1;
    for (i64 e = 6; cs.no_response > 0 && e <= n; e += cs.no_response) m1.c[e][1] = m1.c[1][e] = 0.0;
    const Array2<i64> order = fill_reducing(m1);
    auto scaled = [&](const Model& m, double diagonal, double off) {
      Model s = m;
      for (i64 i = 1; i <= n; ++i)
        for (i64 j = 1; j <= n; ++j) s.c[i][j] *= i == j ? diagonal : off;
      return s;
    };
    const Model m2 = scaled(m1, 1.3, 0.6);
    Model m3 = scaled(m1, 0.8, 1.1);
    const i64 cut = order(2, n - 25);
    for (i64 j = 1; j <= n; ++j) m3.c[cut][j] = m3.c[j][cut] = 0.0;
    // Couplings that the structure lacks: it is built again, with more fill.
    Model m4 = m2;
    for (i64 i = 5; i <= n; i += 7)
      for (i64 j = 5; j < i; j += 11)
        if (m4.c[i][j] == 0.0) m4.c[i][j] = m4.c[j][i] = -0.05;
    // Term numbers 0 for some equations end runs early (and change which
    // kept extents of runs serve).
    Model m5 = m2;
    for (i64 e = 8; e <= n; e += 9) m5.term[static_cast<std::size_t>(e)] = 0;
    // Equations known to be singular (negative term numbers) are no pair's
    // partner: the pivot before each is then a single one, whose kept
    // slots were laid out when it was a pair's.
    Model m6 = m4;
    for (i64 e = 6; e <= n; e += std::max<i64>(cs.no_response, 3))
      m6.term[static_cast<std::size_t>(e)] = -std::abs(m6.term[static_cast<std::size_t>(e)]);
    struct Call {
      const Model* m;
      bool some_room;  // the store of r is full, with records for half of the pivots
    };
    const std::vector<Call> calls{{&m1, false}, {&m2, false}, {&m1, false}, {&m3, false},
                                  {&m3, false}, {&m2, false}, {&m1, true},
                                  {&m4, false}, {&m4, false}, {&m5, false}, {&m4, false},
                                  {&m6, false}};
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      test::ThreadCount tc(threads);
      Absorbed r, s;
      set_order(r, order);
      set_order(s, order);
      i64 used_before = 0;
      for (std::size_t c = 0; c < calls.size(); ++c) {
        SCOPED_TRACE(c);
        Kept_update_slots& kept = r.symbolic.work.kept_slots;
        if (calls[c].some_room) {
          ASSERT_TRUE(kept.single.allocated());
          for (i64 p = 0; p <= n; p += 2) kept.single(p) = Kept_update_slots::none;
          kept.limit = kept.used;
        }
        s.symbolic.work.kept_slots.forget();
        const i64 iteration = c == 0 ? 1 : 2;
        absorb(r, *calls[c].m, iteration, threads, cs.single);
        absorb(s, *calls[c].m, iteration, threads, cs.single);
        // The twin holds the calls and threads to each other; the dense
        // elimination a call from the kept records in each shape.
        if (threads == 1 && cs.shape >= 0 && (c == 2 || c == 4 || c == 8 || c == 9))
          expect_matches(r, *calls[c].m, order);
        ASSERT_FALSE(r.errh.terminate);
        ASSERT_FALSE(s.errh.terminate);
        ASSERT_EQ(r.factor.LX, s.factor.LX);
        for (i64 k = 1; k <= r.factor.LX; ++k) {
          ASSERT_EQ(r.factor.IX(1, k), s.factor.IX(1, k)) << k;
          ASSERT_EQ(r.factor.X(k), s.factor.X(k)) << k;
        }
        for (i64 p = 1; p <= n; ++p) {
          EXPECT_EQ(r.dpiv(p), s.dpiv(p)) << p;
          EXPECT_EQ(r.coltop(p), s.coltop(p)) << p;
          EXPECT_EQ(r.sol(p), s.sol(p)) << p;
        }
        EXPECT_EQ(r.as.xsmd(1), s.as.xsmd(1));
        EXPECT_EQ(r.logdet, s.logdet);
        // Records are kept for the refilled shape and read again, not
        // laid out again, by a call of that same shape.
        if (c == 2 || c == 4 || c == 8) {
          EXPECT_EQ(kept.used, used_before);
        }
        if (c >= 1) {
          EXPECT_GT(kept.used, 0);
        }
        used_before = kept.used;
      }
    }
  }
}

}  // namespace
}  // namespace tarvex
