// Elimination ordering: the natural order of option 0 (untouched equations
// last, front list first), leaves and small zones, the arrow pattern's hub in
// the front block, fill on banded, block and random patterns against the
// natural order (fill counted by plain set operations), groups of identical
// rows, the nested-term rule, the refused option and the bounded restarts;
// orders pinned on pedigree, random, grouped and nested patterns for every
// option (the working pattern's representation must not change them).
#include "equations/g5veorb.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "mme_test_support.hpp"

namespace tarvex {
namespace {

using test::Dense;
using test::i64;

struct Ordered {
  Array2<i64> order;
  Error_handler errh;
  i64 status = -1;
  i64 restarts = -1;
};

Ordered order_of(const Dense& c, i64 neqd, i64 isort, const std::vector<i64>& front = {},
             std::array<i64, 3> nested = {0, 0, 0}, i64 max_restarts = 0) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  test::Assembled as = test::assemble(c, neqd);
  Ordered r;
  r.order = Array2<i64>::sized(2, n);
  Array1<i64> fr = Array1<i64>::from(front.empty() ? std::vector<i64>{} : front);
  g5veorb(r.errh, as.store, r.order,
          G5veorb_args{.NEQD = neqd, .n = n, .front = front.empty() ? nullptr : &fr, .ISORT = isort,
                       .nested = nested, .max_restarts = max_restarts, .status = &r.status,
                       .restarts = &r.restarts});
  return r;
}

void expect_permutation(const Ordered& r, i64 n, i64 neqd) {
  std::vector<int> seen(static_cast<std::size_t>(n + 1), 0);
  for (i64 p = 1; p <= n; ++p) {
    const i64 e = r.order(2, p);
    ASSERT_GE(e, 1);
    ASSERT_LE(e, n);
    EXPECT_EQ(r.order(1, e), p);
    seen[static_cast<std::size_t>(e)]++;
  }
  for (i64 e = 1; e <= n; ++e) EXPECT_EQ(seen[static_cast<std::size_t>(e)], 1) << e;
  for (i64 p = 1; p <= neqd; ++p) EXPECT_EQ(r.order(2, p), p);
}

// Right-hand side 1 and diagonal 4 for every equation listed as touched.
Dense with_diagonal(i64 n, i64 neqd, const std::vector<i64>& untouched = {}) {
  Dense c = test::dense_zero(n);
  c[1][1] = 10.0;
  for (i64 i = 2; i <= n; ++i) {
    if (std::find(untouched.begin(), untouched.end(), i) != untouched.end()) continue;
    c[i][i] = 4.0;
    c[i][1] = c[1][i] = 1.0;
  }
  (void)neqd;
  return c;
}

void link(Dense& c, i64 i, i64 j, double v = -1.0) { c[i][j] = c[j][i] = v; }

TEST(G5veorb, OptionZeroKeepsTheNaturalOrderWithFrontListAndUntouchedLast) {
  const i64 n = 9, neqd = 2;
  Dense c = with_diagonal(n, neqd, {4, 7});
  link(c, 3, 5);
  link(c, 6, 8);
  const Ordered r = order_of(c, neqd, 10, {8, 9});
  ASSERT_FALSE(r.errh.terminate);
  expect_permutation(r, n, neqd);
  // Touched 3 5 6 8 9 at the front (E0 = 7), untouched 9.. descending: 7, 4.
  // The front list moves 8 to lo = 3; 9 is already at E0 and stays.
  const std::vector<i64> want{1, 2, 8, 5, 6, 3, 9, 7, 4};
  for (i64 p = 1; p <= n; ++p) EXPECT_EQ(r.order(2, p), want[static_cast<std::size_t>(p - 1)]) << p;
}

TEST(G5veorb, LeavesAndSmallZonesKeepTheNaturalOrder) {
  struct Case {
    const char* name;
    bool chain;
  };
  for (const Case cs : {Case{"all leaves", false}, Case{"small chain", true}}) {
    SCOPED_TRACE(cs.name);
    const i64 n = 40, neqd = 1;
    Dense c = with_diagonal(n, neqd, {5, 17});
    if (cs.chain)
      for (i64 i = 20; i < 30; ++i) link(c, i, i + 1);
    const Ordered r = order_of(c, neqd, 1);
    ASSERT_FALSE(r.errh.terminate);
    expect_permutation(r, n, neqd);
    EXPECT_EQ(r.order(2, n - 1), 5);  // untouched in ascending order at the back
    EXPECT_EQ(r.order(2, n), 17);
    // Fewer than 100 candidates: no search. The leaves are swapped above
    // the rest, which keeps the front positions.
    if (cs.chain) {
      for (i64 k = 0; k <= 10; ++k) {
        EXPECT_GE(r.order(1, 20 + k), 2);
        EXPECT_LE(r.order(1, 20 + k), 12);
      }
    } else {
      EXPECT_EQ(test::fill_count(c, neqd, r.order), 0);
    }
  }
}

TEST(G5veorb, ArrowHubIsEliminatedLast) {
  const i64 n = 400, neqd = 1, hub = 7;
  Dense c = with_diagonal(n, neqd);
  for (i64 i = 2; i <= n; ++i)
    if (i != hub) link(c, hub, i);
  for (i64 isort : {2, 3, 5}) {
    SCOPED_TRACE(isort);
    const Ordered r = order_of(c, neqd, isort);
    ASSERT_FALSE(r.errh.terminate);
    expect_permutation(r, n, neqd);
    EXPECT_EQ(r.order(1, hub), neqd + 1);
    EXPECT_EQ(test::fill_count(c, neqd, r.order), 0);
  }
}

TEST(G5veorb, BandedBlockAndRandomPatternsFillNoMoreThanTheNaturalOrder) {
  struct Case {
    const char* name;
    i64 n;
    int kind;
  };
  std::mt19937_64 gen(11);
  for (const Case cs : {Case{"tridiagonal", 1500, 0}, Case{"band 3", 800, 1}, Case{"cliques", 900, 2},
                        Case{"crossed factors", 700, 3}, Case{"random", 600, 4}}) {
    SCOPED_TRACE(cs.name);
    const i64 n = cs.n, neqd = 1;
    Dense c = with_diagonal(n, neqd);
    if (cs.kind == 0)
      for (i64 i = 2; i < n; ++i) link(c, i, i + 1);
    if (cs.kind == 1)
      for (i64 i = 2; i <= n; ++i)
        for (i64 d = 1; d <= 3 && i + d <= n; ++d) link(c, i, i + d);
    if (cs.kind == 2)
      for (i64 b = 2; b + 8 <= n; b += 9)
        for (i64 i = b; i < b + 9; ++i)
          for (i64 j = i + 1; j < b + 9; ++j) link(c, i, j);
    if (cs.kind == 3) {
      // Two factors of 100 levels (equations 2..101, 102..201) and records
      // crossing them; the remaining equations are single-record levels.
      std::uniform_int_distribution<i64> f(0, 99);
      for (int rec = 0; rec < 600; ++rec) link(c, 2 + f(gen), 102 + f(gen));
    }
    if (cs.kind == 4) {
      std::uniform_int_distribution<i64> u(2, n);
      for (int k = 0; k < 2 * n; ++k) {
        const i64 i = u(gen), j = u(gen);
        if (i != j) link(c, i, j);
      }
    }
    const Ordered r = order_of(c, neqd, 2);
    ASSERT_FALSE(r.errh.terminate);
    expect_permutation(r, n, neqd);
    const i64 fill = test::fill_count(c, neqd, r.order);
    const i64 natural = test::fill_count(c, neqd, test::natural_order(n));
    // The thresholds let a sweep take any equation within 5% of the
    // middle count, so a band may get the odd fill entry.
    if (cs.kind == 0 || cs.kind == 2) {
      EXPECT_EQ(fill, 0);
    }
    EXPECT_LE(fill, natural + n / 100);
    if (cs.kind == 4) {
      EXPECT_LT(fill, natural / 2);
    }
    if (cs.kind == 2) {
      // After the first member of a clique is eliminated the others have
      // its count and are placed right after it (mass elimination).
      for (i64 b = 2; b + 8 <= n; b += 9) {
        i64 lo = n, hi = 0;
        for (i64 i = b; i < b + 9; ++i) {
          lo = std::min(lo, r.order(1, i));
          hi = std::max(hi, r.order(1, i));
        }
        EXPECT_EQ(hi - lo, 8) << b;
      }
    }
  }
}

TEST(G5veorb, IdenticalRowsFormAGroupPlacedTogether) {
  // Pairs (2k, 2k+1) share every neighbour and each other, so their rows are
  // identical: each pair is eliminated back to back.
  const i64 n = 601, neqd = 1;
  Dense c = with_diagonal(n, neqd);
  for (i64 i = 2; i + 1 <= n; i += 2) link(c, i, i + 1);
  for (i64 i = 2; i + 3 <= n; i += 2) {
    link(c, i, i + 2);
    link(c, i, i + 3);
    link(c, i + 1, i + 2);
    link(c, i + 1, i + 3);
  }
  const Ordered r = order_of(c, neqd, 3);
  ASSERT_FALSE(r.errh.terminate);
  expect_permutation(r, n, neqd);
  i64 adjacent = 0;
  for (i64 i = 2; i + 1 <= n; i += 2)
    if (std::abs(r.order(1, i) - r.order(1, i + 1)) == 1) ++adjacent;
  EXPECT_EQ(adjacent, 300);
}

TEST(G5veorb, NestedTermIsEliminatedLevelByLevelFirst) {
  // A 3 x 40 nested term after 1 equation, every equation of a level of the
  // 40-level structure linked to the others of that level and to one of 60
  // other equations.
  const i64 m1 = 40, m2 = 3, first = 1, n = 1 + m1 * m2 + 60, neqd = 1;
  Dense c = with_diagonal(n, neqd);
  for (i64 l = 0; l < m1; ++l) {
    for (i64 j = 0; j < m2; ++j)
      for (i64 k = j + 1; k < m2; ++k) link(c, first + 1 + l * m2 + j, first + 1 + l * m2 + k);
    link(c, first + 1 + l * m2, first + m1 * m2 + 1 + (l % 60));
  }
  for (i64 isort : {4, 3}) {
    SCOPED_TRACE(isort);
    const Ordered r = order_of(c, neqd, isort, {}, {first, m1, m2});
    ASSERT_FALSE(r.errh.terminate);
    expect_permutation(r, n, neqd);
    // The level of each equation is eliminated in one run of m2 positions.
    for (i64 l = 0; l < m1; ++l) {
      i64 lo = n, hi = 0;
      for (i64 j = 0; j < m2; ++j) {
        lo = std::min(lo, r.order(1, first + 1 + l * m2 + j));
        hi = std::max(hi, r.order(1, first + 1 + l * m2 + j));
      }
      EXPECT_EQ(hi - lo, m2 - 1) << l;
    }
  }
}

TEST(G5veorb, FactorAnalyticLevelsAreGroupedAndPlacedTogether) {
  // One term of two structures: 4 x 30 equations (2..121), the first
  // structure factor-analytic with k = 2 factors, so equations 62..91 and
  // 92..121 are the latent factors of inner levels 1..30. Each record links
  // the 2 non-latent equations and both latent equations of one inner level,
  // and some records link two levels.
  const i64 p = 4, q = 30, k = 2, n = 1 + p * q + 150, neqd = 1;
  Dense c = with_diagonal(n, neqd);
  std::mt19937_64 gen(21);
  std::uniform_int_distribution<i64> lvl(1, q), other(1 + p * q + 1, n);
  for (int r = 0; r < 300; ++r) {
    const i64 i = lvl(gen);
    std::vector<i64> eqs;
    for (i64 j = 0; j < p; ++j) eqs.push_back(1 + i + j * q);
    eqs.push_back(other(gen));
    for (std::size_t x = 0; x < eqs.size(); ++x)
      for (std::size_t y = x + 1; y < eqs.size(); ++y) link(c, eqs[x], eqs[y]);
  }
  Array2<i64> struc = Array2<i64>::sized(6, 2);
  struc(1, 1) = p;
  struc(3, 1) = 15;
  struc(6, 1) = k;
  struc(1, 2) = q;
  struc(3, 2) = 0;
  Array1<i64> sizes = Array1<i64>::from({p * q, 150});
  Array1<i64> codes = Array1<i64>::from({20001, 0});
  test::Assembled as = test::assemble(c, neqd);
  for (i64 isort : {2, 3}) {
    SCOPED_TRACE(isort);
    Ordered r;
    r.order = Array2<i64>::sized(2, n);
    g5veorb(r.errh, as.store, r.order,
            G5veorb_args{.NEQD = neqd, .n = n, .term_sizes = &sizes, .nterm = 2, .term_codes = &codes,
                         .struc = &struc, .ISORT = isort});
    ASSERT_FALSE(r.errh.terminate);
    expect_permutation(r, n, neqd);
    // With the grouping pass (option 3) the members are set aside and the
    // two latent equations of a level are eliminated one after the other.
    // Without it (option 2) the members stay among the candidates, and those
    // left when the search finishes keep the sorted order.
    if (isort == 3) {
      for (i64 i = 1; i <= q; ++i) EXPECT_EQ(std::abs(r.order(1, 1 + 60 + i) - r.order(1, 1 + 90 + i)), 1) << i;
    }
  }
}

// FNV-1a of the order (equation at each position).
std::uint64_t order_hash(const Array2<i64>& order, i64 n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (i64 p = 1; p <= n; ++p) {
    h ^= static_cast<std::uint64_t>(order(2, p));
    h *= 1099511628211ULL;
  }
  return h;
}

// An animal model's pattern: 10 fixed levels (equations 2..11, the dense
// block), then animals in generations with few sires each, every animal
// linked to its level, its parents, and its parents to each other.
Dense pedigree_pattern(i64 animals, std::mt19937_64& gen) {
  const i64 neqd = 11, generations = 10, sires = 6, per_gen = animals / generations;
  const i64 n = neqd + per_gen * generations;
  Dense c = with_diagonal(n, neqd);
  for (i64 g = 0; g < generations; ++g) {
    const i64 first = neqd + 1 + g * per_gen, previous = first - per_gen;
    std::vector<i64> males;
    for (i64 s = 0; s < sires && g > 0; ++s) males.push_back(previous + static_cast<i64>(gen() % static_cast<std::uint64_t>(per_gen)));
    for (i64 k = first; k < first + per_gen; ++k) {
      link(c, k, 2 + static_cast<i64>(gen() % 10), 1.0);
      if (g == 0) continue;
      const i64 sire = gen() % 30 != 0 ? males[gen() % males.size()] : 0;
      const i64 dam = gen() % 50 != 0 ? previous + static_cast<i64>(gen() % static_cast<std::uint64_t>(per_gen)) : 0;
      if (sire > 0) link(c, k, sire);
      if (dam > 0 && dam != sire) link(c, k, dam);
      if (sire > 0 && dam > 0 && dam != sire) link(c, sire, dam, 0.5);
    }
  }
  return c;
}

TEST(G5veorb, OrdersArePinnedForEveryOption) {
  // Expected values: the orders of the implementation that kept the working
  // pattern as linked rows in one pool of elements (commit e4007c7), whose
  // merges walked every row in full; the stamped rows must give the same.
  struct Case {
    const char* name;
    int pattern;
    std::array<i64, 3> nested;
    std::array<std::uint64_t, 5> hash;  // ISORT 1..5
  };
  const Case cases[] = {
      {"pedigree", 0, {0, 0, 0},
       {0x921567d3f48a9375, 0xc5bed8163abdae9f, 0x62e6384677b3c069, 0x62e6384677b3c069, 0x62e6384677b3c069}},
      {"random", 1, {0, 0, 0},
       {0x97c17e8e6c992883, 0x4ec963b9d415f657, 0x89abed7aad923013, 0x89abed7aad923013, 0x89abed7aad923013}},
      {"identical pairs", 2, {0, 0, 0},
       {0x9548d51cad9bc66a, 0x4a6e4345c4525374, 0x65a1118a46406aca, 0x65a1118a46406aca, 0x65a1118a46406aca}},
      {"nested", 3, {1, 40, 3},
       {0x94b4142cbf2b349c, 0x94b4142cbf2b349c, 0x94b4142cbf2b349c, 0x336cbf85b2a08960, 0x95cce404ed41cd40}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::mt19937_64 gen(31);
    Dense c;
    i64 neqd = 1;
    if (cs.pattern == 0) {
      c = pedigree_pattern(1500, gen);
      neqd = 11;
    } else if (cs.pattern == 1) {
      const i64 n = 1200;
      c = with_diagonal(n, neqd);
      std::uniform_int_distribution<i64> u(2, n);
      for (int k = 0; k < 3 * n; ++k) {
        const i64 i = u(gen), j = u(gen);
        if (i != j) link(c, i, j);
      }
    } else if (cs.pattern == 2) {
      const i64 n = 601;
      c = with_diagonal(n, neqd);
      std::uniform_int_distribution<i64> u(2, n);
      for (i64 i = 2; i + 1 <= n; i += 2) link(c, i, i + 1);
      for (i64 i = 2; i + 3 <= n; i += 2)
        for (i64 j : {i + 2, i + 3}) {
          link(c, i, j);
          link(c, i + 1, j);
        }
      for (int k = 0; k < 150; ++k) {
        const i64 i = u(gen), j = u(gen);
        if (i != j) link(c, i, j);
      }
    } else {
      const i64 m1 = 40, m2 = 3, first = 1, n = 1 + m1 * m2 + 60;
      c = with_diagonal(n, neqd);
      for (i64 l = 0; l < m1; ++l) {
        for (i64 j = 0; j < m2; ++j)
          for (i64 k = j + 1; k < m2; ++k) link(c, first + 1 + l * m2 + j, first + 1 + l * m2 + k);
        link(c, first + 1 + l * m2, first + m1 * m2 + 1 + (l % 60));
        link(c, first + 2 + l * m2, first + m1 * m2 + 1 + ((7 * l) % 60));
      }
    }
    const i64 n = static_cast<i64>(c.size()) - 1;
    for (i64 isort = 1; isort <= 5; ++isort) {
      SCOPED_TRACE(isort);
      const Ordered r = order_of(c, neqd, isort, {}, cs.nested);
      ASSERT_FALSE(r.errh.terminate);
      expect_permutation(r, n, neqd);
      EXPECT_EQ(order_hash(r.order, n), cs.hash[static_cast<std::size_t>(isort - 1)])
          << std::hex << "0x" << order_hash(r.order, n);
    }
  }
}

TEST(G5veorb, RefusedOptionAndBoundedRestarts) {
  const i64 n = 30, neqd = 1;
  Dense c = with_diagonal(n, neqd);
  Ordered r = order_of(c, neqd, 6);
  EXPECT_TRUE(r.errh.terminate);
  EXPECT_EQ(r.errh.message(r.errh.count).message, "ISORT option 6 is not supported by the equation ordering");

  std::mt19937_64 gen(5);
  const i64 big = 3000;
  Dense d = with_diagonal(big, neqd);
  std::uniform_int_distribution<i64> u(2, big);
  for (int k = 0; k < 3 * big; ++k) {
    const i64 i = u(gen), j = u(gen);
    if (i != j) link(d, i, j);
  }
  Ordered free_run = order_of(d, neqd, 2);
  ASSERT_FALSE(free_run.errh.terminate);
  EXPECT_EQ(free_run.status, 0);
  ASSERT_GE(free_run.restarts, 1);
  Ordered bounded = order_of(d, neqd, 2, {}, {0, 0, 0}, 1);
  ASSERT_FALSE(bounded.errh.terminate);
  expect_permutation(bounded, big, neqd);
  EXPECT_EQ(bounded.status, 1);
  EXPECT_EQ(bounded.errh.message(bounded.errh.count).message,
            "equation ordering stopped after 0 restarts; the remaining equations keep their order");
  EXPECT_EQ(bounded.errh.message(bounded.errh.count).etype, etype_warning);
}

// The kept order of an earlier call answers a call only when everything the
// ordering reads is the same: another link, a value that became exactly
// zero (a diagonal's mark, a group's right-hand side), another option or a
// bounded run (whose warning must come again) search afresh, and every
// answer equals that of a call without the memo.
TEST(G5veorb, KeptOrderAnswersOnlyTheSameInputs) {
  const i64 neqd = 1;
  std::mt19937_64 gen(11);
  const Dense base = pedigree_pattern(400, gen);
  const i64 n = static_cast<i64>(base.size()) - 1;
  Dense more = base;
  link(more, n - 3, n - 120);
  Dense zero_diagonal = base;
  zero_diagonal[n - 7][n - 7] = 0.0;
  Dense zero_rhs = base;
  zero_rhs[n - 9][1] = zero_rhs[1][n - 9] = 0.0;
  // Random links: this pattern restarts its passes.
  Dense random = with_diagonal(n, neqd);
  std::uniform_int_distribution<i64> u(2, n);
  for (i64 k = 0; k < 3 * n; ++k) {
    const i64 i = u(gen), j = u(gen);
    if (i != j) link(random, i, j);
  }
  struct Case {
    const char* name;
    const Dense *first, *second;
    i64 isort, max_restarts;  // of the second call
    bool answered;            // from the memo
  };
  const std::vector<Case> cases{
      {"the same inputs", &base, &base, 3, 0, true},
      {"the same restarting inputs", &random, &random, 3, 0, true},
      {"one more link", &base, &more, 3, 0, false},
      {"a diagonal exactly zero", &base, &zero_diagonal, 3, 0, false},
      {"a right-hand side exactly zero", &base, &zero_rhs, 3, 0, false},
      {"another option", &base, &base, 2, 0, false},
      {"a run stopped at its restart bound", &random, &random, 3, 1, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    G5veorb_memo memo;
    auto run = [&](const Dense& c, i64 isort, i64 max_restarts, G5veorb_memo* m) {
      test::Assembled as = test::assemble(c, neqd);
      Ordered r;
      r.order = Array2<i64>::sized(2, n);
      g5veorb(r.errh, as.store, r.order,
              G5veorb_args{.NEQD = neqd, .n = n, .ISORT = isort, .max_restarts = max_restarts, .memo = m,
                           .status = &r.status, .restarts = &r.restarts});
      return r;
    };
    // The first call stands for the fit's first iteration.
    const Ordered first = run(*cs.first, 3, cs.max_restarts, &memo);
    ASSERT_FALSE(first.errh.terminate);
    EXPECT_EQ(memo.key.empty(), first.status != 0);
    const Ordered again = run(*cs.second, cs.isort, cs.max_restarts, &memo);
    const Ordered plain = run(*cs.second, cs.isort, cs.max_restarts, nullptr);
    ASSERT_FALSE(again.errh.terminate);
    EXPECT_EQ(memo.hits, cs.answered ? 1 : 0);
    EXPECT_EQ(again.status, plain.status);
    EXPECT_EQ(again.restarts, plain.restarts);
    EXPECT_EQ(again.errh.count, plain.errh.count);
    if (cs.max_restarts == 1) {
      EXPECT_EQ(again.status, 1);
    }
    if (cs.first == &random && cs.max_restarts == 0) {
      EXPECT_GE(again.restarts, 1);
    }
    expect_permutation(again, n, neqd);
    for (i64 p = 1; p <= n; ++p) {
      EXPECT_EQ(again.order(2, p), plain.order(2, p)) << p;
      EXPECT_EQ(again.order(1, p), plain.order(1, p)) << p;
    }
  }
}

}  // namespace
}  // namespace tarvex
