// Sorting the records into the order of the residual structures: a shuffled
// 4 x 5 field layout comes back in row and column order with its responses,
// a declared dimension the data do not fill is shrunk with its surplus
// per-level parameter, short dimensions are fixed, sections are found from
// their runs, and layouts that do not fit give their errors (with the
// listing line) and leave the records in data order.
#include "variance_structures/sortrcov.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "file_units.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Plot {
  i64 s, r, c;
};

struct Layout {
  Communication comm;
  Error_handler errh;
  Data_store store;
  Array2<i64> none;
  Variance_structure_tables t;
  Array1<double> y;
  Array1<i64> order;
  std::vector<Plot> plots;
  explicit Layout(std::vector<Plot> p) : plots(std::move(p)) {
    ct_reset(comm, false);
    dst_initialise(store, errh);
    y = Array1<double>::sized(static_cast<i64>(plots.size()));
    for (i64 i = 1; i <= static_cast<i64>(plots.size()); ++i) {
      const Plot& q = plots[static_cast<std::size_t>(i - 1)];
      const double row[3] = {double(q.s), double(q.r), double(q.c)};
      dst_write_row(store, errh, row, i, 3);
      y(i) = 1000.0 * double(q.s) + 100.0 * double(q.r) + double(q.c);
    }
  }
  Sortrcov_args args(i64 d) {
    return Sortrcov_args{.responses = y, .order = order,
                         .records = {.store = store, .recode = none, .factors = none, .width = 3},
                         .n_data_values = static_cast<i64>(plots.size()), .n_records = static_cast<i64>(plots.size()),
                         .d = d};
  }
};

// Sections of d structures each; structure columns are filled by the caller.
void sections(Variance_structure_tables& t, i64 nsect, i64 d, i64 size) {
  Error_handler errh;
  t.nsect = nsect;
  t.nspat = d;
  t.nrsect = Array2<i64>::sized(3, nsect, 0);
  for (i64 k = 1; k <= nsect; ++k) {
    t.nrsect(nrsect_size, k) = size;
    t.nrsect(nrsect_variance, k) = k;
    t.nrsect(nrsect_first_structure, k) = (k - 1) * d + 1;
  }
  vst_grow_struc(errh, t, nsect * d);
}

std::vector<Plot> grid(i64 rows, i64 cols, i64 sections = 1) {
  std::vector<Plot> p;
  for (i64 s = 1; s <= sections; ++s)
    for (i64 r = 1; r <= rows; ++r)
      for (i64 c = 1; c <= cols; ++c) p.push_back({s, r, c});
  std::mt19937 rng(7);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

TEST(Sortrcov, TwoDimensionalLayoutSortedAndShrunk) {
  Layout l(grid(4, 5));
  sections(l.t, 1, 2, 20);
  // Rows: ar1 of order 4; columns: ar1 with per-level variances declared for 6 columns.
  l.t.struc(struc_order, 1) = 4;
  l.t.struc(struc_nparam, 1) = 1;
  l.t.struc(struc_class, 1) = vclass_ar;
  l.t.struc(struc_first, 1) = 2;
  l.t.struc(struc_order, 2) = 6;
  l.t.struc(struc_nparam, 2) = 7;
  l.t.struc(struc_class, 2) = vclass_ar;
  l.t.struc(struc_first, 2) = 3;
  l.t.ngamma = 9;
  l_reallocate_gamma_stuff(l.errh, l.t);
  for (i64 q = 1; q <= 9; ++q) {
    l.t.gammas(q) = 0.5 + 0.1 * double(q);
    l.t.gcon(q) = gcon_positive;
  }
  Sortrcov_args a = l.args(2);
  a.row_field = 2;
  a.column_field = 3;
  sortrcov(l.errh, l.comm, l.t, a);
  ASSERT_FALSE(l.errh.terminate);
  EXPECT_EQ(l.errh.count, 0);
  for (i64 p = 1; p <= 20; ++p) {
    const i64 r = (p - 1) / 5 + 1, c = (p - 1) % 5 + 1;
    EXPECT_EQ(l.y(p), 1100.0 + 100.0 * double(r - 1) + double(c));
    const Plot& q = l.plots[static_cast<std::size_t>(l.order(p) - 1)];
    EXPECT_EQ(q.r, r);
    EXPECT_EQ(q.c, c);
  }
  EXPECT_EQ(l.t.struc(struc_order, 2), 5);
  EXPECT_EQ(l.t.struc(struc_nparam, 2), 6);
  EXPECT_EQ(l.t.gammas(9), 0.0);
  EXPECT_EQ(l.t.gammas(8), 0.5 + 0.8);
  EXPECT_EQ(l.t.nrsect(nrsect_size, 1), 20);
}

TEST(Sortrcov, LayoutThatIsNotAGrid) {
  std::vector<Plot> p = grid(4, 5);
  p.erase(std::find_if(p.begin(), p.end(), [](const Plot& x) { return x.r == 3 && x.c == 2; }));
  Layout l(p);
  sections(l.t, 1, 2, 20);
  l.t.struc(struc_order, 1) = 4;
  l.t.struc(struc_order, 2) = 5;
  l.t.ngamma = 1;
  l_reallocate_gamma_stuff(l.errh, l.t);
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.status = "scratch"}), fu_ok);
  l.comm.output_to_file = true;
  Sortrcov_args a = l.args(2);
  a.row_field = 2;
  a.column_field = 3;
  a.listing_unit = u;
  const Array1<double> before = l.y;
  sortrcov(l.errh, l.comm, l.t, a);
  ASSERT_FALSE(l.errh.terminate);
  ASSERT_EQ(l.errh.count, 4);
  EXPECT_EQ(l.errh.message(1).message, "layout error in section 1");
  EXPECT_EQ(l.errh.message(2).message, "R structures do not match records in data.");
  EXPECT_EQ(l.errh.message(3).message, "Spatial Layout is not rectangular grid");
  for (i64 k = 1; k <= 3; ++k) EXPECT_EQ(l.errh.message(k).etype, etype_error);
  // How to complete the grid follows as a continuation.
  EXPECT_EQ(l.errh.message(4).etype, etype_continuation);
  EXPECT_NE(l.errh.message(4).message.find("add a record with a missing response for each absent cell"),
            std::string::npos);
  for (i64 i = 1; i <= 19; ++i) {
    EXPECT_EQ(l.order(i), i);
    EXPECT_EQ(l.y(i), before(i));
  }
  fu_rewind(u);
  std::string line;
  ASSERT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line, " Total Records defined: 20;  Records in data: 19");
  ASSERT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line, "     20");
  fu_close(u);
}

TEST(Sortrcov, SectionsFromTheirRuns) {
  // Three sections of 3, 4 and 2 records, d = 1, sorted by the section field.
  std::vector<Plot> p;
  for (i64 k = 0; k < 3; ++k) p.push_back({1, 0, 0});
  for (i64 k = 0; k < 4; ++k) p.push_back({2, 0, 0});
  for (i64 k = 0; k < 2; ++k) p.push_back({3, 0, 0});
  std::mt19937 rng(3);
  std::shuffle(p.begin(), p.end(), rng);
  Layout l(p);
  sections(l.t, 3, 1, 9);
  for (i64 j = 1; j <= 3; ++j) l.t.struc(struc_order, j) = 9;
  l.t.ngamma = 3;
  l_reallocate_gamma_stuff(l.errh, l.t);
  Sortrcov_args a = l.args(1);
  a.section_field = 1;
  sortrcov(l.errh, l.comm, l.t, a);
  ASSERT_FALSE(l.errh.terminate);
  EXPECT_EQ(l.errh.count, 0);
  EXPECT_EQ(l.t.nrsect(nrsect_size, 1), 3);
  EXPECT_EQ(l.t.nrsect(nrsect_size, 2), 4);
  EXPECT_EQ(l.t.nrsect(nrsect_size, 3), 2);
  EXPECT_EQ(l.t.struc(struc_order, 2), 4);
  // Within a section the records keep their order in the data.
  for (i64 i = 2; i <= 9; ++i) {
    const Plot& x = l.plots[static_cast<std::size_t>(l.order(i - 1) - 1)];
    const Plot& y = l.plots[static_cast<std::size_t>(l.order(i) - 1)];
    EXPECT_TRUE(x.s < y.s || (x.s == y.s && l.order(i - 1) < l.order(i)));
  }
  // Four sections declared, three in the data.
  Layout m(p);
  sections(m.t, 4, 1, 9);
  for (i64 j = 1; j <= 4; ++j) {
    m.t.struc(struc_order, j) = 9;
    m.t.struc(struc_class, j) = vclass_identity;
  }
  m.t.ngamma = 4;
  l_reallocate_gamma_stuff(m.errh, m.t);
  Sortrcov_args b = m.args(1);
  b.section_field = 1;
  sortrcov(m.errh, m.comm, m.t, b);
  EXPECT_EQ(m.t.nsect, 3);
  EXPECT_EQ(m.t.gammas(4), gamma_missing);
  EXPECT_EQ(m.errh.message(1).message, "Fewer sections of data than expected");
}

TEST(Sortrcov, ShortDimensionsAndPresortedData) {
  // One row of 5 plots: the row structure (order 1, not identity) is fixed.
  Layout l(grid(1, 5));
  sections(l.t, 1, 2, 5);
  l.t.struc(struc_order, 1) = 1;
  l.t.struc(struc_nparam, 1) = 1;
  l.t.struc(struc_class, 1) = vclass_ar;
  l.t.struc(struc_first, 1) = 2;
  l.t.struc(struc_order, 2) = 5;
  l.t.ngamma = 2;
  l_reallocate_gamma_stuff(l.errh, l.t);
  l.t.gcon(2) = gcon_positive;
  Sortrcov_args a = l.args(2);
  a.row_field = 2;
  a.column_field = 3;
  a.idlim = 1;
  sortrcov(l.errh, l.comm, l.t, a);
  EXPECT_EQ(l.t.gcon(2), gcon_fixed);
  ASSERT_EQ(l.errh.count, 1);
  EXPECT_EQ(l.errh.message(1).message, "Short spatial dimension structure parameter fixed (!IDLIM)");
  EXPECT_EQ(l.errh.message(1).etype, etype_note);
  // Records x responses not the number of data values: presorted, no reordering.
  Layout m(grid(2, 2));
  sections(m.t, 1, 2, 4);
  Sortrcov_args b = m.args(2);
  b.row_field = 2;
  b.column_field = 3;
  b.n_data_values = 5;
  const Array1<double> before = m.y;
  sortrcov(m.errh, m.comm, m.t, b);
  EXPECT_EQ(m.errh.message(1).message, "Data is assumed presorted to match R structure");
  EXPECT_EQ(m.errh.message(1).etype, etype_notice);
  for (i64 i = 1; i <= 4; ++i) EXPECT_EQ(m.y(i), before(i));
}

}  // namespace
}  // namespace tarvex
