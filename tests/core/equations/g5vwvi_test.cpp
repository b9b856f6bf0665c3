// The copy-out of the selected inverse on factors built by hand, whose
// columns take the shapes a fill-reducing factor gives (a dense tail whose
// rows fall or rise by one a slot, rows with gaps, columns of the diagonal
// alone, empty columns, the response row) under orders that keep, reverse
// or shuffle the positions. Each output is checked element by element,
// bit for bit, against the rows gathered here straight from the factor's
// slots: on the first call (layout made), on a call with new values that
// copies through the kept map alone, and on one into storage given back
// (laid out from the map's columns), on 1 and 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "equations/g5vwvi.hpp"
#include "thread_count.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Hand_factor {
  i64 neq = 0;
  Sparse_mtx_llist f;
  Array1<i64> coltop;
  Array2<i64> eqorder;
};

enum class Order { kept, reversed, shuffled };

// Positions 1..neq, position 1 the response (equation 1). rows_of(k) gives
// the rows after the diagonal of column k (positions above k, or 1).
Hand_factor hand_factor(i64 neq, const std::function<std::vector<i64>(i64)>& rows_of, Order order,
                        const std::vector<i64>& singular, std::mt19937_64& gen) {
  Hand_factor h;
  h.neq = neq;
  std::vector<std::vector<i64>> cols(static_cast<std::size_t>(neq + 1));
  i64 slots = 0;
  for (i64 k = 2; k <= neq; ++k) {
    cols[static_cast<std::size_t>(k)] = rows_of(k);
    if (!cols[static_cast<std::size_t>(k)].empty() && cols[static_cast<std::size_t>(k)].front() == 0) {
      cols[static_cast<std::size_t>(k)].clear();  // an empty column
      continue;
    }
    cols[static_cast<std::size_t>(k)].insert(cols[static_cast<std::size_t>(k)].begin(), k);
    slots += static_cast<i64>(cols[static_cast<std::size_t>(k)].size());
  }
  h.f.kind = sm_unknown;
  h.f.SIZE = slots + 1;
  h.f.IX.allocate(1, 2, 1, slots + 1, 0);
  h.f.X.allocate(1, slots + 1, 0.0);
  h.coltop.allocate(1, neq, 0);
  i64 q = 1;  // slot 1 is the response column's (unused)
  h.coltop(1) = 1;
  for (i64 k = 2; k <= neq; ++k) {
    for (const i64 r : cols[static_cast<std::size_t>(k)]) h.f.IX(1, ++q) = r;
    h.coltop(k) = q;
  }
  h.f.LX = q;
  std::vector<i64> eq(static_cast<std::size_t>(neq - 1));
  for (i64 p = 2; p <= neq; ++p) eq[static_cast<std::size_t>(p - 2)] = p;
  if (order == Order::reversed) std::reverse(eq.begin(), eq.end());
  if (order == Order::shuffled) std::shuffle(eq.begin(), eq.end(), gen);
  h.eqorder.allocate(1, 2, 1, neq, 1);
  h.eqorder(2, 1) = 1;
  for (i64 p = 2; p <= neq; ++p) h.eqorder(2, p) = eq[static_cast<std::size_t>(p - 2)];
  for (const i64 e : singular) h.eqorder(1, e) = -1;
  return h;
}

void new_values(Hand_factor& h, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (i64 q = 1; q <= h.f.LX; ++q) h.f.X(q) = u(gen);
}

// The output's rows gathered from the factor: row i's (column, value), columns falling.
std::vector<std::vector<std::pair<i64, double>>> reference_rows(const Hand_factor& h) {
  std::vector<std::vector<std::pair<i64, double>>> rows(static_cast<std::size_t>(h.neq + 1));
  for (i64 k = 2; k <= h.neq; ++k) {
    const i64 lo = h.coltop(k - 1) + 1, hi = h.coltop(k);
    for (i64 q = lo; q <= hi; ++q) {
      const i64 r = h.f.IX(1, q);
      if (r <= 1) continue;
      const i64 ek = h.eqorder(2, k), er = h.eqorder(2, r);
      const bool zero = h.eqorder(1, ek) < 0 || h.eqorder(1, er) < 0;
      rows[static_cast<std::size_t>(std::max(ek, er))].push_back({std::min(ek, er), zero ? 0.0 : h.f.X(q)});
    }
  }
  for (auto& r : rows) std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return rows;
}

void expect_reference(const Hand_factor& h, const Sparse_mtx_llist& out, const Array1<i64>& last) {
  const auto rows = reference_rows(h);
  ASSERT_EQ(out.kind, sm_compressed_reverse);
  ASSERT_EQ(last.lbound(), 0);
  ASSERT_EQ(last.ubound(), h.neq);
  EXPECT_EQ(last(1), 0);
  EXPECT_EQ(last(h.neq), out.LX);
  i64 differ = 0;
  for (i64 i = 2; i <= h.neq; ++i) {
    const auto& want = rows[static_cast<std::size_t>(i)];
    ASSERT_EQ(last(i) - last(i - 1), static_cast<i64>(want.size())) << "row " << i;
    for (std::size_t t = 0; t < want.size(); ++t) {
      const i64 p = last(i - 1) + 1 + static_cast<i64>(t);
      differ += (out.IX(1, p) != want[t].first ||
                 std::bit_cast<std::uint64_t>(out.X(p)) != std::bit_cast<std::uint64_t>(want[t].second))
                    ? 1
                    : 0;
    }
  }
  EXPECT_EQ(differ, 0);
}

void copy_out(const Hand_factor& h, i64 threads, G5vwvi_map* map, double release_limit, Sparse_mtx_llist& out,
              Array1<i64>& last) {
  test::ThreadCount tc(static_cast<int>(threads));
  Error_handler errh;
  g5vwvi(errh, G5vwvi_args{.factor = &h.f, .NEQD = 1, .NEQ = h.neq, .eqorder = &h.eqorder, .coltop = &h.coltop,
                           .threads = threads, .release_limit = release_limit, .map = map, .cinv = &out,
                           .last = &last});
  ASSERT_FALSE(errh.terminate);
}

std::vector<i64> falling(i64 from, i64 to, i64 step = 1) {
  std::vector<i64> v;
  for (i64 r = from; r >= to; r -= step) v.push_back(r);
  return v;
}

TEST(G5vwviCopyOut, KeptMapCopiesTheFactorsSlotsToTheirRowsOnAnyShape) {
  struct Shape_case {
    const char* name;
    i64 neq;
    std::function<std::vector<i64>(i64)> rows_of;
    Order order;
    std::vector<i64> singular;
    bool dense;  // the map stays small: its size follows the columns, not the elements
  };
  const i64 n = 700;  // a dense tail of ~245,000 elements: copied by a team on 8 threads
  const auto dense_falling = [](i64 neq) { return [neq](i64 k) { return falling(neq, k + 1); }; };
  const auto below = [](i64 k) { return falling(k - 1, 2); };
  const std::vector<Shape_case> cases{
      {"dense tail, rows falling", n, dense_falling(n), Order::kept, {}, true},
      {"dense tail, reversed order", n, dense_falling(n), Order::reversed, {}, true},
      {"dense tail, shuffled order", 300, dense_falling(300), Order::shuffled, {}, false},
      // The block a factorisation ends in: the lowest positions, each column
      // holding every lower one after its diagonal, spread over assembly
      // order; the map holds it by the block's rule.
      {"dense block below the diagonal, shuffled order", n, below, Order::shuffled, {}, true},
      {"dense block below the diagonal, reversed order", n, below, Order::reversed, {5, n / 3}, true},
      {"dense block that a missing row ends, shuffled order",
       n,
       [&below](i64 k) {
         std::vector<i64> v = below(k);
         if (k == n / 2) v.erase(v.begin() + 7);
         return v;
       },
       Order::shuffled,
       {},
       false},
      {"dense block under sparse columns, shuffled order",
       n,
       [&below](i64 k) {
         if (k <= n / 2) return below(k);
         std::vector<i64> v;
         for (i64 r = k - 1 - k % 5; r >= 2; r -= 3 + k % 13) v.push_back(r);
         return v;
       },
       Order::shuffled,
       {n / 4},
       false},
      {"dense tail, rows rising",
       n,
       [](i64 k) {
         std::vector<i64> v = falling(n, k + 1);
         std::reverse(v.begin(), v.end());
         return v;
       },
       Order::reversed,
       {},
       true},
      {"dense tail, singular equations", n, dense_falling(n), Order::reversed, {2, 350, n}, true},
      {"rows with gaps", n, [](i64 k) { return falling(n - (k % 2), k + 1, 2); }, Order::kept, {}, false},
      {"columns of the diagonal alone", 200, [](i64) { return std::vector<i64>{}; }, Order::shuffled, {}, false},
      {"empty columns and the response row",
       400,
       [](i64 k) {
         if (k % 5 == 0) return std::vector<i64>{0};
         std::vector<i64> v = falling(400, k + 1);
         v.push_back(1);
         return v;
       },
       Order::reversed,
       {7},
       false},
      {"dense and sparse columns",
       n,
       [](i64 k) {
         if (k > n / 2) return falling(n, k + 1);
         std::vector<i64> v;
         for (i64 r = k + 1 + k % 7; r <= n; r += 37 + k % 11) v.push_back(r);
         std::reverse(v.begin(), v.end());
         return v;
       },
       Order::kept,
       {n / 2 + 3},
       false},
  };
  std::mt19937_64 gen(75);
  for (const Shape_case& cs : cases) {
    for (const i64 threads : {1, 8}) {
      for (const double limit : {large_storage_bytes, 0.0}) {
        SCOPED_TRACE(cs.name);
        SCOPED_TRACE(threads);
        SCOPED_TRACE(limit);
        Hand_factor h = hand_factor(cs.neq, cs.rows_of, cs.order, cs.singular, gen);
        new_values(h, gen);
        G5vwvi_map map;
        Sparse_mtx_llist out;
        Array1<i64> last;
        copy_out(h, threads, &map, limit, out, last);
        expect_reference(h, out, last);
        ASSERT_TRUE(map.valid);
        EXPECT_EQ(map.columns_kept, limit == 0.0);
        if (cs.dense) {
          // A handful of stretches a column, rather than 12 bytes an element.
          EXPECT_LT(static_cast<double>(map.map_bytes()), 400.0 * static_cast<double>(cs.neq));
        }
        // New values through the map alone, into the same storage.
        const Spmt_index* ix = out.IX.data();
        new_values(h, gen);
        copy_out(h, threads, &map, limit, out, last);
        EXPECT_EQ(out.IX.data(), ix);
        expect_reference(h, out, last);
        if (limit == 0.0) {
          // Given back between the calls: laid out again from the map's columns.
          spmt_empty(out, true);
          last.deallocate();
          new_values(h, gen);
          copy_out(h, threads, &map, limit, out, last);
          expect_reference(h, out, last);
        }
      }
    }
  }
}

// A changed row in any stretch of the map, or a slot more, is seen as another pattern.
TEST(G5vwviCopyOut, SamePatternSeesAChangedRowAnywhere) {
  std::mt19937_64 gen(7);
  const i64 n = 600;
  Hand_factor h = hand_factor(
      n,
      [](i64 k) {
        if (k % 3 == 0) return falling(n, k + 1);
        return falling(n - 1, k + 1, 3);
      },
      Order::reversed, {}, gen);
  new_values(h, gen);
  for (const i64 threads : {1, 8}) {
    SCOPED_TRACE(threads);
    G5vwvi_map map;
    Sparse_mtx_llist out;
    Array1<i64> last;
    copy_out(h, threads, &map, large_storage_bytes, out, last);
    ASSERT_TRUE(g5vwvi_same_pattern(map, h.f, h.coltop, 1, n, threads));
    const i64 q0 = h.coltop(1) + 1, q1 = h.coltop(n);
    for (const i64 q : {q0, q0 + 1, (q0 + q1) / 2, q1 - 1, q1}) {
      SCOPED_TRACE(q);
      const i64 saved = h.f.IX(1, q);
      h.f.IX(1, q) = saved + 1;
      EXPECT_FALSE(g5vwvi_same_pattern(map, h.f, h.coltop, 1, n, threads));
      h.f.IX(1, q) = saved;
    }
    EXPECT_TRUE(g5vwvi_same_pattern(map, h.f, h.coltop, 1, n, threads));
  }
}

// The stretches give back every value, at any split of the range.
TEST(G5vwviCopyOut, StridedRunsGiveBackEveryValue) {
  std::mt19937_64 gen(11);
  struct Seq_case {
    const char* name;
    std::vector<std::int64_t> v;
  };
  std::vector<std::int64_t> mixed;
  for (std::int64_t r = 900; r > 860; --r) mixed.push_back(r);
  for (int t = 0; t < 30; ++t) mixed.push_back(static_cast<std::int64_t>(gen() % 1000));
  for (std::int64_t r = 5; r < 200; r += 3) mixed.push_back(r);
  for (int t = 0; t < 15; ++t) mixed.push_back(7);
  for (std::int64_t t = 0; t < 40; ++t) mixed.push_back(5000 - t * (t + 3) / 2);  // steps shrinking by one
  mixed.push_back(3);
  std::vector<Seq_case> cases{{"none", {}},
                              {"one", {42}},
                              {"short stride", {5, 4, 3, 2, 1}},
                              {"exactly a stretch", falling(strided_min_run, 1)},
                              {"a stretch less one", falling(strided_min_run - 1, 1)},
                              {"mixed", mixed}};
  for (const Seq_case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::int64_t n = static_cast<std::int64_t>(cs.v.size());
    // Made by reading the values, and within their own storage.
    Strided_runs<std::uint32_t> read, moved;
    read.assign(n, [&](std::int64_t j) { return static_cast<std::uint32_t>(cs.v[static_cast<std::size_t>(j)]); });
    std::vector<std::uint32_t> own(cs.v.begin(), cs.v.end());
    moved.assign_from(std::move(own));
    for (const Strided_runs<std::uint32_t>* runs : {&read, &moved}) {
      ASSERT_EQ(runs->size(), n);
      for (const std::int64_t split : {std::int64_t{0}, n / 3, n / 2, n}) {
        std::vector<std::int64_t> got;
        const auto take = [&](std::int64_t j, std::int64_t v) {
          EXPECT_EQ(static_cast<std::int64_t>(got.size()), j);
          got.push_back(v);
        };
        runs->each_value(0, split, take);
        runs->each_value(split, n, take);
        EXPECT_EQ(got, cs.v) << split;
      }
    }
    EXPECT_EQ(moved.listed, read.listed);
    EXPECT_EQ(moved.runs.size(), read.runs.size());
  }
}

}  // namespace
}  // namespace tarvex
