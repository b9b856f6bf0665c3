// Whole fits through the C interface whose REML maximum puts an element of
// a variance structure on its bound at zero: one environment's genotype
// variance inside diagonal, heterogeneous-correlation, unstructured and
// factor-analytic genotype-by-environment matrices, and the variance of an
// identity term. The reference is the dense REML engine maximised with that
// element held at 0 (the model without those effects): LogL, the matrix,
// the residual variance and the residual degrees of freedom must agree, the
// element must carry a bound code and its effects must be zero. The
// library's LogL and the engine's both leave out the constants.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

struct Met {
  int envs = 0, gens = 0, reps = 0;
  std::vector<double> y, env, gen;
};

// Genotypes in environments with `reps` replicates. Environment e's genotype
// effects are loading[e] a_g + sqrt(specific[e]) z; in a "flat" environment
// the replicates are centred on the genotype's mean and the genotype means
// differ only by 0.1 z, far less than the residual allows (sd 0.7 for a
// mean of two), so its variance is 0 at the maximum.
Met simulate(std::uint64_t seed, int gens, int reps, const std::vector<double>& loading,
             const std::vector<double>& specific, const std::vector<bool>& flat) {
  Met m;
  m.envs = static_cast<int>(loading.size());
  m.gens = gens;
  m.reps = reps;
  test::Portable_random r{seed};
  for (int g = 1; g <= gens; ++g) {
    const double a = r.normal();
    for (int e = 1; e <= m.envs; ++e) {
      const std::size_t k = static_cast<std::size_t>(e - 1);
      const double u = flat[k] ? 0.1 * r.normal() : loading[k] * a + std::sqrt(specific[k]) * r.normal();
      std::vector<double> x(static_cast<std::size_t>(reps));
      double mean = 0.0;
      for (double& v : x) {
        v = r.normal();
        mean += v / reps;
      }
      for (double v : x) {
        m.y.push_back(10.0 * e + u + (flat[k] ? v - mean : v));
        m.env.push_back(e);
        m.gen.push_back(g);
      }
    }
  }
  return m;
}

// The dense model y = env + Z u + e with var(u) = G_env (x) I_gen built from
// theta (the last element is the residual variance); the derivatives of G
// by central differences.
test::Reml_model dense_model(const Met& m, const std::function<Mat(const std::vector<double>&)>& genv,
                             const std::vector<double>& theta) {
  const i64 n = static_cast<i64>(m.y.size()), e = m.envs, q = m.gens;
  test::Reml_model model;
  model.y = m.y;
  model.X = Mat(n, e);
  Mat Z(n, e * q);
  for (i64 i = 1; i <= n; ++i) {
    const i64 ei = static_cast<i64>(m.env[static_cast<std::size_t>(i - 1)]);
    const i64 gi = static_cast<i64>(m.gen[static_cast<std::size_t>(i - 1)]);
    model.X(i, ei) = 1.0;
    Z(i, (ei - 1) * q + gi) = 1.0;
  }
  const Mat I = Mat::identity(q);
  std::vector<double> g(theta.begin(), theta.end() - 1);
  std::vector<Mat> dG;
  for (std::size_t k = 0; k < g.size(); ++k) {
    const double h = 1e-6 * std::fmax(1.0, std::fabs(g[k]));
    std::vector<double> up = g, down = g;
    up[k] += h;
    down[k] -= h;
    dG.push_back(test::kron((1.0 / (2.0 * h)) * (genv(up) - genv(down)), I));
  }
  model.random.push_back({.Z = Z, .G = test::kron(genv(g), I), .dG = dG});
  model.R = theta.back() * Mat::identity(n);
  model.dR = {Mat::identity(n)};
  return model;
}

// The library's genotype-by-environment matrix on the data scale, from the
// parameters of its structure over `env` (or of the genotype term).
Mat library_genv(const Core_data& core, int envs) {
  const Variance_structure_tables& vs = core.vstructs;
  const double s2 = core.fit_state.sigma2;
  Mat g(envs, envs);
  for (i64 s = 1; s <= vs.nstruc; ++s) {
    const i64 c = vs.struc(struc_class, s);
    // An extended factor-analytic structure counts its factors among its levels.
    const i64 order = vs.struc(struc_order, s) - (c == vclass_xfa ? vs.struc(struc_argument, s) : 0);
    if (order != envs) continue;
    const i64 f = vs.struc(struc_first, s), p = vs.struc(struc_nparam, s);
    auto v = [&](i64 k) { return vs.gammas(f + k); };
    if (c == vclass_diag) {
      for (i64 a = 1; a <= envs; ++a) g(a, a) = s2 * v(a - 1);
    } else if (c == vclass_us) {
      for (i64 a = 1; a <= envs; ++a)
        for (i64 b = 1; b <= a; ++b) g(a, b) = g(b, a) = s2 * v(a * (a - 1) / 2 + b - 1);
    } else if (c == vclass_cor) {
      const i64 k = p - envs;  // correlations, then one variance per level
      for (i64 a = 1; a <= envs; ++a)
        for (i64 b = 1; b <= a; ++b) {
          const double r = a == b ? 1.0 : (k == 1 ? v(0) : v((a - 1) * (a - 2) / 2 + b - 1));
          g(a, b) = g(b, a) = s2 * r * std::sqrt(v(k + a - 1) * v(k + b - 1));
        }
    } else if (c == vclass_xfa) {
      const i64 factors = vs.struc(struc_argument, s);
      for (i64 a = 1; a <= envs; ++a)
        for (i64 b = 1; b <= envs; ++b) {
          double x = a == b ? v(a - 1) : 0.0;
          for (i64 r = 1; r <= factors; ++r) x += v(r * envs + a - 1) * v(r * envs + b - 1);
          g(a, b) = s2 * x;
        }
    }
    return g;
  }
  return g;
}

// 30 genotypes in 3 environments, 2 replicates. Environments 1 and 2 have
// correlated genotype effects; environment 3's genotype means are 7 times
// closer together than its residual allows, so its genotype variance (and
// every covariance with it) is 0 at the REML maximum.
Met two_varying_one_flat() { return simulate(314, 30, 2, {1.0, 0.8, 0.0}, {0.2, 0.3, 0.0}, {false, false, true}); }

// The same design where no environment has genotype effects.
Met all_flat() { return simulate(99, 30, 2, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {true, true, true}); }

// The models held at the bound, in the engine's parameters (the last one is
// the residual variance): the genotype variances of environments 1 and 2
// alone, the whole 2 x 2 matrix of environments 1 and 2, or no genotype
// effects at all.
Mat two_variances(const std::vector<double>& t) {
  Mat g(3, 3);
  g(1, 1) = t[0];
  g(2, 2) = t[1];
  return g;
}

Mat two_by_two(const std::vector<double>& t) {
  Mat g(3, 3);
  g(1, 1) = t[0];
  g(2, 1) = g(1, 2) = t[1];
  g(2, 2) = t[2];
  return g;
}

Mat none(const std::vector<double>&) { return Mat(3, 3); }

// Start values of the held model from a matrix and a residual variance.
std::vector<double> start_two_variances(const Mat& g, double s2) { return {g(1, 1), g(2, 2), s2}; }
std::vector<double> start_two_by_two(const Mat& g, double s2) { return {g(1, 1), g(2, 1), g(2, 2), s2}; }
std::vector<double> start_none(const Mat&, double s2) { return {s2}; }

struct Held_model {
  Mat (*genv)(const std::vector<double>&);
  std::vector<double> (*start)(const Mat& g, double s2);
};

struct Case {
  const char* name;
  const Met& data;
  const char* random;
  Held_model held;
  int first_held;        // the first environment whose effects are held at 0
  double loglik_tol;     // how close to the held maximum the fit ends
  double effect_bound;   // the largest |effect| allowed in the held environments
};

void check_against_held_maximum(const Case& c) {
  SCOPED_TRACE(c.name);
  const Met& m = c.data;
  const std::string random = c.random[0] == '{' ? std::string(c.random) : "\"" + std::string(c.random) + "\"";
  Api_fit fit({{"y", m.y}, {"env", m.env, m.envs}, {"gen", m.gen, m.gens}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )J" + random + "}",
              test::fit_options(40, "structure_bound"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  // The dense maximum, searched from the fit's end point (so that a few
  // steps reach it) within the held model's parameter space.
  auto build = [&](const std::vector<double>& t) { return dense_model(m, c.held.genv, t); };
  const std::vector<double> theta =
      test::reml_maximum(build, c.held.start(library_genv(*core, m.envs), core->fit_state.sigma2),
                         [&](const std::vector<double>& t) {
                           const Mat g = c.held.genv(t);
                           return t.back() > 0.0 && g(1, 1) >= 0.0 && g(2, 2) >= 0.0 &&
                                  g(1, 1) * g(2, 2) >= g(2, 1) * g(2, 1);
                         });
  const double dense_loglik = test::reml_evaluate(build(theta)).loglik;
  const Mat g_ref = c.held.genv(theta);

  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos) << fit.messages();
  const double loglik = fit.real_scalar("SCALAR_LOGLIK");
  EXPECT_NEAR(loglik, dense_loglik, c.loglik_tol);
  // No point of the held model lies above its maximum.
  EXPECT_LT(loglik, dense_loglik + 1e-6);
  // The fit stops once LogL changes by less than 0.002 per iteration.
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), theta.back(), 2e-3 * theta.back());
  int df = 0, st = -1;
  ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
  EXPECT_EQ(df, static_cast<int>(m.y.size()) - m.envs);

  const Variance_structure_tables& vs = core->vstructs;
  const double scale = std::fmax(g_ref(1, 1), 1.0);
  if (std::string(c.random) != "idv(gen)") {
    const Mat g = library_genv(*core, m.envs);
    for (i64 a = 1; a <= m.envs; ++a)
      for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(g(a, b), g_ref(a, b), 2e-3 * scale) << a << "," << b;
    // The held variance carries a bound code.
    for (i64 s = 1; s <= vs.nstruc; ++s) {
      if (vs.struc(struc_order, s) != m.envs || vs.struc(struc_first, s) < 1) continue;
      const i64 f = vs.struc(struc_first, s), p = vs.struc(struc_nparam, s);
      const i64 q = f + p - 1;  // the last environment's variance comes last
      EXPECT_TRUE(vs.gcon(q) == gcon_boundary || vs.gcon(q) == gcon_fixed) << vs.gcon(q);
    }
  } else {
    EXPECT_EQ(fit.term_gamma("idv(gen)"), 0.0);
  }
  // The held environments' effects are zero (the term's equations run over
  // the environments with the genotype changing fastest).
  const Array1<std::string> names = model_term_names(*core);
  std::string term;
  for (i64 t = 1; t <= core->terms.nfactp && term.empty(); ++t)
    if (names(t).find("gen)") != std::string::npos || names(t).find(":gen") != std::string::npos) term = names(t);
  ASSERT_FALSE(term.empty());
  const i64 first = std::string(c.random) == "idv(gen)" ? 1 : (c.first_held - 1) * m.gens + 1;
  const i64 last = std::string(c.random) == "idv(gen)" ? m.gens : m.envs * m.gens;
  for (i64 k = first; k <= last; ++k) EXPECT_LE(std::fabs(fit.solution(term, k)), c.effect_bound) << k;
}

const Met& flat_third() {
  static const Met m = two_varying_one_flat();
  return m;
}

const Met& flat_all() {
  static const Met m = all_flat();
  return m;
}

// The diagonal structures leave the level out of the equations and an
// identity term leaves them whole: their effects are exactly 0. So does an
// unstructured matrix whose level variance is fixed at 0: its covariances
// are fixed at 0 with it and the inverse is taken over the other levels
// (the fixed variance was inflated to 0.55 as if the start matrix were
// faulty, and the fit ended 10.7 units of LogL below the maximum). A
// heterogeneous variance of a correlation structure enters through its
// square root and its inverse, so it cannot be 0: it is held at its bound at
// a small positive value (about 8e-7 here), whose square root still carries
// covariances of about 1e-3 with the other levels, so the held level's
// effects are below 2e-3 but not 0, and LogL ends within 1e-3 of the
// maximum.
TEST(StructureBoundFit, ElementAtZeroMatchesTheHeldMaximum) {
  const Held_model diag{two_variances, start_two_variances};
  const Held_model pair{two_by_two, start_two_by_two};
  const Case cases[] = {
      {"idh", flat_third(), "idh(env):gen", diag, 3, 1e-4, 0.0},
      {"diag in a direct product", flat_third(), "diag(env):id(gen)", diag, 3, 1e-4, 0.0},
      {"heterogeneous uniform correlation", flat_third(), "corh(env):gen", pair, 3, 1e-3, 2e-3},
      {"identity term", flat_all(), "idv(gen)", {none, start_none}, 1, 1e-4, 0.0},
      // The general form with the correlations of level 3 fixed at 0, as
      // the message of the next test advises.
      {"heterogeneous general correlation, level 3 uncorrelated", flat_third(),
       R"({"terms": [{"interaction": [{"name": "corgh", "arguments": [{"term_name": "env", )"
       R"("values": [0.5, 0, 0, 1, 1, 1], "ps_constraints": "PFFPPP"}]}, "gen"]}]})",
       pair, 3, 1e-3, 2e-3},
      // An unstructured matrix whose level 3 is fixed at 0 by the user.
      {"unstructured, level 3 fixed at 0", flat_third(),
       R"({"terms": [{"interaction": [{"name": "us", "arguments": [{"term_name": "env", )"
       R"("values": [0.5, 0.1, 0.5, 0, 0, 0], "ps_constraints": "PPPFFF"}]}, "gen"]}]})",
       pair, 3, 1e-3, 0.0},
  };
  for (const Case& c : cases) check_against_held_maximum(c);
}

// A general correlation with one variance per level cannot hold a level's
// variance at 0 with its correlations free: they lose their information and
// drift until the matrix cannot be inverted. The fit must end as a failure
// that names the level and what to change, not as converged.
TEST(StructureBoundFit, GeneralCorrelationWithALevelVarianceAtZeroSaysWhatToChange) {
  const Met& m = flat_third();
  Api_fit fit({{"y", m.y}, {"env", m.env, m.envs}, {"gen", m.gen, m.gens}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "corgh(env):gen"})J",
              test::fit_options(40, "structure_bound"));
  EXPECT_GE(fit.status, 4);
  EXPECT_EQ(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos);
  const std::string messages = fit.messages();
  EXPECT_TRUE(test::has_line(messages, "Correlation structure is not positive definite")) << messages;
  EXPECT_TRUE(test::has_line(messages,
                             "the variance of level 3 of a general correlation structure of order 3 is held at its "
                             "bound 0, so its correlations with the other levels are not determined; fix them "
                             "(constraint F) or fit that level without correlations"))
      << messages;
}

// An unstructured or factor-analytic matrix is not held at the model
// above: the score of the covariances of environment 3 is not zero there
// (-1.45 and 1.26 per unit of G(3,1) and G(3,2) at the held maximum), so
// LogL still rises when environment 3 takes a small variance that is
// almost a combination of the other two. The maximum of either model lies
// on a singular G just inside, 0.0054 (us) and 0.0052 (fa) units of LogL
// above the held maximum: the unstructured G has rank 2 with
// G(3,3) = 0.000176 and correlations -0.98 and -0.92 with environments 1
// and 2; the factor-analytic G has the specific variances of environments
// 1 and 3 at zero and a loading of -0.013 for environment 3. Literals from
// R on the data of flat_third() (written out and read back: the sum of y
// and three values below check that R saw these data): lme4::lmer(y ~ env
// + (0 + env | gen), REML) gives logLik -273.532767, -110.880647 without
// the constant -0.5 (n - p) log(2 pi); optim (BFGS) over the Cholesky
// factor of G and the residual variance gives the same point; optim
// (L-BFGS-B, specific variances >= 0, from three starts) over the loadings,
// the specific variances and the residual variance gives the factor-
// analytic maximum.
struct Free_case {
  const char* name;
  const char* random;
  double loglik;
  double g[3][3];  // the genotype-by-environment matrix at the maximum
  double sigma2;
  int zero_specific[2];  // the environments whose specific variances are at 0 (fa)
  // How close the fit ends: LogL, and the matrix and residual variance
  // relative to G(1,1) and sigma^2. The factor-analytic maximum lies at the
  // end of a flat ridge (with the loading of environment 3 near 0, the
  // specific variances of environments 1 and 2 trade against their
  // loadings), where LogL changes by less than the stopping rule's 0.002
  // per iteration well before the matrix settles: a converged fit's
  // estimated parameters must also have vanishing scores.
  double loglik_tol, matrix_tol;
};

void check_against_free_maximum(const Free_case& c) {
  SCOPED_TRACE(c.name);
  const Met& m = flat_third();
  Api_fit fit({{"y", m.y}, {"env", m.env, m.envs}, {"gen", m.gen, m.gens}});
  const std::string random = c.random[0] == '{' ? std::string(c.random) : "\"" + std::string(c.random) + "\"";
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )J" + random + "}",
              test::fit_options(40, "structure_bound"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos) << fit.messages();
  const double loglik = fit.real_scalar("SCALAR_LOGLIK");
  EXPECT_NEAR(loglik, c.loglik, c.loglik_tol);
  EXPECT_LT(loglik, c.loglik + 1e-6);
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), c.sigma2, c.matrix_tol * c.sigma2);
  const Mat g = library_genv(*core, m.envs);
  for (i64 a = 1; a <= m.envs; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(g(a, b), c.g[a - 1][b - 1], c.matrix_tol * c.g[0][0]) << a << "," << b;
  const Variance_structure_tables& vs = core->vstructs;
  for (int e : c.zero_specific) {
    if (e < 1) continue;
    for (i64 s = 1; s <= vs.nstruc; ++s) {
      if (vs.struc(struc_class, s) != vclass_xfa || vs.struc(struc_first, s) < 1) continue;
      const i64 q = vs.struc(struc_first, s) + e - 1;
      // Held on its bound at a small positive value (its equations need
      // 1/psi): on the data scale below 1e-4 of the largest variance.
      EXPECT_LE(core->fit_state.sigma2 * vs.gammas(q), 1e-4 * c.g[0][0]) << e;
      EXPECT_TRUE(vs.gcon(q) == gcon_boundary || vs.gcon(q) == gcon_fixed) << e << ": " << vs.gcon(q);
    }
  }
}

// The R literals are of these data, and the dense engine's LogL at R's
// points is R's (the engine leaves out the same constant).
TEST(StructureBoundFit, FreeMaximaOfTheFlatEnvironmentDataAreRs) {
  const Met& m = flat_third();
  double sum = 0.0;
  for (double v : m.y) sum += v;
  EXPECT_NEAR(sum, 3580.8080293309013, 1e-9);
  EXPECT_DOUBLE_EQ(m.y[0], 8.6666108112094857);
  EXPECT_DOUBLE_EQ(m.y[90], 6.5001410210810668);
  EXPECT_DOUBLE_EQ(m.y[179], 30.361516433055378);
  const auto full = [](const std::vector<double>& t) {
    Mat g(3, 3);
    for (i64 a = 1; a <= 3; ++a)
      for (i64 b = 1; b <= a; ++b) g(a, b) = g(b, a) = t[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)];
    return g;
  };
  const std::vector<double> us{1.221292537, 0.6983223917, 0.4152933435, -0.01437494779, -0.00788900924,
                               0.00017602141, 0.9360829};
  EXPECT_NEAR(test::reml_evaluate(dense_model(m, full, us)).loglik, -110.880646603, 1e-5);
  const double l[3] = {1.1050624, 0.6320274, -0.0130022}, psi[3] = {0.0, 0.0155726, 0.0};
  std::vector<double> fa(7);
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= a; ++b) fa[static_cast<std::size_t>(a * (a - 1) / 2 + b - 1)] = l[a - 1] * l[b - 1] + (a == b ? psi[a - 1] : 0.0);
  fa[6] = 0.9362139;
  EXPECT_NEAR(test::reml_evaluate(dense_model(m, full, fa)).loglik, -110.880852857, 1e-5);
  // At the maximum with environment 3 held at zero (lme4 on the model
  // without its effects) LogL is lower and the covariances' scores do not
  // vanish: that point is not a maximum of either model.
  const std::vector<double> held{1.2208823, 0.6985461, 0.4149428, 0.0, 0.0, 0.0, 0.9363895};
  const test::Reml_result r = test::reml_evaluate(dense_model(m, full, held));
  EXPECT_NEAR(r.loglik, -110.886073, 1e-5);
  EXPECT_GT(std::fabs(r.scores[3]), 1.0);
  EXPECT_GT(std::fabs(r.scores[4]), 1.0);
}

// Whatever a fit of these data reaches, it says "LogL Converged" only at
// the maximum (the R literals above). The factor-analytic fit from start
// values of 0.5 ended "LogL Converged" 0.02 below it, with the loading of
// environment 3 swinging between -0.045 and 0.013 about its value -0.013
// (its specific variance on the bound at zero) and LogL the same at both
// ends of the swing.
TEST(StructureBoundFit, FitsBelowTheFreeMaximumAreNotReportedConverged) {
  struct Run {
    const char* name;
    const char* random;
    double maximum;
  };
  const Run runs[] = {
      {"unstructured", "\"us(env):gen\"", -110.880646603},
      {"factor analytic", "\"fa(env,1):gen\"", -110.880852857},
      {"factor analytic from start values 0.5",
       R"({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", )"
       R"("values": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5]}, 1]}, "gen"]}]})",
       -110.880852857},
  };
  const Met& m = flat_third();
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    Api_fit fit({{"y", m.y}, {"env", m.env, m.envs}, {"gen", m.gen, m.gens}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )J" + std::string(r.random) + "}",
                test::fit_options(40, "structure_bound"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    const double loglik = fit.real_scalar("SCALAR_LOGLIK");
    EXPECT_LT(loglik, r.maximum + 1e-4);
    if (fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")") != std::string::npos) {
      EXPECT_NEAR(loglik, r.maximum, 1e-3) << fit.messages();
    }
  }
}

// The EM fall-back of the unstructured fit, in every variant of "emflag":
// a fit that ends "LogL Converged" ends at the maximum. The parameter-
// expanded cycles took the expansion matrix from the transposed system (L
// P V = A for P L V = A): variants 2, 4 and 6 ended "LogL Converged" at
// LogL -416 and -396 with G of order 1e8, variant 8 failed with "Variance
// structure is not positive definite". With the expansion right, the PXEM
// variants held the block as almost singular near the maximum and ended
// "LogL Converged" at LogL -111.03 to -111.24 (emflag 12: -136.4), where
// the scores of G do not vanish. Starting from near the factor-analytic
// maximum, a restrained re-solve left environment 2's specific variance on
// its bound at 0.0020 (from 0.0166) with a positive score, and the fit
// ended "LogL Converged" 0.0045 below the maximum.
TEST(StructureBoundFit, EmUpdatesOfUnstructuredBlocksEndConvergedOnlyAtTheMaximum) {
  struct Run {
    std::string name, random, options;
    double maximum;
  };
  std::vector<Run> runs;
  for (int flag : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12})
    runs.push_back({"emflag " + std::to_string(flag), "\"us(env):gen\"",
                    R"(, "emflag": )" + std::to_string(flag), -110.880646603});
  runs.push_back({"pxem", "\"us(env):gen\"", R"(, "pxem": 2)", -110.880646603});
  runs.push_back({"factor analytic from near its maximum",
                  R"({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", )"
                  R"("values": [0.01, 0.0166, 0.01, 1.142, 0.653, -0.0134]}, 1]}, "gen"]}]})",
                  "", -110.880852857});
  const Met& m = flat_third();
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    Api_fit fit({{"y", m.y}, {"env", m.env, m.envs}, {"gen", m.gen, m.gens}});
    std::string options = test::fit_options(40, "structure_bound");
    options.insert(options.size() - 1, r.options);
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )J" + r.random + "}", options);
    ASSERT_LT(fit.status, 4) << fit.messages();
    const double loglik = fit.real_scalar("SCALAR_LOGLIK");
    EXPECT_LT(loglik, r.maximum + 1e-4);
    if (fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")") != std::string::npos) {
      EXPECT_NEAR(loglik, r.maximum, 1e-3) << fit.messages();
    }
  }
}

// Every fit reaches the maximum from its start values. Unstructured: the
// average-information step in G itself overshot near the singular G (from
// G(3,3) = 0.029, in ratios to the residual variance, it proposed
// G(3,1) = -1.0 against -0.01, and even 1/32 of that step lowered LogL),
// the block was moved back and held, and from iteration 13 on every update
// held it at its entry values: the fit ended "LogL not converged; Possibly
// a local maxima" at -116.507. Factor analytic from the default start
// (specific variances 0.01, loadings 0.063): the loading of environment 3,
// whose specific variance's score is strongly negative, swung in sign with
// growing size (-1.0, 0.81, -5.5, 948) as its information left out the
// curvature that its square puts on G(3,3); then environment 3's variance
// became so small that its specific variance's floor (1e-5 of that
// variance, 1.7e-9) cost the equations their accuracy, and the fit ended
// "LogL not converged; Possibly a local maxima" at -525.5. Once that was
// mended, environment 2's specific variance, put on its bound at iteration
// 3, was released only when its own score turned positive and regrew at
// the update's largest rate while LogL changed by less than the stopping
// rule allows: "LogL Converged" 0.0012 below the maximum. With that
// mended, the fit still said "LogL Converged" 6.4e-4 below the maximum
// (both starts), the step of every iteration whose loadings changed little
// pulled halfway back and its estimated parameters' scores not yet 0: now
// 3.8e-5 below it.
TEST(StructureBoundFit, SingularMaximumOfUnstructuredAndFactorAnalyticMatricesIsReached) {
  const Free_case cases[] = {
      {"unstructured", "us(env):gen", -110.880646603,
       {{1.221292537, 0.6983223917, -0.01437494779},
        {0.6983223917, 0.4152933435, -0.00788900924},
        {-0.01437494779, -0.00788900924, 0.00017602141}},
       0.9360829, {0, 0}, 1e-4, 2e-3},
      {"factor analytic", "fa(env,1):gen", -110.880852857,
       {{1.1050624 * 1.1050624, 1.1050624 * 0.6320274, 1.1050624 * -0.0130022},
        {1.1050624 * 0.6320274, 0.6320274 * 0.6320274 + 0.0155726, 0.6320274 * -0.0130022},
        {1.1050624 * -0.0130022, 0.6320274 * -0.0130022, 0.0130022 * 0.0130022}},
       0.9362139, {1, 3}, 1e-4, 5e-3},
      {"factor analytic from start values 0.5",
       R"({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", )"
       R"("values": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5]}, 1]}, "gen"]}]})",
       -110.880852857,
       {{1.1050624 * 1.1050624, 1.1050624 * 0.6320274, 1.1050624 * -0.0130022},
        {1.1050624 * 0.6320274, 0.6320274 * 0.6320274 + 0.0155726, 0.6320274 * -0.0130022},
        {1.1050624 * -0.0130022, 0.6320274 * -0.0130022, 0.0130022 * 0.0130022}},
       0.9362139, {1, 3}, 1e-4, 5e-3},
  };
  for (const Free_case& c : cases) check_against_free_maximum(c);
}

}  // namespace
}  // namespace tarvex
