// Prediction columns of whole fits through the C interface: each cell's
// x'b and x'C^-1 x after the last iteration against a dense reference of
// the mixed-model equations at the REML maximum it finds itself, on a
// randomised complete block trial simulated here (treatments T and a second
// factor A fixed, blocks random, a covariate x).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "data/option_slots.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

constexpr int n_blocks = 6, n_t = 4, n_a = 3;
constexpr int n_records = n_blocks * n_t * n_a;

struct Trial {
  std::vector<double> y, x, t, a, blk;
};

// Every block holds each T x A cell once; block effects N(0, 1.5^2),
// residuals N(0, 1); x uniform on [x0, x0 + 10].
Trial simulate(double x0) {
  test::Portable_random rng{90517};
  Trial d;
  std::vector<double> block(n_blocks);
  for (double& b : block) b = 1.5 * rng.normal();
  const double teff[n_t] = {0.0, 1.2, -0.7, 2.1}, aeff[n_a] = {0.0, 0.5, -0.9};
  for (int b = 0; b < n_blocks; ++b)
    for (int i = 0; i < n_t; ++i)
      for (int j = 0; j < n_a; ++j) {
        d.blk.push_back(b + 1);
        d.t.push_back(i + 1);
        d.a.push_back(j + 1);
        d.x.push_back(x0 + 10.0 * rng.uniform());
        const double inter = (i == 1 && j == 2) ? 0.8 : 0.0;
        d.y.push_back(20.0 + teff[i] + aeff[j] + inter + 0.4 * (d.x.back() - x0) + block[static_cast<std::size_t>(b)] +
                      rng.normal());
      }
  return d;
}

// The dense reference in the cell-means form: columns x - x0, then the 12
// T x A cells (T slowest); blocks random with variance theta[0], residual
// theta[1]. (The cells span the constant column, so x - x0 is the same
// model, and keeps the reference's own equations well conditioned.)
test::Reml_model reference_model(const Trial& d, double x0, const std::vector<double>& theta) {
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n_records, 1 + n_t * n_a);
  Mat z(n_records, n_blocks);
  for (int r = 0; r < n_records; ++r) {
    const auto k = static_cast<std::size_t>(r);
    m.X(r + 1, 1) = d.x[k] - x0;
    m.X(r + 1, 2 + static_cast<i64>((d.t[k] - 1) * n_a + (d.a[k] - 1))) = 1.0;
    z(r + 1, static_cast<i64>(d.blk[k])) = 1.0;
  }
  m.random.push_back({.Z = z, .G = theta[0] * Mat::identity(n_blocks), .dG = {Mat::identity(n_blocks)}});
  m.R = theta[1] * Mat::identity(n_records);
  m.dR = {Mat::identity(n_records)};
  return m;
}

// A prediction vector over the reference's fixed columns.
struct Reference_prediction {
  std::vector<double> coef;  // 1 + 12 entries
};

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (const double e : v) s += e;
  return s / static_cast<double>(v.size());
}

// x0 = 10: x is fitted as given; x0 = 2000: far from zero against its
// spread, the fit centres it, and the columns follow.
TEST(PredictionDesignFit, CellsOfClassifiedAveragedAndCovariateTermsMatchTheDenseEquations) {
  for (const double x0 : {10.0, 2000.0}) {
  SCOPED_TRACE(x0);
  const Trial d = simulate(x0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  // 1: T at the mean of x, averaged over A (standalone columns and their
  //    overall column); 2: the T x A table (grouped by "sed"); 3: x at two
  //    points, averaged over T and A.
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              // Extra iterations after convergence settle the parameters, so
              // that the last one (where the columns are absorbed) stands at
              // the maximum the reference finds.
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(preddesign"})",
              R"(, "predict": [{"classify": "T"}, {"classify": ["T", "A"], "options": {"sed": true}},)"
              R"( {"classify": "x", "levels": [)" + std::to_string(x0 + 2.0) + ", " + std::to_string(x0 + 8.0) + "]}]");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;

  // The reference's own REML maximum.
  const auto build = [&](const std::vector<double>& th) { return reference_model(d, x0, th); };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  // The fit stands at the same maximum.
  const double sigma2 = core->fit_state.sigma2;
  EXPECT_NEAR(fit.term_gamma("blk") * sigma2, theta[0], 1e-6 * theta[0]);
  EXPECT_NEAR(sigma2, theta[1], 1e-6 * theta[1]);
  const test::Reml_result ref = test::reml_evaluate(build(theta));

  const double xbar = mean_of(d.x);
  std::vector<Reference_prediction> want;
  // Statement 1: T_i = xbar b_x + mean over a of cell(i, a); then the sum of
  // the four (the overall column adds the cells' vectors).
  Reference_prediction overall{std::vector<double>(1 + n_t * n_a, 0.0)};
  for (int i = 0; i < n_t; ++i) {
    Reference_prediction p{std::vector<double>(1 + n_t * n_a, 0.0)};
    p.coef[0] = xbar - x0;
    for (int j = 0; j < n_a; ++j) p.coef[static_cast<std::size_t>(1 + i * n_a + j)] = 1.0 / n_a;
    for (std::size_t q = 0; q < p.coef.size(); ++q) overall.coef[q] += p.coef[q];
    want.push_back(p);
  }
  want.push_back(overall);
  // Statement 2: every cell at the mean of x, T slowest.
  for (int i = 0; i < n_t; ++i)
    for (int j = 0; j < n_a; ++j) {
      Reference_prediction p{std::vector<double>(1 + n_t * n_a, 0.0)};
      p.coef[0] = xbar - x0;
      p.coef[static_cast<std::size_t>(1 + i * n_a + j)] = 1.0;
      want.push_back(p);
    }
  // Statement 3: x = 12 and 18, the 12 cells weighted 1/12; then the sum.
  Reference_prediction overall3{std::vector<double>(1 + n_t * n_a, 0.0)};
  for (const double x : {x0 + 2.0, x0 + 8.0}) {
    Reference_prediction p{std::vector<double>(1 + n_t * n_a, 1.0 / (n_t * n_a))};
    p.coef[0] = x - x0;
    for (std::size_t q = 0; q < p.coef.size(); ++q) overall3.coef[q] += p.coef[q];
    want.push_back(p);
  }
  want.push_back(overall3);

  const i64 count = core->fit_state.pred_count;
  ASSERT_EQ(count, static_cast<i64>(want.size()));
  // Standalone columns keep one variance each; the 12 grouped cells keep
  // their 78 variances and covariances.
  ASSERT_EQ(core->fit_state.pred_cov_length, 5 + 78 + 3);
  ASSERT_TRUE(s.pred_values.allocated());
  const i64 p = n_t * n_a + 1;
  const auto form = [&](const std::vector<double>& u, const std::vector<double>& v) {
    double t = 0.0;
    for (i64 a = 1; a <= p; ++a)
      for (i64 c = 1; c <= p; ++c)
        t += u[static_cast<std::size_t>(a - 1)] * ref.Cinv(a, c) * v[static_cast<std::size_t>(c - 1)];
    return t;
  };
  for (i64 j = 1; j <= count; ++j) {
    const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)].coef;
    double xb = 0.0;
    for (i64 a = 1; a <= p; ++a) xb += u[static_cast<std::size_t>(a - 1)] * ref.solution(a, 1);
    EXPECT_NEAR(s.pred_values(j), xb, 1e-8 * (1.0 + std::abs(xb))) << "column " << j;
    const i64 g = std::abs(s.pred_columns(2, j));
    for (i64 i = g; i <= j; ++i) {
      const double v = form(want[static_cast<std::size_t>(i - 1)].coef, u);
      EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + i), v, 1e-8 * (1.0 + std::abs(v))) << "columns " << i << ", " << j;
    }
  }
  // The cells of the grouped statement share its first column; the others stand alone.
  for (i64 j = 1; j <= count; ++j) EXPECT_EQ(s.pred_columns(2, j), (j >= 6 && j <= 17) ? 6 : j) << j;
  }
}

// Each column's x'b, and its covariances with the earlier columns of its
// group, against the reference's solution and inverse (coefficient vectors
// over the reference's 1 + 12 columns).
void expect_columns(const Core_data& core, const test::Reml_result& ref, const std::vector<std::vector<double>>& want) {
  const Fit_state& s = core.fit_state;
  const i64 count = core.fit_state.pred_count;
  ASSERT_EQ(count, static_cast<i64>(want.size()));
  const i64 p = n_t * n_a + 1;
  for (i64 j = 1; j <= count; ++j) {
    const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)];
    double xb = 0.0;
    for (i64 a = 1; a <= p; ++a) xb += u[static_cast<std::size_t>(a - 1)] * ref.solution(a, 1);
    EXPECT_NEAR(s.pred_values(j), xb, 1e-7 * (1.0 + std::abs(xb))) << "column " << j;
    for (i64 i = std::abs(s.pred_columns(2, j)); i <= j; ++i) {
      double v = 0.0;
      for (i64 a = 1; a <= p; ++a)
        for (i64 c = 1; c <= p; ++c)
          v += want[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(a - 1)] * ref.Cinv(a, c) *
               u[static_cast<std::size_t>(c - 1)];
      EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + i), v, 1e-7 * (1.0 + std::abs(v))) << "columns " << i << ", " << j;
    }
  }
}

// Averaging weights that do not sum to one give the weighted sum they ask
// for: every term that does not average over the weighted factor carries
// the weights' sum. A list shorter than the factor's levels is noted and
// its missing weights are 0.
TEST(PredictionDesignFit, AveragingWeightsThatDoNotSumToOneGiveTheWeightedSum) {
  const double x0 = 10.0;
  const Trial d = simulate(x0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predweights"})",
              R"(, "predict": [{"classify": "T", "average": {"A": [1, 1, 0]}, "options": {"sed": true}},)"
              R"( {"classify": "T", "average": {"A": [0.25, 0.75]}, "options": {"sed": true}}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  EXPECT_FALSE(test::has_line(m, "in averaging A with 3 levels for predict statement 1")) << m;
  EXPECT_TRUE(test::has_line(m, "in averaging A with 3 levels for predict statement 2")) << m;
  EXPECT_TRUE(test::has_line(m, "any excess weights are ignored and &any shortfall are treated as zero")) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const auto build = [&](const std::vector<double>& th) { return reference_model(d, x0, th); };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  const double xbar = mean_of(d.x);
  std::vector<std::vector<double>> want;
  for (const std::vector<double>& w : {std::vector<double>{1.0, 1.0, 0.0}, std::vector<double>{0.25, 0.75, 0.0}})
    for (int i = 0; i < n_t; ++i) {
      std::vector<double> u(1 + n_t * n_a, 0.0);
      u[0] = (w[0] + w[1] + w[2]) * (xbar - x0);
      for (int j = 0; j < n_a; ++j) u[static_cast<std::size_t>(1 + i * n_a + j)] = w[static_cast<std::size_t>(j)];
      want.push_back(u);
    }
  expect_columns(*core, ref, want);
}

// Parallel factors step together: the cells are the pairs of their values
// at the same place in their lists, not their crossing.
TEST(PredictionDesignFit, ParallelListsPairTheirValues) {
  const double x0 = 10.0;
  const Trial d = simulate(x0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predparallel"})",
              R"(, "predict": [{"classify": ["T", "A"], "parallel": ["T", "A"], "levels": {"T": [1, 2, 4], "A": [1, 3, 2]},)"
              R"( "options": {"sed": true}}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const auto build = [&](const std::vector<double>& th) { return reference_model(d, x0, th); };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  const double xbar = mean_of(d.x);
  std::vector<std::vector<double>> want;
  for (const auto& [i, j] : std::vector<std::pair<int, int>>{{1, 1}, {2, 3}, {4, 2}}) {
    std::vector<double> u(1 + n_t * n_a, 0.0);
    u[0] = xbar - x0;
    u[static_cast<std::size_t>(1 + (i - 1) * n_a + (j - 1))] = 1.0;
    want.push_back(u);
  }
  expect_columns(*core, ref, want);
  // The report's rows are those cells, each labelled with both factors'
  // values at its place in the lists.
  EXPECT_FALSE(test::has_line(m, "the labels for predictions are erroneous because there were an unexpected number"))
      << m;
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  ASSERT_EQ(value.size(), 3u) << fit.json("TABLE_PREDICT_1");
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_DOUBLE_EQ(value[c], core->fit_state.pred_values(static_cast<i64>(c + 1))) << c;
  EXPECT_NE(fit.json("TABLE_PREDICT_1:LABEL_1").find(R"({"LABEL_1":["1","2","4"]})"), std::string::npos);
  EXPECT_NE(fit.json("TABLE_PREDICT_1:LABEL_2").find(R"({"LABEL_2":["1","3","2"]})"), std::string::npos);
}

// A fit on 1 and on 8 threads gives the same columns' values and variances,
// up to the order of summation. (The columns of the factor here are short,
// so the absorption's own threaded branch, which starts at columns of more
// than 200 entries, is not reached: the threads act in the rest of the fit.)
TEST(PredictionDesignFit, OneAndEightThreadsGiveTheSameColumns) {
  const Trial d = simulate(10.0);
  std::vector<std::vector<double>> values, variances;
  for (const int threads : {1, 8}) {
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
                R"( "random": {"terms": ["blk", {"interaction": ["T", "blk"]}]}})",
                R"({"maxiterations": 30, "maximum_number_of_threads": )" + std::to_string(threads) +
                    R"(, "tmp_file_root": ")" + testing::TempDir() + R"(predthreads"})",
                R"(, "predict": [{"classify": ["T", "A"], "options": {"sed": true}}, {"classify": "T"}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Fit_state& s = core->fit_state;
    ASSERT_TRUE(s.pred_values.allocated() && s.pred_var.allocated());
    values.emplace_back(s.pred_values.begin(), s.pred_values.end());
    variances.emplace_back(s.pred_var.begin(), s.pred_var.end());
  }
  ASSERT_EQ(values[0].size(), values[1].size());
  ASSERT_EQ(variances[0].size(), variances[1].size());
  ASSERT_EQ(variances[0].size(), 78u + 5u);
  for (std::size_t j = 0; j < values[0].size(); ++j)
    EXPECT_NEAR(values[0][j], values[1][j], 1e-10 * (1.0 + std::abs(values[0][j]))) << j;
  for (std::size_t j = 0; j < variances[0].size(); ++j)
    EXPECT_NEAR(variances[0][j], variances[1][j], 1e-10 * (1.0 + std::abs(variances[0][j]))) << j;
}

// Long columns: a fixed factor B of 240 levels crossed with random groups G
// makes factor columns of more than 200 entries, whose prediction rows the
// absorption updates on threads; with present statements beside plain ones,
// 1 and 8 threads give the same values and variances.
TEST(PredictionDesignFit, LongColumnsAndPresentStatementsGiveTheSameRowsOnOneAndEightThreads) {
  constexpr int n_b = 240, n_g = 5, treatments = 3;
  test::Portable_random rng{31337};
  std::vector<double> y, t, b, g, group(n_g);
  for (double& u : group) u = rng.normal();
  for (int i = 1; i <= n_b; ++i)
    for (int j = 1; j <= n_g; ++j) {
      if ((i * j) % 7 == 3) continue;  // an unbalanced T x B table
      b.push_back(i);
      g.push_back(j);
      t.push_back(1 + (i + j) % treatments);
      y.push_back(5.0 + 0.5 * t.back() + 0.01 * i + group[static_cast<std::size_t>(j - 1)] + rng.normal());
    }
  std::vector<std::vector<double>> values, variances;
  for (const int threads : {1, 8}) {
    Api_fit fit({{"y", y}, {"T", t, treatments}, {"B", b, n_b}, {"G", g, n_g}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "T", "B"]}, "random": {"terms": ["G"]}})",
                R"({"maxiterations": 30, "maximum_number_of_threads": )" + std::to_string(threads) +
                    R"(, "tmp_file_root": ")" + testing::TempDir() + R"(predlong"})",
                R"(, "predict": [{"classify": "T", "options": {"sed": true}},)"
                R"( {"classify": "T", "present": ["T", "B"], "options": {"sed": true}},)"
                R"( {"classify": ["T", "G"], "present": {"T": "NoValueSupplied", "B": [1, 2, 3, 4, 5, 6]}}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Fit_state& s = core->fit_state;
    ASSERT_TRUE(s.pred_values.allocated() && s.pred_var.allocated());
    // Every statement is formed: 3 + 3 grouped columns, 15 standalone ones
    // and their overall column.
    ASSERT_EQ(core->fit_state.pred_count, 3 + 3 + 15 + 1) << fit.messages();
    values.emplace_back(s.pred_values.begin(), s.pred_values.end());
    variances.emplace_back(s.pred_var.begin(), s.pred_var.end());
  }
  ASSERT_EQ(values[0].size(), values[1].size());
  ASSERT_EQ(variances[0].size(), variances[1].size());
  for (std::size_t j = 0; j < values[0].size(); ++j)
    EXPECT_NEAR(values[0][j], values[1][j], 1e-10 * (1.0 + std::abs(values[0][j]))) << j;
  for (std::size_t j = 0; j < variances[0].size(); ++j)
    EXPECT_NEAR(variances[0][j], variances[1][j], 1e-10 * (1.0 + std::abs(variances[0][j]))) << j;
}

// The constant term classified: the prediction is the mean response at the
// mean of x, the least-squares mean ybar with variance s^2 / n.
TEST(PredictionDesignFit, ClassifiedConstantIsTheMeanResponse) {
  const int n = 40;
  test::Portable_random rng{99};
  std::vector<double> y, x;
  for (int i = 0; i < n; ++i) {
    x.push_back(3.0 + rng.normal());
    y.push_back(1.0 + 0.5 * x.back() + rng.normal());
  }
  double ybar = 0.0, xbar = 0.0;
  for (int i = 0; i < n; ++i) {
    ybar += y[static_cast<std::size_t>(i)] / n;
    xbar += x[static_cast<std::size_t>(i)] / n;
  }
  double sxx = 0.0, sxy = 0.0;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    sxx += (x[k] - xbar) * (x[k] - xbar);
    sxy += (x[k] - xbar) * (y[k] - ybar);
  }
  double rss = 0.0;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const double e = y[k] - ybar - sxy / sxx * (x[k] - xbar);
    rss += e * e;
  }
  Api_fit fit({{"y", y}, {"x", x}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}})", test::fit_options(20, "predmu"),
              R"(, "predict": [{"classify": "mu"}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), 1u);
  ASSERT_EQ(se.size(), 1u);
  EXPECT_NEAR(value[0], ybar, 1e-9 * (1.0 + std::abs(ybar)));
  const double want = std::sqrt(rss / (n - 2) / n);
  EXPECT_NEAR(se[0], want, 1e-7 * want);
}

}  // namespace
}  // namespace tarvex
