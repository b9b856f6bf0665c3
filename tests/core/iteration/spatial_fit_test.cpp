// Fits with spatial correlation models on plot coordinates, through the
// real fit job, against the dense REML engine of the tests maximised here
// by Fisher scoring on the same records: a simulated field trial along a
// row of plots, two records per plot, with an exponential correlation of
// the plot effects (the records' own residual acting as the nugget).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fit_fixture.hpp"
#include "tvq_object_type.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The structure of the model's structured term (the last one, 0: none).
i64 structure_of_the_structured_term(const Core_data& core) {
  i64 t = 0;
  for (i64 k = 1; k <= core.terms.nfactp; ++k)
    if (core.vstructs.tyfact(k) >= tyfact_structure_unit) t = core.vstructs.tyfact(k) % tyfact_structure_unit;
  return t;
}

// Plot effects correlated as theta^distance between plot positions (a
// first-order autoregression in steps of the positions, variance 2), two
// records per plot with unit residual variance; fitted with exp(plot) (or
// mat(plot)),
// the positions given as the plots' coordinates when `coord`, else the
// plot numbers themselves. The library's estimates must equal the dense
// engine's REML maximum.
void fit_and_compare(const std::vector<double>& pos, bool coord, std::uint64_t seed, double theta_true, int reps,
                     const std::string& fn = "exp") {
  const i64 plots = static_cast<i64>(pos.size());
  std::mt19937_64 g(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> u(static_cast<std::size_t>(plots));
  u[0] = std::sqrt(2.0) * z(g);
  for (i64 i = 1; i < plots; ++i) {
    const double rho = std::pow(theta_true, pos[std::size_t(i)] - pos[std::size_t(i - 1)]);
    u[std::size_t(i)] = rho * u[std::size_t(i - 1)] + std::sqrt(2.0 * (1 - rho * rho)) * z(g);
  }
  std::vector<double> y, plot;
  for (i64 i = 0; i < plots; ++i)
    for (int r = 0; r < reps; ++r) {
      y.push_back(10.0 + u[std::size_t(i)] + z(g));
      plot.push_back(double(i + 1));
    }
  std::string arg = R"("plot")";
  if (coord) {
    arg = R"({"term_name": "plot", "coord": [)";
    for (i64 i = 0; i < plots; ++i) arg += (i ? ", " : "") + std::to_string(pos[std::size_t(i)]);
    arg += "]}";
  }
  test::Fit_fixture f(true);
  f.run({{"y", y}, {"plot", plot, int(plots)}},
        R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"name": ")" + fn + R"(", "arguments": [)" + arg +
            "]}]}}");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages());
  const Variance_structure_tables& vs = f.core.vstructs;
  // The term's ratio to the residual scale, then the correlation.
  const i64 t = structure_of_the_structured_term(f.core);
  ASSERT_GE(t, 1);
  const i64 first = vs.struc(struc_first, t);
  ASSERT_EQ(vs.struc(struc_class, t), vclass_spatial);
  // mat: the Matern range phi with the smoothness 1/2, theta = exp(-1 / phi).
  const double theta = fn == "mat" ? std::exp(-1.0 / vs.gammas(first)) : vs.gammas(first);
  const double s2 = f.core.fit_state.sigma2;
  const double su = vs.gammas(first + 1) * s2;

  // The dense engine's REML maximum over (su, theta, se) by Fisher scoring.
  auto build = [&](const std::vector<double>& p) {
    test::Reml_model m;
    m.y = y;
    const i64 n = static_cast<i64>(y.size());
    m.X = test::Mat(n, 1);
    test::Mat z(n, plots), c(plots, plots), dc(plots, plots);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      z(i, static_cast<i64>(plot[std::size_t(i - 1)])) = 1.0;
    }
    for (i64 i = 1; i <= plots; ++i)
      for (i64 j = 1; j <= plots; ++j) {
        const double d = std::fabs(pos[std::size_t(i - 1)] - pos[std::size_t(j - 1)]);
        c(i, j) = std::pow(p[1], d);
        dc(i, j) = d == 0.0 ? 0.0 : d * std::pow(p[1], d - 1.0);
      }
    m.random.push_back({.Z = z, .G = p[0] * c, .dG = {c, p[0] * dc}});
    m.R = p[2] * test::Mat::identity(n);
    m.dR = {test::Mat::identity(n)};
    return m;
  };
  const std::vector<double> p = test::reml_maximum(build, {2.0, 0.6, 1.0});
  EXPECT_NEAR(su, p[0], 1e-4 * p[0]);
  EXPECT_NEAR(theta, p[1], 1e-4 * p[1]);
  EXPECT_NEAR(s2, p[2], 1e-4 * p[2]);
}

TEST(SpatialFit, ExponentialPlotEffectsOnPlotNumbers) {
  std::vector<double> pos;
  for (int i = 1; i <= 30; ++i) pos.push_back(i);
  fit_and_compare(pos, false, 41, 0.6, 2);
}

// The Matern correlation with its default smoothness 1/2 on the same plots:
// the exponential in another parameter, so the same REML maximum.
TEST(SpatialFit, MaternOneHalfPlotEffectsOnPlotNumbers) {
  std::vector<double> pos;
  for (int i = 1; i <= 60; ++i) pos.push_back(i);
  fit_and_compare(pos, false, 43, 0.5, 3, "mat");
}

TEST(SpatialFit, ExponentialPlotEffectsOnGivenCoordinates) {
  std::vector<double> pos;
  double x = 0.0;
  for (int i = 1; i <= 60; ++i) {
    x += i % 4 == 0 ? 2.5 : 1.0;
    pos.push_back(x);
  }
  fit_and_compare(pos, true, 43, 0.5, 3);
}

// A field of 6 rows x 8 columns with plot effects correlated as
// theta_r^|row distance| theta_c^|column distance| (the separable form,
// exp(row):exp(col), a direct product of two spatial structures), two
// records per plot; the fit reaches the dense engine's REML maximum. The
// term's variance, added by the set-up, is the column structure's common
// variance.
TEST(SpatialFit, SeparableExponentialFieldMatchesTheDenseEngine) {
  const i64 rows = 6, cols = 8, plots = rows * cols;
  std::mt19937_64 g(47);
  std::normal_distribution<double> z(0.0, 1.0);
  auto corr = [&](const std::vector<double>& p, i64 a, i64 b) {
    // plots numbered row-major from 0
    const double dr = std::fabs(double(a / cols - b / cols)), dc = std::fabs(double(a % cols - b % cols));
    return std::pow(p[1], dr) * std::pow(p[2], dc);
  };
  // Plot effects by a Cholesky factor of the true matrix (variance 1.5, 0.5, 0.7).
  const std::vector<double> truth = {1.5, 0.5, 0.7};
  test::Mat c(plots, plots);
  for (i64 a = 0; a < plots; ++a)
    for (i64 b = 0; b < plots; ++b) c(a + 1, b + 1) = truth[0] * corr(truth, a, b);
  const test::Symmetric_eigen e = test::symmetric_eigen(c);
  std::vector<double> w(static_cast<std::size_t>(plots)), u(static_cast<std::size_t>(plots), 0.0);
  for (double& x : w) x = z(g);
  for (i64 a = 1; a <= plots; ++a)
    for (i64 k = 1; k <= plots; ++k)
      u[std::size_t(a - 1)] += e.vectors(a, k) * std::sqrt(std::max(e.values[std::size_t(k - 1)], 0.0)) * w[std::size_t(k - 1)];
  std::vector<double> y, row, col, plot;
  for (i64 a = 0; a < plots; ++a)
    for (int r = 0; r < 2; ++r) {
      y.push_back(5.0 + u[std::size_t(a)] + z(g));
      row.push_back(double(a / cols + 1));
      col.push_back(double(a % cols + 1));
      plot.push_back(double(a));
    }
  test::Fit_fixture f(true);
  f.run({{"y", y}, {"row", row, int(rows)}, {"col", col, int(cols)}},
        R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": [{"name": "exp", "arguments": ["row"]}, {"name": "exp", "arguments": ["col"]}]}]}})",
        R"({"extra": 4})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages());
  const Variance_structure_tables& vs = f.core.vstructs;
  double theta_row = 0.0, theta_col = 0.0, ratio = 0.0;
  for (i64 j = 1; j <= vs.nstruc; ++j) {
    if (vs.struc(struc_class, j) != vclass_spatial) continue;
    const i64 q = vs.struc(struc_first, j);
    (vs.struc(struc_order, j) == rows ? theta_row : theta_col) = vs.gammas(q);
    if (vs.struc(struc_nparam, j) == 2) ratio = vs.gammas(q + 1);
  }
  for (i64 k = 1; k <= f.core.terms.nfactp; ++k)
    if (vs.tyfact(k) >= 1 && vs.tyfact(k) < tyfact_structure_unit && ratio == 0.0) ratio = vs.gammas(vs.tyfact(k));
  const double s2 = f.core.fit_state.sigma2;

  auto build = [&](const std::vector<double>& p) {
    test::Reml_model m;
    m.y = y;
    const i64 n = static_cast<i64>(y.size());
    m.X = test::Mat(n, 1);
    test::Mat zz(n, plots), cc(plots, plots), d1(plots, plots), d2(plots, plots);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      zz(i, static_cast<i64>(plot[std::size_t(i - 1)]) + 1) = 1.0;
    }
    for (i64 a = 0; a < plots; ++a)
      for (i64 b = 0; b < plots; ++b) {
        const double dr = std::fabs(double(a / cols - b / cols)), dc = std::fabs(double(a % cols - b % cols));
        const double v = corr(p, a, b);
        cc(a + 1, b + 1) = v;
        d1(a + 1, b + 1) = dr == 0.0 ? 0.0 : p[0] * v * dr / p[1];
        d2(a + 1, b + 1) = dc == 0.0 ? 0.0 : p[0] * v * dc / p[2];
      }
    m.random.push_back({.Z = zz, .G = p[0] * cc, .dG = {cc, d1, d2}});
    m.R = p[3] * test::Mat::identity(n);
    m.dR = {test::Mat::identity(n)};
    return m;
  };
  const std::vector<double> p = test::reml_maximum(build, {1.5, 0.5, 0.7, 1.0});
  // The likelihood is flat in the row correlation, so the log-likelihood
  // stopping rule alone leaves the parameters about 1e-3 from the maximum;
  // the job asks for a few iterations past convergence ("extra").
  const std::vector<double> lib = {ratio * s2, theta_row, theta_col, s2};
  EXPECT_NEAR(test::reml_evaluate(build(lib)).loglik, test::reml_evaluate(build(p)).loglik, 1e-6);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(lib[k], p[k], 1e-4 * p[k]) << k;
}

// A residual with an exponential correlation along a transect of 60 plots
// (the plot numbers, read from the records as the coordinates), through the
// model-fit object's process call: without a nugget (V = s2 theta^|i-j|)
// and with one (a random units term, V + s2 g I). The fit reaches the dense
// engine's REML maximum.
TEST(SpatialFit, ExponentialResidualWithAndWithoutNugget) {
  const i64 n = 60;
  std::mt19937_64 g(53);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> y, plot;
  double e = 0.0;
  for (i64 i = 1; i <= n; ++i) {
    e = i == 1 ? z(g) : 0.6 * e + std::sqrt(1 - 0.36) * z(g);
    y.push_back(5.0 + std::sqrt(1.5) * e + std::sqrt(0.5) * z(g));
    plot.push_back(double(i));
  }
  for (const bool nugget : {false, true}) {
    SCOPED_TRACE(nugget ? "with a nugget" : "without a nugget");
    std::unique_ptr<Tvq_object> obj;
    Error_handler setup;
    allocate_tvq_object(setup, obj);
    std::vector<double> m = y;
    m.insert(m.end(), plot.begin(), plot.end());
    udst_add(obj->core_data.datasets, setup,
             R"({"dataset": {"name": "sim", "storage_order": "so_column_major", "number_of_observations": 60, )"
             R"("variables": [{"name": "y"}, {"name": "plot", "number_of_levels": 60}]}})",
             m.data(), n, 2);
    ASSERT_EQ(setup.count, 0);
    Error_handler errh;
    tvq_process(errh, *obj,
                nugget ? R"j({"model": {"response": "y", "fixed": "mu", "random": "units", "residual": "exp(plot)"},
                             "options": {"extra": 4}})j"
                       : R"j({"model": {"response": "y", "fixed": "mu", "residual": "exp(plot)"},
                             "options": {"extra": 4}})j");
    ASSERT_FALSE(errh.terminate) << errh.message(errh.count).message;
    EXPECT_EQ(obj->core_data.fit_job.final_message, "LogL Converged");
    const Variance_structure_tables& vs = obj->core_data.vstructs;
    const double s2 = obj->core_data.fit_state.sigma2;
    double theta = 0.0, ratio = 0.0;
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_class, j) == vclass_spatial) theta = vs.gammas(vs.struc(struc_first, j));
    for (i64 t = 1; t <= obj->core_data.terms.nfactp; ++t)
      if (vs.tyfact(t) >= 1 && vs.tyfact(t) < tyfact_structure_unit && vs.gtype(vs.tyfact(t)) == gtype_gamma)
        ratio = vs.gammas(vs.tyfact(t));
    if (nugget) {
      ASSERT_GT(ratio, 0.0);
    }

    auto build = [&](const std::vector<double>& p) {
      test::Reml_model r;
      r.y = y;
      r.X = test::Mat(n, 1);
      test::Mat c(n, n), dc(n, n);
      for (i64 i = 1; i <= n; ++i) {
        r.X(i, 1) = 1.0;
        for (i64 k = 1; k <= n; ++k) {
          const double d = std::fabs(double(i - k));
          c(i, k) = std::pow(p[1], d);
          dc(i, k) = d == 0.0 ? 0.0 : d * std::pow(p[1], d - 1.0);
        }
      }
      r.R = p[0] * c;
      r.dR = {c, p[0] * dc};
      if (nugget) {
        r.random.push_back({.Z = test::Mat::identity(n), .G = p[2] * test::Mat::identity(n),
                            .dG = {test::Mat::identity(n)}});
      }
      return r;
    };
    std::vector<double> p = nugget ? std::vector<double>{1.5, 0.6, 0.5} : std::vector<double>{1.5, 0.6};
    for (int it = 0; it < 100; ++it) {
      const test::Reml_result r = test::reml_evaluate(build(p));
      // Parameters are numbered random terms first: rotate to (s2, theta, nugget).
      const std::size_t np = p.size();
      std::vector<double> sc(np);
      test::Mat ai(static_cast<i64>(np), static_cast<i64>(np));
      const std::size_t off = nugget ? 1 : 0;  // the nugget's derivative comes first
      for (std::size_t a = 0; a < np; ++a) {
        const std::size_t ra = a < np - off ? a + off : 0;
        sc[a] = r.scores[ra];
        for (std::size_t b = 0; b < np; ++b) {
          const std::size_t rb = b < np - off ? b + off : 0;
          ai(static_cast<i64>(a + 1), static_cast<i64>(b + 1)) = r.ai(static_cast<i64>(ra + 1), static_cast<i64>(rb + 1));
        }
      }
      const test::Mat step = test::symmetric_pinv(ai) * test::Mat::column(sc);
      double change = 0.0;
      for (std::size_t k = 0; k < np; ++k) {
        p[k] += step(static_cast<i64>(k) + 1, 1);
        change = std::max(change, std::fabs(step(static_cast<i64>(k) + 1, 1)) / std::fabs(p[k]));
      }
      if (change < 1e-12) break;
    }
    // Past the log-likelihood stopping rule the job runs a few more
    // iterations ("extra"), which take the parameters to the maximum.
    std::vector<double> lib = {s2, theta};
    if (nugget) lib.push_back(ratio * s2);
    EXPECT_NEAR(test::reml_evaluate(build(lib)).loglik, test::reml_evaluate(build(p)).loglik, 1e-6);
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(lib[k], p[k], 1e-4 * p[k]) << k;
  }
}

// Plot effects on a 5 x 4 grid of (x, y) coordinates, each plot read three
// times, with correlation theta^(|dx| + |dy|) between plots: the spatial
// model takes its points from the factor that fac(x, y) makes of the
// coordinate columns, and reaches the dense engine's REML maximum.
TEST(SpatialFit, ExponentialOnTheDistinctPointsOfFac) {
  const i64 plots = 20, reps = 3;
  std::vector<double> px, py;
  for (i64 i = 0; i < plots; ++i) {
    px.push_back(double(i % 5 + 1));
    py.push_back(double(i / 5 + 1) * 1.5);
  }
  auto correlation = [&](double theta) {
    test::Mat c(plots, plots), dc(plots, plots);
    for (i64 i = 1; i <= plots; ++i)
      for (i64 j = 1; j <= plots; ++j) {
        const double d = std::fabs(px[std::size_t(i - 1)] - px[std::size_t(j - 1)]) +
                         std::fabs(py[std::size_t(i - 1)] - py[std::size_t(j - 1)]);
        c(i, j) = std::pow(theta, d);
        dc(i, j) = d == 0.0 ? 0.0 : d * std::pow(theta, d - 1.0);
      }
    return std::pair{c, dc};
  };
  // u = L z with L L' = 2 C(0.5), by a Cholesky factor written here.
  const test::Mat c = correlation(0.5).first;
  test::Mat l(plots, plots);
  for (i64 j = 1; j <= plots; ++j) {
    double s = 2.0 * c(j, j);
    for (i64 k = 1; k < j; ++k) s -= l(j, k) * l(j, k);
    l(j, j) = std::sqrt(s);
    for (i64 i = j + 1; i <= plots; ++i) {
      double t = 2.0 * c(i, j);
      for (i64 k = 1; k < j; ++k) t -= l(i, k) * l(j, k);
      l(i, j) = t / l(j, j);
    }
  }
  std::mt19937_64 g(71);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> zu(std::size_t(plots), 0.0), u(std::size_t(plots), 0.0);
  for (double& v : zu) v = z(g);
  for (i64 i = 1; i <= plots; ++i)
    for (i64 k = 1; k <= i; ++k) u[std::size_t(i - 1)] += l(i, k) * zu[std::size_t(k - 1)];
  std::vector<double> y, x, yy, plot;
  for (i64 r = 0; r < reps; ++r)
    for (i64 i = 0; i < plots; ++i) {
      y.push_back(10.0 + u[std::size_t(i)] + z(g));
      x.push_back(px[std::size_t(i)]);
      yy.push_back(py[std::size_t(i)]);
      plot.push_back(double(i + 1));
    }
  test::Fit_fixture f(true);
  f.run({{"y", y}, {"x", x}, {"yy", yy}},
        R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"name": "exp", "arguments": [)"
        R"({"name": "fac", "arguments": ["x", "yy"]}]}]}})", R"({"extra": 15, "maximum_number_of_threads": 1})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages());
  const Variance_structure_tables& vs = f.core.vstructs;
  const i64 t = structure_of_the_structured_term(f.core);
  ASSERT_GE(t, 1);
  ASSERT_EQ(vs.struc(struc_class, t), vclass_spatial);
  const i64 first = vs.struc(struc_first, t);
  const double s2 = f.core.fit_state.sigma2;
  const std::vector<double> lib = {vs.gammas(first + 1) * s2, vs.gammas(first), s2};

  const i64 n = static_cast<i64>(y.size());
  auto build = [&](const std::vector<double>& p) {
    test::Reml_model m;
    m.y = y;
    m.X = test::Mat(n, 1);
    test::Mat zm(n, plots);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      zm(i, static_cast<i64>(plot[std::size_t(i - 1)])) = 1.0;
    }
    const auto [cc, dc] = correlation(p[1]);
    m.random.push_back({.Z = zm, .G = p[0] * cc, .dG = {cc, p[0] * dc}});
    m.R = p[2] * test::Mat::identity(n);
    m.dR = {test::Mat::identity(n)};
    return m;
  };
  const std::vector<double> p = test::reml_maximum(build, {2.0, 0.5, 1.0});
  EXPECT_NEAR(test::reml_evaluate(build(lib)).loglik, test::reml_evaluate(build(p)).loglik, 1e-6);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(lib[k], p[k], 1e-4 * p[k]) << k;
}

}  // namespace
}  // namespace tarvex
