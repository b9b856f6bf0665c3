// Variable distribution summary: the whole ".tvs" text of a small job
// (a covariate whose bins merge, a covariate with zeros and missing values
// and its pairwise-complete correlation, a factor with a level table, a
// constant), statistics against plain computations in the test, the
// cell-count distribution of a factor of 45 levels, the correlations among
// the columns of a grouped covariate, and the open failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "design/aiddis.hpp"
#include "design_fixture.hpp"

namespace tarvex {
namespace {

using design_test::Fixture;
using design_test::na;

// Scratch output location for one job. base carries no suffix: aiddis gets the bare name and the
// text is read back from base + ".tvs", the file the destructor removes.
struct Tvs {
  std::string base;
  Tvs() {
    char name[] = "/tmp/tarvex_tvs_XXXXXX";
    // mkstemp creates the file to make the name unique and fills in the X's in place. Just the
    // name is wanted, so the descriptor is closed and the empty file removed.
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    std::remove(name);
    base = name;
  }
  ~Tvs() { std::remove((base + ".tvs").c_str()); }
  std::string text() const {
    std::ifstream in(base + ".tvs");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Hands aiddis pointers into fx.core, so the variables and data must be in place before the call.
// Errors come back through fx.errh, which the caller checks.
void run(Fixture& fx, const Tvs& tvs, std::string_view title) {
  Core_data& c = fx.core;
  aiddis(fx.errh, {.factors = &c.factors,
                   .zero_counts = &c.fit_job.zero_counts,
                   .column_summary = &c.fit_job.column_summary,
                   .n_records = c.fit_job.records_stored,
                   .data = {.store = &c.data_store,
                            .recode = &c.sorted_labels,
                            .n_label_keyed = 0,
                            .fllkey = &c.level_labels.fllkey,
                            .sort_requested = 0,
                            .n_fields = c.fit_job.lbin},
                   .title = title,
                   .base_name = tvs.base});
}

std::string line(std::string_view format, const std::vector<Fortran_value>& items) {
  return fformat(format, items) + "\n";
}

// Pairwise-complete moments of two columns.
struct Moments {
  double n = 0, mean_x = 0, sd_x = 0, r = 0;
};
// Drops a pair when either value is na, then sums about the means of what is left. moments(x, x)
// therefore describes the non-missing values of one column. y must be at least as long as x, and
// fewer than two complete pairs would divide zero by zero.
Moments moments(const std::vector<double>& x, const std::vector<double>& y) {
  Moments m;
  std::vector<std::pair<double, double>> both;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != na && y[i] != na) both.emplace_back(x[i], y[i]);
  m.n = double(both.size());
  double mx = 0, my = 0;
  for (const auto& [a, b] : both) {
    mx += a;
    my += b;
  }
  mx /= m.n;
  my /= m.n;
  double sxx = 0, syy = 0, sxy = 0;
  for (const auto& [a, b] : both) {
    sxx += (a - mx) * (a - mx);
    syy += (b - my) * (b - my);
    sxy += (a - mx) * (b - my);
  }
  m.mean_x = mx;
  m.sd_x = std::sqrt(sxx / (m.n - 1));
  m.r = sxy / std::sqrt(sxx * syy);
  return m;
}

TEST(Aiddis, WholeTextOfASmallJob) {
  const std::vector<double> y{1, 2, 3, 4, 5, 1, 2, 3, 4, 5};
  // Eight values are present and add to 33, hence the mean 33/8 below. The zero counts towards
  // that mean and the 8 observations but not towards the minimum, which is 2.0.
  const std::vector<double> x{2.0, 4.0, na, 8.0, 0.0, 2.5, 3.5, 6.0, na, 7.0};
  const std::vector<double> a{1, 2, 3, 1, 2, 3, 1, 2, 0, 3};
  Fixture fx;
  fx.variable("y", 1);
  fx.variable("x", 1);
  fx.variable("A", 3);
  fx.variable("c", 1);
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back({y[i], x[i], a[i], 5.0});
  fx.data(rows);
  Tvs tvs;
  run(fx, tvs, "Test job");
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();

  const Moments my = moments(y, y);
  const Moments mx = moments(x, x);
  const Moments xy = moments(x, y);
  // Checks the helper itself: two runs of 1..5 have mean 3 and squared deviations 2 * (4 + 1 + 0 +
  // 1 + 4) = 20, divided by n - 1 = 9.
  EXPECT_NEAR(my.sd_x, std::sqrt(20.0 / 9.0), 1e-14);
  std::string e = " Test job\n";
  // y: 1..5 twice; W = 10 puts them in bins 1, 11, 21, 31, 41, merged by tens.
  e += "\n ------> y\n";
  e += "\n Histogram of y: MaxFreq 2, Range   1.0000      5.0000    \n";
  // Bins are printed from the highest down, while the counts in the closing 15i5 list run from the
  // lowest up.
  for (int b = 5; b >= 1; --b) e += line("(i3, i6, 1x, '|', 80a1)", {b, 2, std::string("*"), std::string("*")});
  e += list_directed({std::string("  ")}) + "\n";
  e += line("(' Minimum ', g12.5, ' (ignoring', i5, ' zeros)', /,  ' Mean    ', g12.5, ' Standard Deviation', g12.5, "
            "/, ' Maximum ', g12.5, i10, ' observations distributed', /, 15i5)",
            {1.0, 0, 3.0, my.sd_x, 5.0, 10, 2, 2, 2, 2, 2});
  // x: 8 present values, one of them zero; W = 8 and bins of eight.
  e += "\n ------> x\n";
  e += "\n Histogram of x: MaxFreq 2, Range   2.0000      8.0000    \n";
  // The counts add to 7, not 8, because the zero is left out of the histogram. Bin 4 is empty, so
  // its line stops after the bar.
  const int xbins[7] = {2, 1, 1, 0, 1, 1, 1};
  for (int b = 7; b >= 1; --b) {
    std::vector<Fortran_value> items{b, xbins[b - 1]};
    for (int s = 0; s < xbins[b - 1]; ++s) items.emplace_back(std::string("*"));
    e += line("(i3, i6, 1x, '|', 80a1)", items);
  }
  e += list_directed({std::string("  ")}) + "\n";
  e += line("(' Minimum ', g12.5, ' (ignoring', i5, ' zeros)', /,  ' Mean    ', g12.5, ' Standard Deviation', g12.5, "
            "/, ' Maximum ', g12.5, i10, ' observations distributed', /, 15i5)",
            {2.0, 1, 33.0 / 8.0, mx.sd_x, 8.0, 8, 2, 1, 1, 0, 1, 1, 1});
  e += "\n Correlations and counts of x with\n  y               \n";
  e += line("(5(f10.5,i6))", {xy.r, 8});
  e += "\n ------> A has       3 levels\n       1 records coded ZERO\n";
  e += " Level:      1      2      3\n Count:      3      3      3\n";
  e += "\n ------> c has constant value  5.0000    \n";
  EXPECT_EQ(tvs.text(), e);
}

TEST(Aiddis, CellCountDistributionOfALargeFactor) {
  Fixture fx;
  fx.variable("F", 45);
  std::vector<std::vector<double>> rows;
  // Two records for each level from 1 to 40. With five each for 41 and 42, one for 43 and none for
  // 44 and 45, the groups hold 40 + 2 + 1 + 2 = 45 levels, the declared size.
  for (int l = 1; l <= 40; ++l) rows.push_back({double(l)}), rows.push_back({double(l)});
  for (int l : {41, 42})
    for (int i = 0; i < 5; ++i) rows.push_back({double(l)});
  rows.push_back({43.0});
  fx.data(rows);
  Tvs tvs;
  run(fx, tvs, "");
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  EXPECT_EQ(tvs.text(),
            " \n"
            "\n ------> F has      45 levels\n"
            " Distribution of frequencies of cell counts\n"
            "       2 level(s) with       0 observations   44   45\n"
            "       1 level(s) with       1 observations   43\n"
            "      40 level(s) with       2 observations\n"
            "       2 level(s) with       5 observations   41   42\n");
}

TEST(Aiddis, CorrelationsAmongColumnsOfAGroupedCovariate) {
  Fixture fx;
  const std::int64_t g = fx.factor("G", 3, 3, 1, 0, 0, 0);
  fx.core.data_fields.facaux(g) = 7500;
  // The two gaps lie in different records, so columns 2 and 3 each share 6 complete pairs with
  // column 1 but just 5 with each other. A count taken per column would give 6 throughout.
  std::vector<std::vector<double>> cols{{1.0, 2.0, 4.5, 3.0, 6.0, 2.5, 8.0},
                                        {2.0, 1.5, na, 4.0, 5.0, 3.5, 7.5},
                                        {9.0, 7.0, 6.5, na, 2.0, 4.0, 1.0}};
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < cols[0].size(); ++i) rows.push_back({cols[0][i], cols[1][i], cols[2][i]});
  fx.data(rows);
  Tvs tvs;
  run(fx, tvs, "T");
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  const std::string text = tvs.text();
  const std::string head = "\n Correlations and counts among columns of G\n";
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const Moments m21 = moments(cols[1], cols[0]);
  const Moments m31 = moments(cols[2], cols[0]);
  const Moments m32 = moments(cols[2], cols[1]);
  // Lower triangle: the row for column 2 holds its correlation with column 1, the row for column 3
  // those with columns 1 and 2, and each row closes with the diagonal 1.0.
  const std::string expected = head + line("(5(f10.5,i6))", {m21.r, 6, 1.0, 1}) +
                               line("(5(f10.5,i6))", {m31.r, 6, m32.r, 5, 1.0, 2});
  // Comparing from the heading to the end of the text also requires that nothing follows the
  // triangle.
  EXPECT_EQ(text.substr(at), expected);
  // Each column's header and statistics: [2] and [3] name the later columns.
  EXPECT_NE(text.find("\n ------> G [  2]\n"), std::string::npos);
  const Moments s3 = moments(cols[2], cols[2]);
  // The mean is taken from column_summary and the deviation from the test's own sums, so the
  // printed line must agree with both.
  EXPECT_NE(text.find(fformat("(' Mean    ', g12.5, ' Standard Deviation', g12.5)", {fx.core.fit_job.column_summary(2, 3), s3.sd_x})),
            std::string::npos)
      << text;
}

TEST(Aiddis, UnopenableFileIsAnError) {
  Fixture fx;
  fx.variable("y", 1);
  fx.data({{1.0}, {2.0}});
  Tvs tvs;
  // The directory does not exist, so opening the file must fail. The failure is reported through
  // errh, and the destructor's remove then finds nothing to delete.
  tvs.base = "/nonexistent_dir_for_tvs/job";
  run(fx, tvs, "t");
  EXPECT_TRUE(fx.errh.terminate);
  EXPECT_TRUE(fx.has_message("unable to open file /nonexistent_dir_for_tvs/job.tvs", etype_error));
}

}  // namespace
}  // namespace tarvex
