// The per-term reports that the solutions pass writes to the residual-check
// file of a fit with output to files, through the C interface: the
// fitted, empirical and rescaled matrices of an unstructured genotype by
// environment term, the grid variogram of an AR(1) x AR(1) field term, the
// sample variogram of an exponential field on scattered points, and the
// fitted-spline listing. References computed in the test: the fitted matrix
// from the fitted parameters; the effects from the fitted values of the
// records (fitted value minus the fixed part), placed by the records' own
// levels and coordinates, and their cross products, semivariances and
// spline values by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "fortran_format.hpp"
#include "genotype_environment_data.hpp"
#include "portable_random.hpp"
#include "result_files.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;
using Matrix = std::vector<std::vector<double>>;

using test::joined;
using test::read_lines;

// Fits `model` with result files under a folder of its own; the files' root.
std::string fit_with_files(Api_fit& fit, const std::string& model, const std::string& name) {
  EXPECT_TRUE(fit.output_to_files());
  const std::string root = test::result_root("sidereports_", name);
  fit.process(model, R"({"maxiterations": 40, "tmp_file_root": ")" + root + "\"}");
  return root;
}

// Each record's fitted value less `fixed`, the fixed part of its fit.
std::vector<double> fitted_less(Api_fit& fit, const std::vector<double>& fixed) {
  std::vector<double> v = fit.real_output("TABLE_YHT:YHAT");
  EXPECT_EQ(v.size(), fixed.size());
  for (std::size_t i = 0; i < v.size() && i < fixed.size(); ++i) v[i] -= fixed[i];
  return v;
}

std::size_t find_line(const std::vector<std::string>& lines, const std::string& l) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), l) - lines.begin());
}

// A row of a covariance \ correlation display: covariances up to the
// diagonal, correlations beyond, eight to a line.
std::string covariance_row(const Matrix& v, std::size_t k) {
  std::vector<Fortran_value> row;
  for (std::size_t l = 0; l < v.size(); ++l)
    row.emplace_back(l <= k ? v[k][l] : v[k][l] / std::sqrt(std::fabs(v[k][k] * v[l][l])));
  return fformat("(8(1x,g10.3))", row);
}

// Genotypes in three environments, two replicates, genotype effects
// correlated across environments. An unstructured term shows its fitted
// matrix, then the empirical matrix of its effects and that matrix
// rescaled to the fitted variances; a diagonal term the last two only.
TEST(SolutionSideReportsFit, GenotypeByEnvironmentTermMatricesFollowTheFitAndItsEffects) {
  struct Case {
    const char* term;
    i64 cls;
  };
  constexpr int envs = test::met_envs, gens = 36;
  const test::Met d = test::simulate_met(9091, gens);
  for (const Case& c : {Case{"us(env):gen", vclass_us}, Case{"diag(env):gen", vclass_diag}}) {
    SCOPED_TRACE(c.term);
    Api_fit fit({{"y", d.y}, {"env", d.env, envs}, {"gen", d.gen, gens}});
    const std::string root = fit_with_files(
        fit, R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": ")J" + std::string(c.term) + "\"}",
        c.cls == vclass_us ? "us" : "diag");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Variance_structure_tables& vs = core->vstructs;
    i64 j = 0;
    for (i64 k = 1; k <= vs.nstruc; ++k)
      if (vs.struc(struc_class, k) == c.cls) j = k;
    ASSERT_GT(j, 0);
    // The fitted matrix on the data scale: the parameters are ratios to sigma^2.
    const double s2 = fit.real_scalar("SCALAR_SIGMA2");
    const i64 first = vs.struc(struc_first, j);
    Matrix V(envs, std::vector<double>(envs, 0.0));
    for (int a = 0; a < envs; ++a)
      for (int b = 0; b <= a; ++b)
        if (c.cls == vclass_us) {
          V[std::size_t(a)][std::size_t(b)] = V[std::size_t(b)][std::size_t(a)] =
              s2 * vs.gammas(first + a * (a + 1) / 2 + b);
        } else if (a == b) {
          V[std::size_t(a)][std::size_t(a)] = s2 * vs.gammas(first + a);
        }
    // The effects of each genotype in each environment from the records'
    // fitted values: yhat - mu - env effect. TABLE_SLN lists env, then mu.
    const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
    std::vector<double> fixed;
    for (const double e : d.env) fixed.push_back(effect[3] + effect[std::size_t(e - 1)]);
    const std::vector<double> v = fitted_less(fit, fixed);
    Matrix u(gens, std::vector<double>(envs));
    for (std::size_t i = 0; i < v.size(); ++i) u[std::size_t(d.gen[i] - 1)][std::size_t(d.env[i] - 1)] = v[i];
    Matrix S(envs, std::vector<double>(envs, 0.0));
    for (int a = 0; a < envs; ++a)
      for (int b = 0; b < envs; ++b) {
        for (int g = 0; g < gens; ++g) S[std::size_t(a)][std::size_t(b)] += u[std::size_t(g)][std::size_t(a)] * u[std::size_t(g)][std::size_t(b)];
        S[std::size_t(a)][std::size_t(b)] /= gens - 1;
      }
    const std::vector<std::string> res = read_lines(root + ".res");
    const std::string name = c.term + std::string(48 - std::string(c.term).size(), ' ');
    const std::string heading = " Covariance \\\\ Variance \\\\ Correlation matrix from " + name;
    const std::size_t fitted = find_line(res, heading + "[FITTED]");
    if (c.cls == vclass_us) {
      ASSERT_LT(fitted + 4, res.size()) << joined(res);
      for (std::size_t a = 0; a < envs; ++a) EXPECT_EQ(res[fitted + 1 + a], covariance_row(V, a)) << a;
      EXPECT_EQ(res[fitted + 4], "");
    } else {
      EXPECT_EQ(fitted, res.size()) << joined(res);
    }
    const std::size_t blups = find_line(res, heading + "[BLUPS]");
    ASSERT_LT(blups + 7, res.size()) << joined(res);
    if (c.cls == vclass_us) {
      EXPECT_EQ(blups, fitted + 5);
    }
    // Three significant digits: the fit's effects and those of its fitted
    // values agree to rounding.
    for (std::size_t a = 0; a < envs; ++a) EXPECT_EQ(res[blups + 1 + a], covariance_row(S, a)) << a;
    EXPECT_EQ(res[blups + 4], "");
    EXPECT_EQ(res[blups + 5], " Rescaled Covariance \\\\ Variance matrix from " + name);
    for (std::size_t a = 0; a < envs; ++a) {
      std::vector<Fortran_value> row;
      const double fa = std::sqrt(V[a][a] / S[a][a]);
      for (std::size_t b = 0; b <= a; ++b) row.emplace_back(fa * S[a][b] * std::sqrt(V[b][b] / S[b][b]));
      EXPECT_EQ(res[blups + 6 + a], fformat("(6(1x,g13.5))", row)) << a;
    }
  }
}

// An AR(1) x AR(1) field term of 10 rows by 12 columns over plot noise:
// the "M" line with the term's number, then the grid variogram of its
// effects by row lag and column lag.
TEST(SolutionSideReportsFit, FieldTermGetsTheGridVariogramOfItsEffects) {
  constexpr int R = 10, C = 12;
  test::Portable_random rng{4711};
  std::vector<double> f(R * C);
  for (double& v : f) v = rng.normal();
  for (int i = 0; i < R; ++i)
    for (int c = 1; c < C; ++c) f[std::size_t(i * C + c)] = 0.5 * f[std::size_t(i * C + c - 1)] + std::sqrt(0.75) * f[std::size_t(i * C + c)];
  for (int c = 0; c < C; ++c)
    for (int i = 1; i < R; ++i) f[std::size_t(i * C + c)] = 0.6 * f[std::size_t((i - 1) * C + c)] + 0.8 * f[std::size_t(i * C + c)];
  std::vector<double> y, row, col;
  for (int i = 1; i <= R; ++i)
    for (int c = 1; c <= C; ++c) {
      y.push_back(20.0 + 1.5 * f[std::size_t((i - 1) * C + c - 1)] + 0.5 * rng.normal());
      row.push_back(i);
      col.push_back(c);
    }
  Api_fit fit({{"y", y}, {"row", row, R}, {"col", col, C}});
  const std::string root = fit_with_files(
      fit, R"J({"response": "y", "fixed": {"terms": ["mu"]}, "random": "ar1(row):ar1(col)"})J", "field");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const std::vector<double> v =
      fitted_less(fit, std::vector<double>(y.size(), fit.real_output("TABLE_SLN:EFFECT")[0]));
  std::vector<double> u(R * C);
  for (std::size_t i = 0; i < v.size(); ++i) u[std::size_t((row[i] - 1) * C + col[i] - 1)] = v[i];
  // Column distances 0..7 have a class each, 8 and 9 share one.
  auto cls = [](i64 d) { return d <= 7 ? d : 8; };
  double sum[8][9] = {}, count[8][9] = {};
  for (int r1 = 0; r1 < R; ++r1)
    for (int c1 = 0; c1 < C; ++c1)
      for (int r2 = r1; r2 < R; ++r2)
        for (int c2 = 0; c2 < C; ++c2) {
          const i64 dr = r2 - r1, dc = std::abs(c2 - c1);
          if ((dr == 0 && c2 <= c1) || dr > 7 || dc > 9) continue;
          const double d = u[std::size_t(r1 * C + c1)] - u[std::size_t(r2 * C + c2)];
          sum[dr][cls(dc)] += d * d;
          count[dr][cls(dc)] += 1.0;
        }
  double H = 1e300, G = -1e300, gamma[8][9];
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 9; ++b) {
      gamma[a][b] = count[a][b] > 0 ? 0.5 * sum[a][b] / count[a][b] : 0.0;
      if (a == 0 && b == 0) continue;
      H = std::min(H, gamma[a][b]);
      G = std::max(G, gamma[a][b]);
    }
  const std::vector<std::string> res = read_lines(root + ".res");
  // The field term is the second model term, after mu.
  const std::size_t m = find_line(res, "  M  2");
  ASSERT_LT(m + 2, res.size()) << joined(res);
  EXPECT_EQ(res[m + 1], " Abbreviated Variogram of ar1(row):ar1(col);");
  char range[80];
  std::snprintf(range, sizeof range, " range%12.3f <LOo-.+xXH>%12.3f as Percent of max", H, G);
  EXPECT_EQ(res[m + 2], range);
  const double N = G > 1.0 && G < 10.0 ? 1.0 : 2.0 / (G + H);
  const std::size_t values = find_line(res, fformat("(' Variogram values (times ', g11.4, ')')", {N}));
  ASSERT_LT(values + 8, res.size()) << joined(res);
  for (int a = 0; a < 8; ++a) {
    char lag[16];
    std::snprintf(lag, sizeof lag, " Lag%3d", a);
    std::string want = lag;
    for (int b = 0; b < 9; ++b) {
      char v[16];
      std::snprintf(v, sizeof v, "%5.2f", gamma[a][b] * N);
      want += v;
    }
    EXPECT_EQ(res[values + 1 + std::size_t(a)], want) << a;
  }
}

// An exponential field on 49 scattered points, one record each: the
// sample variogram of the field's effects at the points, here the row of
// pairs within 0.42 of horizontal (labelled 0) with its pair counts.
TEST(SolutionSideReportsFit, SpatialFacTermGetsTheVariogramOfItsEffects) {
  constexpr int side = 7, n = side * side;
  test::Portable_random rng{2468};
  std::vector<double> x, yy, y, z(n);
  for (int i = 0; i < n; ++i) {
    x.push_back(i % side + 0.3 * rng.uniform());
    yy.push_back(i / side + 0.3 * rng.uniform());
  }
  for (double& v : z) v = rng.normal();
  for (int i = 0; i < n; ++i) {
    // A smooth field plus plot noise.
    double s = 0.0;
    for (int k = 0; k < n; ++k) {
      const double d = std::hypot(x[std::size_t(i)] - x[std::size_t(k)], yy[std::size_t(i)] - yy[std::size_t(k)]);
      s += std::exp(-d * d) * z[std::size_t(k)];
    }
    y.push_back(10.0 + 1.5 * s + 0.4 * rng.normal());
  }
  Api_fit fit({{"y", y}, {"x", x}, {"yy", yy}});
  const std::string root =
      fit_with_files(fit, R"J({"response": "y", "fixed": {"terms": ["mu"]}, "random": "iexp(x, yy)"})J", "iexp");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const std::vector<double> u =
      fitted_less(fit, std::vector<double>(y.size(), fit.real_output("TABLE_SLN:EFFECT")[0]));
  double t = 0.0, xlo = 1e300, xhi = -1e300, ylo = 1e300, yhi = -1e300;
  for (int i = 0; i < n; ++i) {
    t += u[std::size_t(i)] * u[std::size_t(i)] / n;
    xlo = std::min(xlo, x[std::size_t(i)]);
    xhi = std::max(xhi, x[std::size_t(i)]);
    ylo = std::min(ylo, yy[std::size_t(i)]);
    yhi = std::max(yhi, yy[std::size_t(i)]);
  }
  std::vector<double> sum(13, 0.0), count(13, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double dx = x[std::size_t(i)] - x[std::size_t(j)], dy = yy[std::size_t(i)] - yy[std::size_t(j)];
      if (dx == 0.0) continue;
      const double w = dy / dx;
      if (std::fabs(w) > static_cast<double>(2.42f) || w > static_cast<double>(0.42f) || w < -static_cast<double>(0.42f))
        continue;
      const int k = std::min(12, static_cast<int>(std::sqrt(dx * dx + dy * dy) * 12.0 / std::max(xhi - xlo, yhi - ylo)));
      sum[std::size_t(k)] += (u[std::size_t(i)] - u[std::size_t(j)]) * (u[std::size_t(i)] - u[std::size_t(j)]);
      count[std::size_t(k)] += 1.0;
    }
  const std::vector<std::string> res = read_lines(root + ".res");
  const std::size_t head = find_line(res, " Spatial variogram for iexp(fac(x,yy))");
  ASSERT_LT(head + 8, res.size()) << joined(res);
  const std::string& values = res[head + 7];
  const std::string& pairs = res[head + 8];
  ASSERT_EQ(values.substr(0, 4), "   0") << values;
  for (int k = 0; k < 13; ++k) {
    const double g = count[std::size_t(k)] > 0 ? 0.5 * sum[std::size_t(k)] / count[std::size_t(k)] : 0.0;
    char v[16], c[16];
    std::snprintf(v, sizeof v, "%7.1f", std::max(g, 0.0) / t * 100.0);
    std::snprintf(c, sizeof c, "%7lld", static_cast<long long>(count[std::size_t(k)]));
    EXPECT_EQ(values.substr(4 + 7 * std::size_t(k), 7), v) << k;
    EXPECT_EQ(pairs.substr(2 + 7 * std::size_t(k), 7), c) << k;
  }
}

// A spline in x over 20 distinct values, three records each: the listing
// of the points, then the plot of the fitted spline at the points, the
// spline's part of the records' fitted values (yhat - mu - b x).
TEST(SolutionSideReportsFit, SplineTermGetsItsFittedSplineListing) {
  constexpr int points = 20;
  test::Portable_random rng{1357};
  std::vector<double> x, y;
  for (int p = 1; p <= points; ++p)
    for (int rep = 0; rep < 3; ++rep) {
      x.push_back(p);
      y.push_back(5.0 + 0.2 * p + 2.0 * std::sin(0.45 * p) + 0.4 * rng.normal());
    }
  Api_fit fit({{"y", y}, {"x", x}});
  const std::string root =
      fit_with_files(fit, R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": "spl(x)"})J", "spline");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  // TABLE_SLN lists x, then mu.
  const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
  std::vector<double> fixed;
  for (const double xi : x) fixed.push_back(effect[1] + effect[0] * xi);
  const std::vector<double> v = fitted_less(fit, fixed);
  std::vector<double> s(points);
  for (std::size_t i = 0; i < v.size(); ++i) s[std::size_t(x[i] - 1)] = v[i];
  const std::vector<std::string> res = read_lines(root + ".res");
  const std::size_t head = find_line(res, " Fitted Spline  20 (X) for spl(x)");
  ASSERT_LT(head + 13, res.size()) << joined(res);
  for (int line = 0; line < 3; ++line) {
    std::string want;
    for (int p = line * 8 + 1; p <= std::min(points, line * 8 + 8); ++p) {
      char v[16];
      std::snprintf(v, sizeof v, "%10.4f", static_cast<double>(p));
      want += v;
    }
    EXPECT_EQ(res[head + 1 + std::size_t(line)], want);
  }
  EXPECT_EQ(res[head + 4], "");
  EXPECT_EQ(res[head + 5], " Fitted Spline  20 (Y) for spl(x)   1");
  // Eight bands of width 2e from the top, e = (hi - lo) / 15 + 0.001; a
  // value in the upper half of its band shows "'", in the lower ",".
  const double hi = *std::max_element(s.begin(), s.end()), lo = *std::min_element(s.begin(), s.end());
  const double e = (hi - lo) / 15.0 + static_cast<double>(0.001f);
  for (int r = 0; r < 8; ++r) {
    const double centre = hi - e / 2.0 - 2.0 * e * r;
    std::string want = " ";
    for (int p = 0; p < points; ++p) {
      const double v = s[std::size_t(p)];
      // Tolerance: the two routes to the spline values differ by rounding.
      const bool upper = v > centre + 1e-9 && v <= centre + e - 1e-9, lower = v > centre - e + 1e-9 && v <= centre - 1e-9;
      const bool near_edge = std::fabs(v - centre) < 1e-9 || std::fabs(v - centre - e) < 1e-9 ||
                             std::fabs(v - centre + e) < 1e-9;
      ASSERT_FALSE(near_edge) << "spline value on a band edge: " << p;
      want += upper ? "'" : lower ? "," : " ";
    }
    char c[16];
    std::snprintf(c, sizeof c, "%8.2f", centre);
    EXPECT_EQ(res[head + 6 + std::size_t(r)], want + c) << r;
  }
}

}  // namespace
}  // namespace tarvex
