// The selected inverse and the average-information matrix of g5vwva against
// dense references. Selected inverse: every element of C-inverse on the
// factor's pattern (sparse rows in assembly order, the inverted dense block,
// the diagonal) equals the dense inverse of the non-singular equations, for
// random mixed models in natural, fill-reducing and shuffled orders, with
// pairs and single pivots, sparse and dense fixed terms, rank deficiency,
// long columns and a dense block above the threaded size, on 1 and 8
// threads. AI matrix: ½(Q'R⁻¹Q - B'C⁻¹B) equals the dense REML engine's
// ½ y'P V̇_i P V̇_j P y for models with identity, known-matrix, diagonal, US
// and Cholesky-parameterised structures.
#include "equations/g5vwva.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <functional>
#include <random>

#include "absorbed_support.hpp"
#include "equations/g5vwva_internal.hpp"
#include "equations/g5vwvi.hpp"
#include "core/iteration/wv_test_support.hpp"
#include "thread_count.hpp"

namespace tarvex {
namespace {

using test::Absorbed_system;
using test::Dense;
using test::i64;
using test::Mat;

struct Inverted {
  Sparse_mtx_llist cinv;
  Array1<i64> last;
  i64 expected_elements = 0;
};

// Elements of the factor's pattern other than the response row.
i64 pattern_elements(const Absorbed_system& s) {
  i64 count = 0;
  for (i64 k = s.neqd + 1; k <= s.neq; ++k) {
    const i64 lo = s.coltop(k - 1) + 1, hi = s.coltop(k);
    if (hi < lo || s.factor.IX(1, lo) != k) continue;
    for (i64 q = lo; q <= hi; ++q)
      if (s.factor.IX(1, q) >= 2) ++count;
  }
  return count;
}

// kept: the storage a fit keeps between calls (none: made for the call).
// kept_limit: the bytes above which the caller gives kept storage back;
// shared_limit: those above which it lends the rows' storage between calls;
// capacity: the room asked for in the rows.
void invert(Absorbed_system& s, i64 threads, Inverted& out, G5vwva_kept* kept = nullptr,
            double kept_limit = large_storage_bytes,
            double shared_limit = std::numeric_limits<double>::infinity(), i64 capacity = 0) {
  out.expected_elements = pattern_elements(s);
  test::ThreadCount tc(static_cast<int>(threads));
  g5vwva(s.errh, G5vwva_args{.NEQD = s.neqd, .NEQ = s.neq, .eqorder = &s.eqorder, .coltop = &s.coltop,
                             .capacity = capacity, .threads = threads, .inverse_only = 1, .xsmd = &s.as.xsmd,
                             .factor = &s.factor, .dpiv = &s.dpiv, .kept = kept, .kept_limit = kept_limit,
                             .shared_limit = shared_limit, .cinv = &out.cinv,
                             .cinv_last = &out.last});
  ASSERT_FALSE(s.errh.terminate);
}

// The rows' storage as a borrower gives it back between two calls: its own
// indices and values in every slot, no rows laid out, the kept copy-out no
// longer naming it.
void borrowed_and_given_back(Inverted& rows, G5vwva_kept& kept) {
  for (i64 q = 1; q <= rows.cinv.SIZE; ++q) {
    rows.cinv.IX(1, q) = -5;
    rows.cinv.X(q) = std::nan("");
  }
  rows.cinv.LX = 0;
  rows.last.deallocate();
  kept.copy.ix = nullptr;
  kept.copy.x = nullptr;
}

// Every element handed out equals ref; the sparse rows hold the whole pattern.
void expect_inverse(const Absorbed_system& s, const Inverted& v, const Mat& ref) {
  double scale = 0.0;
  for (double x : ref.v) scale = std::fmax(scale, std::fabs(x));
  const double tol = 1e-9 * scale;
  for (i64 i = 2; i <= s.neqd; ++i)
    for (i64 j = 2; j <= i; ++j) EXPECT_NEAR(s.as.xsmd(packed_lower(i, j)), ref(i, j), tol) << i << " " << j;
  for (i64 e = 2; e <= s.neq; ++e) EXPECT_NEAR(s.dpiv(e), ref(e, e), tol) << e;
  ASSERT_EQ(v.cinv.kind, sm_compressed_reverse);
  EXPECT_EQ(v.cinv.LX, v.expected_elements);
  EXPECT_EQ(v.last(s.neqd), 0);
  EXPECT_EQ(v.last(s.neq), v.cinv.LX);
  for (i64 i = s.neqd + 1; i <= s.neq; ++i) {
    const i64 lo = v.last(i - 1) + 1, hi = v.last(i);
    if (hi < lo) continue;
    EXPECT_EQ(v.cinv.IX(1, lo), i) << "diagonal first in row " << i;
    for (i64 q = lo; q <= hi; ++q) {
      const i64 j = v.cinv.IX(1, q);
      if (q > lo) {
        EXPECT_LT(j, v.cinv.IX(1, q - 1)) << "columns fall in row " << i;
      }
      EXPECT_NEAR(v.cinv.X(q), ref(i, j), tol) << i << " " << j;
    }
  }
}

struct Case {
  const char* name;
  std::vector<i64> fixed, random;
  i64 ncov;
  bool dense, fill_reducing;
  i64 single;
  i64 nrec;
};

TEST(G5vwvaSelectedInverse, EqualsTheDenseInverseOnTheFactorsPattern) {
  const std::vector<Case> cases{
      {"one random term, natural order", {3}, {40}, 0, false, false, 0, 300},
      {"crossed random terms, fill-reducing", {4}, {30, 25}, 2, false, true, 0, 300},
      {"crossed, single pivots only", {4}, {30, 25}, 2, false, true, 1, 300},
      {"fixed terms dense", {3, 5}, {20, 20}, 1, true, true, 0, 300},
      {"rank-deficient fixed terms sparse", {3, 4}, {15}, 0, false, true, 0, 200},
      {"rank-deficient fixed terms dense", {3, 4}, {15}, 0, true, false, 0, 200},
      {"all equations dense", {3, 5}, {}, 2, true, false, 0, 100},
      {"long sparse columns (threaded)", {3}, {60}, 120, false, true, 0, 400},
      {"dense block above the threaded size", {3}, {40}, 110, true, true, 0, 400},
  };
  std::mt19937_64 gen(42);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    i64 neqd = 1;
    const Dense c = test::random_mixed_model(gen, cs.nrec, cs.fixed, cs.random, cs.ncov, 2.5, cs.dense, neqd);
    const i64 n = static_cast<i64>(c.size()) - 1;
    const Array2<i64> order = cs.fill_reducing ? test::fill_reducing_order(c, neqd) : test::natural_order(n);
    std::vector<Absorbed_system> s(2);
    std::vector<Inverted> v(2);
    const i64 threads[2] = {1, 8};
    for (int t = 0; t < 2; ++t) {
      SCOPED_TRACE(threads[t]);
      test::absorb_system(s[t], c, neqd, order, threads[t], cs.single);
      invert(s[t], threads[t], v[t]);
      expect_inverse(s[t], v[t], test::nonsingular_inverse(c, s[t].singular));
    }
    if (std::string(cs.name).rfind("rank", 0) == 0) {
      EXPECT_GE(s[0].nsing, 1);
    }
    // 1 and 8 threads agree up to summation order.
    ASSERT_EQ(v[0].cinv.LX, v[1].cinv.LX);
    for (i64 q = 1; q <= v[0].cinv.LX; ++q)
      EXPECT_NEAR(v[0].cinv.X(q), v[1].cinv.X(q), 1e-12 * std::fmax(1.0, std::fabs(v[0].cinv.X(q))));
  }
}

TEST(G5vwvaSelectedInverse, ShuffledOrdersWithPairs) {
  std::mt19937_64 gen(77);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const bool deficient = round % 3 == 0;
    i64 neqd = 1;
    const Dense c = test::random_mixed_model(gen, 80, deficient ? std::vector<i64>{3, 3} : std::vector<i64>{4},
                                             {12, 9}, round % 2, 0.5 + round, round % 4 == 1, neqd);
    const i64 n = static_cast<i64>(c.size()) - 1;
    const Array2<i64> order = test::shuffled_order(n, neqd, gen);
    Absorbed_system s;
    test::absorb_system(s, c, neqd, order, 1 + round % 4, round % 2);
    Inverted v;
    invert(s, 1 + round % 4, v);
    expect_inverse(s, v, test::nonsingular_inverse(c, s.singular));
  }
}

// Records with a response, a mean and the given (row, value) cells, added
// into the dense equations.
void add_record(Dense& c, std::vector<std::pair<i64, double>> row) {
  for (auto [i, vi] : row)
    for (auto [j, vj] : row) c[i][j] += vi * vj;
}

// Farms with herds nested in them (random farm and farm:herd, ratios 2 and
// 5), a mean and a covariate: equations mean, x, farms, herds.
Dense nested_model(std::mt19937_64& gen, i64 farms, i64 herds, i64 nrec) {
  const i64 n = 3 + farms + farms * herds;
  Dense c = test::dense_zero(n);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 r = 0; r < nrec; ++r) {
    const i64 f = std::uniform_int_distribution<i64>(0, farms - 1)(gen);
    const i64 h = std::uniform_int_distribution<i64>(0, herds - 1)(gen);
    const double x = nd(gen);
    add_record(c, {{1, 10.0 + 0.5 * x + nd(gen)}, {2, 1.0}, {3, x}, {4 + f, 1.0}, {4 + farms + f * herds + h, 1.0}});
  }
  for (i64 f = 0; f < farms; ++f) c[4 + f][4 + f] += 2.0;
  for (i64 h = 0; h < farms * herds; ++h) c[4 + farms + h][4 + farms + h] += 5.0;
  return c;
}

// An animal model: a pedigree of `generations` of `per_generation` animals
// whose sires come from a tenth of the males of the generation before and
// dams from its females, ratio 2 times the inverse relationship matrix (no
// inbreeding), 1 or 2 records an animal, a fixed factor of 5 levels;
// equations fixed levels, animals.
Dense pedigree_model(std::mt19937_64& gen, i64 generations, i64 per_generation) {
  constexpr i64 levels = 5;
  constexpr double ratio = 2.0;
  const i64 animals = generations * per_generation;
  const i64 first = 2 + levels;
  Dense c = test::dense_zero(first - 1 + animals);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 a = 0; a < animals; ++a) {
    const i64 records = 1 + static_cast<i64>(gen() % 2);
    for (i64 r = 0; r < records; ++r)
      add_record(c, {{1, 100.0 + 3.0 * nd(gen)}, {2 + static_cast<i64>(gen() % levels), 1.0}, {first + a, 1.0}});
  }
  auto add = [&](i64 i, i64 j, double v) {
    c[first + i][first + j] += ratio * v;
    if (i != j) c[first + j][first + i] += ratio * v;
  };
  for (i64 g = 0; g < generations; ++g) {
    const i64 previous = (g - 1) * per_generation;  // males even, females odd
    std::vector<i64> sires;
    for (i64 s = 0; g > 0 && s < std::max<i64>(1, per_generation / 20); ++s)
      sires.push_back(previous + 2 * static_cast<i64>(gen() % static_cast<std::uint64_t>(per_generation / 2)));
    for (i64 a = g * per_generation; a < (g + 1) * per_generation; ++a) {
      const i64 sire = g > 0 ? sires[gen() % sires.size()] : -1;
      const i64 dam = g > 0 && gen() % 10 != 0
                          ? previous + 1 + 2 * static_cast<i64>(gen() % static_cast<std::uint64_t>(per_generation / 2))
                          : -1;
      if (sire >= 0 && dam >= 0) {
        add(a, a, 2.0);
        add(a, sire, -1.0);
        add(a, dam, -1.0);
        add(sire, sire, 0.5);
        add(dam, dam, 0.5);
        add(sire, dam, 0.5);
      } else if (sire >= 0) {
        add(a, a, 4.0 / 3.0);
        add(a, sire, -2.0 / 3.0);
        add(sire, sire, 1.0 / 3.0);
      } else {
        add(a, a, 1.0);
      }
    }
  }
  return c;
}

// Supernode runs of many columns, with long shared row sets (split over
// threads on 8 threads), on the structures the fits meet: crossed random
// factors (a dense trailing block after the fill), nested factors (nearly
// block diagonal), a sire pedigree (many short runs of related animals),
// rank-deficient fixed terms and an equation with no entry at all. Every
// element on the factor's pattern equals the dense inverse of the
// non-singular equations, on 1 and 8 threads.
TEST(G5vwvaSelectedInverse, SupernodeRunsOnStructuredModelsEqualTheDenseInverse) {
  struct Structured {
    const char* name;
    std::function<Dense(std::mt19937_64&)> make;
    bool fill_reducing;
    bool singular;  // some equations are expected singular
  };
  const std::vector<Structured> cases{
      {"crossed, fill-reducing",
       [](std::mt19937_64& g) {
         i64 neqd = 1;
         return test::random_mixed_model(g, 4000, {1}, {300, 260}, 1, 1.5, false, neqd);
       },
       true, false},
      {"crossed, natural order", [](std::mt19937_64& g) {
         i64 neqd = 1;
         return test::random_mixed_model(g, 1500, {1}, {60, 150}, 0, 0.8, false, neqd);
       },
       false, false},
      {"nested farms and herds", [](std::mt19937_64& g) { return nested_model(g, 25, 8, 1500); }, true, false},
      {"sire pedigree, fill-reducing", [](std::mt19937_64& g) { return pedigree_model(g, 6, 60); }, true, false},
      {"sire pedigree, natural order", [](std::mt19937_64& g) { return pedigree_model(g, 5, 40); }, false, false},
      {"aliased fixed terms and an empty equation",
       [](std::mt19937_64& g) {
         i64 neqd = 1;
         Dense c = test::random_mixed_model(g, 2000, {4, 3}, {140, 150}, 0, 1.0, false, neqd);
         // The last equation takes no part: a zero row and column.
         const std::size_t n = c.size() - 1;
         for (std::size_t j = 1; j <= n; ++j) c[n][j] = c[j][n] = 0.0;
         return c;
       },
       true, true},
  };
  std::mt19937_64 gen(2718);
  for (const Structured& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Dense c = cs.make(gen);
    const i64 n = static_cast<i64>(c.size()) - 1;
    const Array2<i64> order = cs.fill_reducing ? test::fill_reducing_order(c, 1) : test::natural_order(n);
    std::vector<Absorbed_system> s(2);
    std::vector<Inverted> v(2);
    const i64 threads[2] = {1, 8};
    for (int t = 0; t < 2; ++t) {
      SCOPED_TRACE(threads[t]);
      test::absorb_system(s[t], c, 1, order, threads[t]);
      invert(s[t], threads[t], v[t]);
      expect_inverse(s[t], v[t], test::nonsingular_inverse(c, s[t].singular));
    }
    if (cs.singular) {
      EXPECT_GE(s[0].nsing, 2);
    } else {
      EXPECT_EQ(s[0].nsing, 0);
    }
    ASSERT_EQ(v[0].cinv.LX, v[1].cinv.LX);
    for (i64 q = 1; q <= v[0].cinv.LX; ++q)
      EXPECT_NEAR(v[0].cinv.X(q), v[1].cinv.X(q), 1e-12 * std::fmax(1.0, std::fabs(v[0].cinv.X(q))));
  }
}

// Inverts the factor of c (absorbed on one thread each time) on 1, 3 and 8
// threads: on one thread every element equals the dense inverse of the
// non-singular equations, and the other thread counts give the same bits.
// Returns the number of singular equations.
i64 expect_the_same_bits_on_any_thread_count(const Dense& c, i64 neqd, const Array2<i64>& order) {
  const i64 threads[3] = {1, 3, 8};
  std::vector<Absorbed_system> s(3);
  std::vector<Inverted> v(3);
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(threads[t]);
    test::absorb_system(s[t], c, neqd, order, 1);
    invert(s[t], threads[t], v[t]);
  }
  expect_inverse(s[0], v[0], test::nonsingular_inverse(c, s[0].singular));
  for (int t = 1; t < 3; ++t) {
    SCOPED_TRACE(threads[t]);
    EXPECT_EQ(v[t].cinv.LX, v[0].cinv.LX);
    if (v[t].cinv.LX != v[0].cinv.LX) continue;
    i64 differ = 0;
    for (i64 q = 1; q <= v[0].cinv.LX; ++q) differ += v[t].cinv.X(q) != v[0].cinv.X(q) ? 1 : 0;
    for (i64 e = 1; e <= s[0].neq; ++e) differ += s[t].dpiv(e) != s[0].dpiv(e) ? 1 : 0;
    for (i64 k = 1; k <= packed_lower(neqd, neqd); ++k) differ += s[t].as.xsmd(k) != s[0].as.xsmd(k) ? 1 : 0;
    EXPECT_EQ(differ, 0);
  }
  return s[0].nsing;
}

// Two regions sharing a mean and a crossed factor a (20 levels), each with
// factors b (300 levels) and c (30 levels) of its own, in natural order:
// equations mean, a, b of region 1, b of region 2, c of region 1, c of
// region 2. The fill of c makes each region's b dense, and the second
// region's b forms one run below the sparse rows of the mean and a.
Dense regions_model(std::mt19937_64& gen) {
  constexpr i64 a_levels = 20, b_levels = 300, c_levels = 12, per_region = 2500;
  const i64 a0 = 3, b0 = a0 + a_levels, c0 = b0 + 2 * b_levels;
  Dense c = test::dense_zero(c0 - 1 + 2 * c_levels);
  std::normal_distribution<double> nd(0.0, 1.0);
  const auto pick = [&](i64 levels) { return static_cast<i64>(gen() % static_cast<std::uint64_t>(levels)); };
  for (i64 g = 0; g < 2; ++g)
    for (i64 r = 0; r < per_region; ++r)
      add_record(c, {{1, 5.0 + nd(gen)},
                     {2, 1.0},
                     {a0 + pick(a_levels), 1.0},
                     {b0 + g * b_levels + pick(b_levels), 1.0},
                     {c0 + g * c_levels + pick(c_levels), 1.0}});
  for (i64 e = a0; e < b0; ++e) c[e][e] += 1.5;
  for (i64 e = b0; e < c0; ++e) c[e][e] += 2.0;
  for (i64 e = c0; e < c0 + 2 * c_levels; ++e) c[e][e] += 3.0;
  return c;
}

// Runs of several hundred columns, inverted by blocked dense products, below
// rows of every kind: sparse rows of an earlier run (two regions), dense
// rows of fixed terms with an aliased level (a zero row and column), and
// none (a root run; the dense trailing block after a fill-reducing order),
// in runs that end in part of a tile. Every element on the factor's pattern
// equals the dense inverse of the non-singular equations, and 1, 3 and 8
// threads give the same bits.
TEST(G5vwvaSelectedInverse, LongRunsBelowSparseDenseOrNoRowsEqualTheDenseInverse) {
  struct Long_case {
    const char* name;
    std::function<Dense(std::mt19937_64&, i64&)> make;
    bool fill_reducing;
    bool singular;
  };
  const std::vector<Long_case> cases{
      {"below sparse rows",
       [](std::mt19937_64& g, i64& neqd) {
         neqd = 1;
         return regions_model(g);
       },
       false, false},
      {"below dense rows, one aliased",
       [](std::mt19937_64& g, i64& neqd) {
         return test::random_mixed_model(g, 2500, {4, 3}, {300, 30}, 1, 1.2, true, neqd);
       },
       false, true},
      {"no rows above",
       [](std::mt19937_64& g, i64& neqd) {
         return test::random_mixed_model(g, 4000, {1}, {330, 300}, 0, 1.2, false, neqd);
       },
       true, false},
  };
  std::mt19937_64 gen(6021);
  for (const Long_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    i64 neqd = 1;
    const Dense c = cs.make(gen, neqd);
    const i64 n = static_cast<i64>(c.size()) - 1;
    const Array2<i64> order = cs.fill_reducing ? test::fill_reducing_order(c, neqd) : test::natural_order(n);
    const i64 nsing = expect_the_same_bits_on_any_thread_count(c, neqd, order);
    if (cs.singular) {
      EXPECT_GE(nsing, 1);
    } else {
      EXPECT_EQ(nsing, 0);
    }
  }
}

// One factor inverted on 1, 3 and 8 threads gives the same bits everywhere:
// the long runs of a dense trailing block (many chunks of columns, several
// blocks of rows, split over threads), a sire pedigree, a dense fixed block
// and nested factors (subtrees inverted whole by one thread). The factor comes from a single-threaded absorption each time.
TEST(G5vwvaSelectedInverse, OneFactorGivesTheSameBitsOnAnyThreadCount) {
  struct Threads_case {
    const char* name;
    std::function<Dense(std::mt19937_64&, i64&)> make;
  };
  const std::vector<Threads_case> cases{
      {"crossed, dense trailing block",
       [](std::mt19937_64& g, i64& neqd) {
         return test::random_mixed_model(g, 4000, {1}, {300, 260}, 1, 1.5, false, neqd);
       }},
      {"sire pedigree", [](std::mt19937_64& g, i64& neqd) {
         neqd = 1;
         return pedigree_model(g, 6, 60);
       }},
      {"dense fixed block", [](std::mt19937_64& g, i64& neqd) {
         return test::random_mixed_model(g, 1500, {3, 5}, {120, 90}, 2, 1.0, true, neqd);
       }},
      // Many small subtrees below the dense block, in batches of a thread.
      {"nested farms and herds", [](std::mt19937_64& g, i64& neqd) {
         neqd = 1;
         return nested_model(g, 40, 8, 2400);
       }},
  };
  std::mt19937_64 gen(31415);
  for (const Threads_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    i64 neqd = 1;
    const Dense c = cs.make(gen, neqd);
    expect_the_same_bits_on_any_thread_count(c, neqd, test::fill_reducing_order(c, neqd));
  }
}

// The work kept for the next call stays within its bound, giving up the
// smaller split runs' blocks first and then the per-thread ones, and the
// largest block is the one the next split run takes (the last spare); all
// of it goes when the largest block alone is over the bound.
TEST(G5vwvaSelectedInverse, KeptWorkKeepsItsLargestBlockWithinTheBound) {
  const auto block = [](std::size_t values) {
    Selinv_run_work w;
    w.f_size = values;
    return w;
  };
  const auto work = [&](std::vector<std::size_t> spares, std::size_t own) {
    Selinv_work w;
    for (const std::size_t v : spares) w.spare.push_back(block(v));
    w.own.push_back(block(own));
    return w;
  };
  constexpr double b = sizeof(double);
  struct Trim_case {
    const char* name;
    std::vector<std::size_t> spares;
    std::size_t own;
    double bound;
    std::vector<std::size_t> kept_spares;  // in the order left
    bool own_kept;
  };
  const std::vector<Trim_case> cases{
      {"within the bound: only sorted", {30, 100, 10}, 5, 145 * b, {10, 30, 100}, true},
      {"the smallest spares go first", {30, 100, 10, 20}, 5, 136 * b, {30, 100}, true},
      {"then the per-thread blocks", {30, 100, 10}, 50, 101 * b, {100}, false},
      {"the largest alone over the bound: nothing", {30, 100, 10}, 5, 99 * b, {}, false},
      {"no spares, per-thread blocks over the bound", {}, 50, 40 * b, {}, false},
  };
  for (const Trim_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Selinv_work w = work(cs.spares, cs.own);
    wva::trim_selinv_work(w, cs.bound);
    EXPECT_LE(wva::selinv_work_bytes(w), cs.bound);
    std::vector<std::size_t> left;
    for (const Selinv_run_work& r : w.spare) left.push_back(r.f_size);
    EXPECT_EQ(left, cs.kept_spares);
    EXPECT_EQ(!w.own.empty(), cs.own_kept);
  }
}

// Split runs take whichever spares are free, so the workspace of a run
// inverted by blocked products would come to be held by every spare over
// a fit's calls: it stays in the one spare that holds the most of it, with
// every spare's other storage, and a later blocked inversion in another
// spare lays it out again.
TEST(G5vwvaSelectedInverse, KeptWorkHoldsOneBlockedInversionWorkspace) {
  const auto spare = [](std::size_t rows, std::size_t workspace) {
    Selinv_run_work w;
    w.w.resize(rows);
    w.h.resize(workspace);
    w.q.resize(2 * workspace);
    w.dg.resize(2 * workspace);
    w.root_d.resize(workspace);
    return w;
  };
  Selinv_work w;
  for (const auto& [rows, workspace] : std::vector<std::pair<std::size_t, std::size_t>>{{7, 40}, {9, 0}, {5, 60}, {3, 60}})
    w.spare.push_back(spare(rows, workspace));
  wva::trim_selinv_work(w, 1e9);
  ASSERT_EQ(w.spare.size(), 4u);
  std::vector<std::size_t> rows, workspace;
  for (const Selinv_run_work& r : w.spare) {
    rows.push_back(r.w.capacity());
    workspace.push_back(r.h.capacity() + r.q.capacity() + r.dg.capacity() + r.root_d.capacity());
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::size_t>{3, 5, 7, 9}));
  std::sort(workspace.begin(), workspace.end());
  EXPECT_EQ(workspace, (std::vector<std::size_t>{0, 0, 0, 360}));
}

// The sparse rows copied out through a map kept between calls equal a fresh
// copy-out, bit for bit and slot for slot, and the dense inverse: the same
// layout with new values (only the values copied, the runs kept), the same
// with singular equations, a dense fixed block, another order and the rows
// held in other storage (the map made anew for both), singular equations
// made regular on the same pattern and another order on threads (the runs
// made anew). The map holds the rows' columns only where the caller's limit
// lets it give the rows back (a limit below their size); rows given back
// though the limit keeps them are laid out anew. Rows whose storage (with
// room beyond them) is lent between the calls, its indices and values written
// over by the borrower, are laid out again from the map, the room after them
// left as a fresh reservation leaves it; while that storage idles the
// selected inverse trades it for a block of its size, in which it forms its
// dense blocks. Storage the caller could lend but kept holds the map's
// indices, which the selected inverse leaves alone. The rows hold one index
// row (a slot's column) and a value.
TEST(G5vwvaSelectedInverse, KeptCopyOutGivesTheFreshCopysElements) {
  struct Kept_case {
    const char* name;
    std::vector<i64> fixed, random;
    i64 ncov;
    bool dense;
    double scale, ridge;  // the second call's equations: scale * C + ridge on the diagonal
    bool reorder, other_storage;
    bool same_storage;  // the second call writes into the first call's storage
    bool rank_deficient;
    i64 nrec = 300, threads = 1;
    bool released = false;      // the rows' storage given back between the calls
    bool made_regular = false;  // the first call's equations singular, the second's not
    bool unexpected = false;    // given back though the caller's limit keeps them
    bool lent = false;          // the rows' storage lent between the calls
    // The caller may lend the rows' storage between calls but kept it this
    // time: its indices are the map's, which copies the values alone.
    bool lendable = false;
  };
  const std::vector<Kept_case> cases{
      {"same layout, new values", {3}, {30, 25}, 1, false, 1.0, 0.7, false, false, true, false},
      {"rank-deficient, same layout", {3, 4}, {15}, 0, false, 2.0, 0.0, false, false, true, true},
      {"dense fixed block", {3, 5}, {20, 20}, 1, true, 1.0, 0.4, false, false, true, false},
      {"another order", {4}, {30, 25}, 2, false, 1.0, 0.7, true, false, false, false},
      {"rows in other storage", {4}, {30, 25}, 2, false, 1.0, 0.7, false, true, false, false},
      // Split runs and per-thread blocks kept from the first call.
      {"8 threads, dense trailing block", {1}, {300, 260}, 1, false, 1.0, 0.7, false, false, true, false, 4000, 8},
      // Laid out again from the map alone.
      {"rows given back, same layout", {3}, {30, 25}, 1, false, 1.0, 0.7, false, false, false, false, 300, 1, true},
      {"rows given back, singular", {3, 4}, {15}, 0, false, 2.0, 0.0, false, false, false, true, 300, 1, true},
      {"rows given back, 8 threads", {1}, {300, 260}, 1, false, 1.0, 0.7, false, false, false, false, 4000, 8, true},
      {"singular equations made regular", {3, 4}, {15}, 0, false, 1.0, 0.7, false, false, true, false, 300, 1, false,
       true},
      {"another order on 8 threads", {1}, {120, 90}, 1, false, 1.0, 0.7, true, false, false, false, 1500, 8},
      {"rows given back below the limit", {3}, {30, 25}, 1, false, 1.0, 0.7, false, false, false, false, 300, 1, true,
       false, true},
      {"rows given back below the limit, 8 threads", {1}, {300, 260}, 1, false, 1.0, 0.7, false, false, false, false,
       4000, 8, true, false, true},
      {"rows' storage lent", {3}, {30, 25}, 1, false, 1.0, 0.7, false, false, true, false, 300, 1, false, false, false,
       true},
      {"rows' storage lent, singular", {3, 4}, {15}, 0, false, 2.0, 0.0, false, false, true, true, 300, 1, false, false,
       false, true},
      {"rows' storage lent, 8 threads", {1}, {300, 260}, 1, false, 1.0, 0.7, false, false, true, false, 4000, 8, false,
       false, false, true},
      {"lendable rows' storage kept", {3}, {30, 25}, 1, false, 1.0, 0.7, false, false, true, false, 300, 1, false,
       false, false, false, true},
      {"lendable rows' storage kept, 8 threads", {1}, {300, 260}, 1, false, 1.0, 0.7, false, false, true, false, 4000,
       8, false, false, false, false, true},
  };
  std::mt19937_64 gen(2718);
  for (const Kept_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    i64 neqd = 1;
    const Dense c1 = test::random_mixed_model(gen, cs.nrec, cs.fixed, cs.random, cs.ncov, 2.5, cs.dense, neqd);
    const i64 n = static_cast<i64>(c1.size()) - 1;
    Dense c2 = c1;
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) c2[i][j] = cs.scale * c1[i][j] + (i == j && i > 1 ? cs.ridge : 0.0);
    const Array2<i64> order1 = test::fill_reducing_order(c1, neqd);
    const Array2<i64> order2 = cs.reorder ? test::natural_order(n) : order1;
    G5vwva_kept kept;
    Inverted kept_rows, other_rows;
    Absorbed_system first, second, fresh;
    test::absorb_system(first, c1, neqd, order1, 1);
    // A caller that gives the rows back does so above its limit.
    const double limit = cs.released && !cs.unexpected ? 0.0 : large_storage_bytes;
    // A lender asks for room beyond the rows, as the borrower's storage has.
    const double shared = cs.lent || cs.lendable ? 0.0 : std::numeric_limits<double>::infinity();
    constexpr i64 room_beyond = 7;
    const i64 capacity = cs.lent ? pattern_elements(first) + room_beyond : 0;
    invert(first, cs.threads, kept_rows, &kept, limit, shared, capacity);
    EXPECT_EQ(kept.copy.columns.empty(), limit > 0.0 && !cs.lent && !cs.lendable);
    const Spmt_index* storage = kept_rows.cinv.IX.data();
    test::absorb_system(second, c2, neqd, order2, 1);
    Inverted& out = cs.other_storage ? other_rows : kept_rows;
    if (cs.released) {
      spmt_empty(kept_rows.cinv, true);
      kept_rows.last.deallocate();
    }
    if (cs.lent) borrowed_and_given_back(kept_rows, kept);
    invert(second, cs.threads, out, &kept, limit, shared, capacity);
    test::absorb_system(fresh, c2, neqd, order2, 1);
    Inverted v;
    invert(fresh, cs.threads, v);
    if (cs.same_storage && !cs.lent) {
      EXPECT_EQ(out.cinv.IX.data(), storage);
    }
    EXPECT_EQ(out.cinv.IX.rows(), 1);
    EXPECT_TRUE(kept.copy.valid);
    EXPECT_TRUE(kept.plan.valid);
    ASSERT_EQ(out.cinv.kind, v.cinv.kind);
    ASSERT_EQ(out.cinv.LX, v.cinv.LX);
    if (cs.lent) {
      ASSERT_EQ(out.cinv.SIZE, v.cinv.LX + room_beyond);
      for (i64 q = v.cinv.LX + 1; q <= out.cinv.SIZE; ++q) {
        EXPECT_EQ(out.cinv.IX(1, q), 0) << q;
        EXPECT_EQ(out.cinv.X(q), 0.0) << q;
      }
    } else {
      EXPECT_EQ(out.cinv.SIZE, v.cinv.SIZE);
    }
    ASSERT_EQ(out.last.ubound(), v.last.ubound());
    i64 differ = 0;
    for (i64 i = 0; i <= n; ++i) differ += out.last(i) != v.last(i) ? 1 : 0;
    for (i64 q = 1; q <= v.cinv.LX; ++q)
      differ += (out.cinv.IX(1, q) != v.cinv.IX(1, q) ||
                 std::bit_cast<std::uint64_t>(out.cinv.X(q)) != std::bit_cast<std::uint64_t>(v.cinv.X(q)))
                    ? 1
                    : 0;
    EXPECT_EQ(differ, 0);
    expect_inverse(second, out, test::nonsingular_inverse(c2, second.singular));
    if (cs.rank_deficient) {
      EXPECT_GE(second.nsing, 1);
    }
    if (cs.made_regular) {
      EXPECT_GE(first.nsing, 1);
      EXPECT_EQ(second.nsing, 0);
    }
  }
}

// Storage idle between the factorisation and the copy-out lends the room of
// its values as a block in which the runs form their dense blocks, grown to
// the largest run's dense square where the values are fewer, as they are
// for a factor that is one dense run. The rows, laid out again in the same
// storage once the block is given back, are the dense inverse; the room
// stays with them, so that the next call lends it again in place.
TEST(G5vwvaSelectedInverse, StorageSmallerThanTheLargestRunsSquareGivesTheDenseInverse) {
  std::mt19937_64 gen(1618);
  i64 neqd = 1;
  const Dense c = test::random_mixed_model(gen, 400, {1}, {5}, 80, 2.5, false, neqd);
  const Array2<i64> order = test::fill_reducing_order(c, neqd);
  G5vwva_kept kept;
  Inverted rows;
  Absorbed_system first, second;
  test::absorb_system(first, c, neqd, order, 1);
  constexpr i64 room_beyond = 7;
  const i64 capacity = pattern_elements(first) + room_beyond;
  invert(first, 1, rows, &kept, large_storage_bytes, 0.0, capacity);
  std::size_t largest = 0;
  for (const Selinv_run& run : kept.plan.graph.runs) {
    const auto nf = static_cast<std::size_t>(run.ns + run.m);
    largest = std::max(largest, nf * nf);
  }
  ASSERT_LT(sparse_storage_bytes(rows.cinv) / sizeof(double), static_cast<double>(largest));
  // The blocks the first call made are gone (so the run needs a block), and
  // a borrower has written over the rows' storage.
  kept.inverse = Selinv_work{};
  borrowed_and_given_back(rows, kept);
  test::absorb_system(second, c, neqd, order, 1);
  invert(second, 1, rows, &kept, large_storage_bytes, 0.0, capacity);
  EXPECT_EQ(rows.cinv.SIZE, rows.cinv.LX + room_beyond);
  expect_inverse(second, rows, test::nonsingular_inverse(c, second.singular));
  ASSERT_GE(rows.cinv.X.vec().capacity(), largest);
  const double* room = rows.cinv.X.data();
  kept.inverse = Selinv_work{};
  borrowed_and_given_back(rows, kept);
  Absorbed_system third;
  test::absorb_system(third, c, neqd, order, 1);
  invert(third, 1, rows, &kept, large_storage_bytes, 0.0, capacity);
  EXPECT_EQ(rows.cinv.X.data(), room);
  EXPECT_EQ(rows.cinv.SIZE, rows.cinv.LX + room_beyond);
  expect_inverse(third, rows, test::nonsingular_inverse(c, third.singular));
}

TEST(RecalculateLakeym, PlacesRowsByTheirCountsAndRefusesOtherKinds) {
  Sparse_mtx_llist m;
  m.kind = sm_compressed_reverse;
  m.LX = 9;
  Array1<i64> S(0, 4, 0);
  S(2) = 4;
  S(3) = 0;
  S(4) = 5;
  Error_handler errh;
  recalculate_lakeym(errh, 1, 4, S, m);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(S(4), 9);
  EXPECT_EQ(S(3), 4);
  EXPECT_EQ(S(2), 4);
  EXPECT_EQ(S(1), 0);

  Array1<i64> same(0, 4, 7);
  recalculate_lakeym(errh, 3, 3, same, m);
  for (i64 k = 0; k <= 4; ++k) EXPECT_EQ(same(k), 7);

  m.kind = sm_linked_list;
  recalculate_lakeym(errh, 1, 4, S, m);
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  EXPECT_EQ(errh.message(errh.count).message, "SMTX_A is of an unexpected type");
  EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

using test::Reml_model;
using test::Reml_result;

// Records of t traits on q animals (two per animal and trait) and g groups;
// X holds the trait means (and an aliased sum column when asked).
struct Layout {
  i64 t = 2, q = 6, g = 3;
  bool aliased = false;
  std::vector<double> y;
  Mat X, Za, Zg, A;
  std::vector<i64> trait;  // of each record, 1..t
};

Layout layout(i64 t, i64 q, bool aliased, std::mt19937_64& gen) {
  Layout L;
  L.t = t;
  L.q = q;
  L.aliased = aliased;
  std::normal_distribution<double> nd(0.0, 1.0);
  L.A = Mat::identity(q);
  for (i64 i = 2; i <= q; ++i) {
    L.A(i, i - 1) = L.A(i - 1, i) = 0.3;
    if (i > 2) L.A(i, i - 2) = L.A(i - 2, i) = 0.1;
  }
  const i64 n = q * t * 2;
  L.X = Mat(n, t + (aliased ? 1 : 0));
  L.Za = Mat(n, t * q);
  L.Zg = Mat(n, L.g);
  i64 r = 0;
  for (i64 i = 1; i <= q; ++i)
    for (i64 rep = 1; rep <= 2; ++rep)
      for (i64 k = 1; k <= t; ++k) {
        ++r;
        L.y.push_back(2.0 * static_cast<double>(k) + nd(gen));
        L.trait.push_back(k);
        L.X(r, k) = 1.0;
        if (aliased) L.X(r, t + 1) = 1.0;
        L.Za(r, (k - 1) * q + i) = 1.0;
        L.Zg(r, 1 + (i + rep) % L.g) = 1.0;
      }
  return L;
}

Mat unit(i64 n, i64 i, i64 j) {
  Mat e(n, n);
  e(i, j) = e(j, i) = 1.0;
  return e;
}

// Residual: one variance per trait.
void trait_residual(const Layout& L, const std::vector<double>& r, Reml_model& m) {
  const i64 n = static_cast<i64>(L.y.size());
  m.R = Mat(n, n);
  m.dR.assign(static_cast<std::size_t>(L.t), Mat(n, n));
  for (i64 i = 1; i <= n; ++i) {
    const i64 k = L.trait[static_cast<std::size_t>(i - 1)];
    m.R(i, i) = r[static_cast<std::size_t>(k - 1)];
    m.dR[static_cast<std::size_t>(k - 1)](i, i) = 1.0;
  }
}

enum class Kind { identity, known, diagonal, us, chol };

// The animal term's structure over traits (⊗ A for the known matrix, ⊗ I
// otherwise) plus an identity group term and the per-trait residual.
Reml_model structured_model(const Layout& L, Kind kind) {
  Reml_model m;
  m.y = L.y;
  m.X = L.X;
  const i64 t = L.t;
  test::Reml_random_term a{.Z = L.Za, .G = {}, .dG = {}};
  const Mat I = Mat::identity(L.q);
  switch (kind) {
    case Kind::identity:
      a.G = 0.8 * Mat::identity(t * L.q);
      a.dG = {Mat::identity(t * L.q)};
      break;
    case Kind::known:
      a.G = kron(0.7 * Mat::identity(t), L.A);
      a.dG = {kron(Mat::identity(t), L.A)};
      break;
    case Kind::diagonal: {
      Mat g0(t, t);
      for (i64 k = 1; k <= t; ++k) {
        g0(k, k) = 0.5 + 0.3 * static_cast<double>(k);
        Mat e(t, t);
        e(k, k) = 1.0;
        a.dG.push_back(kron(e, I));
      }
      a.G = kron(g0, I);
      break;
    }
    case Kind::us: {
      Mat g0(t, t);
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) {
          g0(i, j) = g0(j, i) = i == j ? 1.0 + 0.2 * static_cast<double>(i) : 0.25;
          a.dG.push_back(kron(unit(t, i, j), L.A));
        }
      a.G = kron(g0, L.A);
      break;
    }
    case Kind::chol: {
      // G0 = L L' with the lower triangle of L as parameters.
      Mat l(t, t);
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) l(i, j) = i == j ? 1.0 + 0.1 * static_cast<double>(i) : -0.3;
      for (i64 i = 1; i <= t; ++i)
        for (i64 j = 1; j <= i; ++j) {
          Mat e(t, t);
          e(i, j) = 1.0;
          a.dG.push_back(kron(e * test::transpose(l) + l * test::transpose(e), I));
        }
      a.G = kron(l * test::transpose(l), I);
      break;
    }
  }
  m.random.push_back(a);
  m.random.push_back({.Z = L.Zg, .G = 0.4 * Mat::identity(L.g), .dG = {Mat::identity(L.g)}});
  std::vector<double> r;
  for (i64 k = 1; k <= t; ++k) r.push_back(0.6 + 0.2 * static_cast<double>(k));
  trait_residual(L, r, m);
  return m;
}

// Working variates q_k = V̇_k P y: Q'R⁻¹Q (packed) and the rows B = W'R⁻¹Q.
struct Variates {
  i64 nvp = 0;
  Array1<double> qrq;
  Mat B;  // (equations without the response) x nvp
};

Variates variates(const Reml_model& m, const Reml_result& r) {
  Variates v;
  v.nvp = static_cast<i64>(r.Vdot.size());
  const i64 n = static_cast<i64>(m.y.size());
  Mat Q(n, v.nvp);
  for (i64 k = 1; k <= v.nvp; ++k) {
    const Mat q = r.Vdot[static_cast<std::size_t>(k - 1)] * r.Py;
    for (i64 i = 1; i <= n; ++i) Q(i, k) = q(i, 1);
  }
  const Mat RinvQ = test::symmetric_pinv(m.R) * Q;
  const Mat qrq = test::transpose(Q) * RinvQ;
  v.qrq = Array1<double>::sized(v.nvp * (v.nvp + 1) / 2);
  for (i64 i = 1; i <= v.nvp; ++i)
    for (i64 j = 1; j <= i; ++j) v.qrq(packed_lower(i, j)) = qrq(i, j);
  v.B = test::transpose(r.W) * RinvQ;
  return v;
}

// The absorption pool with list e = row e-1 of B (assembly order).
Wv_pool pool_of(const Variates& v, i64 neq) {
  Wv_pool pool = test::wv_pool_with(neq, 2 * neq + 10);
  for (i64 e = 2; e <= neq; ++e) {
    i64 hint = 0;
    for (i64 k = 1; k <= v.nvp; ++k) {
      const double x = v.B(e - 1, k);
      if (x == 0.0) continue;
      if (pool.lx + 1 > pool.mx) {
        Error_handler errh;
        growll(errh, pool, 2 * pool.mx);
      }
      g5vwvs(pool, hint, e, k, x);
    }
  }
  return pool;
}

struct Ai_run {
  Absorbed_system s;
  Wv_pool pool;
  Array1<double> ai;
  Array1<double> extension;
  Sparse_mtx_llist cinv;
  Array1<i64> last;
};

void run_ai(Ai_run& run, const Dense& c, i64 neqd, const Array2<i64>& order, const Variates& v, i64 threads,
            bool extension = false, Wv_dense_rows* dense_rows = nullptr) {
  test::absorb_system(run.s, c, neqd, order, threads);
  run.pool = pool_of(v, run.s.neq);
  run.ai = v.qrq;
  test::ThreadCount tc(static_cast<int>(threads));
  g5vwva(run.s.errh,
         G5vwva_args{.extension_length = neqd * (neqd + 1) / 2, .dense_extension = extension ? 1 : 0,
                     .nvp = v.nvp, .NEQD = neqd, .NEQ = run.s.neq, .eqorder = &run.s.eqorder,
                     .coltop = &run.s.coltop, .threads = threads, .xsmd = &run.s.as.xsmd,
                     .factor = &run.s.factor, .pool = &run.pool, .dense_rows = dense_rows, .ai = &run.ai,
                     .dpiv = &run.s.dpiv, .extension = &run.extension, .cinv = &run.cinv, .cinv_last = &run.last});
}

TEST(G5vwvaAverageInformation, EqualsTheDenseRemlAiForEachStructure) {
  struct Ai_case {
    const char* name;
    Kind kind;
    i64 traits;
    bool aliased, dense_fixed, fill_reducing;
  };
  const std::vector<Ai_case> cases{
      {"identity, natural order", Kind::identity, 2, false, false, false},
      {"known matrix, fill-reducing", Kind::known, 2, false, false, true},
      {"diagonal, dense fixed block", Kind::diagonal, 3, false, true, true},
      {"US, aliased fixed column", Kind::us, 2, true, false, true},
      {"US of four traits (more than ten variates)", Kind::us, 4, false, true, true},
      {"Cholesky factor, aliased and dense", Kind::chol, 3, true, true, false},
  };
  std::mt19937_64 gen(5);
  for (const Ai_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Layout L = layout(cs.traits, 7, cs.aliased, gen);
    const Reml_model m = structured_model(L, cs.kind);
    const Reml_result r = test::reml_evaluate(m);
    const Variates v = variates(m, r);
    const Dense c = test::with_response(r, test::response_quadratic(m));
    const i64 n = static_cast<i64>(c.size()) - 1;
    const i64 neqd = cs.dense_fixed ? 1 + L.X.cols : 1;
    const Array2<i64> order = cs.fill_reducing ? test::fill_reducing_order(c, neqd) : test::natural_order(n);
    for (i64 threads : {1, 8}) {
      SCOPED_TRACE(threads);
      Ai_run run;
      run_ai(run, c, neqd, order, v, threads);
      ASSERT_FALSE(run.s.errh.terminate);
      EXPECT_EQ(run.s.nsing, cs.aliased ? 1 : 0);
      for (i64 i = 1; i <= v.nvp; ++i)
        for (i64 j = 1; j <= i; ++j) {
          const double ref = r.ai(i, j);
          EXPECT_NEAR(0.5 * run.ai(packed_lower(i, j)), ref, 1e-8 * std::fmax(1.0, std::fabs(ref)))
              << i << " " << j;
        }
      // The inverse that follows the AI steps is the engine's C⁻¹ (full rank).
      if (!cs.aliased) {
        for (i64 e = 2; e <= n; ++e) EXPECT_NEAR(run.s.dpiv(e), r.Cinv(e - 1, e - 1), 1e-9) << e;
      }
      // The dense rows kept for the fit (the record passes' table, sized
      // and cleared) give the same bits, and are left cleared for the next
      // record pass, twice over.
      Wv_dense_rows kept;
      ASSERT_TRUE(wv_dense_prepare(kept, std::max<i64>(v.nvp, 1), run.s.neq));
      for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        Ai_run again;
        run_ai(again, c, neqd, order, v, threads, false, &kept);
        ASSERT_FALSE(again.s.errh.terminate);
        for (i64 x = 1; x <= v.qrq.size(); ++x) EXPECT_EQ(again.ai(x), run.ai(x)) << x;
        for (i64 e = 1; e <= run.s.neq; ++e)
          for (i64 k = 1; k <= kept.value.rows(); ++k) {
            EXPECT_EQ(kept.value(k, e), 0.0) << k << " " << e;
            EXPECT_EQ(kept.held(k, e), 0) << k << " " << e;
          }
      }
    }
  }
}

// Animals whose relationship matrix has a dense inverse give, in natural
// order, a factor whose columns nest one inside the next: long chains of
// equations that the absorption eliminates in blocks. The blocks' AI is the
// dense engine's and, to rounding, the one of single eliminations, on the
// dense-row and on the pair path (more than ten variates).
TEST(G5vwvaAverageInformation, BlocksOfNestedEquationsGiveTheDenseRemlAi) {
  struct Block_case {
    const char* name;
    Kind kind;
    i64 traits, animals;
    bool dense_fixed;
  };
  const std::vector<Block_case> cases{
      {"known matrix, four variates", Kind::known, 2, 112, false},
      {"US of four traits, fifteen variates", Kind::us, 4, 56, false},
      {"known matrix below a dense fixed block", Kind::known, 2, 112, true},
  };
  std::mt19937_64 gen(17);
  for (const Block_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Layout L = layout(cs.traits, cs.animals, false, gen);
    const Reml_model m = structured_model(L, cs.kind);
    const Reml_result r = test::reml_evaluate(m);
    const Variates v = variates(m, r);
    const Dense c = test::with_response(r, test::response_quadratic(m));
    const i64 n = static_cast<i64>(c.size()) - 1;
    ASSERT_GT(n, 224);
    const i64 neqd = cs.dense_fixed ? 1 + L.X.cols : 1;
    const Array2<i64> order = test::natural_order(n);
    const auto run = [&](Ai_run& out, i64 single, Wv_block_count& count) {
      test::absorb_system(out.s, c, neqd, order, 1);
      out.pool = pool_of(v, out.s.neq);
      out.ai = v.qrq;
      g5vwva(out.s.errh, G5vwva_args{.nvp = v.nvp, .NEQD = neqd, .NEQ = out.s.neq, .eqorder = &out.s.eqorder,
                                     .coltop = &out.s.coltop, .single_equations = single, .xsmd = &out.s.as.xsmd,
                                     .factor = &out.s.factor, .pool = &out.pool, .ai = &out.ai,
                                     .dpiv = &out.s.dpiv, .cinv = &out.cinv, .blocks = &count,
                                     .cinv_last = &out.last});
    };
    Ai_run blocked, single;
    Wv_block_count in_blocks, on_own;
    run(blocked, 0, in_blocks);
    run(single, 1, on_own);
    ASSERT_FALSE(blocked.s.errh.terminate);
    ASSERT_FALSE(single.s.errh.terminate);
    EXPECT_GT(in_blocks.blocks, 2);
    EXPECT_GT(in_blocks.equations, n / 2);
    EXPECT_EQ(on_own.blocks, 0);
    double scale = 0.0;
    for (i64 i = 1; i <= v.nvp; ++i)
      for (i64 j = 1; j <= i; ++j) scale = std::fmax(scale, std::fabs(r.ai(i, j)));
    for (i64 i = 1; i <= v.nvp; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const i64 x = packed_lower(i, j);
        EXPECT_NEAR(0.5 * blocked.ai(x), r.ai(i, j), 1e-10 * scale) << i << " " << j;
        EXPECT_NEAR(blocked.ai(x), single.ai(x), 1e-13 * 2.0 * scale) << i << " " << j;
      }
  }
}

// Rows of at most ten variates are held densely while they are eliminated,
// longer ones walk their lists as (key, value) pairs. The same rows padded
// with variates that no row holds take the pair path, and must leave every
// list with the keys and values the dense path leaves and the same AI
// matrix. The rows hold few keys, some of them at 0, and the last variate
// only at 0 in a few rows, so that their parents hold it only by the merge
// of the rows eliminated into them (a node of 0).
TEST(G5vwvaAverageInformation, DenseRowsLeaveTheListsThePairPathLeaves) {
  struct Path_case {
    const char* name;
    Kind kind;
    i64 traits, animals;
    bool natural;
  };
  const std::vector<Path_case> cases{
      {"known matrix, natural order", Kind::known, 2, 40, true},
      {"US of two traits, fill-reducing order", Kind::us, 2, 9, false},
  };
  constexpr i64 padded = 11;
  std::mt19937_64 gen(23);
  for (const Path_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Layout L = layout(cs.traits, cs.animals, false, gen);
    const Reml_model m = structured_model(L, cs.kind);
    const Reml_result r = test::reml_evaluate(m);
    Variates v = variates(m, r);
    ASSERT_LE(v.nvp, 10);
    // Row e keeps key k where e + k is a multiple of 3 and holds it at 0
    // where e + k leaves 1; the last key it holds at 0 in every fifth row.
    const i64 last = v.nvp;
    const auto kept = [last](i64 e, i64 k) { return k == last ? (e % 5 == 0 ? 1 : 2) : (e + k) % 3; };
    for (i64 e = 1; e <= v.B.rows; ++e)
      for (i64 k = 1; k <= v.nvp; ++k)
        if (kept(e + 1, k) != 0) v.B(e, k) = 0.0;
    Variates wide;
    wide.nvp = padded;
    wide.B = Mat(v.B.rows, padded);
    for (i64 e = 1; e <= v.B.rows; ++e)
      for (i64 k = 1; k <= v.nvp; ++k) wide.B(e, k) = v.B(e, k);
    wide.qrq = Array1<double>::sized(padded * (padded + 1) / 2, 0.0);
    for (i64 x = 1; x <= v.qrq.size(); ++x) wide.qrq(x) = v.qrq(x);
    const Dense c = test::with_response(r, test::response_quadratic(m));
    const i64 n = static_cast<i64>(c.size()) - 1;
    const Array2<i64> order = cs.natural ? test::natural_order(n) : test::fill_reducing_order(c, 1);
    const auto run = [&](Ai_run& out, const Variates& w) {
      test::absorb_system(out.s, c, 1, order, 1);
      out.pool = pool_of(w, out.s.neq);
      for (i64 e = 2; e <= out.s.neq; ++e)
        for (i64 k = 1, hint = 0; k <= v.nvp; ++k)
          if (kept(e, k) == 1) {
            Error_handler errh;
            growll(errh, out.pool, out.pool.lx + 2);
            g5vwvs(out.pool, hint, e, k, 0.0);
          }
      out.ai = w.qrq;
      g5vwva(out.s.errh, G5vwva_args{.nvp = w.nvp, .NEQD = 1, .NEQ = out.s.neq, .eqorder = &out.s.eqorder,
                                     .coltop = &out.s.coltop, .single_equations = 1, .xsmd = &out.s.as.xsmd,
                                     .factor = &out.s.factor, .pool = &out.pool, .ai = &out.ai,
                                     .dpiv = &out.s.dpiv, .cinv = &out.cinv, .cinv_last = &out.last});
    };
    Ai_run dense, pairs;
    run(dense, v);
    run(pairs, wide);
    ASSERT_FALSE(dense.s.errh.terminate);
    ASSERT_FALSE(pairs.s.errh.terminate);
    for (i64 x = 1; x <= v.qrq.size(); ++x) EXPECT_EQ(dense.ai(x), pairs.ai(x)) << x;
    const auto list = [](const Wv_pool& pool, i64 head) {
      std::vector<std::pair<i64, double>> nodes;
      if (pool.node(head).key == 0) return nodes;
      for (i64 at = head; at != 0; at = pool.node(at).next) nodes.emplace_back(pool.node(at).key, pool.node(at).value);
      return nodes;
    };
    i64 zeros = 0, merged = 0;
    for (i64 e = 1; e <= n; ++e) {
      const auto a = list(dense.pool, e), b = list(pairs.pool, e);
      ASSERT_EQ(a.size(), b.size()) << "list " << e;
      for (std::size_t x = 0; x < a.size(); ++x) {
        EXPECT_EQ(a[x].first, b[x].first) << "list " << e;
        EXPECT_EQ(a[x].second, b[x].second) << "list " << e << " key " << a[x].first;
        zeros += a[x].second == 0.0;
        merged += a[x].first == last && kept(e, last) != 1;
      }
    }
    EXPECT_GT(zeros, 0);
    EXPECT_GT(merged, 0);
  }
}

TEST(G5vwvaAverageInformation, RowsWithoutEntriesAndTheResponseRowLeaveItUnchanged) {
  std::mt19937_64 gen(9);
  const Layout L = layout(2, 5, false, gen);
  const Reml_model m = structured_model(L, Kind::us);
  const Reml_result r = test::reml_evaluate(m);
  Variates v = variates(m, r);
  const Dense c = test::with_response(r, test::response_quadratic(m));
  const i64 n = static_cast<i64>(c.size()) - 1;
  for (double& x : v.B.v) x = 0.0;
  Ai_run run;
  test::absorb_system(run.s, c, 1, test::fill_reducing_order(c, 1), 1);
  run.pool = pool_of(v, n);
  // The response's own list is never eliminated.
  i64 hint = 0;
  g5vwvs(run.pool, hint, 1, 1, 5.0);
  run.ai = v.qrq;
  g5vwva(run.s.errh, G5vwva_args{.nvp = v.nvp, .NEQD = 1, .NEQ = n, .eqorder = &run.s.eqorder,
                                 .coltop = &run.s.coltop, .xsmd = &run.s.as.xsmd, .factor = &run.s.factor,
                                 .pool = &run.pool, .ai = &run.ai, .dpiv = &run.s.dpiv, .cinv = &run.cinv,
                                 .cinv_last = &run.last});
  ASSERT_FALSE(run.s.errh.terminate);
  for (i64 k = 1; k <= v.qrq.size(); ++k) EXPECT_EQ(run.ai(k), v.qrq(k));
}

// The heads of the sparse positions go into elimination order; those of the
// dense block stay where they are, so an order that swaps two dense
// equations gives the dense engine's AI too. An order that names an
// equation twice is no permutation and is refused.
TEST(G5vwvaAverageInformation, OrdersThatMoveDenseEquationsOrRepeatOne) {
  std::mt19937_64 gen(13);
  const Layout L = layout(3, 6, false, gen);
  const Reml_model m = structured_model(L, Kind::diagonal);
  const Reml_result r = test::reml_evaluate(m);
  const Variates v = variates(m, r);
  const Dense c = test::with_response(r, test::response_quadratic(m));
  const i64 neqd = 1 + L.X.cols;
  Array2<i64> order = test::fill_reducing_order(c, neqd);
  ASSERT_GE(neqd, 3);
  std::swap(order(2, 2), order(2, 3));
  for (const i64 e : {order(2, 2), order(2, 3)}) order(1, e) = e == order(2, 2) ? 2 : 3;
  {
    SCOPED_TRACE("dense equations 2 and 3 swapped");
    Ai_run run;
    run_ai(run, c, neqd, order, v, 1);
    ASSERT_FALSE(run.s.errh.terminate) << eht_last_message(run.s.errh);
    for (i64 i = 1; i <= v.nvp; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const double ref = r.ai(i, j);
        EXPECT_NEAR(0.5 * run.ai(packed_lower(i, j)), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << i << " " << j;
      }
  }
  {
    SCOPED_TRACE("a position's equation named twice");
    Ai_run run;
    test::absorb_system(run.s, c, neqd, test::fill_reducing_order(c, neqd), 1);
    ASSERT_FALSE(run.s.errh.terminate);
    const i64 n = run.s.neq;
    run.s.eqorder(2, n) = run.s.eqorder(2, n - 1);
    run.pool = pool_of(v, n);
    run.ai = v.qrq;
    g5vwva(run.s.errh, G5vwva_args{.nvp = v.nvp, .NEQD = neqd, .NEQ = n, .eqorder = &run.s.eqorder,
                                   .coltop = &run.s.coltop, .xsmd = &run.s.as.xsmd, .factor = &run.s.factor,
                                   .pool = &run.pool, .ai = &run.ai, .dpiv = &run.s.dpiv, .cinv = &run.cinv,
                                   .cinv_last = &run.last});
    EXPECT_TRUE(run.s.errh.terminate);
    EXPECT_EQ(eht_last_message(run.s.errh), "ordering pairs do not form a permutation");
  }
}

// The dense extension is the dense block of the inverse of the matrix
// bordered by the working variates, [[Q'R⁻¹Q, B'], [B, C]].
TEST(G5vwvaAverageInformation, DenseExtensionIsTheBorderedInversesDenseBlock) {
  std::mt19937_64 gen(13);
  const Layout L = layout(3, 6, false, gen);
  const Reml_model m = structured_model(L, Kind::diagonal);
  const Reml_result r = test::reml_evaluate(m);
  const Variates v = variates(m, r);
  const Dense c = test::with_response(r, test::response_quadratic(m));
  const i64 n = static_cast<i64>(c.size()) - 1;
  const i64 neqd = 1 + L.X.cols;
  Ai_run run;
  run_ai(run, c, neqd, test::fill_reducing_order(c, neqd), v, 1, true);
  ASSERT_FALSE(run.s.errh.terminate);
  const i64 nb = v.nvp + n - 1;
  Mat aug(nb, nb);
  for (i64 i = 1; i <= v.nvp; ++i)
    for (i64 j = 1; j <= i; ++j) aug(i, j) = aug(j, i) = v.qrq(packed_lower(i, j));
  for (i64 e = 1; e < n; ++e) {
    for (i64 k = 1; k <= v.nvp; ++k) aug(v.nvp + e, k) = aug(k, v.nvp + e) = v.B(e, k);
    for (i64 f = 1; f < n; ++f) aug(v.nvp + e, v.nvp + f) = r.C(e, f);
  }
  const Mat inv = test::symmetric_pinv(aug);
  ASSERT_EQ(run.extension.size(), neqd * (neqd + 1) / 2);
  for (i64 i = 2; i <= neqd; ++i)
    for (i64 j = 2; j <= i; ++j) {
      const double ref = inv(v.nvp + i - 1, v.nvp + j - 1);
      EXPECT_NEAR(run.extension(packed_lower(i, j)), ref, 1e-8 * std::fmax(1.0, std::fabs(ref))) << i << " " << j;
    }
}

}  // namespace
}  // namespace tarvex
