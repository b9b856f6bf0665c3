// Design rows: a small job's rows against a dense matrix built here
// straight from the data and the term definitions (indicator columns for
// factors, products for interactions, contr.helmert rows for a Helmert
// factor), then the missing-value policies, and(), conditions, units, the
// mv term and the block check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cmath>
#include <string>
#include <vector>

#include "design_fixture.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {
namespace {

using design_test::Fixture;
using design_test::na;

// Rows of contr.helmert(4) as printed by R 4.x.
constexpr double helmert4[4][3] = {{-1, -1, -1}, {1, -1, -1}, {0, 2, -1}, {0, 0, 3}};

// A ready-made problem whose constructor declares fields, builds the interaction factors from
// their indices, sets the term order and loads the data; a test then adjusts options and calls
// aidsgn. The term order fixes the columns: y 1, mu 2, A 3-5, x 6, A.B 7-12, H 13-15, x.A 16-18.
// reference_row has these positions written in, so the two must change together.
struct Job {
  Fixture fx;
  std::int64_t y = 0, a = 0, b = 0, x = 0, h = 0, mu = 0, ab = 0, xa = 0;
  // Fields: y, A (3 levels), B (2), x (covariate), H (4 levels, Helmert).
  explicit Job(const std::vector<std::vector<double>>& rows) {
    y = fx.variable("y", 1);
    a = fx.variable("A", 3);
    b = fx.variable("B", 2);
    x = fx.variable("x", 1);
    // The size given is 3, the number of contrast columns, although the data hold levels 1 to 4.
    h = fx.variable("H", 3);
    fx.core.factors.inter(inter_argument, h) = -29;
    mu = fx.factor("mu", 1, 0, -8, 0, 0, 0);
    ab = fx.factor("A.B", 6, 0, a, b, 3, 2);
    xa = fx.factor("x.A", 3, 0, x, a, 1, 3);
    fx.terms({mu, a, x, ab, h, xa});
    fx.data(rows);
    fx.univariate(y);
  }
  // 1 response + 1 + 3 + 1 + 6 + 3 + 3 = 18, in term order.
  static constexpr std::int64_t columns = 18;
};

// Deterministic records in which A, B and H cycle at different rates and x is a multiple of 0.25,
// so it is held exactly and can be compared with ==. For i = 7: A = 2, B = 1, x = 0.25 * (49 % 11)
// - 1 = 0.25, H = 4. x is zero at multiples of 5 and also where (i * 7) % 11 is 4, as at i = 21.
std::vector<std::vector<double>> sample_rows(int n) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    const double x = (i % 5 == 0) ? 0.0 : 0.25 * double((i * 7) % 11) - 1.0;
    rows.push_back({1.5 + 0.1 * i, double(i % 3 + 1), double((i / 3) % 2 + 1), x, double((i * 5) % 4 + 1)});
  }
  return rows;
}

// Builds the expected row directly from the data, with element 0 unused so that indices equal
// column numbers. The record with A = 2, B = 1, x = 0.25, H = 4 sets columns 2, 4 and 9 to 1,
// columns 6 and 17 to 0.25, and 13-15 to 0, 0, 3. The levels are used as indices, so A, B and H
// must not be na.
std::vector<double> reference_row(const std::vector<double>& r) {
  std::vector<double> d(Job::columns + 1, 0.0);
  const auto a = static_cast<int>(r[1]), b = static_cast<int>(r[2]), h = static_cast<int>(r[4]);
  const double x = r[3];
  d[1] = r[0];
  d[2] = 1.0;
  d[2 + a] = 1.0;
  d[6] = x;
  d[6 + b + 2 * (a - 1)] = 1.0;  // B varies fastest within A.B
  for (int j = 0; j < 3; ++j) d[13 + j] = helmert4[h - 1][j];
  d[15 + a] = x;
  return d;
}

TEST(Aidsgn, RowsMatchDenseReference) {
  const auto rows = sample_rows(30);
  Job job(rows);
  job.fx.core.missing_values = 0;
  aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
  ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
  const Design_rows& out = job.fx.core.design_rows;
  ASSERT_EQ(out.n_rows, 30);
  EXPECT_EQ(out.n_columns, Job::columns);
  EXPECT_TRUE(out.rows.is_finalised);
  for (std::int64_t r = 1; r <= 30; ++r) {
    SCOPED_TRACE(r);
    const std::vector<double> want = reference_row(rows[static_cast<std::size_t>(r - 1)]);
    const std::vector<double> got = job.fx.dense_row(r, Job::columns);
    for (std::int64_t c = 1; c <= Job::columns; ++c) EXPECT_EQ(got[c], want[c]) << "column " << c;
    // Strictly increasing columns, no explicit zero from a covariate of 0.
    const Design_mtx& d = out.rows;
    // row_start(r) is the number of entries ahead of row r, so its first entry is at row_start(r)
    // + 1. The last row ends at nentries instead of at a following start.
    const std::int64_t e = r < out.n_rows ? d.row_start(r + 1) : d.nentries;
    // Starts at the second entry, since each is compared with the one before it.
    for (std::int64_t i = d.row_start(r) + 2; i <= e; ++i) EXPECT_LT(d.columns(i - 1), d.columns(i));
    for (std::int64_t i = d.row_start(r) + 2; i <= e; ++i) {
      // Column 6 is x. The dense comparison cannot tell a stored zero from an absent entry, so the
      // stored entries are inspected here.
      if (d.columns(i) == 6) {
        EXPECT_NE(d.values(i), 0.0);
      }
    }
    EXPECT_EQ(out.row_weights(1, r), 1.0);
  }
}

// Records of one shape give rows of one width: the table takes the room of
// its entries once (the first record tells the width), not a guess grown by
// doubling, and the rows are those of the dense reference.
TEST(Aidsgn, AlikeRowsTakeTheRoomOfTheirEntries) {
  auto rows = sample_rows(3000);
  // No zero covariate and the Helmert level without zeros in its row: every
  // row has the same entries.
  for (auto& r : rows) {
    // Also catches the zeros that come out of the formula in sample_rows. Both x and x.A would
    // otherwise lose an entry and the row widths would differ.
    if (r[3] == 0.0) r[3] = 0.5;
    // Level 1 has the contrast row -1, -1, -1, which fills three entries; levels 3 and 4 contain
    // zeros.
    r[4] = 1.0;
  }
  Job job(rows);
  job.fx.core.missing_values = 0;
  aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
  ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
  const Design_rows& out = job.fx.core.design_rows;
  ASSERT_EQ(out.n_rows, 3000);
  const Design_mtx& d = out.rows;
  EXPECT_EQ(d.nentries, 3000 * 9);  // y, mu, A, x, A.B, three Helmert columns, x.A
  // Room allowed is the entries, one more element and a sixteenth: 27000 + 1 + 1687 = 28688.
  EXPECT_LE(d.values.size(), d.nentries + 1 + d.nentries / 16);
  EXPECT_LE(d.columns.size(), d.nentries + 1 + d.nentries / 16);
  for (std::int64_t r : {1, 2, 1500, 3000}) {
    SCOPED_TRACE(r);
    const std::vector<double> want = reference_row(rows[static_cast<std::size_t>(r - 1)]);
    const std::vector<double> got = job.fx.dense_row(r, Job::columns);
    for (std::int64_t c = 1; c <= Job::columns; ++c) EXPECT_EQ(got[c], want[c]) << "column " << c;
  }
}

TEST(Aidsgn, PermutingRecordsPermutesRows) {
  auto rows = sample_rows(12);
  Job first(rows);
  aidsgn(first.fx.errh, first.fx.comm, first.fx.core, false);
  // The first job has already built its rows, so reversing the records affects just the second.
  // Row r of one must equal row 13 - r of the other, which fails if anything carries over from one
  // record to the next.
  std::reverse(rows.begin(), rows.end());
  Job second(rows);
  aidsgn(second.fx.errh, second.fx.comm, second.fx.core, false);
  ASSERT_FALSE(first.fx.errh.terminate || second.fx.errh.terminate);
  for (std::int64_t r = 1; r <= 12; ++r)
    EXPECT_EQ(first.fx.dense_row(r, Job::columns), second.fx.dense_row(13 - r, Job::columns)) << r;
}

TEST(Aidsgn, MissingDesignValuePolicies) {
  auto rows = sample_rows(10);
  rows[2][1] = na;  // A of record 3
  rows[5][3] = na;  // x of record 6
  {
    SCOPED_TRACE("mv_include");
    Job job(rows);
    // missing_values chooses the policy: 1 keeps the record and treats the missing value as zero,
    // -1 removes the record, 0 makes it an error.
    job.fx.core.missing_values = 1;
    aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
    ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
    EXPECT_EQ(job.fx.core.design_rows.n_rows, 10);
    std::vector<double> want = reference_row(rows[5]);
    // reference_row copied the na of x into column 6 and into the x.A block, and under this policy
    // neither has an entry.
    want[6] = 0.0;
    for (int c = 16; c <= 18; ++c) want[c] = 0.0;
    EXPECT_EQ(job.fx.dense_row(6, Job::columns), want);
    std::vector<double> want3(Job::columns + 1, 0.0);
    // Level 1 stands in for the missing A because reference_row uses the level as an index. The
    // loops below then clear what depends on A: columns 3-5, 7-12 and 16-18, while x stays in
    // column 6.
    want3 = reference_row({rows[2][0], 1, rows[2][2], rows[2][3], rows[2][4]});
    for (int c = 3; c <= 12; ++c) want3[c] = c == 6 ? rows[2][3] : 0.0;  // A, A.B: no entries
    for (int c = 16; c <= 18; ++c) want3[c] = 0.0;
    EXPECT_EQ(job.fx.dense_row(3, Job::columns), want3);
    EXPECT_TRUE(job.fx.has_message("missing value(s) detected in the design variables: A x", etype_notice))
        << job.fx.messages();
    EXPECT_TRUE(job.fx.has_message(
        "they were treated as zeros, this may be reasonable if all covariates involved are centred",
        etype_continuation));
  }
  {
    SCOPED_TRACE("mv_remove");
    Job job(rows);
    job.fx.core.missing_values = -1;
    aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
    ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
    ASSERT_EQ(job.fx.core.design_rows.n_rows, 8);
    // Zero-based positions in rows with 2 and 5 left out, so output row 3 is compared with
    // rows[3], the fourth record.
    const std::vector<int> kept = {0, 1, 3, 4, 6, 7, 8, 9};
    for (std::int64_t r = 1; r <= 8; ++r)
      EXPECT_EQ(job.fx.dense_row(r, Job::columns), reference_row(rows[kept[std::size_t(r - 1)]])) << r;
    EXPECT_TRUE(job.fx.has_message("design variables: A x")) << job.fx.messages();
    EXPECT_TRUE(job.fx.has_message("the analysis records involved have been excluded from analysis"));
    EXPECT_TRUE(job.fx.has_message("2 records were dropped because of missing values in design variables",
                                   etype_warning));
  }
  {
    SCOPED_TRACE("mv_fail");
    Job job(rows);
    job.fx.core.missing_values = 0;
    aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
    // The same data that gave a notice under the other policies must now stop the job.
    EXPECT_TRUE(job.fx.errh.terminate);
    EXPECT_TRUE(job.fx.has_message("missing value(s) detected in the design variables: A x", etype_error));
    EXPECT_TRUE(job.fx.has_message(
        "you should set the missing value options if you wish missing values handled differently"));
  }
}

TEST(Aidsgn, MissingResponses) {
  auto rows = sample_rows(10);
  rows[4][0] = na;
  {
    SCOPED_TRACE("dropped");
    Job job(rows);
    aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
    ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
    EXPECT_EQ(job.fx.core.design_rows.n_rows, 9);
    // Record 5 is gone and the later ones move up, so row 5 now holds rows[5], the sixth record.
    EXPECT_EQ(job.fx.dense_row(5, Job::columns), reference_row(rows[5]));
    EXPECT_FALSE(job.fx.has_message("because the response variable was missing"));  // no design value missing
  }
  {
    SCOPED_TRACE("mv term");
    Job job(rows);
    const std::int64_t mv = job.fx.factor("mv", 1, 0, -4, 0, 0, 0);
    // Sets the term list again with mv at the end, which gives it column 19, just past the 18 of
    // Job. This has to happen before aidsgn lays out the rows.
    job.fx.terms({job.mu, job.a, job.x, job.ab, job.h, job.xa, mv});
    // With mvterm set, a record without a response keeps its row: the response stays na and the mv
    // column gets -1, while the complete record 4 has 0 there.
    job.fx.core.fit_job.mvterm = mv;
    aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
    ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
    ASSERT_EQ(job.fx.core.design_rows.n_rows, 10);
    const auto got = job.fx.dense_row(5, Job::columns + 1);
    EXPECT_EQ(got[1], na);
    EXPECT_EQ(got[19], -1.0);
    EXPECT_EQ(job.fx.dense_row(4, Job::columns + 1)[19], 0.0);
  }
}

TEST(Aidsgn, MultivariateAnnulledRecords) {
  Fixture fx;
  const std::int64_t y1 = fx.variable("y1", 1);
  const std::int64_t y2 = fx.variable("y2", 1);
  const std::int64_t a = fx.variable("A", 2);
  const std::int64_t tr = fx.factor("Trait", 2, 0, -8, 0, 0, 0);
  const std::int64_t ta = fx.factor("Trait.A", 4, 0, tr, a, 2, 2);
  fx.terms({tr, ta});
  fx.data({{1.0, 2.0, 1.0}, {3.0, 4.0, na}, {5.0, 6.0, 2.0}});
  fx.core.fit_job.ntrait = 2;
  fx.core.fit_job.trait_column_map = Array1<std::int64_t>::from({1, 2});
  // The two responses share column 1 of the design, one row per trait. Trait takes columns 2-3 and
  // Trait.A columns 4-7, with Trait varying fastest.
  fx.core.fit_job.trait_factor_map = Array1<std::int64_t>::from({y1, y2});
  fx.core.fit_job.mvterm = -1;
  // This policy would remove record 2 for its missing A, but with mvterm nonzero its rows stay and
  // lose their responses instead.
  fx.core.missing_values = -1;
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // Three records times two traits: record r, trait t is row 2(r - 1) + t, so record 2 gives rows
  // 3 and 4.
  ASSERT_EQ(fx.core.design_rows.n_rows, 6);
  // Record 2: both rows stay, their responses become missing.
  EXPECT_EQ(fx.dense_row(3, 7)[1], na);
  EXPECT_EQ(fx.dense_row(4, 7)[1], na);
  // Record 3, trait 2: Trait at column 3, Trait.A (A = 2, Trait = 2) at 3 + 2 + 2·1 = 7.
  const std::vector<double> want = {0, 6.0, 0, 1.0, 0, 0, 0, 1.0};
  EXPECT_EQ(fx.dense_row(6, 7), want);
  EXPECT_TRUE(fx.has_message("annulled by converting the response (Y) to a missing value.")) << fx.messages();
}

TEST(Aidsgn, AndTermsConditionsAndUnits) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t a = fx.variable("A", 3);
  const std::int64_t b = fx.variable("B", 3);
  // Takes no columns of its own: its indicators are added to those of A, so both need the same
  // number of levels.
  const std::int64_t link = fx.factor("and(B)", 3, 0, -12, b, 1, 0);
  const std::int64_t at = fx.factor("at(A,2)", 1, 1, -15, 0, a - 1, 2);
  const std::int64_t units = fx.factor("uni(A)", 4, 1, -9, 0, a - 1, 0);
  fx.terms({a, link, at, units});
  // Record 1 has A = B = 1, so column 2 reaches 2.0. Record 4 has B = 0, which adds nothing, and
  // its row shows A alone. Records 2 and 4 are at level 2 of A and set the at column.
  fx.data({{1.0, 1.0, 1.0}, {2.0, 2.0, 3.0}, {3.0, 3.0, 1.0}, {4.0, 2.0, 0.0}});
  fx.univariate(y);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // Columns: y 1, A 2..4 (and(B) adds into them), at 5, units 6..9.
  EXPECT_EQ(fx.dense_row(1, 9), (std::vector<double>{0, 1.0, 2.0, 0, 0, 0, 1.0, 0, 0, 0}));
  EXPECT_EQ(fx.dense_row(2, 9), (std::vector<double>{0, 2.0, 0, 1.0, 1.0, 1.0, 0, 1.0, 0, 0}));
  EXPECT_EQ(fx.dense_row(3, 9), (std::vector<double>{0, 3.0, 1.0, 0, 1.0, 0, 0, 0, 1.0, 0}));
  EXPECT_EQ(fx.dense_row(4, 9), (std::vector<double>{0, 4.0, 0, 1.0, 0, 1.0, 0, 0, 0, 1.0}));
  const Design_mtx& d = fx.core.design_rows.rows;
  // Two entries for column 2 would add up to the same dense row, so the entry count is what proves
  // the merge.
  EXPECT_EQ(d.row_start(2) - d.row_start(1), 3);  // y, A and B merged into one entry, units
}

TEST(Aidsgn, BlockOverflowStops) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t v = fx.variable("v", 1);
  // Declared with 4 levels, so it owns columns 2-5. The value 5 in the second record would fall in
  // column 6, outside the block, and processing stops there without reaching the third.
  const std::int64_t vec = fx.factor("vec(v)", 4, 1, -32, 0, v - 1, 0);
  fx.terms({vec});
  fx.data({{1.0, 2.0}, {2.0, 5.0}, {3.0, 1.0}});
  fx.univariate(y);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  EXPECT_TRUE(fx.errh.terminate);
  EXPECT_TRUE(fx.has_message(
      "misspecification of model term vec(v), actual number of levels exceeds the number declared [4]", etype_error))
      << fx.messages();
  EXPECT_TRUE(fx.has_message("after processing 2 of 3 records", etype_continuation));
}

TEST(Aidsgn, FactorLevelAboveSizeAndTooFewRows) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t a = fx.variable("A", 2);
  const std::int64_t x = fx.variable("x", 1);
  // The constant is subtracted from the covariate on entry, so x = 0 gives 0 - 2 = -2 in column 4.
  // The exp term works from the value as read and gives exp(0), not exp(-2).
  fx.core.factors.faconst(x) = 2.0;
  const std::int64_t ex = fx.factor("exp(x)", 1, 1, -19, 0, x - 1, 0);
  fx.terms({a, x, ex});
  // The first record has level 3 of a two-level factor. The second lacks its response and is
  // dropped, leaving a single row.
  fx.data({{1.0, 3.0, 0.0}, {na, 1.0, 40.0}});
  fx.univariate(y);
  fx.core.missing_values = 1;
  aidsgn(fx.errh, fx.comm, fx.core, false);
  // A level above the block gives -1 across it; x = 0 with a constant enters -2.
  EXPECT_EQ(fx.dense_row(1, 5), (std::vector<double>{0, 1.0, -1.0, -1.0, -2.0, std::exp(0.0)}));
  EXPECT_TRUE(fx.has_message("only 1 record included in the design matrix", etype_error)) << fx.messages();
  EXPECT_TRUE(fx.errh.terminate);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(StoreDesignMtxTable, OneTableRowPerEntry) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t a = fx.variable("A", 2);
  const std::int64_t mu = fx.factor("mu", 1, 0, -8, 0, 0, 0);
  fx.terms({mu, a});
  fx.data({{1.0, 2.0}, {3.0, 1.0}});
  fx.univariate(y);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  Output_table_store store;
  store_design_mtx_table(fx.errh, store, fx.core.design_rows);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // An id of 0 would mean that no table of this name was found.
  const std::int64_t id = otst_find_table(store, "TABLE_DESIGN_MTX");
  ASSERT_NE(id, 0);
  const Output_table& t = store.table(id);
  ASSERT_EQ(t.nrows, 6);
  const std::vector<double> values = {1.0, 1.0, 1.0, 3.0, 1.0, 1.0};
  // Columns are y 1, mu 2, A 3-4. Record 1 has A = 2 and so uses column 4; record 2 has A = 1 and
  // uses column 3. Three entries per row give the 6 table rows.
  const std::vector<std::int64_t> rows = {1, 1, 1, 2, 2, 2}, cols = {1, 2, 4, 1, 2, 3};
  for (std::int64_t i = 1; i <= 6; ++i) {
    EXPECT_EQ(t.real_col(1, i), values[std::size_t(i - 1)]) << i;
    EXPECT_EQ(t.integer_col(1, i), rows[std::size_t(i - 1)]) << i;
    EXPECT_EQ(t.integer_col(2, i), cols[std::size_t(i - 1)]) << i;
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(Aidsgn, ThreeWayAndSingleLevelInteractions) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t a = fx.variable("A", 2);
  const std::int64_t b = fx.variable("B", 3);
  const std::int64_t c = fx.variable("C", 2);
  const std::int64_t ab = fx.factor("A.B", 6, 0, a, b, 2, 3);
  // The three-way term is nested: its first part is the A.B factor with 6 levels, its second is C.
  // A.B is not in the term list itself and so takes no columns.
  const std::int64_t abc = fx.factor("A.B.C", 12, 0, ab, c, 6, 2);
  // The -2 in place of a level count selects level 2 of A, so the term needs just the 3 columns of
  // B.
  const std::int64_t a2b = fx.factor("at(A,2).B", 3, 0, a, b, -2, 3);
  fx.terms({abc, a2b});
  std::vector<std::vector<double>> rows;
  // The first six records cover each A and B pair once with C = 1, the last six do so with C = 2,
  // so each of the 12 cells is hit exactly once.
  for (int i = 0; i < 12; ++i) rows.push_back({double(i), double(i % 2 + 1), double(i % 3 + 1), double(i / 6 + 1)});
  fx.data(rows);
  fx.univariate(y);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  for (std::int64_t r = 1; r <= 12; ++r) {
    SCOPED_TRACE(r);
    const auto& d = rows[std::size_t(r - 1)];
    const int la = int(d[1]), lb = int(d[2]), lc = int(d[3]);
    std::vector<double> want(17, 0.0);
    want[1] = d[0];
    // C varies fastest, then B, then A: 1 + lc + 2(lb - 1) + 6(la - 1).
    want[1 + lc + 2 * (lb - 1) + 6 * (la - 1)] = 1.0;
    if (la == 2) want[13 + lb] = 1.0;  // only records at level 2 of A
    EXPECT_EQ(fx.dense_row(r, 16), want);
  }
}

TEST(Aidsgn, ResponseTransformations) {
  struct Case {
    const char* name;
    std::int64_t code, exponent;
    double constant, value, expected;
  };
  // The constant is added before the log and the power: log(2 + 1), and (2 + 1) squared = 9. The
  // exponent is in thousandths, 2000 for a square. The 0.5 power is expected in single precision
  // because the comparison is exact. Values outside a function's domain, or above 35 for exp,
  // become na.
  const std::vector<Case> cases = {
      {"as read", 1, 0, 0.0, 2.5, 2.5},
      {"log", -21, 0, 1.0, 2.0, std::log(3.0)},
      {"log of 0", -21, 0, 0.0, 0.0, na},
      {"sqrt", -18, 0, 0.0, 9.0, 3.0},
      {"sqrt of negative", -18, 0, 0.0, -1.0, na},
      {"exp beyond 35", -19, 0, 0.0, 36.0, na},
      {"square", -30, 2000, 1.0, 2.0, 9.0},
      {"power 0.5", -30, 500, 0.0, 4.0, double(std::pow(4.0f, 500.0f * 0.001f))},
      {"power of negative", -30, 500, 0.0, -4.0, na},
      {"greater than", -22, 0, 1.0, 2.0, 1.0},
      {"absolute", -36, 0, 0.0, -2.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const std::int64_t y = fx.variable("y", 1);
    fx.core.factors.inter(inter_code, y) = c.code;
    fx.core.factors.inter(inter_argument, y) = c.exponent;
    fx.core.factors.faconst(y) = c.constant;
    const std::int64_t mu = fx.factor("mu", 1, 0, -8, 0, 0, 0);
    fx.terms({mu});
    // The case under test is the first record. The other two keep the design from having a single
    // row, which is an error.
    fx.data({{c.value}, {1.0}, {1.0}});
    fx.univariate(y);
    fx.core.fit_job.mvterm = -1;  // rows with a missing response stay
    aidsgn(fx.errh, fx.comm, fx.core, false);
    ASSERT_FALSE(fx.errh.terminate) << fx.messages();
    EXPECT_EQ(fx.dense_row(1, 2)[1], c.expected);
  }
}

TEST(Aidsgn, MissingDesignValuesWithMissingResponses) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t a = fx.variable("A", 2);
  fx.terms({a});
  // The only missing A belongs to a record whose response is missing too. That is not an error:
  // the row is kept and a warning replaces the usual message.
  fx.data({{na, na}, {1.0, 1.0}, {2.0, 2.0}});
  fx.univariate(y);
  fx.core.fit_job.mvterm = -1;
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_EQ(fx.core.design_rows.n_rows, 3);
  EXPECT_TRUE(fx.has_message("missing values were detected in the design variables and were treated as zeros",
                             etype_warning))
      << fx.messages();
  EXPECT_TRUE(fx.has_message("they were all associated with missing values in the response variable",
                             etype_continuation));
  // The ordinary missing-value message must not appear beside the special one.
  EXPECT_FALSE(fx.has_message("missing value(s) detected in the design variables"));
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(Writedesignmat, DenseRowsReadBack) {
  const auto rows = sample_rows(6);
  Job job(rows);
  aidsgn(job.fx.errh, job.fx.comm, job.fx.core, false);
  ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
  char folder[] = "/tmp/design_des_XXXXXX";
  // A fresh folder holds the single output file, so rmdir at the end succeeds once that file has
  // been removed.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string base = std::string(folder) + "/job";
  writedesignmat(job.fx.errh, job.fx.core.design_rows, base);
  ASSERT_FALSE(job.fx.errh.terminate) << job.fx.messages();
  EXPECT_TRUE(job.fx.has_message("design matrix written to " + base + ".des", etype_notice));
  std::ifstream in(base + ".des");
  std::string line;
  std::int64_t r = 0;
  while (std::getline(in, line)) {
    ++r;
    // Guards the use of r as an index into rows; the count after the loop catches a file with too
    // few lines.
    ASSERT_LE(r, 6);
    // A blank, then the columns after the response in fields of 16.
    ASSERT_GT(line.size(), std::size_t(1 + 16 * (Job::columns - 2)));
    ASSERT_LE(line.size(), std::size_t(1 + 16 * (Job::columns - 1)));
    const std::vector<double> want = reference_row(rows[std::size_t(r - 1)]);
    // Column c starts at offset 1 + 16 * (c - 2): 1 for mu, 257 for column 18. The response is not
    // written. The tolerance allows for rounding in the text.
    for (std::int64_t c = 2; c <= Job::columns; ++c)
      EXPECT_NEAR(std::stod(line.substr(std::size_t(1 + 16 * (c - 2)), 16)), want[std::size_t(c)], 5e-8) << r << " " << c;
  }
  EXPECT_EQ(r, 6);
  std::remove((base + ".des").c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace tarvex
