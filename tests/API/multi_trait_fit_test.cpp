// Fits of two normal traits through the C interface: the unstructured
// residual of a model with one mean per trait reaches its closed-form REML
// estimate (the sample covariance matrix), and record weights, which such a
// residual cannot take, are refused instead of giving wrong estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

std::string options() {
  return test::fit_options(40, "multi_trait");
}

struct Two_traits {
  std::vector<double> y1, y2, w;
};

Two_traits two_traits(int n) {
  test::Portable_random r{4711};
  Two_traits d;
  for (int i = 0; i < n; ++i) {
    const double e1 = r.normal(), e2 = 0.5 * e1 + 0.8 * r.normal();
    d.y1.push_back(1.0 + e1);
    d.y2.push_back(-1.0 + 0.7 * e2);
    d.w.push_back(1.0 + i % 3);
  }
  return d;
}

TEST(MultiTraitFit, UnstructuredResidualIsTheSampleCovariance) {
  const int n = 60;
  const Two_traits d = two_traits(n);
  double m1 = 0.0, m2 = 0.0;
  for (int i = 0; i < n; ++i) {
    m1 += d.y1[i] / n;
    m2 += d.y2[i] / n;
  }
  double s11 = 0.0, s21 = 0.0, s22 = 0.0;
  for (int i = 0; i < n; ++i) {
    s11 += (d.y1[i] - m1) * (d.y1[i] - m1) / (n - 1);
    s21 += (d.y1[i] - m1) * (d.y2[i] - m2) / (n - 1);
    s22 += (d.y2[i] - m2) * (d.y2[i] - m2) / (n - 1);
  }
  Api_fit fit({{"y1", d.y1}, {"y2", d.y2}});
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "residual": "units:us(trait)"})J",
              options());
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  EXPECT_NEAR(fit.solution("trait", 1), m1, 1e-8);
  EXPECT_NEAR(fit.solution("trait", 2), m2, 1e-8);
  // The table's last three rows are the residual's (1,1), (2,1), (2,2).
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_GE(sigma.size(), 3u);
  const std::size_t k = sigma.size() - 3;
  EXPECT_NEAR(sigma[k], s11, 1e-6 * s11);
  EXPECT_NEAR(sigma[k + 1], s21, 1e-6 * std::fabs(s21));
  EXPECT_NEAR(sigma[k + 2], s22, 1e-6 * s22);
}

// The 2 x 2 matrix of an unstructured trait model from its three table
// rows (1,1), (2,1), (2,2) starting at row k.
Mat trait_matrix(const std::vector<double>& sigma, std::size_t k) {
  Mat s(2, 2);
  s(1, 1) = sigma[k];
  s(2, 1) = s(1, 2) = sigma[k + 1];
  s(2, 2) = sigma[k + 2];
  return s;
}

// Generalised least squares of a bivariate model with both traits on every
// record: the records' (y1, y2) pairs stacked record by record, V their
// covariance, X one column per (trait, treatment) cell.
struct Gls {
  Mat beta, cov;
};
Gls gls(const Mat& X, const Mat& V, const Mat& y) {
  const Mat vi = test::symmetric_pinv(V);
  const Mat cov = test::symmetric_pinv(test::transpose(X) * vi * X);
  return {cov * (test::transpose(X) * vi * y), cov};
}

// A prediction as a combination of the cells (trait t, treatment j).
struct Wanted {
  std::vector<double> c;  // by cell (t - 1) * levels + j
  std::string t_label, trait_label;
};

void expect_predictions(Api_fit& fit, int statement, const std::vector<Wanted>& want, const Gls& ref, int label_t,
                        int label_trait) {
  const std::string table = "TABLE_PREDICT_" + std::to_string(statement);
  SCOPED_TRACE(table);
  const std::vector<double> value = fit.real_output(table + ":VALUE");
  const std::vector<double> se = fit.real_output(table + ":SE");
  ASSERT_EQ(value.size(), want.size());
  ASSERT_EQ(se.size(), want.size());
  std::vector<std::string> t_labels, trait_labels;
  if (label_t > 0) t_labels = fit.strings(table + ":LABEL_" + std::to_string(label_t));
  if (label_trait > 0) trait_labels = fit.strings(table + ":LABEL_" + std::to_string(label_trait));
  for (std::size_t q = 0; q < want.size(); ++q) {
    std::vector<double> padded = want[q].c;  // fixed cells, then any random effects
    padded.resize(static_cast<std::size_t>(ref.beta.rows), 0.0);
    const Mat c = Mat::column(padded);
    const double v = (test::transpose(c) * ref.beta)(1, 1);
    const double s = std::sqrt((test::transpose(c) * ref.cov * c)(1, 1));
    EXPECT_NEAR(value[q], v, 1e-7 * (1.0 + std::fabs(v))) << "row " << q + 1;
    EXPECT_NEAR(se[q], s, 1e-6 * s) << "row " << q + 1;
    if (label_t > 0 && q < t_labels.size()) {
      EXPECT_EQ(t_labels[q], want[q].t_label) << "row " << q + 1;
    }
    if (label_trait > 0 && q < trait_labels.size()) {
      EXPECT_EQ(trait_labels[q], want[q].trait_label) << "row " << q + 1;
    }
  }
  if (label_t > 0) {
    EXPECT_EQ(t_labels.size(), want.size());
  }
  if (label_trait > 0) {
    EXPECT_EQ(trait_labels.size(), want.size());
  }
}

constexpr int n_levels = 3;

// The cell (trait, treatment level) of the predictions: one row per trait
// within each treatment level, the trait innermost.
Wanted cell(int trait, int level) {
  Wanted w{std::vector<double>(2 * n_levels, 0.0), std::to_string(level), trait == 1 ? "y1" : "y2"};
  w.c[static_cast<std::size_t>((trait - 1) * n_levels + level - 1)] = 1.0;
  return w;
}
Wanted trait_mean(int trait) {
  Wanted w{std::vector<double>(2 * n_levels, 0.0), "", trait == 1 ? "y1" : "y2"};
  for (int j = 1; j <= n_levels; ++j) w.c[static_cast<std::size_t>((trait - 1) * n_levels + j - 1)] = 1.0 / n_levels;
  return w;
}

// Predictions of a two-trait fit classify the trait factor, which has no
// column in the data: each cell takes one trait's equations. With one mean
// per trait and treatment and both traits on every record, the predictions
// are the traits' treatment means and their variances the GLS ones under the
// fitted residual matrix. Classifying the treatment alone gives one row per
// trait in each of its cells.
TEST(MultiTraitFit, PredictionsClassifyTheTraits) {
  const int n = 60;
  const Two_traits d = two_traits(n);
  std::vector<double> t(n);
  for (int i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = 1 + (i * 7 % 11) % n_levels;
  // Treatment effects, so that the means differ by level.
  Two_traits y = d;
  for (int i = 0; i < n; ++i) {
    y.y1[static_cast<std::size_t>(i)] += 0.5 * t[static_cast<std::size_t>(i)];
    y.y2[static_cast<std::size_t>(i)] -= 0.3 * t[static_cast<std::size_t>(i)] * t[static_cast<std::size_t>(i)];
  }
  Api_fit fit({{"y1", y.y1}, {"y2", y.y2}, {"T", t, n_levels}});
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait", {"interaction": ["trait", "T"]}]},)J"
              R"J( "residual": "units:us(trait)"})J",
              options(),
              R"J(, "predict": [{"classify": ["trait", "T"]}, {"classify": "T"}, {"classify": "trait"},)J"
              R"J( {"classify": "T", "average": {"trait": [0.25, 0.75]}}, {"classify": "T", "average": "trait"},)J"
              R"J( {"classify": ["trait", "T"], "levels": {"trait": [2]}},)J"
              R"J( {"classify": ["trait", "T"], "levels": {"trait": [3]}},)J"
              R"J( {"classify": "T", "options": {"sed": true}}])J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << fit.messages();
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_GE(sigma.size(), 3u);
  const Mat S = trait_matrix(sigma, sigma.size() - 3);

  // Closed form: the cell means, with variance S(t,t) / n_j.
  std::vector<double> sum(2 * n_levels, 0.0), count(n_levels, 0.0);
  for (int i = 0; i < n; ++i) {
    const auto j = static_cast<std::size_t>(t[static_cast<std::size_t>(i)] - 1);
    sum[j] += y.y1[static_cast<std::size_t>(i)];
    sum[n_levels + j] += y.y2[static_cast<std::size_t>(i)];
    count[j] += 1.0;
  }
  // The dense GLS reference.
  Mat X(2 * n, 2 * n_levels), V(2 * n, 2 * n), Y(2 * n, 1);
  for (int i = 0; i < n; ++i) {
    const int j = static_cast<int>(t[static_cast<std::size_t>(i)]);
    for (int a = 1; a <= 2; ++a) {
      X(2 * i + a, (a - 1) * n_levels + j) = 1.0;
      Y(2 * i + a, 1) = a == 1 ? y.y1[static_cast<std::size_t>(i)] : y.y2[static_cast<std::size_t>(i)];
      for (int b = 1; b <= 2; ++b) V(2 * i + a, 2 * i + b) = S(a, b);
    }
  }
  const Gls ref = gls(X, V, Y);
  for (int a = 1; a <= 2; ++a)
    for (int j = 1; j <= n_levels; ++j) {
      const auto c = static_cast<i64>((a - 1) * n_levels + j);
      const double mean = sum[static_cast<std::size_t>(c - 1)] / count[static_cast<std::size_t>(j - 1)];
      ASSERT_NEAR(ref.beta(c, 1), mean, 1e-9 * (1.0 + std::fabs(mean)));
      ASSERT_NEAR(ref.cov(c, c), S(a, a) / count[static_cast<std::size_t>(j - 1)], 1e-9 * S(a, a));
    }

  std::vector<Wanted> cells;
  for (int j = 1; j <= n_levels; ++j)
    for (int a = 1; a <= 2; ++a) cells.push_back(cell(a, j));
  expect_predictions(fit, 1, cells, ref, 1, 2);
  expect_predictions(fit, 2, cells, ref, 1, 2);
  expect_predictions(fit, 3, {trait_mean(1), trait_mean(2)}, ref, 0, 1);
  // The traits averaged, with weights and equally; one trait named.
  const auto mix = [&](int j, double w1) {
    Wanted w = cell(1, j);
    for (double& c : w.c) c *= w1;
    w.c[static_cast<std::size_t>(n_levels + j - 1)] = 1.0 - w1;
    return w;
  };
  std::vector<Wanted> weighted, equal, second;
  for (int j = 1; j <= n_levels; ++j) {
    weighted.push_back(mix(j, 0.25));
    equal.push_back(mix(j, 0.5));
    second.push_back(cell(2, j));
  }
  expect_predictions(fit, 4, weighted, ref, 1, 0);
  expect_predictions(fit, 5, equal, ref, 1, 0);
  expect_predictions(fit, 6, second, ref, 1, 0);
  // A third trait of two is left out with a warning, not predicted.
  EXPECT_NE(fit.messages().find("predict statement 7 is left out: level 3 of trait is outside its 2 levels"),
            std::string::npos)
      << fit.messages();
  EXPECT_EQ(fit.json("TABLE_PREDICT_7").find("VALUE"), std::string::npos);
  // The rows per trait with their differences: row i of the table holds the
  // prediction, then the SEDs with the earlier rows.
  expect_predictions(fit, 8, cells, ref, 1, 2);
  const std::vector<double> sed = fit.real_output("TABLE_PREDICT_SED_8:VALUES");
  const std::size_t m = cells.size();
  ASSERT_EQ(sed.size(), m * (m + 1) / 2);
  for (std::size_t i = 1; i < m; ++i)
    for (std::size_t k = 0; k < i; ++k) {
      std::vector<double> diff = cells[i].c;
      for (std::size_t q = 0; q < diff.size(); ++q) diff[q] -= cells[k].c[q];
      const Mat c = Mat::column(diff);
      const double want = std::sqrt((test::transpose(c) * ref.cov * c)(1, 1));
      EXPECT_NEAR(sed[i * (i + 1) / 2 + 1 + k], want, 1e-6 * want) << i + 1 << ", " << k + 1;
    }
}

// With correlated block effects of the two traits, a cell of trait and
// treatment leaves the random term out: the GLS estimate under the fitted
// matrices. A cell of trait and block takes the block's predicted effect of
// that trait (the mixed-model equations solved densely), averaged over the
// treatments.
TEST(MultiTraitFit, PredictionsOfTraitsWithCorrelatedBlockEffects) {
  const int n_blocks = 8, per_block = 6, n = n_blocks * per_block;
  constexpr int p = 2 * n_levels;
  test::Portable_random rng{2718};
  std::vector<double> y1, y2, t, blk;
  for (int b = 1; b <= n_blocks; ++b) {
    const double u1 = rng.normal(), u2 = 0.6 * u1 + 0.5 * rng.normal();
    for (int k = 0; k < per_block; ++k) {
      // Unbalanced treatments within blocks.
      const int j = 1 + (b * 5 + k * k) % n_levels;
      const double e1 = rng.normal(), e2 = -0.4 * e1 + 0.9 * rng.normal();
      y1.push_back(2.0 + 0.5 * j + u1 + e1);
      y2.push_back(-1.0 + 0.2 * j * j + 0.8 * u2 + 0.6 * e2);
      t.push_back(j);
      blk.push_back(b);
    }
  }
  Api_fit fit({{"y1", y1}, {"y2", y2}, {"T", t, n_levels}, {"blk", blk, n_blocks}});
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait", {"interaction": ["trait", "T"]}]},)J"
              R"J( "random": "us(trait):blk", "residual": "units:us(trait)"})J",
              R"J({"maxiterations": 60, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() + R"J(traitblk"})J",
              R"J(, "predict": [{"classify": ["trait", "T"]}, {"classify": ["trait", "blk"]}])J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << fit.messages();
  // The table's rows: the scale, the residual's (1,1), (2,1), (2,2), then
  // the block matrix's.
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 7u);
  const Mat S = trait_matrix(sigma, 1), Gb = trait_matrix(sigma, 4);

  // The mixed-model equations, records stacked (y1, y2) record by record;
  // the fixed cells (trait, treatment) then the effects (block, trait).
  const Mat Si = test::symmetric_pinv(S), Gi = test::symmetric_pinv(Gb);
  Mat W(2 * n, p + 2 * n_blocks), Ri(2 * n, 2 * n), Y(2 * n, 1), Ginv(p + 2 * n_blocks, p + 2 * n_blocks);
  for (int i = 0; i < n; ++i) {
    const int j = static_cast<int>(t[static_cast<std::size_t>(i)]), b = static_cast<int>(blk[static_cast<std::size_t>(i)]);
    for (int a = 1; a <= 2; ++a) {
      W(2 * i + a, (a - 1) * n_levels + j) = 1.0;
      W(2 * i + a, p + (b - 1) * 2 + a) = 1.0;
      Y(2 * i + a, 1) = a == 1 ? y1[static_cast<std::size_t>(i)] : y2[static_cast<std::size_t>(i)];
      for (int c = 1; c <= 2; ++c) Ri(2 * i + a, 2 * i + c) = Si(a, c);
    }
  }
  for (int b = 0; b < n_blocks; ++b)
    for (int a = 1; a <= 2; ++a)
      for (int c = 1; c <= 2; ++c) Ginv(p + 2 * b + a, p + 2 * b + c) = Gi(a, c);
  const Mat C = test::transpose(W) * Ri * W + Ginv;
  const Mat Cinv = test::symmetric_pinv(C);
  const Gls ref{Cinv * (test::transpose(W) * Ri * Y), Cinv};

  std::vector<Wanted> cells;
  for (int j = 1; j <= n_levels; ++j)
    for (int a = 1; a <= 2; ++a) cells.push_back(cell(a, j));
  expect_predictions(fit, 1, cells, ref, 1, 2);
  std::vector<Wanted> blocks;
  for (int b = 1; b <= n_blocks; ++b)
    for (int a = 1; a <= 2; ++a) {
      Wanted w = trait_mean(a);
      w.t_label = std::to_string(b);
      w.c.resize(p + 2 * n_blocks, 0.0);
      w.c[static_cast<std::size_t>(p + (b - 1) * 2 + a - 1)] = 1.0;
      blocks.push_back(w);
    }
  expect_predictions(fit, 2, blocks, ref, 1, 2);
}

// Correlated genotype effects of two traits beside trait-specific
// environment means: the fit is the dense REML maximum under the same
// parameterisation (trait, then trait:env with its first level aliased).
// The fit adds env and g as unfitted terms of their own; their 13 zero
// effects used to fill TABLE_SLN (41 rows for the 28 effects of the model)
// and the brief listing ("10 effects fitted (10 are zero)" for g).
TEST(MultiTraitFit, CorrelatedGenotypeEffectsMatchTheDenseRemlAndListOnlyTheirEffects) {
  constexpr int n_g = 10, n_env = 3, reps = 2, n = n_g * n_env * reps;
  test::Portable_random rng{6113};
  std::vector<double> y1, y2, env, g;
  for (int k = 1; k <= n_g; ++k) {
    const double u1 = rng.normal(), u2 = 0.5 * u1 + 0.8 * rng.normal();
    for (int r = 0; r < reps; ++r)
      for (int e = 1; e <= n_env; ++e) {
        const double e1 = rng.normal(), e2 = 0.3 * e1 + 0.7 * rng.normal();
        y1.push_back(1.0 + 0.4 * e + u1 + e1);
        y2.push_back(2.0 - 0.6 * e + u2 + e2);
        env.push_back(e);
        g.push_back(k);
      }
  }
  // Records stacked (y1, y2); X: trait_y, trait_y2, then (y, env 2),
  // (y, env 3), (y2, env 2), (y2, env 3); Z: (g, trait).
  const auto sym = [](double a, double b, double c) {
    Mat m(2, 2);
    m(1, 1) = a;
    m(2, 1) = m(1, 2) = b;
    m(2, 2) = c;
    return m;
  };
  const Mat I_g = Mat::identity(n_g), I_n = Mat::identity(n);
  const std::vector<Mat> unit = {sym(1, 0, 0), sym(0, 1, 0), sym(0, 0, 1)};
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.X = Mat(2 * n, 6);
    Mat Z(2 * n, 2 * n_g);
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const int e = static_cast<int>(env[k]), gi = static_cast<int>(g[k]);
      for (int a = 1; a <= 2; ++a) {
        m.y.push_back(a == 1 ? y1[k] : y2[k]);
        m.X(2 * i + a, a) = 1.0;
        if (e > 1) m.X(2 * i + a, 2 + 2 * (a - 1) + e - 1) = 1.0;
        Z(2 * i + a, 2 * (gi - 1) + a) = 1.0;
      }
    }
    m.random.push_back({.Z = Z, .G = test::kron(I_g, sym(th[0], th[1], th[2])),
                        .dG = {test::kron(I_g, unit[0]), test::kron(I_g, unit[1]), test::kron(I_g, unit[2])}});
    m.R = test::kron(I_n, sym(th[3], th[4], th[5]));
    m.dR = {test::kron(I_n, unit[0]), test::kron(I_n, unit[1]), test::kron(I_n, unit[2])};
    return m;
  };
  const auto positive_definite = [](double a, double b, double c) { return a > 0.0 && c > 0.0 && a * c > b * b; };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 0.2, 1.0, 1.0, 0.1, 1.0}, [&](const std::vector<double>& t) {
        return positive_definite(t[0], t[1], t[2]) && positive_definite(t[3], t[4], t[5]);
      });
  const test::Reml_result ref = test::reml_evaluate(build(theta));

  Api_fit fit({{"y", y1}, {"y2", y2}, {"env", env, n_env}, {"g", g, n_g}});
  ASSERT_TRUE(fit.output_to_files());
  const std::string root = testing::TempDir() + "traitgeno";
  fit.process(R"J({"response": ["y", "y2"], "fixed": "trait + trait:env", "random": "us(trait):g",)J"
              R"J( "residual": "units:us(trait)"})J",
              R"J({"maxiterations": 60, "extra": 4, "tmp_file_root": ")J" + root + R"J("})J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << fit.messages();
  EXPECT_NE(fit.messages().find("forming 28 equations"), std::string::npos) << fit.messages();
  EXPECT_NE(fit.messages().find("2 singularities detected in design matrix"), std::string::npos) << fit.messages();
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-5);
  int df = 0, st = -1;
  ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
  EXPECT_EQ(df, 2 * n - 6);
  // The scale, the residual's (1,1), (2,1), (2,2), then the genotypes'.
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 7u);
  const int from_theta[] = {3, 4, 5, 0, 1, 2};
  for (std::size_t q = 0; q < 6; ++q) {
    const double want = theta[static_cast<std::size_t>(from_theta[q])];
    EXPECT_NEAR(sigma[q + 1], want, 1e-4 * (0.1 + std::fabs(want))) << "row " << q + 2;
  }

  // TABLE_SLN: trait:env (6, the first level of each trait aliased), trait
  // (2), then the genotype effects of y and of y2.
  const std::vector<std::string> labels = fit.strings("TABLE_SLN:LABEL");
  const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
  ASSERT_EQ(labels.size(), 28u) << fit.json("TABLE_SLN");
  ASSERT_EQ(effect.size(), 28u);
  EXPECT_EQ(labels[8], "us(trait):g_y:1");
  EXPECT_EQ(labels[27], "us(trait):g_y2:10");
  for (int a = 1; a <= 2; ++a)
    for (int k = 1; k <= n_g; ++k) {
      const double want = ref.solution(6 + 2 * (k - 1) + a, 1);
      EXPECT_NEAR(effect[static_cast<std::size_t>(8 + (a - 1) * n_g + k - 1)], want, 1e-4 * (1.0 + std::fabs(want)))
          << "trait " << a << ", g " << k;
    }
  // The brief listing's lines of effects fitted ("(i4, 1x, a31, i8, ...")
  // name model terms only.
  std::ifstream listing(root + ".tvq");
  ASSERT_TRUE(listing.good()) << root << ".tvq";
  std::string line;
  std::vector<std::string> listed;
  while (std::getline(listing, line))
    if (line.size() > 36 && line.find(" effects fitted") != std::string::npos) {
      std::string label = line.substr(5, 31);
      label.erase(label.find_last_not_of(' ') + 1);
      listed.push_back(label);
    }
  EXPECT_EQ(listed, std::vector<std::string>{"us(trait):g"});
}

// Record weights of such a fit reached the weight sum but not the equations
// (a constant weight of 2, which halves every residual variance, left the
// estimates within 6% of the unweighted ones), and the default residual made
// of them stopped with an internal error. Both are refused with a message.
TEST(MultiTraitFit, WeightsOfAnUnstructuredResidualAreRefused) {
  const Two_traits d = two_traits(30);
  for (const char* residual : {R"J(, "residual": "units:us(trait)")J", ""}) {
    SCOPED_TRACE(residual);
    Api_fit fit({{"y1", d.y1}, {"y2", d.y2}, {"w", d.w}});
    fit.process(std::string(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "weights": "w")J") +
                    residual + "}",
                options());
    EXPECT_EQ(fit.status, 4);
    EXPECT_NE(fit.messages().find("weights in a model of more than one trait are not available in this build"),
              std::string::npos)
        << fit.messages();
  }
}

}  // namespace
}  // namespace tarvex
