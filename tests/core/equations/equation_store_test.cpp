// Equation store: the add rule against a dense copy, row order after
// out-of-order insertions, untouched rows, copying a row to compressed-reverse
// form and reading it back, putxij's silent and warned drops, the record
// linear predictor and the reorder of a vector.
#include "equations/equation_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;

std::vector<std::pair<i64, double>> chain(const Sparse_mtx_llist& s, i64 r) {
  std::vector<std::pair<i64, double>> out;
  for (i64 k = r; k > 0; k = s.IX(2, k)) out.emplace_back(s.IX(1, k), s.X(k));
  return out;
}

// A store and a dense copy of the same additions.
struct Store_and_dense {
  i64 neq, neqd;
  Error_handler errh;
  Sparse_mtx_llist s;
  Array1<double> xsmd;
  std::vector<std::vector<double>> dense;

  Store_and_dense(i64 n, i64 nd)
      : neq(n), neqd(nd), xsmd(1, packed_lower(nd, nd), 0.0),
        dense(static_cast<std::size_t>(n + 1), std::vector<double>(static_cast<std::size_t>(n + 1), 0.0)) {
    eqs_init_store(errh, s, neq, neqd, 0);
  }

  // The dense block and every row equal the copy; touched rows ascend
  // strictly from the head and end with their diagonal.
  void expect_equal() {
    ASSERT_FALSE(errh.terminate);
    for (i64 i = 1; i <= neqd; ++i)
      for (i64 j = 1; j <= i; ++j) EXPECT_EQ(xsmd(packed_lower(i, j)), dense[i][j]);
    for (i64 i = neqd + 1; i <= neq; ++i) {
      SCOPED_TRACE(i);
      const auto row = chain(s, i - neqd);
      std::vector<double> got(static_cast<std::size_t>(neq + 1), 0.0);
      i64 prev = 0;
      for (auto [c, v] : row) {
        EXPECT_GT(c, prev);  // strictly ascending, head first
        prev = c;
        got[c] = v;
      }
      if (s.IX(2, i - neqd) != eqs_untouched) {
        EXPECT_EQ(row.back().first, i);
      }
      for (i64 j = 1; j <= i; ++j) EXPECT_EQ(got[j], dense[i][j]);
    }
  }
};

TEST(EquationStore, RandomAdditionsEqualADenseLowerTriangle) {
  Store_and_dense t(30, 4);
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<i64> eq(1, t.neq);
  for (int k = 0; k < 600; ++k) {
    i64 i = eq(gen), j = eq(gen);
    if (j > i) std::swap(i, j);
    const double v = double(k % 13) - 6.0;
    eqs_add(t.errh, t.xsmd, t.s, t.neqd, i, j, v);
    t.dense[i][j] += v;
  }
  t.expect_equal();
}

// The assembly's way of adding: per record and equation i the columns j <= i
// in ascending order, the cursor carried from one add to the next of the
// same row. Rows are met again by later records, so adds land on elements
// already there, before them and after them; the sums and the row order must
// be those of a dense copy, and the cursor must never pass the column just
// written (the next add of the row starts from it).
TEST(EquationStore, CarriedCursorAddsEqualADenseLowerTriangle) {
  Store_and_dense t(40, 3);
  std::mt19937_64 gen(11);
  std::uniform_int_distribution<i64> eq(1, t.neq);
  for (int record = 0; record < 400; ++record) {
    std::vector<i64> cols{eq(gen), eq(gen), eq(gen), eq(gen)};
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    for (const i64 i : cols) {
      i64 cursor = 0;
      for (const i64 j : cols) {
        if (j > i) break;
        const double v = double((record + i + j) % 7) - 3.0;
        eqs_add(t.errh, t.xsmd, t.s, t.neqd, i, j, v, cursor);
        t.dense[i][j] += v;
        if (i > t.neqd) {
          ASSERT_GE(cursor, 1);
          EXPECT_GE(t.s.IX(1, cursor), j);
        }
      }
    }
  }
  t.expect_equal();
}

TEST(EquationStore, InsertionsOutOfOrderHeadAndRepeatedAdds) {
  const i64 neq = 8, neqd = 1;
  Error_handler errh;
  Sparse_mtx_llist s;
  eqs_init_store(errh, s, neq, neqd, 0);
  Array1<double> xsmd(1, 1, 0.0);
  eqs_add(errh, xsmd, s, neqd, 7, 5, 1.0);
  eqs_add(errh, xsmd, s, neqd, 7, 3, 2.0);
  eqs_add(errh, xsmd, s, neqd, 7, 4, 3.0);
  const i64 lx = s.LX;
  eqs_add(errh, xsmd, s, neqd, 7, 4, 0.5);  // accumulates, no new element
  eqs_add(errh, xsmd, s, neqd, 7, 1, 9.0);  // into the head
  EXPECT_EQ(s.LX, lx);
  const std::vector<std::pair<i64, double>> want{{1, 9.0}, {3, 2.0}, {4, 3.5}, {5, 1.0}, {7, 0.0}};
  EXPECT_EQ(chain(s, 6), want);
  EXPECT_EQ(g5vxii(7, s, neqd), s.IX(2, s.IX(2, s.IX(2, s.IX(2, 6)))));
  // An untouched row: g5vxii gives 0, g5vxil copies its head alone.
  EXPECT_EQ(g5vxii(3, s, neqd), 0);
  Sparse_mtx_llist t;
  i64 count = -1;
  EXPECT_EQ(g5vxil(errh, s, t, 2, count), 0.0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(t.IX(1, t.SIZE), 1);
}

// A column beyond a row's diagonal walks off the end of the row, and a link
// pointing back at its own element would walk for ever: both are broken
// lists, reported as an internal error that stops the fit, the store left
// as it was.
TEST(EquationStore, BrokenRowsAreReportedNotWalked) {
  struct Case {
    const char* name;
    bool self_link;  // else: a column past the diagonal
  };
  for (const Case c : {Case{"past the diagonal", false}, Case{"link to itself", true}}) {
    SCOPED_TRACE(c.name);
    Store_and_dense t(6, 1);
    Error_handler& errh = t.errh;
    Sparse_mtx_llist& s = t.s;
    Array1<double>& xsmd = t.xsmd;
    const i64 neqd = t.neqd;
    eqs_add(errh, xsmd, s, neqd, 5, 2, 1.0);
    eqs_add(errh, xsmd, s, neqd, 5, 5, 2.0);
    ASSERT_FALSE(errh.terminate);
    i64 column = 6;
    if (c.self_link) {
      const i64 second = s.IX(2, 4);  // the head of row 5 is element 4; then column 2
      s.IX(2, second) = second;
      column = 4;
    }
    const i64 lx = s.LX;
    i64 cursor = 0;
    eqs_add(errh, xsmd, s, neqd, 5, column, 7.0, cursor);
    EXPECT_TRUE(errh.terminate);
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(errh.count).message.rfind("sparse matrix linked list not set up as expected", 0), 0u);
    EXPECT_EQ(s.LX, lx);
  }
}

TEST(EquationStore, RowCopiedToCompressedReverseReadsBack) {
  const i64 neq = 6, neqd = 1;
  Error_handler errh;
  Sparse_mtx_llist s;
  eqs_init_store(errh, s, neq, neqd, 0);
  Array1<double> xsmd(1, 1, 0.0);
  eqs_add(errh, xsmd, s, neqd, 6, 1, 10.0);
  eqs_add(errh, xsmd, s, neqd, 6, 2, 2.0);
  eqs_add(errh, xsmd, s, neqd, 6, 4, 4.0);
  eqs_add(errh, xsmd, s, neqd, 6, 6, 6.0);
  Sparse_mtx_llist t;
  i64 count = 0;
  EXPECT_EQ(g5vxil(errh, s, t, 5, count), 6.0);
  EXPECT_EQ(count, 4);
  i64 cursor = t.SIZE;
  EXPECT_EQ(g5vxij(errh, t, cursor, 1), 10.0);
  EXPECT_EQ(g5vxij(errh, t, cursor, 3), 0.0);  // passed: cursor stays
  EXPECT_EQ(g5vxij(errh, t, cursor, 4), 4.0);
  EXPECT_EQ(g5vxij(errh, t, cursor, 6), 6.0);
  EXPECT_FALSE(errh.terminate);
  cursor = t.SIZE - t.LX + 1;  // the lowest element, column 6
  EXPECT_EQ(g5vxij(errh, t, cursor, 6), 6.0);
  // Column 9 is beyond the row: the walk runs to position 1 and reports it.
  Sparse_mtx_llist u;
  spmt_reserve(errh, u, 2, Spmt_reserve_args{.add = false, .kind = sm_compressed_reverse, .exact = true});
  i64 slot = 0;
  spmt_fast_add_compressed_rev(u, 1, 1.0, slot);
  spmt_fast_add_compressed_rev(u, 2, 2.0, slot);
  cursor = u.SIZE;
  EXPECT_EQ(g5vxij(errh, u, cursor, 9), 0.0);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).message, "representation of sparse matrix not as expected");
}

TEST(EquationStore, PutxijOverwritesAndWarnsOnceAboveTheQuietBound) {
  std::vector<i64> keys{1, 0, 3, 0, 7, 0, 9, 0};
  std::vector<double> vals{1, 1, 1, 1};
  Error_handler errh;
  putxij(errh, 7, 5.0, keys.data(), vals.data(), 3);
  EXPECT_EQ(vals[2], 5.0);
  putxij(errh, 9, 4.0, keys.data(), vals.data(), 3);
  EXPECT_EQ(vals[3], 4.0);
  putxij(errh, 4, 1e-10, keys.data(), vals.data(), 3);
  putxij(errh, 4, -1e-10, keys.data(), vals.data(), 3);
  EXPECT_EQ(errh.count, 0);
  putxij(errh, 4, -3.0, keys.data(), vals.data(), 3);  // a large negative value is reported too
  EXPECT_EQ(errh.count, 1);
  putxij(errh, 1, 2.0, keys.data(), vals.data(), -1);  // empty row: dropped
  EXPECT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "some small C cells were treated as zero to increase sparsity");
  EXPECT_EQ(errh.message(1).etype, etype_warning);
  putxij(errh, 5, 2e-10, keys.data(), vals.data(), 3);
  EXPECT_EQ(errh.count, 1);
  EXPECT_EQ(vals, (std::vector<double>{1, 1, 5, 4}));
  EXPECT_FALSE(errh.terminate);
}

TEST(EquationStore, LinearPredictorAndVectorReorder) {
  // Two records: (y=5; col 2: 1, col 4: 2) and (y=1; col 3: 3), sentinel 0.
  Array1<double> x = Array1<double>::from({5, 1, 2, 1, 3, 0});
  Array1<i64> col = Array1<i64>::from({1, 2, 4, 1, 3, 0});
  Array1<double> b = Array1<double>::from({100, 10, 20, 30});
  // s is the position of the response element.
  EXPECT_EQ(g5vybr(x, col, b, 4, 1), 10.0 + 60.0);
  EXPECT_EQ(g5vybr(x, col, b, 4, 4), 60.0);
  EXPECT_EQ(g5vybr(x, col, b, 2, 1), 10.0);  // column 4 is beyond NEQ
  EXPECT_EQ(g5vybr(x, col, b, 4, 0), 0.0);   // the first element is a response
  Error_handler errh;
  Array2<i64> map = Array2<i64>::sized(2, 4);
  map(2, 2) = 4;
  map(2, 3) = 2;
  map(2, 4) = 3;
  g5vxxi(errh, b, 4, map);
  EXPECT_EQ(b, Array1<double>::from({100, 20, 30, 10}));
  g5vxxi(errh, b, 1, map);
  EXPECT_EQ(b, Array1<double>::from({100, 20, 30, 10}));
}

}  // namespace
}  // namespace tarvex
