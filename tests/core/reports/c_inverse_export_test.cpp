// The C-inverse block export and the record leverages on small inverses
// written out in the test: which equations a block holds and how they are
// numbered, the order and the zeros of the elements, the leverage as the
// quadratic form of each record's design row, and the records without a
// response or with singular equations only.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/c_inverse_export.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// A symmetric C-inverse of equations 1..neq given densely (row-major,
// 0-based), stored as the fit leaves it: equations up to neqd packed, the
// others as rows of the lower triangle with falling columns; elements that
// are exactly 0 off the diagonal are not stored.
struct Stored_inverse {
  Array1<double> dense;
  Sparse_mtx_llist rows;
  Array1<i64> last;
  Cinv_view view;
  Stored_inverse(i64 neq, i64 neqd, const std::vector<double>& c) {
    auto at = [&](i64 i, i64 j) { return c[static_cast<std::size_t>((i - 1) * neq + (j - 1))]; };
    dense = Array1<double>::sized(neqd * (neqd + 1) / 2, 0.0);
    for (i64 i = 1; i <= neqd; ++i)
      for (i64 j = 1; j <= i; ++j) dense(packed_lower(i, j)) = at(i, j);
    last = Array1<i64>(0, neq, 0);
    std::vector<std::pair<i64, double>> el;
    for (i64 i = neqd + 1; i <= neq; ++i) {
      for (i64 j = i; j >= 1; --j)
        if (j == i || at(i, j) != 0.0) el.emplace_back(j, at(i, j));
      last(i) = static_cast<i64>(el.size());
    }
    for (i64 i = 1; i <= neqd; ++i) last(i) = 0;
    Error_handler errh;
    spmt_reserve(errh, rows, std::max<i64>(static_cast<i64>(el.size()), 1),
                 {.add = false, .kind = sm_compressed_reverse, .exact = true});
    for (std::size_t q = 0; q < el.size(); ++q) {
      rows.IX(1, static_cast<i64>(q + 1)) = el[q].first;
      rows.X(static_cast<i64>(q + 1)) = el[q].second;
    }
    rows.LX = static_cast<i64>(el.size());
    view = Cinv_view{.xsmd = &dense, .rows = &rows, .last = &last, .NEQD = neqd, .NEQ = neq};
  }
};

// Four terms: two dense (1 and 2 equations) and two sparse (3 and 2).
// Equations: 1 response, 2 | 3 4 | 5 6 7 | 8 9.
struct Four_terms {
  Array1<i64> sizes = Array1<i64>::sized(4, 0);
  Array1<std::string> names = Array1<std::string>::sized(4);
  std::vector<double> c;
  static constexpr i64 neq = 9, neqd = 4;
  Four_terms() : c(static_cast<std::size_t>(neq * neq), 0.0) {
    const i64 s[] = {1, 2, 3, 2};
    const char* n[] = {"mu", "x", "group   ", "plate"};
    for (i64 t = 1; t <= 4; ++t) {
      sizes(t) = s[t - 1];
      names(t) = n[t - 1];
    }
    // A banded symmetric matrix with a zero in the sparse part.
    for (i64 i = 1; i <= neq; ++i)
      for (i64 j = 1; j <= neq; ++j) {
        double v = 0.0;
        if (i == j) v = 1.0 + 0.1 * static_cast<double>(i);
        else if (std::abs(i - j) <= 2) v = 0.01 * static_cast<double>(i + j);
        c[static_cast<std::size_t>((i - 1) * neq + (j - 1))] = v;
      }
    set(9, 7, 0.0);
  }
  void set(i64 i, i64 j, double v) {
    c[static_cast<std::size_t>((i - 1) * neq + (j - 1))] = v;
    c[static_cast<std::size_t>((j - 1) * neq + (i - 1))] = v;
  }
  double at(i64 i, i64 j) const { return c[static_cast<std::size_t>((i - 1) * neq + (j - 1))]; }
};

struct Row {
  i64 rowid, colid;
  double value;
};

std::vector<Row> cinv_rows(const Output_table_store& store) {
  std::vector<Row> out;
  const i64 id = otst_find_table(store, tn_cinv);
  if (id == 0) return out;
  const Output_table& t = store.table(id);
  for (i64 r = 1; r <= t.nrows; ++r)
    out.push_back({ott_integer_entry(t, 1, r), ott_integer_entry(t, 2, r), ott_real_entry(t, 1, r)});
  return out;
}

struct Info {
  i64 start, end;
  std::string label;
  i64 id;
};

std::vector<Info> info_rows(const Output_table_store& store) {
  std::vector<Info> out;
  const i64 id = otst_find_table(store, tn_cinv_info);
  if (id == 0) return out;
  const Output_table& t = store.table(id);
  for (i64 r = 1; r <= t.nrows; ++r)
    out.push_back({ott_integer_entry(t, 1, r), ott_integer_entry(t, 2, r), *ott_string_entry(t, 1, r),
                   ott_integer_entry(t, 3, r)});
  return out;
}

// Every case: the expected rows are the stored elements of the block in
// column order, each column's rows ascending to its diagonal.
TEST(Aircinv, BlocksOfOneTermOrAllRandomTermsInColumnOrder) {
  const Four_terms f;
  const Stored_inverse inv(f.neq, f.neqd, f.c);
  struct Case {
    std::string name;
    i64 term;
    std::vector<i64> excluded;  // per term
    bool renumber;
    std::vector<i64> equations;  // the block's equations as numbered 1, 2, ... (0: left out)
    std::vector<Info> info;
  };
  const std::vector<Case> cases = {
      {"all random terms", cinv_all_random_terms, {0, 0, 0, 0}, false, {5, 6, 7, 8, 9},
       {{1, 3, "group", 3}, {4, 5, "plate", 4}}},
      {"one sparse term", 4, {0, 0, 0, 0}, false, {8, 9}, {{1, 2, "plate", 4}}},
      {"an excluded term keeps its numbers", cinv_all_random_terms, {0, 0, 1, 0}, false, {5, 6, 7, 8, 9},
       {{4, 5, "plate", 4}}},
      {"an excluded term renumbered out", cinv_all_random_terms, {0, 0, 1, 0}, true, {0, 0, 0, 8, 9},
       {{1, 2, "plate", 4}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Array1<i64> excluded = Array1<i64>::sized(4, 0);
    for (i64 t = 1; t <= 4; ++t) excluded(t) = k.excluded[static_cast<std::size_t>(t - 1)];
    Error_handler errh;
    Output_table_store store;
    aircinv(errh, store,
            {.inverse = &inv.view, .nfact = 4, .term_sizes = &f.sizes, .term = k.term, .scale = 2.0,
             .term_names = &f.names, .excluded = &excluded, .renumber = k.renumber});
    ASSERT_FALSE(errh.terminate);
    // Block numbers of the kept equations.
    std::vector<std::pair<i64, i64>> numbered;  // (equation, number)
    i64 next = 0;
    for (const i64 e : k.equations)
      if (e != 0) numbered.emplace_back(e, k.renumber ? ++next : e - k.equations.front() + 1);
    std::vector<Row> want;
    for (const auto& [h, nh] : numbered)
      for (const auto& [g, ng] : numbered)
        if (g <= h && (g == h || f.at(g, h) != 0.0)) want.push_back({nh, ng, 2.0 * f.at(g, h)});
    const std::vector<Row> got = cinv_rows(store);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].rowid, want[r].rowid) << r;
      EXPECT_EQ(got[r].colid, want[r].colid) << r;
      EXPECT_DOUBLE_EQ(got[r].value, want[r].value) << r;
    }
    const std::vector<Info> info = info_rows(store);
    ASSERT_EQ(info.size(), k.info.size());
    for (std::size_t r = 0; r < info.size(); ++r) {
      EXPECT_EQ(info[r].start, k.info[r].start);
      EXPECT_EQ(info[r].end, k.info[r].end);
      EXPECT_EQ(info[r].label, k.info[r].label);
      EXPECT_EQ(info[r].id, k.info[r].id);
    }
  }
}

// A term of the dense part, or a number that is no term, gives no tables.
TEST(Aircinv, DenseOrUnknownTermGivesNoTables) {
  const Four_terms f;
  const Stored_inverse inv(f.neq, f.neqd, f.c);
  for (const i64 term : {i64{1}, i64{2}, i64{5}, i64{0}}) {
    SCOPED_TRACE(term);
    Error_handler errh;
    Output_table_store store;
    aircinv(errh, store,
            {.inverse = &inv.view, .nfact = 4, .term_sizes = &f.sizes, .term = term, .term_names = &f.names});
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(otst_find_table(store, tn_cinv), 0);
    EXPECT_EQ(otst_find_table(store, tn_cinv_info), 0);
  }
}

// An identity inverse: one row per equation, on the diagonal; a stored zero
// off the diagonal is listed for one term but left out for all random terms.
TEST(Aircinv, IdentityBlockAndStoredZeros) {
  Four_terms f;
  for (i64 i = 1; i <= f.neq; ++i)
    for (i64 j = 1; j <= f.neq; ++j) f.set(i, j, i == j ? 1.0 : 0.0);
  // Store a zero at (6, 5) as a selected inverse may: rebuild row 6 by hand.
  Stored_inverse with_zero(f.neq, f.neqd, f.c);
  {
    Sparse_mtx_llist& s = with_zero.rows;
    Error_handler errh;
    Sparse_mtx_llist copy;
    spmt_reserve(errh, copy, s.LX + 1, {.add = false, .kind = sm_compressed_reverse, .exact = true});
    i64 q = 0;
    const Array1<i64> before = with_zero.last;
    for (i64 i = 5; i <= f.neq; ++i) {
      for (i64 p = before(i - 1) + 1; p <= before(i); ++p) {
        copy.IX(1, ++q) = s.IX(1, p);
        copy.X(q) = s.X(p);
      }
      if (i == 6) {
        copy.IX(1, ++q) = 5;
        copy.X(q) = 0.0;
      }
      with_zero.last(i) = q;
    }
    copy.LX = q;
    with_zero.rows = copy;
  }
  for (const i64 term : {cinv_all_random_terms, i64{3}}) {
    SCOPED_TRACE(term);
    Error_handler errh;
    Output_table_store store;
    aircinv(errh, store,
            {.inverse = &with_zero.view, .nfact = 4, .term_sizes = &f.sizes, .term = term, .term_names = &f.names});
    ASSERT_FALSE(errh.terminate);
    const std::vector<Row> got = cinv_rows(store);
    const std::size_t diagonal = term == 3 ? 3 : 5;
    ASSERT_EQ(got.size(), diagonal + (term == 3 ? 1 : 0));
    for (const Row& r : got) {
      if (r.rowid != r.colid) {
        EXPECT_EQ(term, 3);
        EXPECT_EQ(r.rowid, 2);
        EXPECT_EQ(r.colid, 1);
        EXPECT_EQ(r.value, 0.0);
      } else {
        EXPECT_EQ(r.value, 1.0);
      }
    }
  }
}

// Design rows: (coefficient, equation) with the response first and a 0
// equation closing the last row.
struct Design {
  Array1<double> values;
  Array1<i64> columns;
  Array1<i64> row_start;
  Design(const std::vector<std::vector<std::pair<double, i64>>>& rows) {
    std::vector<double> v;
    std::vector<i64> c;
    row_start = Array1<i64>::sized(static_cast<i64>(rows.size()), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      row_start(static_cast<i64>(r + 1)) = static_cast<i64>(v.size());
      for (const auto& [x, e] : rows[r]) {
        v.push_back(x);
        c.push_back(e);
      }
    }
    v.push_back(0.0);
    c.push_back(0);
    values = Array1<double>::sized(static_cast<i64>(v.size()));
    columns = Array1<i64>::sized(static_cast<i64>(c.size()));
    for (std::size_t i = 0; i < v.size(); ++i) {
      values(static_cast<i64>(i + 1)) = v[i];
      columns(static_cast<i64>(i + 1)) = c[i];
    }
  }
};

// x'Cx over a design row's entries after the response (equation, in the
// row's order), the singular equations (pivot 0) left out: the leverage
// before its scale, from the dense inverse.
double dense_leverage(const std::vector<std::pair<double, i64>>& row, const Array1<i64>& pivot, const Four_terms& f) {
  double want = 0.0;
  for (std::size_t i = 1; i < row.size(); ++i)
    for (std::size_t j = 1; j < row.size(); ++j) {
      const auto [xi, ei] = row[i];
      const auto [xj, ej] = row[j];
      if (pivot(ei) != 0 && pivot(ej) != 0) want += xi * xj * f.at(ei, ej);
    }
  return want;
}

// Each leverage is scale * x'Cx over the record's kept equations, the
// quadratic form computed here from the dense matrix; a missing response
// gives the missing mark, a row of singular equations only gives 0.
TEST(Airhat, LeverageIsTheQuadraticFormOfTheDesignRow) {
  const Four_terms f;
  const Stored_inverse inv(f.neq, f.neqd, f.c);
  Array1<i64> pivot = Array1<i64>::sized(f.neq, 1);
  pivot(6) = 0;
  pivot(3) = 0;
  const std::vector<std::vector<std::pair<double, i64>>> rows = {
      {{4.0, 1}, {1.0, 2}, {0.5, 3}, {1.0, 5}, {1.0, 8}},
      {{2.0, 1}, {1.0, 2}, {-1.5, 4}, {1.0, 7}, {1.0, 9}},
      {{r_missing, 1}, {1.0, 2}, {1.0, 5}},
      {{3.0, 1}, {1.0, 6}, {2.0, 3}},
      {{1.0, 1}, {1.0, 9}, {1.0, 8}, {0.5, 4}},
  };
  const Design d(rows);
  Array1<double> lev, marks;
  Error_handler errh;
  airhat(errh, {.n_records = 5, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                .pivot = &pivot, .inverse = &inv.view, .scale = 1.5, .leverage = &lev, .missing = &marks});
  ASSERT_FALSE(errh.terminate);
  for (i64 r = 1; r <= 5; ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[static_cast<std::size_t>(r - 1)];
    if (r == 3) {
      EXPECT_EQ(lev(r), r_missing);
      EXPECT_EQ(marks(r), r_missing);
      continue;
    }
    const double want = dense_leverage(row, pivot, f);
    EXPECT_NEAR(lev(r), 1.5 * want, 1e-14);
    EXPECT_EQ(marks(r), 0.0);
  }
  EXPECT_EQ(lev(4), 0.0);
}

// Records that name the same equations (in the same order, or in another,
// or with a singular equation among them) each take their own coefficients:
// every leverage is still its own row's quadratic form.
TEST(Airhat, RecordsOfTheSameEquationsKeepTheirOwnCoefficients) {
  const Four_terms f;
  const Stored_inverse inv(f.neq, f.neqd, f.c);
  Array1<i64> pivot = Array1<i64>::sized(f.neq, 1);
  pivot(6) = 0;
  const std::vector<std::vector<i64>> patterns = {{2, 5, 8}, {2, 8, 5}, {2, 5, 6, 8}, {3, 4, 7, 9}};
  std::vector<std::vector<std::pair<double, i64>>> rows;
  for (i64 r = 0; r < 60; ++r) {
    std::vector<std::pair<double, i64>> row = {{1.0 + 0.1 * static_cast<double>(r), 1}};
    const std::vector<i64>& eqs = patterns[static_cast<std::size_t>(r % 4)];
    for (std::size_t k = 0; k < eqs.size(); ++k)
      row.emplace_back(0.5 + 0.25 * static_cast<double>((r + 3 * static_cast<i64>(k)) % 7), eqs[k]);
    rows.push_back(row);
  }
  const Design d(rows);
  Array1<double> lev, marks;
  Error_handler errh;
  airhat(errh, {.n_records = 60, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                .pivot = &pivot, .inverse = &inv.view, .scale = 0.8, .leverage = &lev, .missing = &marks});
  ASSERT_FALSE(errh.terminate);
  for (i64 r = 1; r <= 60; ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[static_cast<std::size_t>(r - 1)];
    const double want = dense_leverage(row, pivot, f);
    EXPECT_NEAR(lev(r), 0.8 * want, 1e-14);
  }
}

// One dense equation of coefficient 1 with C(h, h) = 0.25 and scale 2: 0.5.
TEST(Airhat, OneDenseEquation) {
  const std::vector<double> c = {1.0, 0.0, 0.0, 0.25};
  const Stored_inverse inv(2, 2, c);
  const Design d({{{7.0, 1}, {1.0, 2}}});
  Array1<i64> pivot = Array1<i64>::sized(2, 1);
  Array1<double> lev, marks;
  Error_handler errh;
  airhat(errh, {.n_records = 1, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                .pivot = &pivot, .inverse = &inv.view, .scale = 2.0, .leverage = &lev, .missing = &marks});
  ASSERT_FALSE(errh.terminate);
  EXPECT_DOUBLE_EQ(lev(1), 0.5);
}

// An equation beyond the inverse stops with the internal message.
TEST(Airhat, EquationOutsideTheInverseStops) {
  const std::vector<double> c = {1.0, 0.0, 0.0, 0.25};
  const Stored_inverse inv(2, 2, c);
  const Design d({{{7.0, 1}, {1.0, 2}}, {{1.0, 1}, {1.0, 3}}});
  Array1<i64> pivot = Array1<i64>::sized(3, 1);
  Array1<double> lev, marks;
  Error_handler errh;
  airhat(errh, {.n_records = 2, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                .pivot = &pivot, .inverse = &inv.view, .scale = 1.0, .leverage = &lev, .missing = &marks});
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unexpected value for LC");
  EXPECT_DOUBLE_EQ(lev(1), 0.25);
}

// A team shares the records out: the leverages are those of one thread, bit
// for bit, and of two rows naming equations beyond the inverse the first
// record's is the one reported, once.
TEST(Airhat, TeamGivesOneThreadsLeveragesAndReportsTheFirstForeignRecord) {
  // Equations 2 and 3 in the sparse rows: C(2, 2) = 0.25, C(3, 2) = 0.1, C(3, 3) = 0.5.
  const std::vector<double> c = {1.0, 0.0, 0.0, 0.0, 0.25, 0.1, 0.0, 0.1, 0.5};
  const Stored_inverse inv(3, 1, c);
  std::vector<std::vector<std::pair<double, i64>>> rows;
  for (i64 r = 1; r <= 5000; ++r)
    rows.push_back({{1.0, 1}, {1.0 + 0.001 * static_cast<double>(r % 17), 2}, {0.5 * static_cast<double>(r % 3), 3}});
  Array1<i64> pivot = Array1<i64>::sized(5, 1);
  const Design d(rows);
  Array1<double> one, team, marks;
  Error_handler errh;
  airhat(errh, {.n_records = 5000, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                .pivot = &pivot, .inverse = &inv.view, .scale = 1.5, .leverage = &one, .missing = &marks});
  airhat(errh, {.n_records = 5000, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                .pivot = &pivot, .inverse = &inv.view, .scale = 1.5, .threads = 4, .team_steps = 1,
                .leverage = &team, .missing = &marks});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(team, one);
  // x = (a, b) over equations 2 and 3.
  const double a = 1.0 + 0.001 * 5.0, b = 0.5 * 2.0;  // record 5
  EXPECT_NEAR(one(5), 1.5 * (a * a * 0.25 + 2.0 * a * b * 0.1 + b * b * 0.5), 1e-14);

  rows[4200 - 1].push_back({1.0, 5});
  rows[1800 - 1].push_back({1.0, 4});
  const Design foreign(rows);
  Error_handler stopped;
  airhat(stopped, {.n_records = 5000, .values = &foreign.values, .columns = &foreign.columns,
                   .row_start = &foreign.row_start, .pivot = &pivot, .inverse = &inv.view, .scale = 1.5,
                   .threads = 4, .team_steps = 1, .leverage = &team, .missing = &marks});
  EXPECT_TRUE(stopped.terminate);
  ASSERT_EQ(stopped.count, 1);
  EXPECT_EQ(stopped.message(1).message, "unexpected value for LC");
  EXPECT_EQ(stopped.message(1).iv, 4);
}

}  // namespace
}  // namespace tarvex
