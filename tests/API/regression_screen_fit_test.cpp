// The regression screen of a fit's fixed terms through the exported C
// interface ("screen" option, "TABLE_AISCREEN"), against an all-subsets
// search by brute force here: every line's residual sum of squares is that
// of the least-squares fit of the line's terms alone, every subset of the
// size range is visited once, and the measures follow from those sums.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "output_tables/output_tables.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::Portable_random;

TEST(RegressionScreenFit, EveryLineIsTheLeastSquaresFitOfItsTerms) {
  const int n = 40;
  Portable_random r{5150};
  std::map<std::string, std::vector<double>> columns;
  std::vector<double> y;
  for (int i = 0; i < n; ++i) {
    const double x1 = r.normal(), x2 = r.uniform(), x3 = r.normal() + 0.5 * x1, x4 = r.uniform() - x2;
    columns["x1"].push_back(x1);
    columns["x2"].push_back(x2);
    columns["x3"].push_back(x3);
    columns["x4"].push_back(x4);
    y.push_back(3.0 + 1.5 * x1 - 2.0 * x2 + 0.3 * x3 + r.normal());
  }
  columns["mu"] = std::vector<double>(n, 1.0);
  Api_fit fit({{"y", y}, {"x1", columns["x1"]}, {"x2", columns["x2"]}, {"x3", columns["x3"]}, {"x4", columns["x4"]}});
  fit.process(R"j({"response": "y", "fixed": "x1 + x2 + x3 + x4"})j",
              R"({"maxiterations": 5, "screen": 1, "tmp_file_root": ")" + testing::TempDir() + "screen_fit\"}");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Array1<std::string> names = model_term_names(*core);

  Error_handler errh;
  i64 code = 0;
  Tvq_object* obj = nullptr;
  handle_to_object(errh, fit.h, code, &obj);
  ASSERT_NE(obj, nullptr);
  const i64 id = otst_find_table(obj->output_store, "TABLE_AISCREEN");
  ASSERT_NE(id, 0) << fit.messages();
  const Output_table& t = obj->output_store.table(id);
  const i64 nt = t.cinfo.nc_integer - 3;
  ASSERT_EQ(nt, 5);

  double yy = 0.0;
  for (double v : y) yy += v * v;
  // The residual sum of squares of the least-squares fit of some terms.
  auto rss = [&](const std::vector<std::string>& terms) {
    if (terms.empty()) return yy;
    Mat X(n, static_cast<i64>(terms.size()));
    for (i64 i = 1; i <= n; ++i)
      for (std::size_t k = 0; k < terms.size(); ++k)
        X(i, static_cast<i64>(k + 1)) = columns.at(terms[k])[static_cast<std::size_t>(i - 1)];
    const Mat Y = Mat::column(y);
    const Mat Xy = test::transpose(X) * Y;
    return yy - test::quadratic(Xy, test::symmetric_pinv(test::transpose(X) * X), Xy);
  };

  // The heading of INCLUDED_j is the term's number.
  std::vector<std::string> term_of(static_cast<std::size_t>(nt + 1));
  for (i64 j = 1; j <= nt; ++j) {
    const i64 column = cit_find_column(t.cinfo, "INCLUDED_" + std::to_string(j));
    ASSERT_GE(column, 1);
    const std::optional<std::string>& heading = t.cinfo.columns(column).name;
    ASSERT_TRUE(heading.has_value());
    const i64 term = std::stoll(*heading);
    ASSERT_GE(term, 1);
    ASSERT_LE(term, names.size());
    term_of[static_cast<std::size_t>(j)] = names(term);
  }
  std::set<std::vector<std::string>> seen;
  ASSERT_EQ(t.nrows, 31);  // every non-empty subset of the five terms
  for (i64 row = 1; row <= t.nrows; ++row) {
    SCOPED_TRACE("line " + std::to_string(row));
    EXPECT_EQ(ott_integer_entry(t, 1, row), row);
    std::vector<std::string> terms;
    for (i64 j = 1; j <= nt; ++j)
      if (ott_integer_entry(t, 3 + j, row) != 0) {
        EXPECT_EQ(ott_integer_entry(t, 3 + j, row), 1);
        terms.push_back(term_of[static_cast<std::size_t>(j)]);
      }
    EXPECT_TRUE(seen.insert(terms).second);
    const double W = rss(terms);
    const i64 H = n, S = n - static_cast<i64>(terms.size());
    EXPECT_EQ(ott_integer_entry(t, 2, row), H - S);
    EXPECT_EQ(ott_integer_entry(t, 3, row), S);
    EXPECT_NEAR(ott_real_entry(t, 1, row), yy - W, 1e-8 * yy);
    EXPECT_NEAR(ott_real_entry(t, 2, row), W / static_cast<double>(S), 1e-8 * yy);
    EXPECT_NEAR(ott_real_entry(t, 3, row), 1.0 - W / yy, 1e-9);
    EXPECT_NEAR(ott_real_entry(t, 4, row), 1.0 - (W / yy) * static_cast<double>(H) / static_cast<double>(S), 1e-9);
  }
}

}  // namespace
}  // namespace tarvex
