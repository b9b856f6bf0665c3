// The combined denominator DF of a two-way prediction table whose factors'
// terms lie in two error strata, and when the t-difference tables give it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "predictions/prediction_differences.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Satterthwaite's DF of X + V, X = (levels - 1) times the variance of the
// stratum with more DF, V the other stratum's variance; on equal DF the
// second factor's stratum is the chosen one.
TEST(PredictionDifferences, CombinedDfOfTwoStrata) {
  struct Case {
    const char* what;
    Error_stratum g1;
    i64 levels1;
    Error_stratum g2;
    i64 levels2;
    int chosen;
    double want;
  };
  const auto satterthwaite = [](double x, double dx, double v, double dv) {
    return (x + v) * (x + v) / (x * x / dx + v * v / dv);
  };
  const Case cases[] = {
      {"whole plot first", {10.0, 3.0}, 3, {45.0, 0.5}, 4, 1, satterthwaite(3 * 0.5, 45.0, 3.0, 10.0)},
      {"whole plot second", {45.0, 0.5}, 4, {10.0, 3.0}, 3, 2, satterthwaite(3 * 0.5, 45.0, 3.0, 10.0)},
      {"equal DF", {12.0, 2.0}, 5, {12.0, 1.0}, 2, 2, satterthwaite(4 * 2.0, 12.0, 1.0, 12.0)},
      // One level of the other factor: nothing added, the chosen stratum's DF.
      {"one level", {8.0, 2.0}, 3, {20.0, 1.0}, 1, 1, 8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int chosen = 0;
    EXPECT_NEAR(combined_ddf(c.g1, c.levels1, c.g2, c.levels2, chosen), c.want, 1e-12 * c.want);
    EXPECT_EQ(chosen, c.chosen);
  }
}

// Four uncorrelated predictions of a 2 x 2 table: the combined table is
// made only when both terms have a DDF and the fit has strata; a DDF that
// matches no stratum takes the first one.
TEST(PredictionDifferences, CombinedTableNeedsBothTermsAndTheStrata) {
  // Each column stands alone (no covariances) with variance 1.
  Array1<double> values = Array1<double>::sized(4, 1.0);
  Array1<double> var = Array1<double>::sized(4, 1.0);
  Array2<i64> columns;
  columns.allocate(1, 2, 1, 4, 0);
  for (i64 j = 1; j <= 4; ++j) columns(2, j) = j;
  const Statement_predictions pv{.values = values, .var = var, .columns = columns, .p = 0, .n = 4};
  const std::vector<Error_stratum> strata = {{6.0, 4.0}, {10.0, 3.0}, {45.0, 0.5}};
  struct Case {
    const char* what;
    Tdiff_terms terms;
    double want;  // the combined DF; 0 when no table
  };
  const Case cases[] = {
      {"both strata found", {"A", "B", 10.0, 45.0, 2, 2, strata}, (0.5 + 3.0) * (0.5 + 3.0) / (0.25 / 45.0 + 9.0 / 10.0)},
      {"A's DDF matches no stratum", {"A", "B", 10.5, 45.0, 2, 2, strata},
       (0.5 + 4.0) * (0.5 + 4.0) / (0.25 / 45.0 + 16.0 / 6.0)},
      {"no DDF for the first term", {"blk", "B", 0.0, 45.0, 2, 2, strata}, 0.0},
      {"no strata", {"A", "B", 10.0, 45.0, 2, 2, {}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error_handler errh;
    Output_table_store store;
    l_tdiff(errh, store, pv, 1, false, "f10.4", c.terms);
    ASSERT_FALSE(errh.terminate);
    const i64 id = otst_find_table(store, "TABLE_PREDICT_TDIFF_CRITICAL2_1");
    if (c.want == 0.0) {
      EXPECT_EQ(id, 0);
      continue;
    }
    ASSERT_NE(id, 0);
    const Output_table& t = store.table(id);
    EXPECT_EQ(t.nrows, 3);
    ASSERT_EQ(t.nfootnotes, 2);
    const std::string last = t.footnotes(2).text;
    EXPECT_NEAR(std::strtod(last.c_str(), nullptr), c.want, 0.051) << last;
  }
}

}  // namespace
}  // namespace tarvex
