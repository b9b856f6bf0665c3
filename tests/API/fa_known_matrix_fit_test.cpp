// Factor-analytic genotype-by-environment models crossed with a known
// relationship matrix, fa(env, k):vm(gen, K), through the C interface: the
// model of multi-environment breeding trials with G = (L L' + Psi) (x) A.
// The reference is the dense REML engine (tests/reml_reference.hpp) with
// that G formed in the test: at the fit's own point its LogL, scores and
// BLUPs must be the fit's, and its maximum, searched from the fit's end
// point, must have the fit's G and residual variance. A comes from a small
// pedigree by the tabular method.
//
// A specific variance that the fit carries to its bound is held there at
// 1e-5 of its environment's variance, with its equations in place, so its
// score still says whether the bound binds (a fit-set 0 was never left).
// A converged fit lies within 1e-4 of the maximum: the LogL change rule
// alone stopped these fits 2.5e-4 to 1.3e-3 below it (the staged fit of the
// loadings ran without the update's schedule and pulled small steps
// halfway back, and the slow update of the loadings passes that rule early);
// now the estimated parameters' scores must vanish as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;

// A multi-environment trial: `gens` genotypes of a pedigree with `founders`
// founders, in `envs` environments, two replicates of most genotype and
// environment pairs (about one pair in eight is missing). Genotype effects
// u ~ N(0, (L L' + Psi) (x) A), residual sd 1.
struct Met {
  int envs = 0, gens = 0, factors = 0;
  Mat A;
  std::vector<double> y, env, gen;
};

Met simulate(std::uint64_t seed, int envs, int gens, int founders, const std::vector<double>& loadings,
             const std::vector<double>& psi) {
  test::Portable_random r{seed};
  Met m;
  m.envs = envs;
  m.gens = gens;
  m.factors = static_cast<int>(loadings.size()) / envs;
  std::vector<int> sire(static_cast<std::size_t>(gens), 0), dam(static_cast<std::size_t>(gens), 0);
  for (int i = founders + 1; i <= gens; ++i) {
    const int s = 1 + static_cast<int>(r.uniform() * (i - 1));
    int d = 1 + static_cast<int>(r.uniform() * (i - 1));
    if (d == s) d = 0;
    sire[static_cast<std::size_t>(i - 1)] = s;
    dam[static_cast<std::size_t>(i - 1)] = d;
  }
  m.A = test::tabular_relationship(sire, dam);
  Mat genv(envs, envs);
  for (int a = 1; a <= envs; ++a)
    for (int b = 1; b <= envs; ++b) {
      double v = a == b ? psi[static_cast<std::size_t>(a - 1)] : 0.0;
      for (int t = 0; t < m.factors; ++t)
        v += loadings[static_cast<std::size_t>(t * envs + a - 1)] * loadings[static_cast<std::size_t>(t * envs + b - 1)];
      genv(a, b) = v;
    }
  const std::vector<double> u = test::cholesky_draw(test::kron(genv, m.A), [&] { return r.normal(); });
  for (int g = 1; g <= gens; ++g)
    for (int e = 1; e <= envs; ++e) {
      if (r.uniform() < 0.125) continue;
      for (int rep = 0; rep < 2; ++rep) {
        m.y.push_back(10.0 * e + u[static_cast<std::size_t>((e - 1) * gens + g - 1)] + r.normal());
        m.env.push_back(e);
        m.gen.push_back(g);
      }
    }
  return m;
}

// G of the environments from (psi, loadings column by column).
Mat fa_matrix(const std::vector<double>& theta, int envs, int factors) {
  Mat g(envs, envs);
  for (int a = 1; a <= envs; ++a)
    for (int b = 1; b <= envs; ++b) {
      double v = a == b ? theta[static_cast<std::size_t>(a - 1)] : 0.0;
      for (int t = 1; t <= factors; ++t)
        v += theta[static_cast<std::size_t>(t * envs + a - 1)] * theta[static_cast<std::size_t>(t * envs + b - 1)];
      g(a, b) = v;
    }
  return g;
}

// The dense model y = env + Z u + e, var(u) = (L L' + Psi) (x) A; theta is
// psi(1..e), the loadings column by column, then the residual variance.
// Specific variances listed in `held` are held at 0: theta has no entry for
// them and the model no derivative.
test::Reml_model dense_model(const Met& m, const std::vector<double>& free_theta, const std::vector<int>& held = {}) {
  std::vector<double> theta = free_theta;
  for (int z : held) theta.insert(theta.begin() + (z - 1), 0.0);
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
  std::vector<Mat> dG;
  for (i64 a = 1; a <= e; ++a) {
    if (std::find(held.begin(), held.end(), static_cast<int>(a)) != held.end()) continue;
    Mat d(e, e);
    d(a, a) = 1.0;
    dG.push_back(test::kron(d, m.A));
  }
  for (i64 t = 1; t <= m.factors; ++t)
    for (i64 a = 1; a <= e; ++a) {
      Mat d(e, e);
      for (i64 b = 1; b <= e; ++b) {
        const double l = theta[static_cast<std::size_t>(t * e + b - 1)];
        d(a, b) += l;
        d(b, a) += l;
      }
      dG.push_back(test::kron(d, m.A));
    }
  model.random.push_back(
      {.Z = Z, .G = test::kron(fa_matrix(theta, m.envs, m.factors), m.A), .dG = dG});
  model.R = theta.back() * Mat::identity(n);
  model.dR = {Mat::identity(n)};
  return model;
}

// The fit's structure over env: its class is the extended factor-analytic one.
i64 env_structure(const Variance_structure_tables& vs) {
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass_xfa && vs.struc(struc_first, j) >= 1) return j;
  return 0;
}

// The library's parameters in the engine's order, on the data scale
// (variances times sigma^2, loadings times sigma): those it reports, which
// are those of its last solve (its LogL, scores and solutions).
std::vector<double> library_theta(const Core_data& core, const Met& m) {
  const Variance_structure_tables& vs = core.vstructs;
  const double s2 = core.fit_state.sigma2;
  const i64 j = env_structure(vs);
  std::vector<double> th;
  if (j == 0) return th;
  const i64 f = vs.struc(struc_first, j);
  for (i64 p = 0; p < m.envs * (m.factors + 1); ++p)
    th.push_back(vs.gammas(f + p) * (p < m.envs ? s2 : std::sqrt(s2)));
  th.push_back(s2);
  return th;
}

// The scores of the fit's last iteration (by AI position, on the scale of
// the parameters relative to sigma^2) against the engine's at the same
// point: a specific variance scales by sigma^2, a loading by sigma. Held
// specific variances have no score of the engine.
void expect_library_scores(const Core_data& core, const Met& m, const std::vector<double>& dense,
                           const std::vector<int>& held = {}) {
  const Variance_structure_tables& vs = core.vstructs;
  const double s2 = core.fit_state.sigma2;
  const i64 f = vs.struc(struc_first, env_structure(vs));
  std::size_t d = 0;
  for (i64 q = 0; q < m.envs * (m.factors + 1); ++q) {
    if (q < m.envs && std::find(held.begin(), held.end(), static_cast<int>(q + 1)) != held.end()) continue;
    const double engine = dense[d++] * (q < m.envs ? s2 : std::sqrt(s2));
    // A loading that the staged fit fixed is not in the AI system.
    if (vs.gcon(f + q) == gcon_fixed) continue;
    const i64 j = core.fit_state.pmap(1, f + q);
    ASSERT_GE(j, 1) << q;
    // A specific variance held on its bound sits near 1e-5 of its
    // environment's variance, where its score is a difference of terms in
    // 1/psi^2 and keeps about 1e-5 of its size: its sign is what the fit
    // reads there.
    const bool on_floor = q < m.envs && vs.gcon(f + q) == gcon_boundary;
    EXPECT_NEAR(core.fit_state.scores(j), engine, (on_floor ? 1e-4 : 1e-6) * std::fmax(1.0, std::fabs(engine)))
        << "parameter " << q + 1;
  }
}

std::string labels(int n) {
  std::string out;
  for (int k = 1; k <= n; ++k) out += std::string(k > 1 ? ", " : "") + "\"g" + std::to_string(k) + "\"";
  return "[" + out + "]";
}

// A fit of `random` with the relationship matrix (or its inverse, as `K`
// holds it) in the host dataset "K".
struct Job {
  Api_fit fit;
  std::vector<double> held;
  explicit Job(const Met& m)
      : fit({{"y", m.y},
             {"env", m.env, m.envs},
             {"gen", m.gen, m.gens, 1, R"(, "factor_labels": )" + labels(m.gens)}}) {}
  void add_matrix(const Mat& K) {
    const i64 q = K.rows;
    for (i64 j = 1; j <= q; ++j)
      for (i64 i = 1; i <= q; ++i) held.push_back(K(i, j));
    const std::string description =
        R"({"dataset": {"name": "K", "storage_order": "so_column_major", "number_of_observations": )" +
        std::to_string(q) + R"(, "number_of_variables": )" + std::to_string(q) +
        R"(, "column_labels": )" + labels(static_cast<int>(q)) + "}}";
    int status = -1;
    ctvq_input_real_2d(&status, &fit.h, description.c_str(), static_cast<int>(description.size()), held.data(),
                       static_cast<int>(q), static_cast<int>(q));
    ASSERT_EQ(status, 0) << fit.errors();
  }
  // `options`: further job options, each with its leading comma.
  void run(const std::string& random, const std::string& id, const std::string& options = "") {
    std::filesystem::create_directories(testing::TempDir() + "fa_known_" + id);
    const std::string r = random[0] == '{' ? random : "\"" + random + "\"";
    std::string all = test::fit_options(40, "fa_known_" + id + "/" + id);
    all.insert(all.size() - 1, options);
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": )" + r + "}", all);
  }
};

struct Case {
  const char* name;
  const Met& data;
  const char* random;
  bool inverse;  // K holds A^-1 (vm's default) or A (invert = true)
  double loglik_tol = 1e-4;  // how far below the engine's maximum the fit may stop
};

// The fit against the dense engine: at the fit's own parameters the
// engine's LogL and BLUPs are the fit's (the equations, log|G| with the
// relationship matrix and the solutions); from there the engine's REML
// maximum lies less than 1e-4 above the fit's LogL and its G and residual
// variance are the fit's within what that leaves open.
void check_against_dense_reml(const Case& c) {
  SCOPED_TRACE(c.name);
  const Met& m = c.data;
  Job job(m);
  job.add_matrix(c.inverse ? test::inverse(m.A) : m.A);
  job.run(c.random, c.name);
  Api_fit& fit = job.fit;
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos) << fit.messages();
  const std::vector<double> end = library_theta(*core, m);
  ASSERT_EQ(end.size(), static_cast<std::size_t>(m.envs * (m.factors + 1) + 1));
  // The reported loadings are on principal axes: L'L is diagonal.
  for (int r = 1; r <= m.factors; ++r)
    for (int t = 1; t < r; ++t) {
      double cross = 0.0, rr = 0.0, tt = 0.0;
      for (int a = 1; a <= m.envs; ++a) {
        const double lr = end[static_cast<std::size_t>(r * m.envs + a - 1)];
        const double lt = end[static_cast<std::size_t>(t * m.envs + a - 1)];
        cross += lr * lt;
        rr += lr * lr;
        tt += lt * lt;
      }
      EXPECT_LT(std::fabs(cross), 1e-5 * std::sqrt(rr * tt)) << "factors " << t << " and " << r;
    }
  auto build = [&](const std::vector<double>& t) { return dense_model(m, t); };
  const test::Reml_result at_end = test::reml_evaluate(build(library_theta(*core, m)));
  const double loglik = fit.real_scalar("SCALAR_LOGLIK");
  EXPECT_NEAR(loglik, at_end.loglik, 1e-6);
  expect_library_scores(*core, m, at_end.scores);
  // BLUPs of the environments' genotype effects (the term's factor levels
  // follow the environments).
  const Array1<std::string> names = model_term_names(*core);
  std::string term;
  for (i64 t = 1; t <= core->terms.nfactp; ++t)
    if (names(t).find("vm(") != std::string::npos) term = names(t);
  ASSERT_FALSE(term.empty());
  double big = 0.0;
  for (i64 k = 1; k <= m.envs * m.gens; ++k) big = std::fmax(big, std::fabs(at_end.solution(m.envs + k, 1)));
  for (i64 k = 1; k <= m.envs * m.gens; ++k)
    EXPECT_NEAR(fit.solution(term, k), at_end.solution(m.envs + k, 1), 1e-6 * big) << k;

  const std::vector<double> theta = test::reml_maximum(build, end, [&](const std::vector<double>& t) {
    for (int a = 0; a < m.envs; ++a)
      if (t[static_cast<std::size_t>(a)] < 0.0) return false;
    return t.back() > 0.0;
  });
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  EXPECT_NEAR(loglik, ref.loglik, c.loglik_tol);
  EXPECT_LT(loglik, ref.loglik + 1e-6);
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), theta.back(), 1e-2 * theta.back());
  const Mat g = fa_matrix(end, m.envs, m.factors), g_ref = fa_matrix(theta, m.envs, m.factors);
  for (i64 a = 1; a <= m.envs; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(g(a, b), g_ref(a, b), 2e-2 * g_ref(1, 1)) << a << "," << b;
}

const Met& one_factor() {
  static const Met m = simulate(2, 4, 20, 6, {1.0, 0.8, 0.6, 0.9}, {0.5, 0.4, 0.6, 0.5});
  return m;
}

const Met& two_factors() {
  static const Met m = simulate(1, 5, 20, 5, {1.0, 0.8, 0.6, 0.9, 0.7, 0.6, -0.5, 0.6, 0.0, 0.4},
                                {0.6, 0.5, 0.7, 0.6, 0.5});
  return m;
}

// Two factors from start values at the simulation's: the reported loadings
// are rotated to principal axes after the last update (they were left as
// that update made them, with L'L off-diagonal at 4% of its scale). The
// staged fit of two loading vectors said "LogL Converged" 0.025 below the
// engine's maximum, where the specific variance of environment 1 (0.010)
// still moved to its bound; G agrees within 2% of its scale.
TEST(FaKnownMatrixFit, TwoFactorsMatchTheDenseRemlWithLoadingsOnPrincipalAxes) {
  check_against_dense_reml(
      {"two factors", two_factors(),
       R"({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", "values": )"
       R"([0.6, 0.5, 0.7, 0.6, 0.5, 1.0, 0.8, 0.6, 0.9, 0.7, 0.6, -0.5, 0.6, 0.0, 0.4]}, 2]}, )"
       R"({"name": "vm", "arguments": ["gen", "K"]}]}]})",
       true});
}

TEST(FaKnownMatrixFit, OneFactorMatchesTheDenseReml) {
  const Case cases[] = {
      {"inverse given", one_factor(),
       R"({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", )"
       R"("values": [0.5, 0.5, 0.5, 0.5, 0.8, 0.8, 0.8, 0.8]}, 1]}, {"name": "vm", "arguments": ["gen", "K"]}]}]})",
       true},
      // The same start values in a formula string, as a vector between the
      // model language's vector braces.
      {"start values in the formula", one_factor(),
       "fa(env, 1, init = [0.5, 0.5, 0.5, 0.5, 0.8, 0.8, 0.8, 0.8]):vm(gen, K)", true},
  };
  for (const Case& c : cases) check_against_dense_reml(c);
}

// Genotypes whose effects in environment 4 follow the factor alone: its
// specific variance is 0 at the REML maximum.
const Met& fourth_on_the_factor() {
  static const Met m = simulate(5, 4, 20, 6, {1.0, 0.8, 0.6, 0.9}, {0.6, 0.5, 0.7, 0.0});
  return m;
}

// The REML maximum over the parameter space of the dense model, from theta:
// Fisher scoring on the parameters that are free, where a specific variance
// on 0 whose score points below it stays there; a step that takes a
// specific variance below 0 puts it on 0; each step halved while LogL falls.
std::vector<double> bounded_maximum(const Met& m, std::vector<double> theta) {
  const std::size_t np = theta.size(), e = static_cast<std::size_t>(m.envs);
  auto build = [&](const std::vector<double>& t) { return dense_model(m, t); };
  for (int it = 0; it < 60; ++it) {
    const test::Reml_result r = test::reml_evaluate(build(theta));
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < np; ++i)
      if (!(i < e && theta[i] <= 0.0 && r.scores[i] <= 0.0)) free.push_back(i);
    const i64 f = static_cast<i64>(free.size());
    Mat ai(f, f);
    for (i64 a = 1; a <= f; ++a)
      for (i64 b = 1; b <= f; ++b)
        ai(a, b) = r.ai(static_cast<i64>(free[static_cast<std::size_t>(a - 1)] + 1),
                        static_cast<i64>(free[static_cast<std::size_t>(b - 1)] + 1));
    const Mat inv = test::symmetric_pinv(ai);
    std::vector<double> step(np, 0.0);
    for (i64 a = 1; a <= f; ++a)
      for (i64 b = 1; b <= f; ++b)
        step[free[static_cast<std::size_t>(a - 1)]] += inv(a, b) * r.scores[free[static_cast<std::size_t>(b - 1)]];
    std::vector<double> next = theta;
    for (double t = 1.0; t > 1e-6; t /= 2.0) {
      std::vector<double> trial = theta;
      for (std::size_t i = 0; i < np; ++i) trial[i] += t * step[i];
      for (std::size_t i = 0; i < e; ++i) trial[i] = std::max(trial[i], 0.0);
      if (trial.back() > 0.0 && test::reml_evaluate(build(trial)).loglik >= r.loglik - 1e-12) {
        next = trial;
        break;
      }
    }
    double change = 0.0;
    for (std::size_t i = 0; i < np; ++i)
      change = std::max(change, std::fabs(next[i] - theta[i]) / std::max(1.0, std::fabs(theta[i])));
    theta = next;
    if (change < 1e-11) break;
  }
  return theta;
}

// A specific variance that reaches 0 folds its equations into the factors'
// (the effects of that environment are the loadings times the factor
// effects), also when the term is crossed with a relationship matrix: its
// working variates then need A Z_z' P y, and log|G| counts A once per level
// left. The reference is the dense engine's maximum with that specific
// variance held at 0, reached from the fit's end point.
// A zero the fit reached itself is not called converged: the score of a
// specific variance at 0 is not formed, so the fit says the point is not
// shown to be the maximum (here it is, and the checks below show it).
void check_against_held_maximum(const char* name, const std::string& random, bool held_by_user) {
  SCOPED_TRACE(name);
  const Met& m = fourth_on_the_factor();
  Job job(m);
  job.add_matrix(test::inverse(m.A));
  job.run(random, name);
  Api_fit& fit = job.fit;
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos) << fit.messages();
  const std::vector<double> end = library_theta(*core, m);
  ASSERT_EQ(end.size(), 9u);
  const double loglik = fit.real_scalar("SCALAR_LOGLIK");
  std::vector<double> solved = end;  // the reported parameters are those of the last solve
  if (held_by_user) {
    // Held at exactly 0: the folded equations.
    EXPECT_EQ(end[3], 0.0);
    EXPECT_EQ(solved[3], 0.0);
  } else {
    // Reached by the fit: held on its bound at a small value (the update
    // holds it once it cannot be told from 0, at 1e-5 of the environment's
    // variance at the least), with the equations in place.
    const i64 f = core->vstructs.struc(struc_first, env_structure(core->vstructs));
    EXPECT_EQ(core->vstructs.gcon(f + 3), gcon_boundary);
    EXPECT_GT(end[3], 0.0);
    EXPECT_LT(end[3], 1e-4 * (end[3] + end[7] * end[7]));
    // At the fit's own parameters the engine's LogL and scores are the fit's.
    const test::Reml_result at_end = test::reml_evaluate(dense_model(m, solved));
    EXPECT_NEAR(loglik, at_end.loglik, 1e-6);
    expect_library_scores(*core, m, at_end.scores);
    EXPECT_LT(at_end.scores[3], 0.0) << "the bound binds";
  }
  const std::vector<int> held{4};
  std::vector<double> start = end;
  start.erase(start.begin() + 3);
  solved.erase(solved.begin() + 3);
  auto build = [&](const std::vector<double>& t) { return dense_model(m, t, held); };
  if (held_by_user) {
    // At the fit's own parameters (those of its last solve), the engine's
    // LogL with environment 4 on the factor alone is the fit's.
    EXPECT_NEAR(loglik, test::reml_evaluate(build(solved)).loglik, 1e-6);
    expect_library_scores(*core, m, test::reml_evaluate(build(solved)).scores, held);
  }
  const std::vector<double> theta = test::reml_maximum(build, start, [&](const std::vector<double>& t) {
    for (int a = 0; a < 3; ++a)
      if (t[static_cast<std::size_t>(a)] < 0.0) return false;
    return t.back() > 0.0;
  }, 1e-8);
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  for (int a = 0; a < 3; ++a) ASSERT_GT(theta[static_cast<std::size_t>(a)], 0.05) << "not the held maximum";
  EXPECT_NEAR(loglik, ref.loglik, 1e-4);
  EXPECT_LT(loglik, ref.loglik + 1e-6);
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), theta.back(), 2e-2 * theta.back());
  std::vector<double> full = theta;
  full.insert(full.begin() + 3, 0.0);
  const Mat g = fa_matrix(end, m.envs, m.factors), g_ref = fa_matrix(full, m.envs, m.factors);
  for (i64 a = 1; a <= m.envs; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(g(a, b), g_ref(a, b), 2e-2 * g_ref(1, 1)) << a << "," << b;
  // The held point is the maximum of the free model too: there the score
  // of environment 4's specific variance points below its bound.
  EXPECT_LT(test::reml_evaluate(dense_model(m, full)).scores[3], -0.1);
}

TEST(FaKnownMatrixFit, ZeroSpecificVarianceHeldByTheUserMatchesTheHeldMaximum) {
  check_against_held_maximum(
      "held at 0 by the user",
      R"({"terms": [{"interaction": [{"name": "fa", "arguments": [{"term_name": "env", )"
      R"("values": [0.6, 0.5, 0.7, 0, 0.8, 0.8, 0.8, 0.8], "ps_constraints": "PPPFPPPP"}, 1]}, )"
      R"({"name": "vm", "arguments": ["gen", "K"]}]}]})",
      true);
}

TEST(FaKnownMatrixFit, ZeroSpecificVarianceReachedByTheFitMatchesTheHeldMaximum) {
  check_against_held_maximum("reached from the default start values", "fa(env, 1):vm(gen, K)", false);
}

// A fit of `random` (with A^-1 as K, and the further job `options`) from
// the default start values that ends "LogL Converged", with its parameters
// at the end (`end`), its LogL, and, at the parameters of its last solve,
// the engine's LogL and scores equal to the fit's.
struct Fitted {
  const Core_data* core = nullptr;
  std::vector<double> end;
  double loglik = 0.0;
};

void fit_from_default_start(Job& job, const Met& m, const std::string& random, const std::string& id,
                            const std::string& options, Fitted& out) {
  job.add_matrix(test::inverse(m.A));
  job.run(random, id, options);
  Api_fit& fit = job.fit;
  ASSERT_LT(fit.status, 4) << fit.messages();
  out.core = fit.object_core();
  ASSERT_NE(out.core, nullptr);
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos) << fit.messages();
  out.end = library_theta(*out.core, m);
  ASSERT_EQ(out.end.size(), static_cast<std::size_t>(m.envs * (m.factors + 1) + 1));
  out.loglik = fit.real_scalar("SCALAR_LOGLIK");
  const test::Reml_result at_end = test::reml_evaluate(dense_model(m, library_theta(*out.core, m)));
  EXPECT_NEAR(out.loglik, at_end.loglik, 1e-6);
  expect_library_scores(*out.core, m, at_end.scores);
}

// From the default start values the first steps of the update often go
// through the bound of a specific variance whose maximum lies inside: here
// that of environment 3 (0.019 at the maximum). Set to 0, its equations were
// folded into the factors' and its score was no longer formed, so it stayed
// there: the fit ended "LogL not converged" at -76.2849, 0.0079 below the
// maximum. Kept on its bound at a small value, its score points inside and
// it is estimated again. The reference is the engine's maximum over the
// parameter space (specific variances at or above 0) from the fit's end
// point; that of environment 1 lies on 0 there, and the fit holds it on its
// bound.
TEST(FaKnownMatrixFit, SpecificVarianceSteppedThroughItsBoundIsReleased) {
  static const Met m = simulate(102, 4, 20, 6, {1.0, 0.8, 0.6, 0.9}, {0.5, 0.4, 0.6, 0.5});
  Job job(m);
  Fitted r;
  fit_from_default_start(job, m, "fa(env, 1):vm(gen, K)", "released", "", r);
  if (HasFatalFailure()) return;
  Api_fit& fit = job.fit;
  const std::vector<double>& end = r.end;
  const double loglik = r.loglik;
  const std::vector<double> theta = bounded_maximum(m, end);
  const double maximum = test::reml_evaluate(dense_model(m, theta)).loglik;
  ASSERT_GT(theta[2], 0.01) << "the maximum has environment 3's specific variance inside";
  EXPECT_EQ(theta[0], 0.0) << "the maximum has environment 1's specific variance on its bound";
  EXPECT_NEAR(loglik, maximum, 1e-4);
  EXPECT_LT(loglik, maximum + 1e-6);
  EXPECT_NEAR(end[2], theta[2], 1e-3);
  EXPECT_LT(end[0], 1e-5);
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), theta.back(), 5e-3 * theta.back());
  const Mat g = fa_matrix(end, m.envs, m.factors), g_ref = fa_matrix(theta, m.envs, m.factors);
  for (i64 a = 1; a <= m.envs; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(g(a, b), g_ref(a, b), 1e-2 * g_ref(1, 1)) << a << "," << b;
}

// Two factors from the default start values, on both schedules of the
// staged fit: the triangle of the loadings fixed and the loadings rotated
// from the start, or (with "ailoadings" above 2k + 5) the first loading
// vector held until the stage changes. Three of the five specific variances
// lie on 0 at the maximum. The reference is the engine's maximum over the
// parameter space (specific variances at or above 0), searched from the
// first fit's end point; there the scores of the free parameters vanish and
// those of the specific variances on 0 point below it (the conditions of a
// maximum on the bound, whatever the search's start). Each fit ends within
// 1e-4 of it with those specific variances held on their bound. The "ailoadings" schedule was never seen by the structure
// (every evaluation started a schedule of its own), so no vector was held;
// its fit and the default one ended 4e-4 below the maximum, "LogL
// Converged".
TEST(FaKnownMatrixFit, TwoFactorsFromTheDefaultStartReachTheBoundedMaximum) {
  const Met& m = two_factors();
  std::vector<double> theta;
  double maximum = 0.0;
  struct Schedule {
    const char* name;
    const char* options;
    const char* note;  // the staged fit's first note
  };
  const Schedule schedules[] = {
      {"rotated from the start", "", "XFA model fitted with rotation"},
      {"first loading vector held", R"(, "ailoadings": 12)", " XFA model: lower loadings initially held fixed"},
  };
  for (const Schedule& sc : schedules) {
    SCOPED_TRACE(sc.name);
    Job job(m);
    Fitted r;
    fit_from_default_start(job, m, "fa(env, 2):vm(gen, K)", "two_default", sc.options, r);
    if (HasFatalFailure()) return;
    Api_fit& fit = job.fit;
    EXPECT_TRUE(test::has_line(fit.messages(), sc.note)) << fit.messages();
    const Core_data* core = r.core;
    const std::vector<double>& end = r.end;
    const double loglik = r.loglik;
    if (theta.empty()) {
      theta = bounded_maximum(m, end);
      const test::Reml_result ref = test::reml_evaluate(dense_model(m, theta));
      maximum = ref.loglik;
      for (std::size_t p = 0; p < theta.size(); ++p) {
        if (p < static_cast<std::size_t>(m.envs) && theta[p] <= 0.0)
          ASSERT_LT(ref.scores[p], 0.0) << "not a maximum on the bound: " << p + 1;
        else
          ASSERT_LT(std::fabs(ref.scores[p]), 1e-5) << "not a maximum: " << p + 1;
      }
    }
    EXPECT_NEAR(loglik, maximum, 1e-4);
    EXPECT_LT(loglik, maximum + 1e-6);
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), theta.back(), 5e-3 * theta.back());
    const Mat g = fa_matrix(end, m.envs, m.factors), g_ref = fa_matrix(theta, m.envs, m.factors);
    for (i64 a = 1; a <= m.envs; ++a)
      for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(g(a, b), g_ref(a, b), 1e-2 * g_ref(1, 1)) << a << "," << b;
    const i64 f = core->vstructs.struc(struc_first, env_structure(core->vstructs));
    int on_bound = 0;
    for (int a = 0; a < m.envs; ++a) {
      if (theta[static_cast<std::size_t>(a)] > 0.0) continue;
      ++on_bound;
      EXPECT_EQ(core->vstructs.gcon(f + a), gcon_boundary) << a + 1;
      EXPECT_LT(end[static_cast<std::size_t>(a)], 1e-4 * g(a + 1, a + 1)) << a + 1;
    }
    EXPECT_EQ(on_bound, 3);
    // Every loading is estimated by the end.
    for (int p = m.envs; p < m.envs * (m.factors + 1); ++p) EXPECT_NE(core->vstructs.gcon(f + p), gcon_xfa_held) << p;
  }
}

}  // namespace
}  // namespace tarvex

