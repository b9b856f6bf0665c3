// Elimination ordering against the reference in ordering_reference.hpp (the
// same rules on plain ascending rows): both must give the same order table,
// status and restart count, for every ordering option, on random sparse,
// crossed, nested, pedigree, lattice (every count tied), identical-row,
// intercept-slope pair and several-hub patterns, and dense blocks of many
// levels. The patterns are large enough for rows of hundreds of columns, so
// the long-row sets, their sweeps of stale columns, their turn from hash sets
// to bits and the drops into the front block all run.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "ordering_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// A symmetric pattern by its lower triangle; equation 1 the response.
struct Pattern {
  i64 n = 0, neqd = 1;
  std::vector<std::map<i64, double>> lower;  // lower[i][j], j <= i
  explicit Pattern(i64 n_, i64 neqd_) : n(n_), neqd(neqd_), lower(static_cast<std::size_t>(n_ + 1)) {}
  void set(i64 i, i64 j, double v) {
    if (j > i) std::swap(i, j);
    lower[static_cast<std::size_t>(i)][j] = v;
  }
  // Right-hand side and diagonal for equations 2..n (some left untouched).
  void touch(i64 i, double rhs = 1.0, double diag = 4.0) {
    set(i, 1, rhs);
    set(i, i, diag);
  }
  void link(i64 i, i64 j) {
    if (i != j) set(i, j, -1.0);
  }
};

struct Store {
  Sparse_mtx_llist store;
  Array1<double> xsmd;
};

Store assemble(const Pattern& p) {
  Store out;
  Error_handler errh;
  eqs_init_store(errh, out.store, p.n, p.neqd, 0);
  out.xsmd.allocate(1, packed_lower(p.neqd, p.neqd), 0.0);
  for (i64 i = 1; i <= p.n; ++i) {
    i64 cursor = 0;
    for (const auto& [j, v] : p.lower[static_cast<std::size_t>(i)])
      eqs_add(errh, out.xsmd, out.store, p.neqd, i, j, v, cursor);
  }
  return out;
}

struct Result {
  Array2<i64> order;
  bool terminate = false;
  i64 status = -1, restarts = -1;
};

template <class Fn>
Result run(Fn&& fn, const Store& s, const Pattern& p, i64 isort, std::array<i64, 3> nested,
           i64 bit_rows_up_to = -1, i64 pooled_sets_from = -1) {
  Result r;
  r.order = Array2<i64>::sized(2, p.n);
  Error_handler errh;
  fn(errh, s.store, r.order,
     G5veorb_args{.NEQD = p.neqd, .n = p.n, .ISORT = isort, .nested = nested, .bit_rows_up_to = bit_rows_up_to,
                  .pooled_sets_from = pooled_sets_from, .status = &r.status, .restarts = &r.restarts});
  r.terminate = errh.terminate;
  return r;
}

void expect_same_order(const Pattern& p, std::array<i64, 3> nested = {0, 0, 0}) {
  const Store s = assemble(p);
  for (i64 isort = 1; isort <= 5; ++isort) {
    SCOPED_TRACE(isort);
    const Result want = run(reference_g5veorb, s, p, isort, nested);
    ASSERT_FALSE(want.terminate);
    // Long rows' sets as bits (the default at these sizes), as hash sets
    // from the heap and as hash sets from the pool of a large model, and as
    // hash sets that turn to bits once half the equations are placed or in
    // the front block.
    struct Sets {
      const char* name;
      i64 bit_rows_up_to, pooled_sets_from;
    };
    for (const Sets sets : {Sets{"bits", -1, -1}, Sets{"heap hash sets", 0, -1}, Sets{"pooled hash sets", 0, 0},
                            Sets{"hash sets, then bits", p.n / 2, 0}}) {
      SCOPED_TRACE(sets.name);
      const Result got = run(g5veorb, s, p, isort, nested, sets.bit_rows_up_to, sets.pooled_sets_from);
      ASSERT_FALSE(got.terminate);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.restarts, want.restarts);
      i64 differ = 0, first = 0;
      for (i64 q = 1; q <= p.n; ++q)
        if (got.order(2, q) != want.order(2, q)) {
          if (differ++ == 0) first = q;
        }
      EXPECT_EQ(differ, 0) << "first differing position " << first;
      for (i64 e = 1; e <= p.n; ++e) ASSERT_EQ(got.order(1, got.order(2, e)), e);
    }
  }
}

TEST(G5veorbReference, RandomSparsePatterns) {
  for (const std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 gen(seed);
    const i64 n = 2500, neqd = 1 + static_cast<i64>(seed % 3) * 4;
    Pattern p(n, neqd);
    std::uniform_int_distribution<i64> u(neqd + 1, n), d(2, std::max<i64>(neqd, 2));
    for (i64 i = neqd + 1; i <= n; ++i) {
      if (gen() % 97 == 0) continue;  // untouched
      p.touch(i, gen() % 13 == 0 ? 0.0 : 1.0, gen() % 89 == 0 ? 0.0 : 4.0);
      if (neqd > 1) p.set(i, d(gen), 1.0);
    }
    for (i64 k = 0; k < 3 * n; ++k) {
      const i64 i = u(gen), j = u(gen);
      if (!p.lower[static_cast<std::size_t>(i)].count(i) || !p.lower[static_cast<std::size_t>(j)].count(j)) continue;
      p.link(i, j);
    }
    expect_same_order(p);
  }
}

// Records link a level of A (120), a level of B (100) and a fixed level (the
// dense block): the fill makes rows of hundreds of columns.
Pattern crossed_with_fixed(std::uint64_t seed, i64 fixed) {
  std::mt19937_64 gen(seed);
  const i64 na = 120, nb = 100, neqd = 1 + fixed, n = neqd + na + nb;
  Pattern p(n, neqd);
  for (i64 i = neqd + 1; i <= n; ++i) p.touch(i);
  for (int r = 0; r < 2500; ++r) {
    const i64 a = neqd + 1 + static_cast<i64>(gen() % na), b = neqd + na + 1 + static_cast<i64>(gen() % nb);
    const i64 f = 2 + static_cast<i64>(gen() % fixed);
    p.link(a, b);
    p.set(a, f, 1.0);
    p.set(b, f, 1.0);
  }
  return p;
}

TEST(G5veorbReference, CrossedFactorsWithAFixedFactor) { expect_same_order(crossed_with_fixed(21, 5)); }

TEST(G5veorbReference, DenseBlocksOfManyLevels) {
  // The fill carries dense-block columns into the long rows, whose sets keep
  // them as bits in one or two words, in more words, or (past 4096 dense
  // equations) hashed with the other columns.
  for (const i64 fixed : {70, 200, 4200}) {
    SCOPED_TRACE(fixed);
    expect_same_order(crossed_with_fixed(static_cast<std::uint64_t>(31 + fixed), fixed));
  }
}

TEST(G5veorbReference, NestedTermWithOtherEquations) {
  // Herds within farms: a 60 x 4 nested term after the response, each
  // level's equations linked together and to some of 300 other equations,
  // which are linked among themselves at random.
  std::mt19937_64 gen(31);
  const i64 m1 = 60, m2 = 4, first = 1, others = 300, n = 1 + m1 * m2 + others;
  Pattern p(n, 1);
  for (i64 i = 2; i <= n; ++i) p.touch(i);
  for (i64 l = 0; l < m1; ++l) {
    for (i64 j = 0; j < m2; ++j) {
      for (i64 k = j + 1; k < m2; ++k) p.link(first + 1 + l * m2 + j, first + 1 + l * m2 + k);
      p.link(first + 1 + l * m2 + j, first + m1 * m2 + 1 + static_cast<i64>(gen() % others));
    }
  }
  for (int k = 0; k < 2 * others; ++k)
    p.link(first + m1 * m2 + 1 + static_cast<i64>(gen() % others), first + m1 * m2 + 1 + static_cast<i64>(gen() % others));
  expect_same_order(p, {first, m1, m2});
  expect_same_order(p, {first, m2, m1});
}

TEST(G5veorbReference, PedigreeWithFewSires) {
  // 3000 animals in 10 generations, 5 sires a generation (60 progeny each),
  // dams from the previous generation; every animal in one of 20 fixed
  // levels (the dense block).
  std::mt19937_64 gen(41);
  const i64 neqd = 21, generations = 10, sires = 5, per_gen = 300, n = neqd + per_gen * generations;
  Pattern p(n, neqd);
  for (i64 g = 0; g < generations; ++g) {
    const i64 firstg = neqd + 1 + g * per_gen, previous = firstg - per_gen;
    std::vector<i64> males;
    for (i64 s = 0; s < sires && g > 0; ++s) males.push_back(previous + static_cast<i64>(gen() % per_gen));
    for (i64 k = firstg; k < firstg + per_gen; ++k) {
      p.touch(k);
      p.set(k, 2 + static_cast<i64>(gen() % 20), 1.0);
      if (g == 0) continue;
      const i64 sire = gen() % 30 != 0 ? males[gen() % males.size()] : 0;
      const i64 dam = gen() % 50 != 0 ? previous + static_cast<i64>(gen() % per_gen) : 0;
      if (sire > 0) p.link(k, sire);
      if (dam > 0 && dam != sire) p.link(k, dam);
      if (sire > 0 && dam > 0 && dam != sire) p.link(sire, dam);
    }
  }
  expect_same_order(p);
}

TEST(G5veorbReference, TiedCountsIdenticalRowsAndHubs) {
  {
    SCOPED_TRACE("lattice");  // every inner equation has the same count
    const i64 side = 45, n = 1 + side * side;
    Pattern p(n, 1);
    for (i64 i = 2; i <= n; ++i) p.touch(i);
    for (i64 r = 0; r < side; ++r)
      for (i64 c = 0; c < side; ++c) {
        const i64 e = 2 + r * side + c;
        if (c + 1 < side) p.link(e, e + 1);
        if (r + 1 < side) p.link(e, e + side);
      }
    expect_same_order(p);
  }
  {
    SCOPED_TRACE("identical pairs");  // groups of indistinguishable equations
    std::mt19937_64 gen(51);
    const i64 n = 1201;
    Pattern p(n, 1);
    for (i64 i = 2; i <= n; ++i) p.touch(i, i % 7 == 0 ? 0.0 : 1.0);
    for (i64 i = 2; i + 1 <= n; i += 2) p.link(i, i + 1);
    for (i64 i = 2; i + 3 <= n; i += 2)
      for (i64 j : {i + 2, i + 3}) {
        p.link(i, j);
        p.link(i + 1, j);
      }
    for (int k = 0; k < 300; ++k) p.link(2 + static_cast<i64>(gen() % (n - 1)), 2 + static_cast<i64>(gen() % (n - 1)));
    expect_same_order(p);
  }
  {
    // Intercept and slope of each subject numbered a block apart (all
    // intercepts, then all slopes), both linked to the two fixed equations
    // of the dense block: the pairs are groups whose members all stand in
    // the lower half of the zone. A few subjects lack the slope or carry an
    // extra link, so some rows are not identical; some right-hand sides are 0.
    SCOPED_TRACE("pairs numbered a block apart");
    std::mt19937_64 gen(71);
    const i64 subjects = 700, neqd = 3, n = neqd + 2 * subjects;
    Pattern p(n, neqd);
    for (i64 s = 1; s <= subjects; ++s) {
      const i64 icpt = neqd + s, slope = neqd + subjects + s;
      p.touch(icpt, s % 11 == 0 ? 0.0 : 1.0);
      p.set(icpt, 2, 10.0);
      p.set(icpt, 3, 45.0);
      if (s % 37 == 0) continue;  // no slope equation in use
      p.touch(slope, s % 13 == 0 ? 0.0 : 1.0);
      p.set(slope, 2, 45.0);
      p.set(slope, 3, 285.0);
      p.link(icpt, slope);
      if (s % 29 == 0) p.link(slope, neqd + 1 + static_cast<i64>(gen() % (2 * subjects)));
    }
    expect_same_order(p);
  }
  {
    SCOPED_TRACE("hubs");  // equations linked to most others go to the front block
    std::mt19937_64 gen(61);
    const i64 n = 1500;
    Pattern p(n, 1);
    for (i64 i = 2; i <= n; ++i) p.touch(i);
    for (i64 hub : {7, 300, 301, 900})
      for (i64 i = 2; i <= n; ++i)
        if (gen() % 10 != 0) p.link(hub, i);
    for (int k = 0; k < 2 * n; ++k) p.link(2 + static_cast<i64>(gen() % (n - 1)), 2 + static_cast<i64>(gen() % (n - 1)));
    expect_same_order(p);
  }
}

TEST(G5veorbReference, HubsTooLongForTheMerges) {
  // Two hubs linked to 5600 of 7000 equations stay among the candidates
  // (below the front block's bar), and their counts exceed a short list's
  // length by more than the merges take: eliminations next to them merge
  // their lists into the other rows only, so the pattern loses its symmetry
  // at the hubs; the other equations are linked at random and to a fixed
  // level.
  std::mt19937_64 gen(81);
  const i64 neqd = 4, n = 7000;
  Pattern p(n, neqd);
  for (i64 i = neqd + 1; i <= n; ++i) {
    p.touch(i);
    p.set(i, 2 + static_cast<i64>(gen() % 3), 1.0);
  }
  for (const i64 hub : {i64{40}, i64{3000}})
    for (i64 i = neqd + 1; i <= n; ++i)
      if (i != hub && gen() % 5 != 0) p.link(hub, i);
  for (int k = 0; k < 2 * n; ++k)
    p.link(neqd + 1 + static_cast<i64>(gen() % (n - neqd)), neqd + 1 + static_cast<i64>(gen() % (n - neqd)));
  expect_same_order(p);
}

}  // namespace
}  // namespace tarvex
