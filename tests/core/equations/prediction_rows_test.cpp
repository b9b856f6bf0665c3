// The row kernels of the prediction absorption against rows written out by
// hand: g5vprv merges with insertion (empty head, insert before the head,
// after the end, free chain reuse, growth), g5vprv21 adds into existing keys
// and reports a row that ends or lacks a key, and g5vprb moves the rows of
// factor-analytic specific levels with zero specific variance into the
// factor rows under both layouts.
#include "equations/prediction_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tarvex {
namespace {

using tylinklist::Linklist;
using Row = std::map<std::int64_t, double>;

// A list of nrows empty heads and room for `extra` more elements.
Array1<Linklist> heads(std::int64_t nrows, std::int64_t extra) { return Array1<Linklist>(1, nrows + extra); }

// Writes a row as a linked chain, new elements from used + 1.
void put_row(Array1<Linklist>& l, std::int64_t& used, std::int64_t r, const Row& row) {
  std::int64_t p = 0;
  for (auto [k, v] : row) {
    const std::int64_t at = p == 0 ? r : ++used;
    l(at) = Linklist{.key = k, .next = 0, .value = v};
    if (p != 0) l(p).next = at;
    p = at;
  }
}

Row get_row(const Array1<Linklist>& l, std::int64_t r) {
  Row out;
  if (l(r).key == 0) return out;
  std::int64_t last = 0;
  for (std::int64_t q = r; q != 0; q = l(q).next) {
    EXPECT_GT(l(q).key, last) << "keys ascend along row " << r;
    last = l(q).key;
    out[l(q).key] = l(q).value;
  }
  return out;
}

struct Input {
  Array1<double> c;
  Array1<std::int64_t> e;
  explicit Input(const std::vector<std::pair<std::int64_t, double>>& v)
      : c(1, static_cast<std::int64_t>(v.size())), e(1, static_cast<std::int64_t>(v.size())) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      e(static_cast<std::int64_t>(i) + 1) = v[i].first;
      c(static_cast<std::int64_t>(i) + 1) = v[i].second;
    }
  }
  Prediction_row_input row() const { return {.c = c, .e = e, .n = c.size()}; }
};

TEST(G5vprv, MergesAndInsertsKeysInOrder) {
  struct Case {
    const char* name;
    Row before;
    std::vector<std::pair<std::int64_t, double>> add;
    Row after;
    std::int64_t new_elements;
  };
  const double s = -2.0;
  const std::vector<Case> cases{
      {"into an empty row: the head takes the first entry", {}, {{4, 1.0}, {7, 0.5}}, {{4, -2.0}, {7, -1.0}}, 1},
      {"equal keys add", {{2, 1.0}, {5, 1.0}}, {{2, 1.0}, {5, 3.0}}, {{2, -1.0}, {5, -5.0}}, 0},
      {"a key below the head moves the head entry", {{5, 1.0}}, {{3, 1.0}}, {{3, -2.0}, {5, 1.0}}, 1},
      {"between and after", {{2, 1.0}, {8, 1.0}}, {{1, 1.0}, {4, 1.0}, {9, 1.0}},
       {{1, -2.0}, {2, 1.0}, {4, -2.0}, {8, 1.0}, {9, -2.0}}, 3},
      {"a zero coefficient inserts nothing", {{2, 1.0}}, {{1, 0.0}, {3, 0.0}, {5, 1.0}}, {{2, 1.0}, {5, -2.0}}, 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Error_handler errh;
    Array1<Linklist> l = heads(3, 20);
    std::int64_t used = 3;
    put_row(l, used, 2, cs.before);
    // A free chain holding only its end element: new ones come from the end.
    const std::int64_t end = ++used;
    std::int64_t free_head = end;
    const std::int64_t used_before = used;
    const Input in(cs.add);
    g5vprv(errh, l, used, free_head, 2, s, in.row());
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(get_row(l, 2), cs.after);
    EXPECT_EQ(used, used_before + cs.new_elements);
    EXPECT_EQ(free_head, end);
    EXPECT_EQ(l(1).key, 0);
    EXPECT_EQ(l(3).key, 0);
  }
}

TEST(G5vprv, TakesFreeElementsFirstAndGrowsTheList) {
  Error_handler errh;
  Array1<Linklist> l = heads(2, 3);
  std::int64_t used = 2;
  // Free chain 4 -> 3 -> 5 (5 the end, never handed out).
  used = 5;
  l(5) = Linklist{};
  l(3) = Linklist{.key = 0, .next = 5};
  l(4) = Linklist{.key = 0, .next = 3};
  std::int64_t free_head = 4;
  const Input in({{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}, {6, 6.0}});
  g5vprv(errh, l, used, free_head, 1, 1.0, in.row());
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(get_row(l, 1), (Row{{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}, {6, 6.0}}));
  EXPECT_EQ(free_head, 5);
  // Head, two free elements, then two from the end: the list grew past 5.
  EXPECT_EQ(used, 7);
  EXPECT_GE(l.size(), 7);
  EXPECT_EQ(l(2).key, 0);
}

TEST(G5vprv21, AddsIntoExistingKeysOrReports) {
  // Row 1: keys 2, 5, 9; row 2: empty; row 3: key 4.
  Array1<Linklist> l(1, 8);
  l(1) = {.key = 2, .value = 1.0};
  l(2) = {.key = 5, .value = 1.0};
  l(3) = {.key = 9, .value = 1.0};
  l(4) = {};
  l(5) = {};
  l(6) = {.key = 4, .value = 1.0};
  l(7) = {};
  Array1<std::int64_t> starts = Array1<std::int64_t>::from({1, 5, 6});
  struct Case {
    const char* name;
    std::int64_t row;
    std::vector<std::pair<std::int64_t, double>> add;
    std::int64_t code;
    std::vector<double> values;  // of elements 1, 2, 3, 6 afterwards
  };
  const std::vector<Case> cases{
      {"all present", 1, {{2, 1.0}, {9, 2.0}}, prediction_row_found, {0.5, 1.0, 0.0, 1.0}},
      {"zero coefficients are skipped", 1, {{3, 0.0}, {5, 1.0}}, prediction_row_found, {1.0, 0.5, 1.0, 1.0}},
      {"past the end", 1, {{5, 1.0}, {11, 1.0}}, prediction_row_ended, {1.0, 0.5, 1.0, 1.0}},
      {"between two entries", 1, {{2, 1.0}, {6, 1.0}}, prediction_row_key_missing, {0.5, 1.0, 1.0, 1.0}},
      {"an empty row", 2, {{1, 1.0}}, prediction_row_ended, {1.0, 1.0, 1.0, 1.0}},
      {"another row", 3, {{4, 4.0}}, prediction_row_found, {1.0, 1.0, 1.0, -1.0}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Array1<Linklist> w = l;
    const Input in(cs.add);
    EXPECT_EQ(g5vprv21(w, starts, cs.row, -0.5, in.row()), cs.code);
    const std::int64_t at[4] = {1, 2, 3, 6};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w(at[i]).value, cs.values[static_cast<std::size_t>(i)]) << at[i];
    for (std::int64_t i = 1; i <= 8; ++i) EXPECT_EQ(w(i).key, l(i).key);
  }
}

// A factor-analytic term with nk = 3 specific levels and nt = 2 factors at
// 2 levels of the other component; specific variance 0 for variables 1 and
// 3. Rows by hand for both layouts.
TEST(G5vprb, MovesZeroVarianceRowsIntoTheFactorRows) {
  const std::int64_t nk = 3, nt = 2, levels = 2, B = 4;
  // psi(1..3), lambda(., 1), lambda(., 2), from position 3 of the vector.
  const Array1<double> gammas = Array1<double>::from({9.0, 9.0, 0.0, 0.7, 0.0, 1.0, 2.0, 3.0, -1.0, 0.5, 4.0});
  const auto w = [&](std::int64_t k, std::int64_t j) { return gammas(3 + j * nk + k - 1); };
  for (std::int64_t layout : {1, 2}) {
    SCOPED_TRACE(layout);
    const std::int64_t L = layout == 1 ? levels : nk + nt;
    const auto row_of = [&](std::int64_t v, std::int64_t i) {
      return layout == 1 ? B + (v - 1) * L + i : B + (i - 1) * L + v;
    };
    const std::int64_t nrows = B + (nk + nt) * levels + 1;
    Error_handler errh;
    Array1<Linklist> l = heads(nrows, 4);
    std::int64_t used = nrows;
    std::map<std::int64_t, Row> rows;
    rows[row_of(1, 1)] = {{1, 1.0}, {3, 2.0}};
    rows[row_of(1, 2)] = {{2, 1.5}};
    rows[row_of(2, 1)] = {{1, 5.0}};      // psi != 0: stays
    rows[row_of(3, 2)] = {{2, 1.0}, {4, -1.0}};
    rows[row_of(nk + 1, 1)] = {{3, 10.0}};
    rows[row_of(nk + 2, 2)] = {{1, 1.0}, {4, 1.0}};
    for (auto& [r, row] : rows) put_row(l, used, r, row);
    std::map<std::int64_t, Row> expect = rows;
    for (std::int64_t k : {1, 3})
      for (std::int64_t i = 1; i <= levels; ++i) {
        Row& src = expect[row_of(k, i)];
        for (std::int64_t j = 1; j <= nt; ++j)
          for (auto [key, v] : src) expect[row_of(nk + j, i)][key] += v * w(k, j);
        for (auto& kv : src) kv.second = 0.0;
      }
    g5vprb(errh, l, used,
           G5vprb_args{.B = B, .m = levels, .L = L, .layout = layout, .nt = nt, .weights = &gammas, .first = 3,
                       .nk = nk});
    ASSERT_FALSE(errh.terminate);
    for (std::int64_t r = 1; r <= nrows; ++r) {
      const Row want = expect.count(r) ? expect[r] : Row{};
      const Row got = get_row(l, r);
      ASSERT_EQ(got.size(), want.size()) << "row " << r;
      for (auto [key, v] : want) EXPECT_DOUBLE_EQ(got.at(key), v) << "row " << r << " key " << key;
    }
  }
}

TEST(G5vprb, NothingMovesWhenNoSpecificVarianceIsZero) {
  const Array1<double> gammas = Array1<double>::from({1.0, 2.0, 0.5, 0.5});
  Error_handler errh;
  Array1<Linklist> l = heads(6, 4);
  std::int64_t used = 6;
  put_row(l, used, 2, {{1, 1.0}, {2, 1.0}});
  const Array1<Linklist> before = l;
  g5vprb(errh, l, used,
         G5vprb_args{.B = 1, .m = 1, .L = 3, .layout = 2, .nt = 1, .weights = &gammas, .first = 1, .nk = 2});
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(used, 7);
  for (std::int64_t i = 1; i <= l.size(); ++i) EXPECT_EQ(l(i).key, before(i).key);
}

TEST(G5vprb, ABlockPastTheRowsIsAnInternalError) {
  const Array1<double> gammas = Array1<double>::from({0.0, 2.0, 0.5, 0.5});
  Error_handler errh;
  Array1<Linklist> l = heads(3, 4);
  std::int64_t used = 3;
  g5vprb(errh, l, used,
         G5vprb_args{.B = 1, .m = 2, .L = 3, .layout = 2, .nt = 1, .weights = &gammas, .first = 1, .nk = 2});
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
}

}  // namespace
}  // namespace tarvex
