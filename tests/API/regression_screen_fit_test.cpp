// The regression screen of a fit's fixed terms through the exported C
// interface ("screen" option, "TABLE_AISCREEN"), against an all-subsets
// search by brute force here: every line's residual sum of squares is that
// of the least-squares fit of the line's terms alone, every subset of the
// size range is visited once, and the measures follow from those sums. A
// covariate far from zero (which the fit centres) is screened as given.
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
using test::Portable_random;

void screen_against_all_subsets(double x1_mean);

TEST(RegressionScreenFit, EveryLineIsTheLeastSquaresFitOfItsTerms) {
  struct Case {
    const char* name;
    double x1_mean;  // 500: the fit centres x1
  };
  for (const Case& k : {Case{"covariates near zero", 0.0}, Case{"a covariate far from zero", 500.0}}) {
    SCOPED_TRACE(k.name);
    screen_against_all_subsets(k.x1_mean);
  }
}

void screen_against_all_subsets(double x1_mean) {
  const int n = 40;
  Portable_random r{5150};
  std::map<std::string, std::vector<double>> columns;
  std::vector<double> y;
  for (int i = 0; i < n; ++i) {
    const double x1 = x1_mean + r.normal(), x2 = r.uniform(), x3 = r.normal() + 0.5 * x1, x4 = r.uniform() - x2;
    columns["x1"].push_back(x1);
    columns["x2"].push_back(x2);
    columns["x3"].push_back(x3);
    columns["x4"].push_back(x4);
    y.push_back(3.0 + 1.5 * (x1 - x1_mean) - 2.0 * x2 + 0.3 * x3 + r.normal());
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
  // The residual sum of squares of the least-squares fit of some terms:
  // y less its projection on the terms' columns, orthogonalised one by one
  // (Gram-Schmidt, twice over), which keeps its digits where the normal
  // equations of a covariate far from zero and the intercept would not.
  auto rss = [&](const std::vector<std::string>& terms) {
    std::vector<std::vector<double>> q;
    std::vector<double> e = y;
    for (const std::string& term : terms) {
      std::vector<double> v = columns.at(term);
      for (int pass = 0; pass < 2; ++pass)
        for (const std::vector<double>& b : q) {
          double dot = 0.0;
          for (int i = 0; i < n; ++i) dot += b[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
          for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] -= dot * b[static_cast<std::size_t>(i)];
        }
      double norm = 0.0;
      for (double x : v) norm += x * x;
      norm = std::sqrt(norm);
      if (norm == 0.0) continue;
      for (double& x : v) x /= norm;
      q.push_back(v);
    }
    for (const std::vector<double>& b : q) {
      double dot = 0.0;
      for (int i = 0; i < n; ++i) dot += b[static_cast<std::size_t>(i)] * e[static_cast<std::size_t>(i)];
      for (int i = 0; i < n; ++i) e[static_cast<std::size_t>(i)] -= dot * b[static_cast<std::size_t>(i)];
    }
    double sum = 0.0;
    for (double x : e) sum += x * x;
    return sum;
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
    std::string listed;
    for (const std::string& term : terms) listed += " " + term;
    SCOPED_TRACE("terms" + listed);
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
