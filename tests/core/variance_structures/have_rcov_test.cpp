// The explicit residual model on small hand-made factor tables: one section
// of units (table entries, start value, count check), level counts settled
// from the number of records, the multivariate rule, the scale parameter of
// a fixed-scale residual, weight matrices per section, and a field layout
// ar1(row).ar1(col) whose records are sorted into row and column order.
#include "variance_structures/have_rcov.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "model_description/constraint_codes.hpp"
#include "variance_structures/smtext.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Owns the tables, stores and counters that have_rcov reads and writes, so a test can inspect them
// after run. The order of use is: add the factors, set t.nsect and, where needed, rscale, tvmv, v
// or y, then call ctx, which reads most of these, and last run.
struct Fixture {
  Communication comm;
  Factor_tables fac;
  // Tests that expect a start value of 0.35 times 2.0 take the 2.0 from here.
  Array1<double> v = Array1<double>::from({2.0});
  i64 rscale = 0, tvmv = 0, next = 0;
  Variance_structure_tables t;
  Error_handler errh;
  Data_store store;
  Array2<i64> none;
  Array1<double> y;
  Array1<i64> order;
  Ainv_mtxs known;
  Residual_fields fields;
  Array1<std::string> names = new_variance_class_names();
  Fixture() {
    ct_reset(comm, false);
    dst_initialise(store, errh);
    smtext(names, variance_class_name_length);
  }
  // Appends one factor and returns its index, which later interaction rows and the term list use
  // to refer to it. Components must therefore be added before the terms built from them.
  i64 add(const std::string& name, i64 flevel, i64 nlev, Inter_row inter) {
    // A zero code in a factor with nlev 1 is replaced by its flevel: row, added with flevel 3 and
    // a row of zeros, gets code 3. Interactions come with nlev 0 and keep their row as given.
    if (nlev == 1 && inter_at(inter, inter_code) == 0) inter_at(inter, inter_code) = flevel;
    const i64 k = fac.nfact + 1;
    // The tables must have room for entry k before nfact counts it and the fields are written.
    reallocate_factor_information(errh, k, fac);
    fac.nfact = k;
    fac.facnam.a.set(k, name);
    fac.flevel(k) = flevel;
    fac.nlev(k) = nlev;
    set_inter_row(fac, k, inter);
    return k;
  }
  Term_structure_context ctx(i64 ntrt = 1) {
    return Term_structure_context{.comm = comm, .factors = fac, .v = v, .nsect = t.nsect, .n_data_fields = 3,
                                  .ntrt = ntrt, .n_traits = ntrt, .distribution = 1, .tvmv = tvmv,
                                  .residual_scale = rscale, .res_unit = std::nullopt};
  }
  void run(const Array1<i64>& terms, i64 nrec, i64 ndata, Term_structure_context& c, i64 continue_setting = 0,
           bool allow_scale = false, bool weights = false, const Array1<std::int16_t>* labels = nullptr) {
    // Responses default to zeros. A test that checks the sorting fills y itself first, and that
    // array is kept.
    if (!y.allocated()) y = Array1<double>::sized(ndata, 0.0);
    have_rcov(errh, c, t,
              {.terms = terms, .structure_capacity = 8, .n_records = nrec, .n_data_values = ndata,
               .per_record_weights = weights, .allow_scale_parameter = allow_scale,
               .continue_setting = continue_setting,
               .records = {.store = store, .recode = none, .factors = none, .width = 3}, .label_flags = labels,
               .responses = y,
               .known = known, .class_names = &names, .tvmv = tvmv, .fields = fields, .next_column = next,
               .order = order});
  }
};

TEST(HaveRcov, OneSectionOfUnits) {
  Fixture f;
  const i64 units = f.add("units", -5, 1, {-5, 0, 0, 0});
  // A per-record factor and an interaction whose first component size is -18.
  const i64 plot = f.add("plot", -9, 1, {-9, 0, 0, 0});
  const i64 a = f.add("a", 2, 1, {0, 0, 1, 0});
  const i64 b = f.add("b", 3, 1, {0, 0, 2, 0});
  const i64 ab = f.add("a.b", -18, 0, {a, b, -18, 3});
  (void)plot;
  f.t.nsect = 1;
  f.t.ntrt = 1;
  auto c = f.ctx();
  f.run(Array1<i64>::from({units}), 10, 10, c);
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  EXPECT_EQ(f.fac.flevel(units), 10);
  EXPECT_EQ(f.fac.flevel(plot), 10);
  // With 10 records the size -9 of plot resolves to 10, so -18, twice -9, becomes 20. Multiplied
  // by the 3 levels of b this gives the 60 levels checked next.
  EXPECT_EQ(f.fac.inter(inter_left_levels, ab), 20);
  EXPECT_EQ(f.fac.flevel(ab), 60);
  EXPECT_EQ(f.t.nrsect(nrsect_size, 1), 10);
  EXPECT_EQ(f.t.nrsect(nrsect_variance, 1), 1);
  EXPECT_EQ(f.t.nrsect(nrsect_first_structure, 1), 1);
  EXPECT_EQ(f.t.gammas(1), 1.0);
  EXPECT_EQ(f.t.gcon(1), gcon_positive);
  EXPECT_EQ(f.t.struc(struc_order, 1), 10);
  EXPECT_EQ(f.t.struc(struc_class, 1), vclass_identity);
  EXPECT_EQ(f.next, 2);
  EXPECT_EQ(f.t.nspat, 1);
  // The data hold 12 values: the count check stops the set-up.
  Fixture g;
  const i64 u2 = g.add("units", -5, 1, {-5, 0, 0, 0});
  g.t.nsect = 1;
  auto c2 = g.ctx();
  g.run(Array1<i64>::from({u2}), 10, 12, c2);
  EXPECT_TRUE(g.errh.terminate);
  EXPECT_EQ(g.errh.message(g.errh.count).message,
            "there are 12 data records but the residual model implies 10 data records");
}

// When the scale is fixed and a scale parameter is allowed, parameter 1 is held and the structure
// gets one parameter of its own, stored last, at ngamma.
TEST(HaveRcov, FixedScaleResidualGetsAVariance) {
  Fixture f;
  const i64 units = f.add("units", -5, 1, {-5, 0, 0, 0});
  f.t.nsect = 1;
  f.rscale = 1;
  auto c = f.ctx();
  f.run(Array1<i64>::from({units}), 6, 6, c, 0, true);
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(f.t.gcon(1), gcon_fixed);
  EXPECT_EQ(f.t.struc(struc_nparam, 1), 1);
  EXPECT_EQ(f.t.struc(struc_first, 1), f.t.ngamma);
  // The comparison is exact, so 0.35 has to be the float value widened to double; the double
  // literal 0.35 differs from it at about the ninth decimal.
  EXPECT_EQ(f.t.gammas(f.t.ngamma), double(0.35f) * 2.0);
  EXPECT_EQ(f.t.gcon(f.t.ngamma), gcon_positive);
}

// Both settings reduce the traits to one and give the same advice; only the continue setting
// decides whether the run stops (0) or goes on (1).
TEST(HaveRcov, SeveralTraitsWithUnitsOnly) {
  for (i64 cont : {0, 1}) {
    SCOPED_TRACE(cont);
    Fixture f;
    const i64 units = f.add("units", -5, 1, {-5, 0, 0, 0});
    f.t.nsect = 1;
    f.t.ntrt = 2;
    f.tvmv = 2;
    auto c = f.ctx(2);
    f.run(Array1<i64>::from({units}), 5, 5, c, cont);
    EXPECT_EQ(f.errh.terminate, cont == 0);
    EXPECT_EQ(f.t.ntrt, 1);
    EXPECT_EQ(f.tvmv, 1);
    bool seen = false;
    // The advice may stand anywhere among the messages, so all are searched, while the message
    // about the term must come first.
    for (i64 i = 1; i <= f.errh.count; ++i)
      seen = seen || f.errh.message(i).message == "include mv in the model if there are any missing values in the data";
    EXPECT_TRUE(seen);
    EXPECT_NE(f.errh.message(1).message.find(" may only be used with a "), std::string::npos);
  }
}

TEST(HaveRcov, WeightMatrixPerSection) {
  Fixture f;
  const i64 u1 = f.add("units", -5, 1, {-5, 0, 0, 0});
  f.t.nsect = 3;
  f.v = Array1<double>::from({2.0});
  // Registering one matrix beforehand occupies position 1, so the weight matrices of sections 2
  // and 3 are expected at position 2 or later.
  amtxs_register_to_ainv(f.errh, f.known, 1);
  auto c = f.ctx();
  // Three sections of 4 units make 12, which agrees with the number of data values.
  f.run(Array1<i64>::from({u1, u1, u1}), 4, 12, c, 0, false, true);
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  EXPECT_EQ(f.t.nrsect(nrsect_variance, 2), 2);
  EXPECT_EQ(f.t.gammas(2), double(0.35f) * 2.0);
  for (i64 k = 2; k <= 3; ++k) {
    // A negative class code points to a matrix in known: code -2 means position 2. The same
    // negative number indexes the class names.
    const i64 p = -f.t.struc(struc_class, f.t.nrsect(nrsect_first_structure, k));
    ASSERT_GE(p, 2);
    EXPECT_TRUE(f.known.m(p).is_wts);
    EXPECT_EQ(f.known.m(p).storage_type, storage_diagonal);
    EXPECT_EQ(f.names(-p), f.names(-1));
  }
}

TEST(HaveRcov, FieldLayoutIsSorted) {
  Fixture f;
  // Data variables: factor k is read from field k.
  const i64 row = f.add("row", 3, 1, {0, 0, 0, 0});
  const i64 col = f.add("col", 4, 1, {0, 0, 1, 0});
  const i64 ar_row = f.add("ar1(row)", 3, 1, {fcode_variance_model, scode_ar, row, 1});
  const i64 ar_col = f.add("ar1(col)", 4, 1, {fcode_variance_model, scode_ar, col, 1});
  const i64 term = f.add("ar1(row).ar1(col)", 12, 0, {ar_row, ar_col, 3, 4});
  std::vector<std::array<double, 3>> plots;
  for (i64 r = 1; r <= 3; ++r)
    for (i64 c = 1; c <= 4; ++c) plots.push_back({double(r), double(c), 0.0});
  // The seed is fixed so that a failure can be repeated with the same library; the shuffle puts
  // the records out of field order.
  std::mt19937 rng(11);
  std::shuffle(plots.begin(), plots.end(), rng);
  f.y = Array1<double>::sized(12);
  for (i64 i = 1; i <= 12; ++i) {
    dst_write_row(f.store, f.errh, plots[static_cast<std::size_t>(i - 1)].data(), i, 3);
    // Each response encodes its plot, so row 2, column 3 holds 23 and a misplaced value shows
    // where it came from.
    f.y(i) = 10.0 * plots[static_cast<std::size_t>(i - 1)][0] + plots[static_cast<std::size_t>(i - 1)][1];
  }
  f.t.nsect = 1;
  auto c = f.ctx();
  // The column variable holds text labels.
  const Array1<std::int16_t> labels = Array1<std::int16_t>::from({0, 1});
  f.run(Array1<i64>::from({term}), 12, 12, c, 0, false, false, &labels);
  ASSERT_FALSE(f.errh.terminate) << f.errh.message(f.errh.count).message;
  ASSERT_EQ(f.errh.count, 1);
  EXPECT_EQ(f.errh.message(1).message,
            "col is defined as a labelled factor, it may not sort the data correctly as labels are not sorted");
  EXPECT_EQ(f.t.nspat, 2);
  // The fields are reported as the data variables row and col, not as the ar1 factors that wrap
  // them.
  EXPECT_EQ(f.fields.row, row);
  EXPECT_EQ(f.fields.column, col);
  EXPECT_EQ(f.t.struc(struc_class, 1), vclass_ar);
  EXPECT_EQ(f.t.struc(struc_class, 2), vclass_ar);
  // Columns run fastest within rows: position 7 gives 6 / 4 + 1 = 2 and 6 % 4 + 1 = 3, so 23 is
  // expected. This also shows that the responses were moved along with their records.
  for (i64 p = 1; p <= 12; ++p) EXPECT_EQ(f.y(p), 10.0 * double((p - 1) / 4 + 1) + double((p - 1) % 4 + 1));
}

}  // namespace
}  // namespace tarvex
