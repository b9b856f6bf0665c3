// The covariance/correlation table of one variance matrix and its eigen
// table: the worked examples (an unstructured 2 x 2 matrix, the identity
// that is not shown, a zero variance, numbering across calls) and the eigen
// table's rules (order 1, equal eigenvalues, the sign of the vectors, the
// format of large eigenvalues, a rounding zero), checked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "output_tables/output_table_type.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/g5veig.hpp"
#include "reports/matprt.hpp"
#include "variance_structures/smtext.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Copies the zero-based vector into an array indexed from 1, so v[0] lands in a(1). The tests
// write packed lower triangles this way, row by row: {4, 3, 9} is the matrix with variances 4 and
// 9 and covariance 3.
Array1<double> values(const std::vector<double>& v) {
  Array1<double> a = Array1<double>::sized(static_cast<i64>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<i64>(i) + 1) = v[i];
  return a;
}

// The names are built and passed through smtext once, on the first call, and later calls return a
// reference to the same static array.
const Array1<std::string>& class_names() {
  static const Array1<std::string> names = [] {
    Array1<std::string> n = new_variance_class_names();
    smtext(n, variance_class_name_length);
    return n;
  }();
  return names;
}

// The display as rows of numbers.
std::vector<std::vector<double>> display(const Output_table_store& store, i64 k) {
  // A lookup result of 0 means that the table is absent, and the function then returns no rows.
  // Callers therefore assert the row count before they index, since rows[0] of an empty result
  // would be undefined. Store columns and rows count from 1, the returned vectors from 0.
  const i64 id = otst_find_table(store, index_ctag(tn_factor_covcor, k));
  std::vector<std::vector<double>> rows;
  if (id == 0) return rows;
  const Output_table& t = store.table(id);
  for (i64 i = 1; i <= t.nrows; ++i) {
    std::vector<double> r;
    for (i64 j = 1; j <= t.cinfo.nc_real; ++j) r.push_back(t.real_col(j, i));
    rows.push_back(r);
  }
  return rows;
}

// An unstructured matrix held in the parameters (packed from position 1).
void show_unstructured(Error_handler& errh, Output_table_store& store, const Array1<double>& p, i64 n, i64& count,
                       double scale = 1.0) {
  // Default storage leaves the matrix to be read from the parameters. The count is passed on by
  // reference, so matprt advances the caller's variable; nparam is the size of the packed
  // triangle, 3 values for order 2 and 6 for order 3.
  const Factor_matrix_storage storage;
  matprt(errh, store,
         {.parameters = p, .order = n, .nparam = n * (n + 1) / 2, .class_code = vclass_us, .first = 1, .blocks = 1,
          .storage = storage, .class_names = class_names(), .term_name = "us(env):gen", .scale = scale,
          .table_count = count});
}

// The correlation above the diagonal is 3 / sqrt(4 * 9) = 0.5, while the covariance 3 stays below
// it. The same call must also produce the eigen table under the same number.
TEST(Matprt, UnstructuredTwoByTwoShowsCovariancesBelowAndCorrelationAbove) {
  Error_handler errh;
  Output_table_store store;
  i64 count = 0;
  show_unstructured(errh, store, values({4.0, 3.0, 9.0}), 2, count);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(count, 1);
  const auto rows = display(store, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0][0], 4.0);
  EXPECT_DOUBLE_EQ(rows[0][1], 0.5);
  EXPECT_DOUBLE_EQ(rows[1][0], 3.0);
  EXPECT_DOUBLE_EQ(rows[1][1], 9.0);
  const Output_table& t = store.table(otst_find_table(store, "TABLE_FACTOR_COVCOR_1"));
  EXPECT_EQ(t.type, ott_type_full_mtx);
  ASSERT_GE(t.ntitles, 1);
  EXPECT_NE(otst_find_table(store, "TABLE_FACTOR_EIGEN_1"), 0);
}

TEST(Matprt, ScaleMultipliesCovariancesOnly) {
  Error_handler errh;
  Output_table_store store;
  i64 count = 0;
  show_unstructured(errh, store, values({4.0, 3.0, 9.0}), 2, count, 2.5);
  const auto rows = display(store, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0][0], 10.0);
  EXPECT_DOUBLE_EQ(rows[0][1], 0.5);
  EXPECT_DOUBLE_EQ(rows[1][0], 7.5);
  EXPECT_DOUBLE_EQ(rows[1][1], 22.5);
}

TEST(Matprt, IdentityIsNotShownAndLeavesTheCountAlone) {
  Error_handler errh;
  Output_table_store store;
  i64 count = 0;
  // The packed rows are (1), (0, 1) and (0, 0, 1). The count must stay at 0, so that the next
  // matrix shown would still take number 1.
  show_unstructured(errh, store, values({1.0, 0.0, 1.0, 0.0, 0.0, 1.0}), 3, count);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(otst_find_table(store, "TABLE_FACTOR_COVCOR_1"), 0);
  EXPECT_EQ(otst_find_table(store, "TABLE_FACTOR_EIGEN_1"), 0);
}

TEST(Matprt, ZeroVarianceGivesAnAllZeroRow) {
  Error_handler errh;
  Output_table_store store;
  i64 count = 0;
  // The packed rows are (4), (0, 0) and (2, 0, 9), so the second variance is 0 and its
  // correlations would divide by zero. The row must come out as exact zeros instead of NaN, while
  // the pair 1 and 3 keeps its covariance 2 and its correlation 2 / (2 * 3).
  show_unstructured(errh, store, values({4.0, 0.0, 0.0, 2.0, 0.0, 9.0}), 3, count);
  const auto rows = display(store, 1);
  ASSERT_EQ(rows.size(), 3u);
  for (const double v : rows[1]) EXPECT_EQ(v, 0.0);
  EXPECT_DOUBLE_EQ(rows[2][0], 2.0);
  EXPECT_DOUBLE_EQ(rows[0][2], 2.0 / 6.0);
}

TEST(Matprt, SuccessiveCallsNumberTheTables) {
  Error_handler errh;
  Output_table_store store;
  i64 count = 0;
  // The last variance is 2, 4 and 6 in turn, which ties each numbered table to the call that made
  // it. One count variable runs through the three calls, since it carries the numbering.
  for (int k = 1; k <= 3; ++k) show_unstructured(errh, store, values({4.0, 1.0, 2.0 * k}), 2, count);
  EXPECT_EQ(count, 3);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const auto rows = display(store, k);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_DOUBLE_EQ(rows[1][1], 2.0 * k);
    EXPECT_NE(otst_find_table(store, index_ctag(tn_factor_eigen, k)), 0);
  }
}

// With standard deviations the stored matrix holds correlations.
TEST(Matprt, StoredCorrelationsWithStandardDeviations) {
  Error_handler errh;
  Output_table_store store;
  i64 count = 0;
  // The matrix is packed as correlations with unit diagonal. The variances shown are sd squared
  // times the scale, 2 * 2 * 2 = 8 and 3 * 3 * 2 = 18, and the covariance is 0.25 * 2 * 3 * 2 = 3.
  // The correlation 0.25 is shown unscaled.
  Factor_matrix_storage storage{.stored = true, .matrix = values({1.0, 0.25, 1.0}), .sd = values({2.0, 3.0})};
  const Array1<double> none;
  matprt(errh, store,
         {.parameters = none, .order = 2, .nparam = 4, .class_code = vclass_fa, .first = 1, .blocks = 1,
          .storage = storage, .class_names = class_names(), .term_name = "sfa(env,1):gen", .scale = 2.0,
          .table_count = count});
  const auto rows = display(store, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0][0], 8.0);
  EXPECT_DOUBLE_EQ(rows[0][1], 0.25);
  EXPECT_DOUBLE_EQ(rows[1][0], 2.0 * 0.25 * 3.0 * 2.0);
  EXPECT_DOUBLE_EQ(rows[1][1], 18.0);
}

// One eigen table by row: entry r of each vector belongs to the same eigenvalue. An absent table
// leaves everything empty, so tests check value.size() first.
struct Eigen_rows {
  std::vector<double> value, percent, total;
  std::vector<std::vector<double>> vector;  // by row
  std::string value_format;
};

Eigen_rows eigen(const Output_table_store& store, i64 k) {
  Eigen_rows e;
  const i64 id = otst_find_table(store, index_ctag(tn_factor_eigen, k));
  if (id == 0) return e;
  const Output_table& t = store.table(id);
  for (i64 r = 1; r <= t.nrows; ++r) {
    e.value.push_back(t.real_col(1, r));
    e.percent.push_back(t.real_col(2, r));
    e.total.push_back(t.real_col(3, r));
    std::vector<double> v;
    // Real columns 1 to 3 hold the eigenvalue, its percentage and the running total; the vector
    // components start at column 4, so a matrix of order n needs n + 3 real columns.
    for (i64 c = 4; c <= t.cinfo.nc_real; ++c) v.push_back(t.real_col(c, r));
    e.vector.push_back(v);
  }
  e.value_format = ott_column_formats(t)(1);
  return e;
}

// The table number is fixed at 1, so each call gets a fresh store from its test. The multiplier
// scales the eigenvalues and leaves the percentages and unit vectors as they are.
void run_eigen(Output_table_store& store, const std::vector<double>& packed, i64 order, double multiplier = 1.0) {
  Error_handler errh;
  g5veig(errh, store,
         {.table_number = 1, .packed = packed, .order = order, .matrix_name = "US", .term_name = "us(a):b",
          .multiplier = multiplier});
  EXPECT_FALSE(errh.terminate);
}

TEST(G5veig, OrderOneGivesNoTable) {
  Output_table_store store;
  run_eigen(store, {5.0}, 1);
  EXPECT_EQ(otst_find_table(store, "TABLE_FACTOR_EIGEN_1"), 0);
}

TEST(G5veig, ScaledIdentityHasEqualHalves) {
  Output_table_store store;
  // The identity times 4 has the eigenvalue 4 twice, each half of the sum 8, so the running total
  // goes 50, 100.
  run_eigen(store, {1.0, 0.0, 1.0}, 2, 4.0);
  const Eigen_rows e = eigen(store, 1);
  ASSERT_EQ(e.value.size(), 2u);
  EXPECT_NEAR(e.value[0], 4.0, 1e-14);
  EXPECT_NEAR(e.value[1], 4.0, 1e-14);
  EXPECT_NEAR(e.percent[0], 50.0, 1e-12);
  EXPECT_NEAR(e.percent[1], 50.0, 1e-12);
  EXPECT_NEAR(e.total[0], 50.0, 1e-12);
  EXPECT_NEAR(e.total[1], 100.0, 1e-12);
  for (const auto& v : e.vector) {
    ASSERT_EQ(v.size(), 2u);
    // With equal eigenvalues any orthonormal pair is a valid answer, so the test checks the sign
    // rule and the unit length instead of fixed components. The leading value is the first
    // component unless it is zero to rounding, when the larger one decides.
    const double lead = std::fabs(v[0]) > 1.1102230246251568e-16 ? v[0] : (std::fabs(v[1]) > std::fabs(v[0]) ? v[1] : v[0]);
    EXPECT_GT(lead, 0.0);
    EXPECT_NEAR(v[0] * v[0] + v[1] * v[1], 1.0, 1e-14);
  }
}

// [[2, 1], [1, 2]]: eigenvalues 3 and 1, vectors (1, 1)/sqrt 2 and (1, -1)/sqrt 2.
TEST(G5veig, VectorsAreSignedByTheirFirstComponent) {
  Output_table_store store;
  // The off-diagonal value passed is -1. The eigenvalue 3 then belongs to (1, -1)/sqrt 2 and 1 to
  // (1, 1)/sqrt 2, both with a positive first component. The first share is 3 / 4, or 75 percent.
  run_eigen(store, {2.0, -1.0, 2.0}, 2);
  const Eigen_rows e = eigen(store, 1);
  ASSERT_EQ(e.value.size(), 2u);
  EXPECT_NEAR(e.value[0], 3.0, 1e-14);
  EXPECT_NEAR(e.value[1], 1.0, 1e-14);
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(e.vector[0][0], h, 1e-14);
  EXPECT_NEAR(e.vector[0][1], -h, 1e-14);
  EXPECT_NEAR(e.vector[1][0], h, 1e-14);
  EXPECT_NEAR(e.vector[1][1], h, 1e-14);
  EXPECT_NEAR(e.percent[0], 75.0, 1e-12);
  EXPECT_NEAR(e.total[1], 100.0, 1e-12);
}

// A vector whose first component is zero takes its sign from its largest.
TEST(G5veig, ZeroFirstComponentTakesTheSignOfTheLargest) {
  Output_table_store store;
  // diag(1, [[5, 2], [2, 5]]): the eigenvectors of 7 and 3 have a zero first component.
  run_eigen(store, {1.0, 0.0, 5.0, 0.0, 2.0, 5.0}, 3);
  const Eigen_rows e = eigen(store, 1);
  ASSERT_EQ(e.value.size(), 3u);
  EXPECT_NEAR(e.value[0], 7.0, 1e-13);
  EXPECT_NEAR(e.value[1], 3.0, 1e-13);
  EXPECT_NEAR(e.value[2], 1.0, 1e-13);
  // Rows 0 and 1 hold the eigenvalues 7 and 3. The third row, for eigenvalue 1, is left out
  // because its vector lies along the first axis and so has a nonzero first component.
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(e.vector[static_cast<std::size_t>(r)][0], 0.0);
    const double b = e.vector[static_cast<std::size_t>(r)][1], c = e.vector[static_cast<std::size_t>(r)][2];
    // The two remaining components are equal in size in exact arithmetic, (1, 1) and (1, -1) over
    // sqrt 2, so rounding may make either one the larger. The check picks the larger from the
    // computed values, and the earlier one on a tie.
    EXPECT_GT(std::fabs(b) >= std::fabs(c) ? b : c, 0.0);
  }
}

TEST(G5veig, LargeEigenvaluesShowOneDecimal) {
  struct Case {
    double top;
    const char* format;
  };
  // The two values sit on either side of the switch: an eigenvalue of 1000 already takes one
  // decimal, while 999 still has four. The matrix is diagonal, so its eigenvalues are the entries
  // themselves.
  for (const Case c : {Case{1000.0, "(F10.1)"}, Case{999.0, "(F10.4)"}}) {
    SCOPED_TRACE(c.top);
    Output_table_store store;
    run_eigen(store, {c.top, 0.0, 1.0}, 2);
    const Eigen_rows e = eigen(store, 1);
    ASSERT_EQ(e.value.size(), 2u);
    EXPECT_DOUBLE_EQ(e.value[0], c.top);
    EXPECT_EQ(e.value_format, c.format);
  }
}

// A singular positive semi-definite matrix: the rounding zero is not negative.
TEST(G5veig, RoundingZeroOfASemiDefiniteMatrixIsZero) {
  Output_table_store store;
  // All entries are 1, so the eigenvalues are 2 and 0, and the multiplier 0.1 makes the first 0.2.
  run_eigen(store, {1.0, 1.0, 1.0}, 2, 0.1);
  const Eigen_rows e = eigen(store, 1);
  ASSERT_EQ(e.value.size(), 2u);
  EXPECT_NEAR(e.value[0], 0.2, 1e-15);
  // This check is separate from the tolerance below, which would also accept a tiny negative value
  // such as -1e-17.
  EXPECT_GE(e.value[1], 0.0);
  EXPECT_NEAR(e.value[1], 0.0, 1e-16);
}

}  // namespace
}  // namespace tarvex
