// Variance structures held doubled (the "sing" argument) fitted through the
// C interface. A structure over the 2h levels of a factor held doubled
// stands for G* = [[V, I], [I, 0]], V of order h described by the
// structure's class; only the first h levels carry records, so the model is
// the plain one with var(u) = V (x) I over those levels. For a table of
// classes the fit must end where the scores of that plain model, from the
// dense REML engine, vanish, with the engine's LogL there. Classes whose
// parameters are tied to every level are refused by name.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

constexpr int h = 3;  // levels that carry records; the factor has 2h

struct Trial {
  int gens = 0;
  std::vector<double> y, env, gen;
};

// Genotypes in h environments, 2 replicates: y = 10 e + u(g, e) + e, the
// genotype effects correlated across environments (u = L z).
Trial simulate(std::uint64_t seed, int gens) {
  const double L[h][h] = {{1.1, 0.0, 0.0}, {0.6, 0.9, 0.0}, {0.3, 0.5, 0.8}};
  test::Portable_random r{seed};
  Trial t;
  t.gens = gens;
  for (int g = 1; g <= gens; ++g) {
    double z[h];
    for (double& v : z) v = r.normal();
    for (int e = 1; e <= h; ++e) {
      double u = 0.0;
      for (int k = 0; k < e; ++k) u += L[e - 1][k] * z[k];
      for (int rep = 0; rep < 2; ++rep) {
        t.y.push_back(10.0 * e + u + 0.8 * r.normal());
        t.env.push_back(e);
        t.gen.push_back(g);
      }
    }
  }
  return t;
}

// V of order h from the structure's parameters, in the library's order.
using Genv = std::function<Mat(const std::vector<double>&)>;

Mat unstructured(const std::vector<double>& g) {
  Mat v(h, h);
  for (i64 a = 1; a <= h; ++a)
    for (i64 b = 1; b <= a; ++b) v(a, b) = v(b, a) = g[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)];
  return v;
}

Mat diagonal(const std::vector<double>& g) {
  Mat v(h, h);
  for (i64 a = 1; a <= h; ++a) v(a, a) = g[static_cast<std::size_t>(a - 1)];
  return v;
}

Mat scaled_identity(const std::vector<double>& g) { return g[0] * Mat::identity(h); }

// rho^|a-b| times a common variance (the last parameter).
Mat autoregressive(const std::vector<double>& g) { return g[1] * test::ar1_matrix(h, g[0]); }

// Correlations (one, or one per pair in packed order) then one variance per level.
Mat correlation_with_variances(const std::vector<double>& g) {
  const std::size_t k = g.size() - h;
  Mat v(h, h);
  for (i64 a = 1; a <= h; ++a)
    for (i64 b = 1; b <= a; ++b) {
      const double r = a == b ? 1.0 : (k == 1 ? g[0] : g[static_cast<std::size_t>((a - 1) * (a - 2) / 2 + b - 1)]);
      v(a, b) = v(b, a) = r * std::sqrt(g[k + static_cast<std::size_t>(a) - 1] * g[k + static_cast<std::size_t>(b) - 1]);
    }
  return v;
}

// Correlations of every pair in packed order, then one common variance.
Mat correlation_common_variance(const std::vector<double>& g) {
  Mat v(h, h);
  for (i64 a = 1; a <= h; ++a)
    for (i64 b = 1; b <= a; ++b)
      v(a, b) = v(b, a) = g.back() * (a == b ? 1.0 : g[static_cast<std::size_t>((a - 1) * (a - 2) / 2 + b - 1)]);
  return v;
}

// The dense model of the records: y = env + Z u + e, var(u) = V(g) (x)
// I_gen, var(e) = theta.back() I, g the other elements of theta on the
// data scale; the derivatives of V by central differences.
test::Reml_model dense_model(const Trial& t, const Genv& genv, const std::vector<double>& theta) {
  const i64 n = static_cast<i64>(t.y.size()), q = t.gens;
  test::Reml_model m;
  m.y = t.y;
  m.X = Mat(n, h);
  Mat Z(n, h * q);
  for (i64 i = 1; i <= n; ++i) {
    const i64 e = static_cast<i64>(t.env[static_cast<std::size_t>(i - 1)]);
    const i64 g = static_cast<i64>(t.gen[static_cast<std::size_t>(i - 1)]);
    m.X(i, e) = 1.0;
    Z(i, (e - 1) * q + g) = 1.0;
  }
  const Mat I = Mat::identity(q);
  const std::vector<double> g(theta.begin(), theta.end() - 1);
  std::vector<Mat> dG;
  for (std::size_t k = 0; k < g.size(); ++k) {
    const double step = 1e-6 * std::fmax(1.0, std::fabs(g[k]));
    std::vector<double> up = g, down = g;
    up[k] += step;
    down[k] -= step;
    dG.push_back(test::kron((1.0 / (2.0 * step)) * (genv(up) - genv(down)), I));
  }
  m.random.push_back({.Z = Z, .G = test::kron(genv(g), I), .dG = dG});
  m.R = theta.back() * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

struct Case {
  const char* name;
  std::string call;              // the variance function over env, held doubled
  Genv genv;
  std::vector<bool> variance;    // per parameter: on the variance scale (else a correlation)
};

std::string held(const std::string& name, const std::string& more = "") {
  return R"({"name": ")" + name + R"(", "arguments": [{"term_name": "env", "sing": true)" + more + "}]}";
}

const Trial& trial() {
  static const Trial t = simulate(2718, 24);
  return t;
}

// Each class held doubled ends where the dense engine's scores of the plain
// model vanish, with the engine's LogL there.
TEST(DoubledStructureFit, EachClassHeldDoubledReachesTheMaximumOfItsPlainModel) {
  const Case cases[] = {
      {"unstructured", held("us"), unstructured, {true, true, true, true, true, true}},
      {"diagonal", held("diag"), diagonal, {true, true, true}},
      {"scaled identity", held("idv"), scaled_identity, {true}},
      {"autoregressive with a variance", held("ar1v"), autoregressive, {false, true}},
      {"heterogeneous uniform correlation", held("corh"), correlation_with_variances,
       {false, true, true, true}},
      {"heterogeneous general correlation", held("corgh"), correlation_with_variances,
       {false, false, false, true, true, true}},
      {"general correlation with a variance", held("corgv"), correlation_common_variance,
       {false, false, false, true}},
  };
  const Trial& t = trial();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", t.y}, {"env", t.env, 2 * h}, {"gen", t.gen, t.gens}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": {"terms": [{"interaction": [)" +
                    c.call + R"(, "gen"]}]}})",
                R"({"maxiterations": 60, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + "doubled_" + c.name +
                    "\"}");
    ASSERT_LE(fit.status, 0) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const Variance_structure_tables& vs = core->vstructs;
    const double s2 = core->fit_state.sigma2;
    // The structure over env: 2h levels held doubled, its parameters those of order h.
    i64 col = 0;
    for (i64 j = 1; j <= vs.nstruc && col == 0; ++j)
      if (vs.struc(struc_order, j) == 2 * h) col = j;
    ASSERT_GT(col, 0);
    EXPECT_EQ(vs.struc(struc_formed, col), struc_sing);
    ASSERT_EQ(vs.struc(struc_nparam, col), static_cast<i64>(c.variance.size()));
    std::vector<double> got;
    for (std::size_t k = 0; k < c.variance.size(); ++k) {
      const double g = vs.gammas(vs.struc(struc_first, col) + static_cast<i64>(k));
      got.push_back(c.variance[k] ? s2 * g : g);
    }
    got.push_back(s2);
    const test::Reml_result r = test::reml_evaluate(dense_model(t, c.genv, got));
    // The engine's scores vanish where the fit stopped (the heterogeneous
    // uniform correlation stops, as it does without SING, when LogL settles
    // with scores of about 2e-3 left).
    ASSERT_EQ(r.scores.size(), got.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(r.scores[k], 0.0, 1e-2) << k;
    // The library's LogL is the plain model's: |G*| = 1, and the equations of
    // the second half's levels leave log|C| + log|G| unchanged.
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), r.loglik, 1e-6);
  }
}

// Structures whose parameters or points are tied to all their levels are
// refused when held doubled, with a message that names the structure.
TEST(DoubledStructureFit, FactorAnalyticAndSpatialStructuresHeldDoubledAreRefused) {
  struct Refused {
    std::string call, label;
  };
  const Refused cases[] = {
      {R"({"name": "fa", "arguments": [{"term_name": "env", "sing": true}, 1]})", "fa(env,1) in fa(env,1):gen"},
      {R"({"name": "expv", "arguments": [{"term_name": "env", "sing": true}, {"name": "dist", "value": [1, 2, 3, 4, 5, 6]}]})",
       "expv(env) in expv(env):gen"},
  };
  const Trial& t = trial();
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.call);
    Api_fit fit({{"y", t.y}, {"env", t.env, 2 * h}, {"gen", t.gen, t.gens}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": {"terms": [{"interaction": [)" +
                    c.call + R"(, "gen"]}]}})",
                test::fit_options(40, "doubled_refused"));
    EXPECT_GE(fit.status, 4);
    const std::string messages = fit.messages();
    EXPECT_TRUE(test::has_line(messages, "the SING option is not available in this build for " + c.label +
                                             " (factor-analytic, spatial, OWN and known-matrix structures cannot be "
                                             "held doubled)"))
        << messages;
  }
}

}  // namespace
}  // namespace tarvex
