// Prediction columns of whole fits through the C interface for the term
// kinds a model most often holds besides plain factors: a covariate's slope
// per treatment, a variance model over a factor crossed with blocks, and a
// term that applies to the records of one treatment only. Each column's
// x'b and x'C^-1 x after the last iteration is checked against a dense
// reference of the same model at the REML maximum that the reference finds
// itself, on a trial simulated here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "data/option_slots.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

constexpr int n_blocks = 10, n_t = 3, n_reps = 2;
constexpr int n_records = n_blocks * n_t * n_reps;

struct Trial {
  std::vector<double> y, x, t, blk;
};

// Each block holds every treatment twice. Blocks N(0, 1); block-by-treatment
// effects with standard deviations 0.8, 1.6 and 1.2 by treatment; slopes on
// x of 0.3, 0.5 and 0.1; residuals N(0, 0.6^2); x uniform on [0, 10].
Trial simulate() {
  test::Portable_random rng{20261218};
  Trial d;
  const double teff[n_t] = {10.0, 12.5, 11.0}, slope[n_t] = {0.3, 0.5, 0.1}, sd[n_t] = {0.8, 1.6, 1.2};
  for (int b = 0; b < n_blocks; ++b) {
    const double block = rng.normal();
    double bt[n_t];
    for (int i = 0; i < n_t; ++i) bt[i] = sd[i] * rng.normal();
    for (int i = 0; i < n_t; ++i)
      for (int k = 0; k < n_reps; ++k) {
        d.blk.push_back(b + 1);
        d.t.push_back(i + 1);
        d.x.push_back(10.0 * rng.uniform());
        d.y.push_back(teff[i] + slope[i] * d.x.back() + block + bt[i] + 0.6 * rng.normal());
      }
  }
  return d;
}

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (const double e : v) s += e;
  return s / static_cast<double>(v.size());
}

i64 idx(double level) { return static_cast<i64>(level); }

// The dense REML maximum of y = X b + Z u + e with one random term: record
// r at level `level[r]` (1 to q) of it, var(u) = s2_u I, var(e) = s2_e I;
// `start` holds s2_u and s2_e to start from.
test::Reml_result one_random_term_maximum(const std::vector<double>& y, const Mat& X, const std::vector<i64>& level,
                                          i64 q, const std::vector<double>& start) {
  const auto n = static_cast<i64>(y.size());
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model md;
    md.y = y;
    md.X = X;
    Mat z(n, q);
    for (i64 r = 1; r <= n; ++r) z(r, level[static_cast<std::size_t>(r - 1)]) = 1.0;
    md.random.push_back({.Z = z, .G = th[0] * Mat::identity(q), .dG = {Mat::identity(q)}});
    md.R = th[1] * Mat::identity(n);
    md.dR = {Mat::identity(n)};
    return md;
  };
  const std::vector<double> theta =
      test::reml_maximum(build, start, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  return test::reml_evaluate(build(theta));
}

// Each prediction column j's value and variance after the fit against u'b
// and u'C^-1 u of the dense reference, u = want[j - 1] over its [X Z].
void expect_column_values_and_variances(const Fit_state& s, const test::Reml_result& ref,
                                        const std::vector<std::vector<double>>& want) {
  for (i64 j = 1; j <= static_cast<i64>(want.size()); ++j) {
    const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)];
    const auto w = static_cast<i64>(u.size());
    double xb = 0.0, var = 0.0;
    for (i64 a = 1; a <= w; ++a) {
      xb += u[static_cast<std::size_t>(a - 1)] * ref.solution(a, 1);
      for (i64 b = 1; b <= w; ++b)
        var += u[static_cast<std::size_t>(a - 1)] * ref.Cinv(a, b) * u[static_cast<std::size_t>(b - 1)];
    }
    EXPECT_NEAR(s.pred_values(j), xb, 1e-7 * (1.0 + std::abs(xb))) << "column " << j;
    EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + j), var, 1e-7 * (1.0 + std::abs(var))) << "column " << j;
  }
}

// One case: the model and predict statements of the job, and the same
// model written densely (fixed columns of full rank, random terms with their
// covariance and its derivatives, parameters last the residual variance),
// with each library column as a vector over the reference's [X Z].
struct Case {
  const char* name;
  std::string model;
  std::string predict;
  std::vector<double> start;
  // Relative agreement: the fit and the reference stand at one maximum only
  // as far as the fit's convergence takes it, and where the likelihood is
  // flat in a parameter the predictions inherit the difference. (A wrong
  // coefficient moves a value by far more.)
  double tolerance;
  std::function<test::Reml_model(const Trial&, const std::vector<double>&)> build;
  std::function<std::vector<std::vector<double>>(const Trial&)> columns;
};

// Fixed part in cell-means form: one column per treatment.
Mat treatment_columns(const Trial& d) {
  Mat x(n_records, n_t);
  for (int r = 0; r < n_records; ++r) x(r + 1, idx(d.t[static_cast<std::size_t>(r)])) = 1.0;
  return x;
}

test::Reml_model with_residual(const Trial& d, Mat X, double sigma2) {
  test::Reml_model m;
  m.y = d.y;
  m.X = std::move(X);
  m.R = sigma2 * Mat::identity(n_records);
  m.dR = {Mat::identity(n_records)};
  return m;
}

Mat block_design(const Trial& d, int only_t = 0) {
  Mat z(n_records, n_blocks);
  for (int r = 0; r < n_records; ++r) {
    const auto k = static_cast<std::size_t>(r);
    if (only_t == 0 || idx(d.t[k]) == only_t) z(r + 1, idx(d.blk[k])) = 1.0;
  }
  return z;
}

// Cell-by-cell sums: the overall column of a statement whose columns stand alone.
std::vector<std::vector<double>> with_overall(std::vector<std::vector<double>> cells) {
  std::vector<double> sum(cells.front().size(), 0.0);
  for (const auto& c : cells)
    for (std::size_t q = 0; q < c.size(); ++q) sum[q] += c[q];
  cells.push_back(sum);
  return cells;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // mu + T + x + T:x is the model of a slope per treatment: in the reference,
  // treatment intercepts (1..3) and treatment slopes (4..6), blocks (7..16).
  out.push_back(Case{
      .name = "slope per treatment",
      .model = R"({"response": "y", "fixed": "mu + T + x + T:x", "random": "blk"})",
      .predict = R"([{"classify": "T"}, {"classify": "x", "levels": [2, 8]}])",
      .start = {1.3, 3.2},
      // With one BLAS thread the fit stops where its block variance differs
      // from the reference's in the seventh digit, which moves the cells'
      // variances by about 1e-6 relative.
      .tolerance = 1e-5,
      .build =
          [](const Trial& d, const std::vector<double>& th) {
            Mat x(n_records, 2 * n_t);
            for (int r = 0; r < n_records; ++r) {
              const auto k = static_cast<std::size_t>(r);
              x(r + 1, idx(d.t[k])) = 1.0;
              x(r + 1, n_t + idx(d.t[k])) = d.x[k];
            }
            test::Reml_model m = with_residual(d, x, th[1]);
            m.random.push_back(
                {.Z = block_design(d), .G = th[0] * Mat::identity(n_blocks), .dG = {Mat::identity(n_blocks)}});
            return m;
          },
      .columns =
          [](const Trial& d) {
            const std::size_t w = 2 * n_t + n_blocks;
            const double xbar = mean_of(d.x);
            std::vector<std::vector<double>> t_cells, x_cells;
            // T at the mean of x; blocks, random and in no fixed term, are left out.
            for (int i = 0; i < n_t; ++i) {
              std::vector<double> u(w, 0.0);
              u[static_cast<std::size_t>(i)] = 1.0;
              u[static_cast<std::size_t>(n_t + i)] = xbar;
              t_cells.push_back(u);
            }
            // x at 2 and 8, averaged over T.
            for (const double v : {2.0, 8.0}) {
              std::vector<double> u(w, 0.0);
              for (int i = 0; i < n_t; ++i) {
                u[static_cast<std::size_t>(i)] = 1.0 / n_t;
                u[static_cast<std::size_t>(n_t + i)] = v / n_t;
              }
              x_cells.push_back(u);
            }
            std::vector<std::vector<double>> all = with_overall(t_cells);
            for (const auto& c : with_overall(x_cells)) all.push_back(c);
            return all;
          },
  });
  // diag(T):blk: a block variance per treatment. Reference: treatments
  // (1..3), then the treatment-by-block effects (treatment slowest).
  out.push_back(Case{
      .name = "variance model over a factor",
      .model = R"({"response": "y", "fixed": "mu + T", "random": "diag(T):blk"})",
      .predict = R"([{"classify": ["T", "blk"], "options": {"sed": true}}, {"classify": "blk"}])",
      .start = {0.3, 4.8, 5.9, 1.2},
      .tolerance = 1e-7,
      .build =
          [](const Trial& d, const std::vector<double>& th) {
            test::Reml_model m = with_residual(d, treatment_columns(d), th[n_t]);
            const i64 q = n_t * n_blocks;
            Mat z(n_records, q), g(q, q);
            std::vector<Mat> dg(n_t, Mat(q, q));
            for (int r = 0; r < n_records; ++r) {
              const auto k = static_cast<std::size_t>(r);
              z(r + 1, (idx(d.t[k]) - 1) * n_blocks + idx(d.blk[k])) = 1.0;
            }
            for (i64 c = 1; c <= q; ++c) {
              const auto i = static_cast<std::size_t>((c - 1) / n_blocks);
              g(c, c) = th[i];
              dg[i](c, c) = 1.0;
            }
            m.random.push_back({.Z = z, .G = g, .dG = dg});
            return m;
          },
      .columns =
          [](const Trial&) {
            const std::size_t w = n_t + n_t * n_blocks;
            std::vector<std::vector<double>> all, blk_cells;
            for (int i = 0; i < n_t; ++i)
              for (int b = 0; b < n_blocks; ++b) {
                std::vector<double> u(w, 0.0);
                u[static_cast<std::size_t>(i)] = 1.0;
                u[static_cast<std::size_t>(n_t + i * n_blocks + b)] = 1.0;
                all.push_back(u);
              }
            // A block averaged over the (fixed) treatments, the treatment-by-
            // block effects with it.
            for (int b = 0; b < n_blocks; ++b) {
              std::vector<double> u(w, 0.0);
              for (int i = 0; i < n_t; ++i) {
                u[static_cast<std::size_t>(i)] = 1.0 / n_t;
                u[static_cast<std::size_t>(n_t + i * n_blocks + b)] = 1.0 / n_t;
              }
              blk_cells.push_back(u);
            }
            for (const auto& c : with_overall(blk_cells)) all.push_back(c);
            return all;
          },
  });
  // blk + at(T,2):blk: an extra block variance for treatment 2 only.
  // Reference: treatments (1..3), blocks (4..13), blocks of treatment 2
  // (14..23).
  out.push_back(Case{
      .name = "term at one level of a factor",
      .model = R"({"response": "y", "fixed": "mu + T", "random": "blk + at(T,2):blk"})",
      .predict = R"([{"classify": ["T", "blk"], "options": {"sed": true}}, {"classify": "T"}])",
      .start = {1.2, 5.4, 2.5},
      // The fit's parameters agree with the reference's to about 1e-7 here.
      .tolerance = 1e-5,
      .build =
          [](const Trial& d, const std::vector<double>& th) {
            test::Reml_model m = with_residual(d, treatment_columns(d), th[2]);
            m.random.push_back(
                {.Z = block_design(d), .G = th[0] * Mat::identity(n_blocks), .dG = {Mat::identity(n_blocks)}});
            m.random.push_back(
                {.Z = block_design(d, 2), .G = th[1] * Mat::identity(n_blocks), .dG = {Mat::identity(n_blocks)}});
            return m;
          },
      .columns =
          [](const Trial&) {
            const std::size_t w = n_t + 2 * n_blocks;
            std::vector<std::vector<double>> all, t_cells;
            for (int i = 0; i < n_t; ++i)
              for (int b = 0; b < n_blocks; ++b) {
                std::vector<double> u(w, 0.0);
                u[static_cast<std::size_t>(i)] = 1.0;
                u[static_cast<std::size_t>(n_t + b)] = 1.0;
                if (i == 1) u[static_cast<std::size_t>(n_t + n_blocks + b)] = 1.0;
                all.push_back(u);
              }
            // T alone: both block terms are random and in no fixed term.
            for (int i = 0; i < n_t; ++i) {
              std::vector<double> u(w, 0.0);
              u[static_cast<std::size_t>(i)] = 1.0;
              t_cells.push_back(u);
            }
            for (const auto& c : with_overall(t_cells)) all.push_back(c);
            return all;
          },
  });
  return out;
}

TEST(PredictionDesignTermsFit, CellsOfSlopesVarianceModelsAndOneLevelTermsMatchTheDenseEquations) {
  const Trial d = simulate();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"blk", d.blk, n_blocks}});
    // Extra iterations after convergence settle the parameters, so that the
    // last one (where the columns are absorbed) stands at the maximum.
    fit.process(c.model,
                R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predterms"})",
                ", \"predict\": " + c.predict);
    const std::string m = fit.messages();
    ASSERT_LT(fit.status, 4) << m;
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Fit_state& s = core->fit_state;

    const auto build = [&](const std::vector<double>& th) { return c.build(d, th); };
    const std::vector<double> theta = test::reml_maximum(build, c.start, [](const std::vector<double>& th) {
      for (const double v : th)
        if (v <= 0.0) return false;
      return true;
    });
    const test::Reml_result ref = test::reml_evaluate(build(theta));
    EXPECT_NEAR(s.sigma2, theta.back(), 1e-6 * theta.back());

    const std::vector<std::vector<double>> want = c.columns(d);
    const i64 count = core->fit_state.pred_count;
    ASSERT_EQ(count, static_cast<i64>(want.size()));
    ASSERT_TRUE(s.pred_values.allocated());
    const auto w = static_cast<i64>(want.front().size());
    ASSERT_EQ(ref.solution.rows, w);
    const auto form = [&](const std::vector<double>& u, const std::vector<double>& v) {
      double t = 0.0;
      for (i64 a = 1; a <= w; ++a)
        for (i64 b = 1; b <= w; ++b)
          t += u[static_cast<std::size_t>(a - 1)] * ref.Cinv(a, b) * v[static_cast<std::size_t>(b - 1)];
      return t;
    };
    for (i64 j = 1; j <= count; ++j) {
      const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)];
      double xb = 0.0;
      for (i64 a = 1; a <= w; ++a) xb += u[static_cast<std::size_t>(a - 1)] * ref.solution(a, 1);
      EXPECT_NEAR(s.pred_values(j), xb, c.tolerance * (1.0 + std::abs(xb))) << "column " << j;
      // The variances of a column and its covariances with the earlier
      // columns of its group.
      const i64 g = std::abs(s.pred_columns(2, j));
      for (i64 i = g; i <= j; ++i) {
        const double v = form(want[static_cast<std::size_t>(i - 1)], u);
        EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + i), v, c.tolerance * (1.0 + std::abs(v)))
            << "columns " << i << ", " << j;
      }
    }
  }
}

// A factor-analytic model over the treatments keeps its common factors in
// equations after the treatment-by-block effects, which no design row
// holds: a cell of treatment and block is the fitted value of every record
// in it, y minus its residual. First the effects of 30 blocks follow one
// common factor with loadings 1, 1.5, 0.7 and specific variances 0.5, 0.8,
// 0.6 by treatment; then the trial of the tests above, where two specific
// variances go to 0 and the fit folds those treatments' equations into the
// common factor.
TEST(PredictionDesignTermsFit, FactorAnalyticCellsAreTheFittedValuesOfTheirRecords) {
  constexpr int many_blocks = 30;
  Trial inside;
  test::Portable_random rng{77031};
  const double lambda[n_t] = {1.0, 1.5, 0.7}, psi[n_t] = {0.5, 0.8, 0.6};
  for (int b = 0; b < many_blocks; ++b) {
    const double f = rng.normal();
    double u[n_t];
    for (int i = 0; i < n_t; ++i) u[i] = lambda[i] * f + std::sqrt(psi[i]) * rng.normal();
    for (int i = 0; i < n_t; ++i)
      for (int k = 0; k < n_reps; ++k) {
        inside.blk.push_back(b + 1);
        inside.t.push_back(i + 1);
        inside.y.push_back(10.0 + i + u[i] + 0.5 * rng.normal());
      }
  }
  struct Case {
    const char* name;
    Trial d;
    int blocks;
  };
  const Case cases[] = {{"specific variances inside", inside, many_blocks},
                        {"two specific variances at zero", simulate(), n_blocks}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trial& d = c.d;
    const int n = static_cast<int>(d.y.size());
    Api_fit fit({{"y", d.y}, {"T", d.t, n_t}, {"blk", d.blk, c.blocks}});
    fit.process(R"({"response": "y", "fixed": "mu + T", "random": "fa(T,1):blk"})", test::fit_options(40, "predfa"),
                R"(, "predict": [{"classify": ["T", "blk"], "options": {"sed": true}}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    // Specific variances that the fit carries to their bound are held there
    // at a small value with a score that still binds, so that end point is
    // converged too.
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Fit_state& s = core->fit_state;
    ASSERT_EQ(core->fit_state.pred_count, n_t * c.blocks);
    ASSERT_TRUE(s.pred_values.allocated());
    ASSERT_GE(s.residuals.size(), n);
    for (int r = 0; r < n; ++r) {
      const auto k = static_cast<std::size_t>(r);
      const i64 column = (idx(d.t[k]) - 1) * c.blocks + idx(d.blk[k]);  // T slowest
      const double fitted = d.y[k] - s.residuals(r + 1);
      EXPECT_NEAR(s.pred_values(column), fitted, 1e-6 * (1.0 + std::abs(fitted))) << "record " << r + 1;
    }
  }
}

// A reduced-rank model over the treatments, rr(T,k):blk: the effects of
// treatment t in block b are the loadings of t times the block's k common
// factors, with no specific variance, so the treatment-by-block equations
// fold into the common factors. A cell of treatment and block is then
// beta_t + lambda_t f_b, a block averaged over the treatments beta-bar +
// lambda-bar f_b, and a treatment alone (the term random, blk in no fixed
// term) beta_t. The reference is the dense mixed model in the common
// factors, Z_f = Z (Lambda x I), var(f) = s2 I, at the fit's loadings and
// s2; values, variances and the covariances of the grouped cells are
// checked, with one common factor over 3 treatments and with two over 4.
TEST(PredictionDesignTermsFit, ReducedRankCellsMatchTheDenseEquationsAtTheFittedLoadings) {
  struct Case {
    const char* name;
    int treatments, k;
    std::vector<std::vector<double>> lambda;  // per factor, per treatment
  };
  const Case cases[] = {{"one factor", 3, 1, {{1.0, 1.5, 0.7}}},
                        {"two factors", 4, 2, {{1.0, 1.4, 0.6, 1.1}, {0.0, 0.8, -0.9, 0.3}}}};
  constexpr int blocks = 30, reps = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int nt = c.treatments, k = c.k;
    test::Portable_random rng{51177};
    std::vector<double> y, t, blk;
    for (int b = 1; b <= blocks; ++b) {
      std::vector<double> f(static_cast<std::size_t>(k));
      for (double& v : f) v = rng.normal();
      for (int i = 1; i <= nt; ++i)
        for (int r = 0; r < reps; ++r) {
          double u = 0.0;
          for (int q = 0; q < k; ++q)
            u += c.lambda[static_cast<std::size_t>(q)][static_cast<std::size_t>(i - 1)] * f[static_cast<std::size_t>(q)];
          blk.push_back(b);
          t.push_back(i);
          y.push_back(10.0 + i + u + 0.6 * rng.normal());
        }
    }
    const int n = static_cast<int>(y.size());
    Api_fit fit({{"y", y}, {"T", t, nt}, {"blk", blk, blocks}});
    // Iterations past convergence bring the loadings the reference reads
    // to those of the last absorption.
    fit.process(R"({"response": "y", "fixed": "mu + T", "random": "rr(T,)" + std::to_string(k) + R"():blk"})",
                R"({"maxiterations": 60, "extra": 8, "tmp_file_root": ")" + testing::TempDir() + R"(predrr"})",
                R"(, "predict": [{"classify": ["T", "blk"], "options": {"sed": true}},)"
                R"( {"classify": "blk", "options": {"sed": true}}, {"classify": "T", "options": {"sed": true}}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Fit_state& s = core->fit_state;
    const Variance_structure_tables& vs = core->vstructs;
    i64 j = 0;
    for (i64 q = 1; q <= vs.nstruc; ++q)
      if (vs.struc(struc_class, q) == vclass_xfa) j = q;
    ASSERT_GT(j, 0);
    // Specific variances first (held at 0), then the loadings factor by
    // factor, on the scale of s2.
    const i64 first = vs.struc(struc_first, j);
    const auto loading = [&](int q, int i) { return vs.gammas(first + static_cast<i64>(q) * nt + i - 1); };
    for (int i = 1; i <= nt; ++i) EXPECT_EQ(vs.gammas(first + i - 1), 0.0) << "treatment " << i;
    const double s2 = s.sigma2;
    test::Reml_model m;
    m.y = y;
    m.X = Mat(n, nt);
    const i64 nf = static_cast<i64>(k) * blocks;
    Mat z(n, nf);
    for (int r = 1; r <= n; ++r) {
      const auto at = static_cast<std::size_t>(r - 1);
      m.X(r, idx(t[at])) = 1.0;
      for (int q = 1; q <= k; ++q) z(r, (q - 1) * blocks + idx(blk[at])) = loading(q, idx(t[at]));
    }
    m.random.push_back({.Z = z, .G = s2 * Mat::identity(nf), .dG = {Mat::identity(nf)}});
    m.R = s2 * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    const test::Reml_result ref = test::reml_evaluate(m);
    // The cells over [X Z_f]: treatment weights, then each factor's blocks.
    const auto cell = [&](const std::vector<double>& wt, int b) {
      std::vector<double> u(static_cast<std::size_t>(nt + nf), 0.0);
      for (int i = 1; i <= nt; ++i) {
        const double w = wt[static_cast<std::size_t>(i - 1)];
        u[static_cast<std::size_t>(i - 1)] = w;
        for (int q = 1; q <= k && b > 0; ++q)
          u[static_cast<std::size_t>(nt + (q - 1) * blocks + b - 1)] += w * loading(q, i);
      }
      return u;
    };
    std::vector<std::vector<double>> want;
    const auto at_t = [&](int i) {
      std::vector<double> w(static_cast<std::size_t>(nt), 0.0);
      w[static_cast<std::size_t>(i - 1)] = 1.0;
      return w;
    };
    for (int i = 1; i <= nt; ++i)
      for (int b = 1; b <= blocks; ++b) want.push_back(cell(at_t(i), b));
    for (int b = 1; b <= blocks; ++b) want.push_back(cell(std::vector<double>(static_cast<std::size_t>(nt), 1.0 / nt), b));
    for (int i = 1; i <= nt; ++i) want.push_back(cell(at_t(i), 0));
    ASSERT_EQ(core->fit_state.pred_count, static_cast<i64>(want.size()));
    const auto form = [&](const std::vector<double>& u, const std::vector<double>& v) {
      double sum = 0.0;
      for (std::size_t a = 0; a < u.size(); ++a)
        for (std::size_t b = 0; b < v.size(); ++b)
          if (u[a] != 0.0 && v[b] != 0.0)
            sum += u[a] * ref.Cinv(static_cast<i64>(a + 1), static_cast<i64>(b + 1)) * v[b];
      return sum;
    };
    for (i64 col = 1; col <= static_cast<i64>(want.size()); ++col) {
      const std::vector<double>& u = want[static_cast<std::size_t>(col - 1)];
      double xb = 0.0;
      for (std::size_t a = 0; a < u.size(); ++a) xb += u[a] * ref.solution(static_cast<i64>(a + 1), 1);
      EXPECT_NEAR(s.pred_values(col), xb, 1e-6 * (1.0 + std::abs(xb))) << "column " << col;
      // The covariances with the columns of its statement up to it.
      for (i64 other = std::abs(s.pred_columns(2, col)); other <= col; ++other) {
        const double v = form(want[static_cast<std::size_t>(other - 1)], u);
        EXPECT_NEAR(s.pred_var(s.pred_columns(1, col) + other), v, 1e-6 * (1.0 + std::abs(v)))
            << "columns " << other << ", " << col;
      }
    }
  }
}

// Genotypes whose effects are correlated by a relationship matrix read from
// a file: the cell of each genotype, those without records included (their
// values come through the relationships alone), against the dense REML
// maximum of y = mu + Z g + e, var(g) = s_g G. A genotype outside the
// matrix ends the job naming it.
TEST(PredictionDesignTermsFit, GenotypesOfARelationshipMatrixMatchTheDenseEquations) {
  constexpr int ids = 14, with_records = 11;
  Mat G(ids, ids);
  for (int i = 1; i <= ids; ++i)
    for (int j = 1; j <= ids; ++j) G(i, j) = std::pow(0.6, std::abs(i - j)) + (i == j ? 0.1 : 0.0);
  // g ~ N(0, 1.5 G) through a Cholesky factor of G; 3 records per genotype
  // 1 to 11, residuals N(0, 1).
  Mat L(ids, ids);
  for (int j = 1; j <= ids; ++j) {
    double s = G(j, j);
    for (int k = 1; k < j; ++k) s -= L(j, k) * L(j, k);
    L(j, j) = std::sqrt(s);
    for (int i = j + 1; i <= ids; ++i) {
      double t = G(i, j);
      for (int k = 1; k < j; ++k) t -= L(i, k) * L(j, k);
      L(i, j) = t / L(j, j);
    }
  }
  test::Portable_random rng{60411};
  std::vector<double> z(ids), y, id;
  for (double& v : z) v = rng.normal();
  for (int i = 1; i <= with_records; ++i) {
    double g = 0.0;
    for (int k = 1; k <= i; ++k) g += L(i, k) * z[static_cast<std::size_t>(k - 1)];
    for (int r = 0; r < 3; ++r) {
      id.push_back(i);
      y.push_back(20.0 + std::sqrt(1.5) * g + rng.normal());
    }
  }
  const std::string dir = testing::TempDir() + "predgiv/";
  std::filesystem::create_directories(dir);
  test::write_text_dense(dir + "g.grm", G);
  const auto job = [&](Api_fit& fit, const std::string& levels) {
    fit.process(R"({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )"
                R"("already_processed": true}]}})",
                R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + dir + R"(fit"})",
                R"(, "grm_file": {"name": ")" + dir + R"(g.grm", "dense": -1}, "predict": [{"classify": "id")" + levels +
                    "}]");
  };
  {
    // A genotype outside the matrix ends the job naming it.
    Api_fit outside({{"y", y}, {"id", id, ids}});
    job(outside, R"(, "levels": [2, 15])");
    EXPECT_NE(outside.status, 0);
    EXPECT_TRUE(test::has_line(outside.messages(),
                               "the value, 15, supplied for id is out of range, expected a value between 1 and 14"))
        << outside.messages();
  }
  Api_fit fit({{"y", y}, {"id", id, ids}});
  job(fit, "");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;

  const auto n = static_cast<i64>(y.size());
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = y;
    m.X = Mat(n, 1);
    Mat Z(n, ids);
    for (i64 r = 1; r <= n; ++r) {
      m.X(r, 1) = 1.0;
      Z(r, idx(id[static_cast<std::size_t>(r - 1)])) = 1.0;
    }
    m.random.push_back({.Z = Z, .G = th[0] * G, .dG = {G}});
    m.R = th[1] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.5, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  // Genotype i: mu + g_i; then the overall column, their sum.
  std::vector<std::vector<double>> want;
  std::vector<double> sum(1 + ids, 0.0);
  for (int i = 1; i <= ids; ++i) {
    std::vector<double> u(1 + ids, 0.0);
    u[0] = 1.0;
    u[static_cast<std::size_t>(i)] = 1.0;
    for (std::size_t q = 0; q < u.size(); ++q) sum[q] += u[q];
    want.push_back(u);
  }
  want.push_back(sum);
  ASSERT_EQ(core->fit_state.pred_count, ids + 1);
  ASSERT_TRUE(s.pred_values.allocated());
  for (i64 j = 1; j <= ids + 1; ++j) {
    const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)];
    double xb = 0.0, var = 0.0;
    for (i64 a = 1; a <= 1 + ids; ++a) {
      xb += u[static_cast<std::size_t>(a - 1)] * ref.solution(a, 1);
      for (i64 b = 1; b <= 1 + ids; ++b)
        var += u[static_cast<std::size_t>(a - 1)] * ref.Cinv(a, b) * u[static_cast<std::size_t>(b - 1)];
    }
    EXPECT_NEAR(s.pred_values(j), xb, 1e-7 * (1.0 + std::abs(xb))) << "column " << j;
    EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + j), var, 1e-7 * (1.0 + std::abs(var))) << "column " << j;
  }
}

// Animals of a pedigree with identities that are names, read from the
// pedigree file; the data file names them too and holds records of only
// some of them (the first founder, the last two animals have none). A
// prediction per animal comes in the pedigree's order, each row labelled by
// the identity as the file writes it, and equals the dense REML solution of
// y = mu + Z a + e with var(a) = s_a A, A by the tabular method. A level
// outside the pedigree's identities ends the job naming it.
TEST(PredictionDesignTermsFit, AnimalsOfAPedigreeAreLabelledByTheirIdentities) {
  const std::vector<std::string> ids = {"F_ann", "F_bob", "F_cy", "G2_dan", "G2_eve",
                                        "G2_fay", "G3_gus", "G3_hal", "G4_ida", "G4_jo"};
  const std::vector<int> sire = {0, 0, 0, 2, 2, 4, 4, 0, 7, 7}, dam = {0, 0, 0, 1, 3, 3, 5, 6, 8, 6};
  const auto q = static_cast<i64>(ids.size());
  const Mat A = test::tabular_relationship(sire, dam);
  test::Portable_random rng{4417};
  const std::vector<double> a = test::cholesky_draw(A, [&] { return rng.normal(); });  // ~ N(0, A)
  const std::string dir = testing::TempDir() + "predped/";
  std::filesystem::create_directories(dir);
  {
    std::ofstream ped(dir + "names.ped");
    ped << "id sire dam\n";
    for (i64 k = 1; k <= q; ++k) {
      const int s = sire[static_cast<std::size_t>(k - 1)], d = dam[static_cast<std::size_t>(k - 1)];
      ped << ids[static_cast<std::size_t>(k - 1)] << " " << (s > 0 ? ids[static_cast<std::size_t>(s - 1)] : "0") << " "
          << (d > 0 ? ids[static_cast<std::size_t>(d - 1)] : "0") << "\n";
    }
  }
  // Three records each of animals 2 to 8, the latest first.
  std::vector<double> y;
  std::vector<i64> animal;
  {
    std::ofstream data(dir + "names.csv");
    data << "animal,y\n";
    for (int rep = 0; rep < 3; ++rep)
      for (i64 k = 8; k >= 2; --k) {
        animal.push_back(k);
        y.push_back(30.0 + 1.2 * a[static_cast<std::size_t>(k - 1)] + rng.normal());
        data << ids[static_cast<std::size_t>(k - 1)] << "," << test::full(y.back()) << "\n";
      }
  }
  const auto job = [&](const std::string& levels, const std::string& more = "") {
    auto fit = std::make_unique<Api_fit>(Api_fit::No_dataset{});
    fit->process(R"({"response": "y", "fixed": "mu", "random": "animal"})",
                 R"({"maxiterations": 40, "tmp_file_root": ")" + dir + R"(fit"})",
                 R"(, "dataset": {"name": "ped", "variables": [{"name": "animal", "field_type": "vt_string_factor", )"
                 R"("is_pedigree_factor": true}, {"name": "y"}]}, "data_file": {"name": ")" +
                     dir + R"(names.csv", "skip": 1}, "pedigree_file": {"name": ")" + dir +
                     R"(names.ped", "skip": 1}, "predict": [{"classify": "animal")" + levels + "}" + more + "]");
    return fit;
  };
  {
    // Statement 2 names two of the animals by their places in the pedigree.
    const auto fit = job("", R"(, {"classify": "animal", "levels": [9, 3]})");
    ASSERT_LT(fit->status, 4) << fit->messages();
    ASSERT_NE(fit->json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit->messages();
    std::string shown;
    for (const std::string& id : ids) shown += (shown.empty() ? "\"" : ",\"") + id + "\"";
    EXPECT_NE(fit->json("TABLE_PREDICT_1:LABEL_1").find(R"({"LABEL_1":[)" + shown + "]}"), std::string::npos)
        << fit->json("TABLE_PREDICT_1:LABEL_1").substr(0, 400);

    const auto n = static_cast<i64>(y.size());
    const auto build = [&](const std::vector<double>& th) {
      test::Reml_model m;
      m.y = y;
      m.X = Mat(n, 1);
      Mat Z(n, q);
      for (i64 r = 1; r <= n; ++r) {
        m.X(r, 1) = 1.0;
        Z(r, animal[static_cast<std::size_t>(r - 1)]) = 1.0;
      }
      m.random.push_back({.Z = Z, .G = th[0] * A, .dG = {A}});
      m.R = th[1] * Mat::identity(n);
      m.dR = {Mat::identity(n)};
      return m;
    };
    const std::vector<double> theta =
        test::reml_maximum(build, {1.4, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
    const test::Reml_result ref = test::reml_evaluate(build(theta));
    const std::vector<double> value = fit->real_output("TABLE_PREDICT_1:VALUE");
    const std::vector<double> se = fit->real_output("TABLE_PREDICT_1:SE");
    ASSERT_EQ(value.size(), static_cast<std::size_t>(q));
    ASSERT_EQ(se.size(), static_cast<std::size_t>(q));
    const auto expect_animal = [&](double v, double e, i64 k) {
      SCOPED_TRACE(ids[static_cast<std::size_t>(k - 1)]);
      const double xb = ref.solution(1, 1) + ref.solution(1 + k, 1);
      const double var = ref.Cinv(1, 1) + 2.0 * ref.Cinv(1, 1 + k) + ref.Cinv(1 + k, 1 + k);
      EXPECT_NEAR(v, xb, 1e-7 * (1.0 + std::abs(xb)));
      EXPECT_NEAR(e, std::sqrt(var), 1e-7 * (1.0 + std::sqrt(var)));
    };
    for (i64 k = 1; k <= q; ++k)
      expect_animal(value[static_cast<std::size_t>(k - 1)], se[static_cast<std::size_t>(k - 1)], k);
    EXPECT_NE(fit->json("TABLE_PREDICT_2:LABEL_1").find(R"({"LABEL_1":["G4_ida","F_cy"]})"), std::string::npos)
        << fit->json("TABLE_PREDICT_2:LABEL_1").substr(0, 400);
    const std::vector<double> value2 = fit->real_output("TABLE_PREDICT_2:VALUE");
    const std::vector<double> se2 = fit->real_output("TABLE_PREDICT_2:SE");
    ASSERT_EQ(value2.size(), 2u);
    ASSERT_EQ(se2.size(), 2u);
    expect_animal(value2[0], se2[0], 9);
    expect_animal(value2[1], se2[1], 3);
  }
  for (const auto& [levels, message] : std::vector<std::pair<std::string, std::string>>{
           {"[0]", "the value, 0, supplied for animal is out of range, expected a value between 1 and 10"},
           {"[2, 11]", "the value, 11, supplied for animal is out of range, expected a value between 1 and 10"}}) {
    SCOPED_TRACE(levels);
    const auto fit = job(R"(, "levels": )" + levels);
    EXPECT_NE(fit->status, 0);
    EXPECT_TRUE(test::has_line(fit->messages(), message)) << fit->messages();
  }
  std::filesystem::remove_all(dir);
}

// A random cubic smoothing spline beside the variable's linear term. On
// the design points the spline's rows are those of the records there, so a
// prediction at a record's x (averaged over the treatments) is the record's
// fitted value moved from its treatment to the treatments' mean; between two
// design points it interpolates linearly. Averaged over x (the treatment
// cells), the spline is left out as a random term, or, when the statement
// uses it, enters as the mean of its rows: with one record per design point
// and the treatments balanced, the cells' mean is then the mean fitted value.
TEST(PredictionDesignTermsFit, SplineCellsFollowTheFittedValuesAndInterpolateBetweenDesignPoints) {
  constexpr int n = 60;
  test::Portable_random rng{31337};
  std::vector<double> y, x, t;
  for (int r = 1; r <= n; ++r) {
    x.push_back(0.25 * static_cast<double>((7 * r) % n));  // 0, 0.25, ..., 14.75, each once
    t.push_back(1 + r % n_t);
    y.push_back(5.0 + 0.8 * t.back() + 0.3 * x.back() + std::sin(x.back() / 2.0) + 0.3 * rng.normal());
  }
  const double xbar = 7.375;  // the mean of 0.25 k over k = 0..59
  const auto text = [](double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return std::string(b);
  };
  // Levels: the first three records' x, two neighbouring design points and
  // the point 30% of the way back from the second to the first, the mean of
  // x and the two design points around it.
  const std::vector<double> levels = {x[0], x[1], x[2], 2.5, 2.75, 0.3 * 2.5 + 0.7 * 2.75, xbar, 7.25, 7.5};
  std::string list;
  for (const double v : levels) list += (list.empty() ? "" : ", ") + text(v);
  Api_fit fit({{"y", y}, {"x", x}, {"T", t, n_t}});
  fit.process(R"J({"response": "y", "fixed": "mu + T + x", "random": "spl(x)"})J", test::fit_options(40, "predspl"),
              R"(, "predict": [{"classify": "T"}, {"classify": "x", "levels": [)" + list + "]}, "
              R"J({"classify": "T", "use": ["spl(x)"]}])J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;
  // T: columns 1..3 and their sum; x: columns 5..11 and their sum; T using
  // the spline: columns 13..15 and their sum.
  const i64 used_first = n_t + 1 + static_cast<i64>(levels.size()) + 2;
  ASSERT_EQ(core->fit_state.pred_count, used_first + n_t);
  const auto pt = [&](int i) { return s.pred_values(i); };
  const auto px = [&](std::size_t q) { return s.pred_values(n_t + 2 + static_cast<i64>(q)); };
  const double t_mean = (pt(1) + pt(2) + pt(3)) / n_t;
  const auto moved = [&](int r) {  // record r's fitted value at the treatments' mean
    const auto k = static_cast<std::size_t>(r - 1);
    return y[k] - s.residuals(r) - (pt(static_cast<int>(t[k])) - t_mean);
  };
  const auto record_at = [&](double v) {
    for (int r = 1; r <= n; ++r)
      if (x[static_cast<std::size_t>(r - 1)] == v) return r;
    return 0;
  };
  const double tol = 1e-7;
  for (std::size_t q = 0; q < levels.size(); ++q) {
    if (q == 5 || q == 6) continue;  // between design points
    const int r = record_at(levels[q]);
    ASSERT_GE(r, 1) << levels[q];
    EXPECT_NEAR(px(q), moved(r), tol * (1.0 + std::abs(moved(r)))) << "x = " << levels[q];
  }
  EXPECT_NEAR(px(5), 0.3 * px(3) + 0.7 * px(4), tol * (1.0 + std::abs(px(5))));
  EXPECT_NEAR(px(6), 0.5 * px(7) + 0.5 * px(8), tol * (1.0 + std::abs(px(6))));
  double fitted_mean = 0.0, used_mean = 0.0;
  for (int r = 1; r <= n; ++r) fitted_mean += (y[static_cast<std::size_t>(r - 1)] - s.residuals(r)) / n;
  for (i64 i = 0; i < n_t; ++i) used_mean += s.pred_values(used_first + i) / n_t;
  EXPECT_NEAR(used_mean, fitted_mean, tol * (1.0 + std::abs(fitted_mean)));
  // Both treatment statements differ by the same spline mean in every cell.
  for (int i = 1; i <= n_t; ++i)
    EXPECT_NEAR(s.pred_values(used_first + i - 1) - pt(i), used_mean - t_mean, tol * (1.0 + std::abs(t_mean)));
}

// A quadratic in x by orthogonal polynomials: the cells at a design point,
// between two and beyond the data's range are the quadratic at that x,
// checked against the dense REML maximum of y = [1 x x^2] b + Z u + e
// (blocks random). A statement that would average over the polynomial
// (the blocks' cells) is left out with a warning.
TEST(PredictionDesignTermsFit, PolynomialCellsAreTheQuadraticAtTheirPoints) {
  constexpr int n = 60, blocks = 6;
  test::Portable_random rng{4242};
  std::vector<double> y, x, blk, block(blocks);
  for (double& b : block) b = rng.normal();
  for (int r = 1; r <= n; ++r) {
    x.push_back(0.25 * static_cast<double>((7 * r) % n));  // 0 to 14.75, each once
    blk.push_back(1 + r % blocks);
    y.push_back(3.0 + 0.4 * x.back() - 0.03 * x.back() * x.back() + block[static_cast<std::size_t>(r % blocks)] +
                0.5 * rng.normal());
  }
  const std::vector<double> points = {2.5, 3.3, 16.0, -1.0};
  Api_fit fit({{"y", y}, {"x", x}, {"blk", blk, blocks}});
  fit.process(R"J({"response": "y", "fixed": "mu + pol(x,2)", "random": "blk"})J",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predpol"})",
              R"(, "predict": [{"classify": "x", "levels": [2.5, 3.3, 16, -1]}, {"classify": "blk"}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const std::string m = fit.messages();
  EXPECT_TRUE(test::has_line(m, "predict statement 2 aborted, cannot average over pol(x")) << m;
  EXPECT_TRUE(test::has_line(m, "nominate a particular level of pol(x to predict")) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;
  EXPECT_EQ(core->predictions.nptabl(npt_status, 2), statement_skipped);

  const auto nr = static_cast<i64>(n);
  Mat X(nr, 3);
  std::vector<i64> level;
  for (i64 r = 1; r <= nr; ++r) {
    const double v = x[static_cast<std::size_t>(r - 1)];
    X(r, 1) = 1.0;
    X(r, 2) = v;
    X(r, 3) = v * v;
    level.push_back(idx(blk[static_cast<std::size_t>(r - 1)]));
  }
  const test::Reml_result ref = one_random_term_maximum(y, X, level, blocks, {1.0, 0.3});
  // The four points, then their sum.
  std::vector<std::vector<double>> want;
  std::vector<double> sum(3 + blocks, 0.0);
  for (const double v : points) {
    std::vector<double> u(3 + blocks, 0.0);
    u[0] = 1.0;
    u[1] = v;
    u[2] = v * v;
    for (std::size_t q = 0; q < 3; ++q) sum[q] += u[q];
    want.push_back(u);
  }
  want.push_back(sum);
  ASSERT_EQ(core->fit_state.pred_count, static_cast<i64>(want.size()));
  expect_column_values_and_variances(s, ref, want);
}

// Transformed covariates (a power, and its zero power, the log): a cell at
// x takes the values the design rows enter for a record at x, (x + c)^2 and
// log(x + c) with c = 0; averaged, those at the variable's mean. A log at
// x = 0 is out of its range: the cell takes 0 there and the warning counts
// it. Checked against the dense REML maximum with columns 1, x^2 and log x.
TEST(PredictionDesignTermsFit, TransformedCovariateCellsTakeTheirDesignValues) {
  constexpr int n = 60, blocks = 6;
  test::Portable_random rng{8088};
  std::vector<double> y, x, blk, block(blocks);
  for (double& b : block) b = 0.8 * rng.normal();
  for (int r = 1; r <= n; ++r) {
    x.push_back(0.5 + 0.25 * static_cast<double>((7 * r) % n));  // 0.5 to 15.25, each once
    blk.push_back(1 + r % blocks);
    y.push_back(3.0 + 0.8 * std::log(x.back()) - 0.01 * x.back() * x.back() +
                block[static_cast<std::size_t>(r % blocks)] + 0.4 * rng.normal());
  }
  const std::vector<double> points = {2.0, 7.7, 20.0, 0.0};
  Api_fit fit({{"y", y}, {"x", x}, {"blk", blk, blocks}});
  fit.process(R"J({"response": "y", "fixed": "mu + pow(x,2,0) + pow(x,0)", "random": "blk"})J",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predtrans"})",
              R"(, "predict": [{"classify": "x", "levels": [2, 7.7, 20, 0]},)"
              R"( {"classify": "blk", "options": {"sed": true}}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const std::string m = fit.messages();
  EXPECT_TRUE(test::has_line(
      m, "1invalid arguments to sqrt(), log(), exp() and/or inv() model terms have been given the result zero"))
      << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;

  const auto nr = static_cast<i64>(n);
  Mat X(nr, 3);
  std::vector<i64> level;
  double mean = 0.0;
  for (i64 r = 1; r <= nr; ++r) {
    const double v = x[static_cast<std::size_t>(r - 1)];
    X(r, 1) = 1.0;
    X(r, 2) = v * v;
    X(r, 3) = std::log(v);
    level.push_back(idx(blk[static_cast<std::size_t>(r - 1)]));
    mean += v / static_cast<double>(n);
  }
  const test::Reml_result ref = one_random_term_maximum(y, X, level, blocks, {0.6, 0.2});
  const std::size_t w = 3 + blocks;
  // The four points, then their sum; then each block at the mean of x.
  std::vector<std::vector<double>> want;
  std::vector<double> sum(w, 0.0);
  for (const double v : points) {
    std::vector<double> u(w, 0.0);
    u[0] = 1.0;
    u[1] = v * v;
    u[2] = v > 0.0 ? std::log(v) : 0.0;
    for (std::size_t q = 0; q < 3; ++q) sum[q] += u[q];
    want.push_back(u);
  }
  want.push_back(sum);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<double> u(w, 0.0);
    u[0] = 1.0;
    u[1] = mean * mean;
    u[2] = std::log(mean);
    u[3 + b] = 1.0;
    want.push_back(u);
  }
  ASSERT_EQ(core->fit_state.pred_count, static_cast<i64>(want.size()));
  expect_column_values_and_variances(s, ref, want);
}

// The distinct values of a dose as the levels of a factor: a cell at a dose
// takes the level of the nearest dose (beyond the midpoint of two, the upper
// one); the blocks' cells average over the doses; classified by its own
// name, fac(x) gives a cell at each dose (labelled by the dose), here
// crossed with the blocks. Checked against the dense REML maximum with one
// column per dose and blocks random.
TEST(PredictionDesignTermsFit, CellsOfAFactorOfDistinctValuesTakeTheNearestLevel) {
  constexpr int blocks = 6;
  const double doses[4] = {0.0, 1.0, 2.5, 5.0};
  test::Portable_random rng{5150};
  std::vector<double> y, x, blk, dose_level;
  for (int b = 1; b <= blocks; ++b) {
    const double u = 0.8 * rng.normal();
    for (int k = 0; k < 4; ++k)
      for (int rep = 0; rep < 2; ++rep) {
        blk.push_back(b);
        x.push_back(doses[k]);
        dose_level.push_back(k + 1);
        y.push_back(4.0 + std::sqrt(doses[k]) + u + 0.5 * rng.normal());
      }
  }
  Api_fit fit({{"y", y}, {"x", x}, {"blk", blk, blocks}});
  fit.process(R"J({"response": "y", "fixed": "mu + fac(x)", "random": "blk"})J",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predfac"})",
              R"(, "predict": [{"classify": "x", "levels": [1, 2.4, 3.9, 10]},)"
              R"( {"classify": "blk", "options": {"sed": true}}, {"classify": "fac(x):blk"}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;
  std::string doses_shown, blocks_shown;
  for (const char* dose : {"0", "1", "2.5000000", "5"})
    for (int b = 1; b <= blocks; ++b) {
      doses_shown += std::string(doses_shown.empty() ? "" : ",") + "\"" + dose + "\"";
      blocks_shown += std::string(blocks_shown.empty() ? "" : ",") + "\"" + std::to_string(b) + "\"";
    }
  EXPECT_NE(fit.json("TABLE_PREDICT_3:LABEL_1").find(R"({"LABEL_1":[)" + doses_shown + "]}"), std::string::npos)
      << fit.json("TABLE_PREDICT_3:LABEL_1").substr(0, 400);
  EXPECT_NE(fit.json("TABLE_PREDICT_3:LABEL_2").find(R"({"LABEL_2":[)" + blocks_shown + "]}"), std::string::npos);

  const auto n = static_cast<i64>(y.size());
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model md;
    md.y = y;
    md.X = Mat(n, 4);
    Mat z(n, blocks);
    for (i64 r = 1; r <= n; ++r) {
      md.X(r, idx(dose_level[static_cast<std::size_t>(r - 1)])) = 1.0;
      z(r, idx(blk[static_cast<std::size_t>(r - 1)])) = 1.0;
    }
    md.random.push_back({.Z = z, .G = th[0] * Mat::identity(blocks), .dG = {Mat::identity(blocks)}});
    md.R = th[1] * Mat::identity(n);
    md.dR = {Mat::identity(n)};
    return md;
  };
  const std::vector<double> theta =
      test::reml_maximum(build, {0.6, 0.25}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  const std::size_t w = 4 + blocks;
  std::vector<std::vector<double>> want;
  // x = 1, 2.4, 3.9 and 10 fall on the doses 1, 2.5, 5 and 5; then their sum.
  std::vector<double> sum(w, 0.0);
  for (const std::size_t level : {1u, 2u, 3u, 3u}) {
    std::vector<double> u(w, 0.0);
    u[level] = 1.0;
    sum[level] += 1.0;
    want.push_back(u);
  }
  want.push_back(sum);
  // Block b over the four doses (grouped: no overall column).
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<double> u(w, 0.0);
    for (std::size_t k = 0; k < 4; ++k) u[k] = 0.25;
    u[4 + b] = 1.0;
    want.push_back(u);
  }
  // Each dose in each block, the block fastest; then their sum.
  std::fill(sum.begin(), sum.end(), 0.0);
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t b = 0; b < blocks; ++b) {
      std::vector<double> u(w, 0.0);
      u[k] = 1.0;
      u[4 + b] = 1.0;
      for (std::size_t q = 0; q < w; ++q) sum[q] += u[q];
      want.push_back(u);
    }
  want.push_back(sum);
  ASSERT_EQ(core->fit_state.pred_count, static_cast<i64>(want.size()));
  const auto form = [&](const std::vector<double>& u, const std::vector<double>& v) {
    double t = 0.0;
    for (std::size_t a = 0; a < w; ++a)
      for (std::size_t b = 0; b < w; ++b)
        t += u[a] * ref.Cinv(static_cast<i64>(a + 1), static_cast<i64>(b + 1)) * v[b];
    return t;
  };
  for (i64 j = 1; j <= static_cast<i64>(want.size()); ++j) {
    const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)];
    double xb = 0.0;
    for (std::size_t a = 0; a < w; ++a) xb += u[a] * ref.solution(static_cast<i64>(a + 1), 1);
    EXPECT_NEAR(s.pred_values(j), xb, 1e-7 * (1.0 + std::abs(xb))) << "column " << j;
    for (i64 i = std::abs(s.pred_columns(2, j)); i <= j; ++i) {
      const double v = form(want[static_cast<std::size_t>(i - 1)], u);
      EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + i), v, 1e-7 * (1.0 + std::abs(v))) << "columns " << i << ", " << j;
    }
  }
}

// Sites on a grid, fac(x, y): one effect per distinct (x, y) point, random.
// A cell at (x, y) takes the site nearest in squared distance; a cell that
// averages over the sites takes each with weight 1 / 12 when the statement
// uses the term. Checked against the dense REML maximum with one random
// effect per site.
TEST(PredictionDesignTermsFit, CellsOfATwoCoordinateFactorTakeTheNearestPoint) {
  constexpr int nx = 4, ny = 3, sites = nx * ny, reps = 3;
  test::Portable_random rng{7070};
  std::vector<double> y, xc, yc, site_of, effect(sites);
  for (double& u : effect) u = 0.9 * rng.normal();
  for (int r = 0; r < reps; ++r)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
        if (r == 2 && (i + j) % 3 == 0) continue;  // unequal replication
        xc.push_back(i);
        yc.push_back(j);
        const int site = (j - 1) * nx + (i - 1);
        site_of.push_back(site);
        y.push_back(6.0 + effect[static_cast<std::size_t>(site)] + 0.5 * rng.normal());
      }
  Api_fit fit({{"y", y}, {"x", xc}, {"yy", yc}});
  fit.process(R"J({"response": "y", "fixed": "mu", "random": "fac(x,yy)"})J", test::fit_options(40, "predfac2"),
              R"J(, "predict": [{"classify": "x:yy", "levels": {"x": [1, 2.2, 3.9], "yy": [1, 2.6]}},)J"
              R"J( {"classify": "mu", "use": "fac(x,yy)"}, {"classify": "x", "levels": [2]}])J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  // One coordinate alone names no point: that statement is left out.
  const std::string m = fit.messages();
  EXPECT_TRUE(test::has_line(m, "predict statement 3 aborted, fac(x,yy) needs both of its coordinates classified, "
                                "or neither"))
      << m;
  EXPECT_TRUE(test::has_line(m, "classify both x and yy to predict at points")) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->predictions.nptabl(npt_status, 3), statement_skipped);
  const Fit_state& s = core->fit_state;

  const auto n = static_cast<i64>(y.size());
  Mat X(n, 1);
  std::vector<i64> level;
  for (i64 r = 1; r <= n; ++r) {
    X(r, 1) = 1.0;
    level.push_back(idx(site_of[static_cast<std::size_t>(r - 1)]) + 1);
  }
  const test::Reml_result ref = one_random_term_maximum(y, X, level, sites, {0.8, 0.25});
  const std::size_t w = 1 + sites;
  std::vector<std::vector<double>> want;
  // x = 1, 2.2, 3.9 fall on 1, 2, 4 and y = 1, 2.6 on 1, 3 (x slowest); then
  // the cells' sum; then the mean over the sites, and its sum.
  std::vector<double> sum(w, 0.0);
  for (const int i : {1, 2, 4})
    for (const int j : {1, 3}) {
      std::vector<double> u(w, 0.0);
      u[0] = 1.0;
      u[static_cast<std::size_t>(1 + (j - 1) * nx + (i - 1))] = 1.0;
      for (std::size_t q = 0; q < w; ++q) sum[q] += u[q];
      want.push_back(u);
    }
  want.push_back(sum);
  std::vector<double> mean(w, 1.0 / sites);
  mean[0] = 1.0;
  want.push_back(mean);
  want.push_back(mean);
  ASSERT_EQ(core->fit_state.pred_count, static_cast<i64>(want.size()));
  expect_column_values_and_variances(s, ref, want);
}

// Factors read through the levels of a base factor B (6 levels), from the
// job's "contrast" members: a contrast covariate (one value per level of
// B), groups of B's levels and a subset of them. A cell at a level of B
// takes the contrast's value, the level's group or its place in the subset
// (nothing when it is not in it); averaged over B, each level's weight goes
// where the level maps, equal weights only where the factor has as many
// levels as B (otherwise the statement is left out with a warning). Checked
// against the dense REML maximum of y = X b + Z u + e with blocks random and
// X the derived factor's columns beside the constant. A statement that
// classifies the grouping itself is not formed.
TEST(PredictionDesignTermsFit, CellsOfContrastGroupAndSubsetFactorsFollowTheirBaseLevels) {
  constexpr int levels = 6, blocks = 4;
  test::Portable_random rng{9191};
  std::vector<double> y, b, blk, block(blocks);
  for (double& u : block) u = 0.7 * rng.normal();
  for (int k = 1; k <= blocks; ++k)
    for (int i = 1; i <= levels; ++i) {
      if ((i + k) % 5 == 0) continue;  // an unbalanced trial
      b.push_back(i);
      blk.push_back(k);
      y.push_back(3.0 + 0.4 * i + (i > 4 ? 1.0 : 0.0) + block[static_cast<std::size_t>(k - 1)] + 0.5 * rng.normal());
    }
  const std::vector<double> contrast = {-5, -3, -1, 1, 3, 5};
  const std::vector<int> group = {1, 1, 2, 2, 3, 3};
  const std::vector<int> subset = {0, 1, 0, 2, 0, 0};  // levels 2 and 4
  const std::vector<double> weights = {0.1, 0.1, 0.2, 0.2, 0.3, 0.1};
  struct Case {
    const char* name;
    const char* term;
    int columns;  // of X beside the constant
    std::function<void(int, double, std::vector<double>&)> at;  // a level's entries, times a weight
    bool equal_weights;  // averaging B without weights is possible
  };
  const auto contrast_at = [&](int i, double w, std::vector<double>& u) {
    u[1] += w * contrast[static_cast<std::size_t>(i - 1)];
  };
  const auto group_at = [&](int i, double w, std::vector<double>& u) {
    u[static_cast<std::size_t>(group[static_cast<std::size_t>(i - 1)])] += w;
  };
  const auto subset_at = [&](int i, double w, std::vector<double>& u) {
    if (const int k = subset[static_cast<std::size_t>(i - 1)]; k > 0) u[static_cast<std::size_t>(k)] += w;
  };
  const std::vector<Case> cases = {
      {"contrast", "lc", 1, contrast_at, true},
      {"group", "G", 3, group_at, false},
      {"subset", "S", 2, subset_at, false},
  };
  std::string average;
  for (const double w : weights) average += (average.empty() ? "" : ", ") + std::to_string(w);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", y}, {"B", b, levels}, {"blk", blk, blocks}});
    fit.process(R"({"response": "y", "fixed": "mu + )" + std::string(c.term) + R"(", "random": "blk"})",
                R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + "predderived" + c.term +
                    "\"}",
                R"(, "contrast": "!CON lc B -5 -3 -1 1 3 5", "contrast": "!GRO G B 1 1 2 2 3 3",)"
                R"( "contrast": "!SUB S B 2 4", "predict": [{"classify": "B"}, {"classify": "mu"},)"
                R"( {"classify": "mu", "average": {"B": [)" + average + "]}}]");
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const std::string m = fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Fit_state& s = core->fit_state;
    if (!c.equal_weights) {
      EXPECT_TRUE(test::has_line(m, "failed to determine weight for " + std::string(c.term) + " for predict statement 2"))
          << m;
      EXPECT_EQ(core->predictions.nptabl(npt_status, 2), statement_skipped);
    }

    const auto n = static_cast<i64>(y.size());
    const i64 p = 1 + c.columns;
    Mat X(n, p);
    std::vector<i64> level;
    for (i64 r = 1; r <= n; ++r) {
      std::vector<double> u(static_cast<std::size_t>(p), 0.0);
      u[0] = 1.0;
      c.at(static_cast<int>(b[static_cast<std::size_t>(r - 1)]), 1.0, u);
      for (i64 a = 1; a <= p; ++a) X(r, a) = u[static_cast<std::size_t>(a - 1)];
      level.push_back(idx(blk[static_cast<std::size_t>(r - 1)]));
    }
    const test::Reml_result ref = one_random_term_maximum(y, X, level, blocks, {0.5, 0.25});
    // Each statement's cells, then their sum.
    std::vector<std::vector<double>> want;
    const auto statement = [&](const std::vector<std::vector<double>>& cells) {
      std::vector<double> sum(static_cast<std::size_t>(p), 0.0);
      for (const std::vector<double>& u : cells) {
        for (std::size_t q = 0; q < u.size(); ++q) sum[q] += u[q];
        want.push_back(u);
      }
      want.push_back(sum);
    };
    // The constant plus the levels of B with weights w.
    const auto over = [&](const std::vector<double>& w) {
      std::vector<double> u(static_cast<std::size_t>(p), 0.0);
      u[0] = 1.0;
      for (int i = 1; i <= levels; ++i) c.at(i, w[static_cast<std::size_t>(i - 1)], u);
      return u;
    };
    std::vector<std::vector<double>> cells;
    for (int i = 1; i <= levels; ++i) {
      std::vector<double> w(levels, 0.0);
      w[static_cast<std::size_t>(i - 1)] = 1.0;
      cells.push_back(over(w));
    }
    statement(cells);
    if (c.equal_weights) statement({over(std::vector<double>(levels, 1.0 / levels))});
    statement({over(weights)});
    ASSERT_EQ(core->fit_state.pred_count, static_cast<i64>(want.size())) << m;
    expect_column_values_and_variances(s, ref, want);
  }
  // Classifying the grouping itself would read its levels as levels of B:
  // the job stops saying so, with or without the grouping in the model.
  for (const char* fixed : {"mu + G", "mu + B"}) {
    SCOPED_TRACE(fixed);
    Api_fit fit({{"y", y}, {"B", b, levels}, {"blk", blk, blocks}});
    fit.process(R"({"response": "y", "fixed": ")" + std::string(fixed) + R"(", "random": "blk"})",
                test::fit_options(40, "predgroupclassified"),
                R"(, "contrast": "!GRO G B 1 1 2 2 3 3", "predict": [{"classify": "G"}])");
    EXPECT_EQ(fit.status, 4);
    EXPECT_TRUE(test::has_line(fit.messages(), "the prediction design stage (g5vprd) for a classify set naming G "
                                               "rather than the factor it is read from (B) is not available in this "
                                               "build"))
        << fit.messages();
  }
}

// Parents: each record has a mother m and a father f from one set of six
// parents, and the model "m + and(f)" gives both the same effect. A parent's
// cell is mu + u_j whether it is classified as a mother (the overlay left
// out, as a random term in no fixed term) or as a father (the mother left
// out, the overlay landing on the mothers' equations); checked against the
// dense REML maximum with Z = M + F.
TEST(PredictionDesignTermsFit, AnOverlayTermLandsOnTheEquationsOfTheTermBeforeIt) {
  constexpr int parents = 6, n = 48;
  test::Portable_random rng{8080};
  std::vector<double> effect(parents), y, m, f;
  for (double& u : effect) u = 1.2 * rng.normal();
  for (int r = 0; r < n; ++r) {
    const int a = r % parents, b = (a + 1 + (r / parents) % (parents - 1)) % parents;
    m.push_back(a + 1);
    f.push_back(b + 1);
    y.push_back(10.0 + effect[static_cast<std::size_t>(a)] + effect[static_cast<std::size_t>(b)] + rng.normal());
  }
  Api_fit fit({{"y", y}, {"m", m, parents}, {"f", f, parents}});
  fit.process(R"J({"response": "y", "fixed": "mu", "random": "m + and(f)"})J",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predand"})",
              R"(, "predict": [{"classify": "m"}, {"classify": "f"}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Fit_state& s = core->fit_state;
  const auto nr = static_cast<i64>(n);
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model md;
    md.y = y;
    md.X = Mat(nr, 1);
    Mat z(nr, parents);
    for (i64 r = 1; r <= nr; ++r) {
      md.X(r, 1) = 1.0;
      z(r, idx(m[static_cast<std::size_t>(r - 1)])) += 1.0;
      z(r, idx(f[static_cast<std::size_t>(r - 1)])) += 1.0;
    }
    md.random.push_back({.Z = z, .G = th[0] * Mat::identity(parents), .dG = {Mat::identity(parents)}});
    md.R = th[1] * Mat::identity(nr);
    md.dR = {Mat::identity(nr)};
    return md;
  };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  // Each statement: the six parents, then their sum.
  ASSERT_EQ(core->fit_state.pred_count, 2 * (parents + 1));
  for (int statement = 0; statement < 2; ++statement) {
    SCOPED_TRACE(statement == 0 ? "mothers" : "fathers");
    std::vector<double> sum(1 + parents, 0.0);
    for (i64 j = 1; j <= parents + 1; ++j) {
      std::vector<double> u(1 + parents, 0.0);
      if (j <= parents) {
        u[0] = 1.0;
        u[static_cast<std::size_t>(j)] = 1.0;
        for (std::size_t q = 0; q < u.size(); ++q) sum[q] += u[q];
      } else {
        u = sum;
      }
      double xb = 0.0, var = 0.0;
      for (i64 a = 1; a <= 1 + parents; ++a) {
        xb += u[static_cast<std::size_t>(a - 1)] * ref.solution(a, 1);
        for (i64 b = 1; b <= 1 + parents; ++b)
          var += u[static_cast<std::size_t>(a - 1)] * ref.Cinv(a, b) * u[static_cast<std::size_t>(b - 1)];
      }
      const i64 column = statement * (parents + 1) + j;
      EXPECT_NEAR(s.pred_values(column), xb, 1e-7 * (1.0 + std::abs(xb))) << "column " << column;
      EXPECT_NEAR(s.pred_var(s.pred_columns(1, column) + column), var, 1e-7 * (1.0 + std::abs(var)))
          << "column " << column;
    }
  }
}

}  // namespace
}  // namespace tarvex
