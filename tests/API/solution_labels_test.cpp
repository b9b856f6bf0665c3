// The labels of the solutions table, term kind by term kind, through the C
// interface: every expected label is written here from the data's own level
// labels, and the row under it must hold the effect that the dense
// mixed-model equations computed in the test give for that level (at the
// variance components the fit reports), so a label put on another level's
// effect fails. Fixed effects are checked through the estimable cell values
// mu + level (the fit zeroes an aliased level).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

const std::vector<std::string> env_labels = {"North", "South", "West"};
const std::vector<std::string> gen_labels = {"G15", "G7", "G40", "G3", "G22", "G9"};
// The integer labels of a second genotype factor that the host sends as the integers.
const std::vector<int> gen_numbers = {15, 7, 40, 3, 22, 9};
// The relationship matrix's own order of the genotypes (by index into gen_labels).
const std::vector<int> matrix_order = {3, 2, 0, 5, 1, 4};

// Every environment x genotype x block cell twice; the genotype sits at row
// 2g + 1 and column e of a field for the fac() term.
struct Trial {
  std::vector<double> y, y2, env, gen, ig, blk, row, col;
  std::size_t n() const { return y.size(); }
};

Trial simulate(std::uint64_t seed) {
  test::Portable_random r{seed};
  Trial d;
  // Genotype by environment effects of one latent factor: loadings 1.2,
  // 0.8, -0.6 and specific standard deviations 0.7, 0.8, 0.6.
  const double loading[3] = {1.2, 0.8, -0.6}, specific[3] = {0.7, 0.8, 0.6};
  std::vector<double> g_eff, f_eff, ge_eff;
  for (std::size_t g = 0; g < gen_labels.size(); ++g) {
    g_eff.push_back(r.normal());
    f_eff.push_back(r.normal());
  }
  for (std::size_t e = 0; e < env_labels.size(); ++e)
    for (std::size_t g = 0; g < gen_labels.size(); ++g) ge_eff.push_back(loading[e] * f_eff[g] + specific[e] * r.normal());
  for (int e = 1; e <= 3; ++e)
    for (int g = 1; g <= 6; ++g)
      for (int b = 1; b <= 2; ++b)
        for (int rep = 0; rep < 2; ++rep) {
          const double u = g_eff[static_cast<std::size_t>(g - 1)];
          const double ge = ge_eff[static_cast<std::size_t>((e - 1) * 6 + g - 1)];
          d.env.push_back(e);
          d.gen.push_back(g);
          d.ig.push_back(gen_numbers[static_cast<std::size_t>(g - 1)]);
          d.blk.push_back(b);
          d.row.push_back(2 * g + 1);
          d.col.push_back(e);
          d.y.push_back(2.0 * e + u + ge + 0.3 * b + r.normal());
          d.y2.push_back(1.0 - e + 0.5 * u + 0.7 * ge + r.normal());
        }
  return d;
}

// The relationship matrix of the genotypes in matrix order, and its inverse
// as the host sends it.
Mat relationship() {
  Mat A = Mat::identity(6);
  for (i64 i = 1; i <= 6; ++i)
    for (i64 j = 1; j < i; ++j) A(i, j) = A(j, i) = 0.1 * static_cast<double>((i + 2 * j) % 5);
  return A;
}

std::string quoted_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const std::string& s : v) out += (out.size() > 1 ? ", \"" : "\"") + s + "\"";
  return out + "]";
}

// One random term of the model: its rows' labels in order, its design and
// its covariance from the term's variance components as the fit reports them.
struct Term_case {
  const char* name;
  std::string fixed, random;
  std::string term_prefix;                // the label of each row is prefix + level
  std::vector<std::string> levels;        // in equation order
  std::function<int(std::size_t)> level;  // record -> 0-based level, -1 none
  std::function<Mat(const std::vector<double>&)> G;
};

std::vector<std::string> product(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& x : a)
    for (const std::string& y : b) out.push_back(x + ":" + y);
  return out;
}

// The solutions table as the host reads it, and the row of a label (a
// failure unless the label is there exactly once).
struct Solutions {
  std::vector<std::string> labels;
  std::vector<double> effect, se;
  explicit Solutions(Api_fit& fit)
      : labels(fit.strings("TABLE_SLN:LABEL")),
        effect(fit.real_output("TABLE_SLN:EFFECT")),
        se(fit.real_output("TABLE_SLN:SE")) {
    EXPECT_EQ(labels.size(), effect.size());
    EXPECT_EQ(se.size(), effect.size());
  }
  std::size_t row(const std::string& label) const {
    const auto it = std::find(labels.begin(), labels.end(), label);
    EXPECT_NE(it, labels.end()) << label;
    EXPECT_EQ(std::count(labels.begin(), labels.end(), label), 1) << label;
    return it == labels.end() || static_cast<std::size_t>(it - labels.begin()) >= effect.size()
               ? std::size_t{0}
               : static_cast<std::size_t>(it - labels.begin());
  }
  // The rows of a term stand one after the other under `term`; with a
  // reference they hold the solutions and standard errors of its dense
  // equations from column `first` + 1 on.
  void expect_term(const std::vector<std::string>& term, const test::Reml_result* r = nullptr, i64 first = 0) const {
    std::size_t previous = 0;
    for (std::size_t j = 0; j < term.size(); ++j) {
      const std::size_t k = row(term[j]);
      if (j > 0) {
        EXPECT_EQ(k, previous + 1) << term[j];
      }
      previous = k;
      if (r == nullptr) continue;
      const i64 c = first + 1 + static_cast<i64>(j);
      EXPECT_NEAR(effect[k], r->solution(c, 1), 1e-5 * std::max(1.0, std::fabs(r->solution(c, 1)))) << term[j];
      EXPECT_NEAR(se[k], std::sqrt(r->Cinv(c, c)), 1e-5) << term[j];
    }
  }
};

// The "SIGMA" column of the variance-component table by label (a failure
// unless the label is there).
struct Components {
  std::vector<std::string> labels;
  std::vector<double> sigma;
  explicit Components(Api_fit& fit)
      : labels(fit.strings("TABLE_VARCOMP:LABEL")), sigma(fit.real_output("TABLE_VARCOMP:SIGMA")) {
    EXPECT_EQ(labels.size(), sigma.size());
  }
  double operator()(const std::string& label) const {
    const auto it = std::find(labels.begin(), labels.end(), label);
    EXPECT_NE(it, labels.end()) << label;
    const auto k = static_cast<std::size_t>(it - labels.begin());
    return it == labels.end() || k >= sigma.size() ? 0.0 : sigma[k];
  }
};

TEST(SolutionLabels, EveryRowCarriesItsLevelAndItsEffect) {
  const Trial d = simulate(3107);
  const std::size_t n = d.n();
  const auto at = [](const std::vector<double>& v, std::size_t i) { return static_cast<int>(v[i]); };
  const std::vector<std::string> blocks = {"1", "2"};
  std::vector<std::string> points, matrix_labels;
  for (int c = 1; c <= 3; ++c)  // the points in the order of the field's columns, then rows
    for (int g = 1; g <= 6; ++g) points.push_back(std::to_string(2 * g + 1) + ":" + std::to_string(c));
  for (int p : matrix_order) matrix_labels.push_back(gen_labels[static_cast<std::size_t>(p)]);
  const auto scaled_identity = [](i64 q) {
    return [q](const std::vector<double>& s) { return s[0] * Mat::identity(q); };
  };
  const Mat A = relationship();
  const std::vector<Term_case> cases = {
      {"interaction of two text factors", "mu + env", "env:gen", "env:gen_", product(env_labels, gen_labels),
       [&](std::size_t i) { return (at(d.env, i) - 1) * 6 + at(d.gen, i) - 1; }, scaled_identity(18)},
      {"interaction of three factors", "mu + env", "env:gen:blk", "env:gen:blk_",
       product(product(env_labels, gen_labels), blocks),
       [&](std::size_t i) { return ((at(d.env, i) - 1) * 6 + at(d.gen, i) - 1) * 2 + at(d.blk, i) - 1; },
       scaled_identity(36)},
      {"one level of a factor by another", "mu + env", "at(env, 2):gen", "at(env,2):gen_",
       product({"South"}, gen_labels),
       [&](std::size_t i) { return at(d.env, i) == 2 ? at(d.gen, i) - 1 : -1; }, scaled_identity(6)},
      {"a variance per environment", "mu + env", "diag(env):gen", "diag(env):gen_", product(env_labels, gen_labels),
       [&](std::size_t i) { return (at(d.env, i) - 1) * 6 + at(d.gen, i) - 1; },
       [](const std::vector<double>& s) {
         Mat G(18, 18);
         for (i64 k = 1; k <= 18; ++k) G(k, k) = s[static_cast<std::size_t>((k - 1) / 6)];
         return G;
       }},
      {"points of a field", "mu + env", "fac(row, col)", "fac(row,col)_", points,
       [&](std::size_t i) { return (at(d.col, i) - 1) * 6 + at(d.gen, i) - 1; }, scaled_identity(18)},
      {"a relationship matrix with its own labels", "mu + env", "vm(gen, K)", "vm(gen,K)_", matrix_labels,
       [&](std::size_t i) {
         return static_cast<int>(std::find(matrix_order.begin(), matrix_order.end(), at(d.gen, i) - 1) -
                                 matrix_order.begin());
       },
       [&A](const std::vector<double>& s) { return s[0] * A; }},
  };
  for (const Term_case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y},
                 {"env", d.env, 3, 1, R"(, "factor_labels": )" + quoted_list(env_labels)},
                 {"gen", d.gen, 6, 1, R"(, "factor_labels": )" + quoted_list(gen_labels)},
                 {"blk", d.blk, 2},
                 {"row", d.row},
                 {"col", d.col}});
    const Mat Kinv = test::inverse(A);
    std::vector<double> held;
    for (i64 j = 1; j <= 6; ++j)
      for (i64 i = 1; i <= 6; ++i) held.push_back(Kinv(i, j));
    const std::string description =
        R"({"dataset": {"name": "K", "storage_order": "so_column_major", "number_of_observations": 6, )"
        R"("number_of_variables": 6, "column_labels": )" + quoted_list(matrix_labels) + "}}";
    int status = -1;
    ctvq_input_real_2d(&status, &fit.h, description.c_str(), static_cast<int>(description.size()), held.data(), 6, 6);
    ASSERT_EQ(status, 0) << fit.errors();
    const std::string o = test::fit_options(60, "solution_labels");
    fit.process(R"({"response": "y", "fixed": ")" + c.fixed + R"(", "random": ")" + c.random + "\"}",
                o.substr(0, o.size() - 1) + R"(, "extra": 3})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_GE(sigma.size(), 2u);
    // The residual variance, and the term's components in table order.
    const std::vector<std::string> components = fit.strings("TABLE_VARCOMP:LABEL");
    ASSERT_EQ(components.size(), sigma.size());
    double se2 = 0.0;
    std::vector<double> term_sigma;
    for (std::size_t k = 0; k < sigma.size(); ++k) {
      if (components[k].starts_with("Residual")) {
        se2 = sigma[k];
      } else {
        term_sigma.push_back(sigma[k]);
      }
    }
    ASSERT_GT(se2, 0.0);

    // The dense equations: environment cells as the fixed part, the term.
    const i64 nn = static_cast<i64>(n), q = static_cast<i64>(c.levels.size());
    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(nn, 3);
    Mat Z(nn, q);
    for (std::size_t i = 0; i < n; ++i) {
      m.X(static_cast<i64>(i) + 1, at(d.env, i)) = 1.0;
      const int l = c.level(i);
      if (l >= 0) Z(static_cast<i64>(i) + 1, l + 1) = 1.0;
    }
    m.random.push_back({.Z = Z, .G = c.G(term_sigma), .dG = {}});
    m.R = se2 * Mat::identity(nn);
    const test::Reml_result r = test::reml_evaluate(m);

    const Solutions sln(fit);
    // The fixed part: mu + env_<label> is the cell value of the environment.
    const std::size_t mu = sln.row("mu");
    for (std::size_t e = 0; e < env_labels.size(); ++e) {
      const std::size_t k = sln.row("env_" + env_labels[e]);
      EXPECT_NEAR(sln.effect[mu] + sln.effect[k], r.solution(static_cast<i64>(e) + 1, 1), 1e-5) << env_labels[e];
    }
    // The term's rows, one after the other in equation order.
    std::vector<std::string> term;
    for (const std::string& level : c.levels) term.push_back(c.term_prefix + level);
    sln.expect_term(term, &r, 3);
  }
}

// In the directive flavour the table has a "Level" column: "Model_Term"
// holds the term's name alone and the level its label, row by row.
TEST(SolutionLabels, TheDirectiveFlavourGivesTheLevelItsOwnColumn) {
  const Trial d = simulate(3107);
  Api_fit fit({{"y", d.y},
               {"env", d.env, 3, 1, R"(, "factor_labels": )" + quoted_list(env_labels)},
               {"gen", d.gen, 6, 1, R"(, "factor_labels": )" + quoted_list(gen_labels)}});
  fit.object()->communication.sa_like = true;
  fit.process(R"({"response": "y", "fixed": "mu + env", "random": "env:gen"})", test::fit_options(60, "sln_flavour"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<std::string> terms = fit.strings("TABLE_SLN:LABEL"), levels = fit.strings("TABLE_SLN:LVL");
  ASSERT_EQ(terms.size(), levels.size());
  const std::vector<std::string> want = product(env_labels, gen_labels);
  const auto first = std::find(levels.begin(), levels.end(), want.front());
  ASSERT_NE(first, levels.end());
  const std::size_t at = static_cast<std::size_t>(first - levels.begin());
  ASSERT_LE(at + want.size(), levels.size());
  for (std::size_t j = 0; j < want.size(); ++j) {
    EXPECT_EQ(terms[at + j], "env:gen");
    EXPECT_EQ(levels[at + j], want[j]);
  }
  EXPECT_NE(std::find(levels.begin(), levels.end(), "South"), levels.end());
}

// A factor-analytic term: the scores of its latent factor follow the
// environments' levels, as "Factor_1".
TEST(SolutionLabels, TheLatentFactorOfAFactorAnalyticTermFollowsTheEnvironments) {
  const Trial d = simulate(3107);
  Api_fit fit({{"y", d.y},
               {"env", d.env, 3, 1, R"(, "factor_labels": )" + quoted_list(env_labels)},
               {"gen", d.gen, 6, 1, R"(, "factor_labels": )" + quoted_list(gen_labels)}});
  fit.process(R"({"response": "y", "fixed": "mu + env", "random": "fa(env, 1):gen"})", test::fit_options(60, "sln_fa"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Solutions sln(fit);
  std::vector<std::string> term;
  for (const std::string& level : product({"North", "South", "West", "Factor_1"}, gen_labels))
    term.push_back("fa(env,1):gen_" + level);
  sln.expect_term(term);
}

// The rows of a factor-analytic term against dense equations formed in the
// test. The term's equations are those of (u, f) with covariance
// [[L L' + Psi, L], [L', I]] (x) I relative to the residual variance s2, so
// the environment rows hold the whole genotype effect u = L f + delta and
// the "Factor_1" rows the factor scores in the fit's own units, sigma f (of
// variance s2), where f ~ N(0, I) goes with the loadings L of the
// TABLE_VARCOMP column "SIGMA" (loadings times sigma, specific variances
// times s2). The reference writes the model the other way: f ~ N(0, I) on
// the design Z (L (x) I) beside delta ~ N(0, Psi (x) I) on Z; its L f +
// delta must be the BLUPs of u of the model with G = (L L' + Psi) (x) I and
// its prediction-error variances of u = [L (x) I, I] (f, delta) those of
// that model's C^-1. The equations are those of the fit's last solve, at
// the parameters the table reports.
// A response three times as large shows the units of the factor rows.
TEST(SolutionLabels, TheFactorAnalyticRowsHoldTheWholeEffectsAndTheFactorScores) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    double scale;  // of the response
  };
  const Case cases[] = {{"two specific variances on their bound", 3107, 1.0},
                        {"the same, response times 3", 3107, 3.0},
                        {"two specific variances inside", 3115, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trial d = simulate(c.seed);
    std::vector<double> y = d.y;
    for (double& v : y) v *= c.scale;
    Api_fit fit({{"y", y},
                 {"env", d.env, 3, 1, R"(, "factor_labels": )" + quoted_list(env_labels)},
                 {"gen", d.gen, 6, 1, R"(, "factor_labels": )" + quoted_list(gen_labels)}});
    fit.process(R"({"response": "y", "fixed": "mu + env", "random": "fa(env, 1):gen"})",
                test::fit_options(60, "sln_fa_values"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Variance_structure_tables& vs = core->vstructs;
    i64 first = 0;
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_class, j) == vclass_xfa && vs.struc(struc_first, j) >= 1) first = vs.struc(struc_first, j);
    ASSERT_GE(first, 1);
    const i64 ne = 3, ng = 6;
    const double s2 = core->fit_state.sigma2, sd = std::sqrt(s2);

    // The table's components: the specific variances times s2, the loadings
    // times sigma, of the parameters it reports.
    const Components component(fit);
    EXPECT_NEAR(component("Residual!SCA_V"), s2, 1e-12 * s2);
    for (i64 e = 1; e <= ne; ++e) {
      const std::string level = std::to_string(e);
      const double psi = vs.gammas(first + e - 1) * s2, lambda = vs.gammas(first + ne + e - 1) * sd;
      EXPECT_NEAR(component("fa(env,1):gen!fa(env,1)_0_" + level + "!XFA_V"), psi, 1e-12 * std::fmax(psi, s2));
      EXPECT_NEAR(component("fa(env,1):gen!fa(env,1)_1_" + level + "!XFA_L"), lambda, 1e-12 * sd);
    }

    // The parameters of the last solve (those reported) on the same scales.
    std::vector<double> psi, lambda;
    for (i64 e = 1; e <= ne; ++e) {
      psi.push_back(vs.gammas(first + e - 1) * s2);
      lambda.push_back(vs.gammas(first + ne + e - 1) * sd);
    }
    const auto lam = [&](i64 e) { return lambda[static_cast<std::size_t>(e - 1)]; };
    const std::size_t n = d.n();
    const i64 nn = static_cast<i64>(n);
    Mat X(nn, ne), Z(nn, ne * ng), Zf(nn, ng);
    for (std::size_t i = 0; i < n; ++i) {
      const i64 e = static_cast<i64>(d.env[i]), g = static_cast<i64>(d.gen[i]), row = static_cast<i64>(i) + 1;
      X(row, e) = 1.0;
      Z(row, (e - 1) * ng + g) = 1.0;
      Zf(row, g) = lam(e);
    }
    Mat Genv(ne, ne), Psi(ne, ne);
    for (i64 a = 1; a <= ne; ++a) {
      Psi(a, a) = psi[static_cast<std::size_t>(a - 1)];
      for (i64 b = 1; b <= ne; ++b) Genv(a, b) = lam(a) * lam(b) + (a == b ? Psi(a, a) : 0.0);
    }
    test::Reml_model whole;
    whole.y = y;
    whole.X = X;
    whole.random.push_back({.Z = Z, .G = test::kron(Genv, Mat::identity(ng)), .dG = {}});
    whole.R = s2 * Mat::identity(nn);
    const test::Reml_result ru = test::reml_evaluate(whole);
    test::Reml_model split = whole;
    split.random = {{.Z = Zf, .G = Mat::identity(ng), .dG = {}},
                    {.Z = Z, .G = test::kron(Psi, Mat::identity(ng)), .dG = {}}};
    const test::Reml_result rs = test::reml_evaluate(split);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ru.loglik, 1e-6);

    // f's equations follow the fixed ones, then delta's.
    const i64 nf = ng, off = ne;
    Mat T(ne * ng, nf + ne * ng), Cfd(nf + ne * ng, nf + ne * ng);
    for (i64 e = 1; e <= ne; ++e)
      for (i64 g = 1; g <= ng; ++g) {
        T((e - 1) * ng + g, g) = lam(e);
        T((e - 1) * ng + g, nf + (e - 1) * ng + g) = 1.0;
      }
    for (i64 a = 1; a <= Cfd.rows; ++a)
      for (i64 b = 1; b <= Cfd.cols; ++b) Cfd(a, b) = rs.Cinv(off + a, off + b);
    const Mat pev = T * Cfd * test::transpose(T);
    const Solutions sln(fit);
    const double tol = 1e-6 * c.scale;
    for (i64 e = 1; e <= ne; ++e)
      for (i64 g = 1; g <= ng; ++g) {
        const std::string label = "fa(env,1):gen_" + env_labels[static_cast<std::size_t>(e - 1)] + ":" +
                                  gen_labels[static_cast<std::size_t>(g - 1)];
        SCOPED_TRACE(label);
        const i64 k = (e - 1) * ng + g;
        const double total = lam(e) * rs.solution(off + g, 1) + rs.solution(off + nf + k, 1);
        ASSERT_NEAR(total, ru.solution(off + k, 1), 1e-9 * c.scale) << "the two dense forms";
        ASSERT_NEAR(pev(k, k), ru.Cinv(off + k, off + k), 1e-9 * s2) << "the two dense forms";
        const std::size_t row = sln.row(label);
        EXPECT_NEAR(sln.effect[row], total, tol);
        EXPECT_NEAR(sln.se[row], std::sqrt(pev(k, k)), tol);
      }
    for (i64 g = 1; g <= ng; ++g) {
      const std::string label = "fa(env,1):gen_Factor_1:" + gen_labels[static_cast<std::size_t>(g - 1)];
      SCOPED_TRACE(label);
      const std::size_t row = sln.row(label);
      EXPECT_NEAR(sln.effect[row], sd * rs.solution(off + g, 1), tol);
      EXPECT_NEAR(sln.se[row], sd * std::sqrt(rs.Cinv(off + g, off + g)), tol);
    }
  }
}

// Two responses: the levels of the factor over the responses are the
// responses' names, here beside a genotype factor labelled by integers
// that the host sends as the integers. The dense equations stack the
// records' two responses, R = I (x) Sigma_e and G = Sigma_g (x) I; the fixed
// part is checked through the trait x environment cells trait_t +
// trait:env_t:e. With result files on, the .sln file carries the same labels.
TEST(SolutionLabels, TheResponsesOfAMultiResponseFitAndIntegerLabels) {
  const Trial d = simulate(3107);
  Api_fit fit({{"y", d.y},
               {"y2", d.y2},
               {"env", d.env, 3, 1, R"(, "factor_labels": )" + quoted_list(env_labels)},
               {"ig", d.ig, 6, 1, R"(, "factor_labels": [15, 7, 40, 3, 22, 9], "field_type": "vt_integer_factor")"}});
  ASSERT_TRUE(fit.output_to_files());
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "solution_labels_files";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fit.process(R"j({"response": ["y", "y2"], "fixed": "trait + trait:env", "random": "trait:ig", )j"
              R"j("residual": "units:us(trait)"})j",
              R"({"maxiterations": 60, "extra": 3, "tmp_file_root": ")" + (dir / "mt").string() + "\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Components component(fit);
  const double e11 = component("units:us(trait)!trait_1_1!US_V"), e21 = component("units:us(trait)!trait_2_1!US_C"),
               e22 = component("units:us(trait)!trait_2_2!US_V");
  const double g11 = component("trait:ig!trait_1_1!US_V"), g21 = component("trait:ig!trait_2_1!US_C"),
               g22 = component("trait:ig!trait_2_2!US_V");

  const std::size_t n = d.n();
  const i64 nn = 2 * static_cast<i64>(n);
  test::Reml_model m;
  m.X = Mat(nn, 6);
  Mat Z(nn, 12), G(12, 12);
  m.R = Mat(nn, nn);
  for (std::size_t i = 0; i < n; ++i) {
    const i64 e = static_cast<i64>(d.env[i]), g = static_cast<i64>(d.gen[i]);
    for (i64 t = 1; t <= 2; ++t) {
      const i64 row = 2 * static_cast<i64>(i) + t;
      m.y.push_back(t == 1 ? d.y[i] : d.y2[i]);
      m.X(row, (t - 1) * 3 + e) = 1.0;
      Z(row, (t - 1) * 6 + g) = 1.0;
    }
    const i64 a = 2 * static_cast<i64>(i) + 1;
    m.R(a, a) = e11;
    m.R(a + 1, a + 1) = e22;
    m.R(a, a + 1) = m.R(a + 1, a) = e21;
  }
  for (i64 g = 1; g <= 6; ++g) {
    G(g, g) = g11;
    G(6 + g, 6 + g) = g22;
    G(g, 6 + g) = G(6 + g, g) = g21;
  }
  m.random.push_back({.Z = Z, .G = G, .dG = {}});
  const test::Reml_result r = test::reml_evaluate(m);

  const Solutions sln(fit);
  const std::vector<std::string> traits = {"y", "y2"};
  std::vector<std::string> term;
  for (std::size_t t = 0; t < 2; ++t) {
    const std::size_t main = sln.row("trait_" + traits[t]);
    for (std::size_t e = 0; e < 3; ++e) {
      const std::string label = "trait:env_" + traits[t] + ":" + env_labels[e];
      EXPECT_NEAR(sln.effect[main] + sln.effect[sln.row(label)], r.solution(static_cast<i64>(3 * t + e) + 1, 1),
                  1e-5)
          << label;
    }
    for (const char* g : {"15", "7", "40", "3", "22", "9"}) term.push_back("trait:ig_" + traits[t] + ":" + g);
  }
  sln.expect_term(term, &r, 6);
  std::ifstream in(dir / "mt.sln");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* label : {"trait:env_y2:West", "trait_y2", "trait:ig_y:15", "trait:ig_y2:9"})
    EXPECT_NE(file.find(label), std::string::npos) << label << " in " << file.substr(0, 2000);
  std::filesystem::remove_all(dir);
}

// y = mu + Z a + e with var(a) = s_a A and var(e) = s_e I, record i of
// animal animal[i] (from 1), at the components the fit reports.
struct Animal_model {
  double sa = 0.0, se2 = 1.0;
  test::Reml_model m;
  Animal_model(Api_fit& fit, const std::vector<double>& y, const std::vector<int>& animal, const Mat& A) {
    const std::vector<std::string> components = fit.strings("TABLE_VARCOMP:LABEL");
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    EXPECT_EQ(sigma.size(), 2u);
    if (sigma.size() == 2 && !components.empty()) {
      const bool residual_first = components.front().starts_with("Residual");
      sa = sigma[residual_first ? 1 : 0];
      se2 = sigma[residual_first ? 0 : 1];
    }
    const i64 n = static_cast<i64>(y.size());
    m.y = y;
    m.X = Mat(n, 1);
    Mat Z(n, A.rows);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      Z(i, animal[static_cast<std::size_t>(i - 1)]) = 1.0;
    }
    m.random.push_back({.Z = Z, .G = sa * A, .dG = {A}});
    m.R = se2 * Mat::identity(n);
    m.dR = {Mat::identity(n)};
  }
};

// An animal model: the levels of the animal term are the pedigree's
// identities in the pedigree's order, whatever order the records come in;
// G = s_a A with A from the pedigree by the tabular method.
TEST(SolutionLabels, AnimalsOfAPedigreeShowTheirIdentities) {
  const std::vector<int> ids = {101, 102, 103, 204, 205, 306, 307, 308};
  const std::vector<int> sire = {0, 0, 0, 1, 1, 4, 4, 0}, dam = {0, 0, 0, 2, 3, 5, 0, 5};
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "solution_labels_ped";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream ped(dir / "sim.ped");
    ped << "id sire dam\n";
    for (std::size_t k = 0; k < ids.size(); ++k)
      ped << ids[k] << " " << (sire[k] > 0 ? ids[static_cast<std::size_t>(sire[k] - 1)] : 0) << " "
          << (dam[k] > 0 ? ids[static_cast<std::size_t>(dam[k] - 1)] : 0) << "\n";
  }
  const Mat A = test::tabular_relationship(sire, dam);
  // Three records of each animal, the latest animals first.
  test::Portable_random r{5150};
  std::vector<double> y, animal;
  std::vector<int> index;
  for (int rep = 0; rep < 3; ++rep)
    for (int k = static_cast<int>(ids.size()); k >= 1; --k) {
      index.push_back(k);
      animal.push_back(ids[static_cast<std::size_t>(k - 1)]);
      y.push_back(10.0 + 0.8 * static_cast<double>(k % 3) + r.normal());
    }
  Api_fit fit({{"y", y}, {"animal", animal, 0, 1, R"(, "field_type": "vt_integer_factor", "is_pedigree_factor": true)"}});
  fit.process(R"({"response": "y", "fixed": "mu", "random": "animal"})",
              R"({"maxiterations": 60, "extra": 3, "tmp_file_root": ")" + (dir / "ped").string() + "\"}",
              R"(, "data_file": {"recode": 1}, "pedigree_file": {"name": ")" + (dir / "sim.ped").string() +
                  R"(", "skip": 1})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const test::Reml_result ref = test::reml_evaluate(Animal_model(fit, y, index, A).m);
  const Solutions sln(fit);
  std::vector<std::string> term;
  for (const int id : ids) term.push_back("animal_" + std::to_string(id));
  sln.expect_term(term, &ref, 1);
  std::filesystem::remove_all(dir);
}

// One pedigree of 120 animals in four generations (a tenth of the dams
// unknown), read with its identities named four ways: numbers rising with
// the file, the same numbers shuffled, names in text order and names
// shuffled. The file and the data keep one order, so every naming gives the
// same codes and equations: the same LogL and variance components bit for
// bit, and each animal's solution under its own name. The first naming is
// checked against the dense REML equations at the fit's components.
TEST(SolutionLabels, IdentitiesNamedInAnyOrderGiveTheSameFit) {
  constexpr int per_generation = 30, generations = 4, n_animals = per_generation * generations;
  test::Portable_random r{9021};
  std::vector<int> sire(n_animals, 0), dam(n_animals, 0);
  for (int k = per_generation; k < n_animals; ++k) {
    const int previous = k - k % per_generation - per_generation;  // 0-based first of the generation before
    sire[std::size_t(k)] = previous + 1 + 2 * static_cast<int>(r.uniform() * 5);  // one of five males
    dam[std::size_t(k)] = k % 10 == 3 ? 0 : previous + 2 + 2 * static_cast<int>(r.uniform() * 15);
  }
  const Mat A = test::tabular_relationship(sire, dam);
  const std::vector<double> a = test::cholesky_draw(A, [&] { return r.normal(); });
  std::vector<double> y;
  std::vector<int> animal;  // 1-based
  for (int k = 1; k <= n_animals; ++k)
    for (int rep = 0; rep <= k % 2; ++rep) {
      animal.push_back(k);
      y.push_back(10.0 + std::sqrt(0.5) * a[std::size_t(k - 1)] + r.normal());
    }
  std::vector<int> shuffled(n_animals);
  for (int k = 0; k < n_animals; ++k) shuffled[std::size_t(k)] = k;
  for (int k = n_animals - 1; k > 0; --k)
    std::swap(shuffled[std::size_t(k)], shuffled[std::size_t(r.uniform() * (k + 1)) % std::size_t(k + 1)]);
  const auto number = [](int k) { return std::to_string(500 + 7 * k); };
  const auto name = [](int k) {
    const std::string digits = std::to_string(k);
    return "An" + std::string(4 - digits.size(), '0') + digits;
  };
  struct Naming {
    const char* name;
    std::function<std::string(int)> id;  // of the 0-based animal
    const char* field_type;
  };
  const std::vector<Naming> namings = {
      {"numbers rising with the file", number, "vt_integer_factor"},
      {"numbers shuffled", [&](int k) { return number(shuffled[std::size_t(k)]); }, "vt_integer_factor"},
      {"names in text order", name, "vt_string_factor"},
      {"names shuffled", [&](int k) { return name(shuffled[std::size_t(k)]); }, "vt_string_factor"},
  };
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "solution_labels_named";
  struct Result {
    double logl = 0.0;
    std::vector<double> sigma, effect, se;  // solutions by animal in pedigree order
  };
  std::vector<Result> results;
  for (const Naming& naming : namings) {
    SCOPED_TRACE(naming.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      std::ofstream ped(dir / "named.ped");
      ped << "id sire dam\n";
      for (int k = 0; k < n_animals; ++k) {
        const int s = sire[std::size_t(k)], d = dam[std::size_t(k)];
        ped << naming.id(k) << " " << (s > 0 ? naming.id(s - 1) : "0") << " " << (d > 0 ? naming.id(d - 1) : "0")
            << "\n";
      }
      std::ofstream data(dir / "named.csv");
      data << "animal,y\n";
      for (std::size_t i = 0; i < y.size(); ++i) data << naming.id(animal[i] - 1) << "," << test::full(y[i]) << "\n";
    }
    Api_fit fit(Api_fit::No_dataset{});
    fit.process(R"({"response": "y", "fixed": "mu", "random": "animal"})",
                R"({"maxiterations": 40, "tmp_file_root": ")" + (dir / "fit").string() + "\"}",
                R"(, "dataset": {"name": "ped", "variables": [{"name": "animal", "field_type": ")" +
                    std::string(naming.field_type) + R"(", "is_pedigree_factor": true}, {"name": "y"}]}, )"
                    R"("data_file": {"name": ")" + (dir / "named.csv").string() +
                    R"(", "skip": 1}, "pedigree_file": {"name": ")" + (dir / "named.ped").string() + R"(", "skip": 1})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    Result res{.logl = fit.real_scalar("SCALAR_LOGLIK"), .sigma = fit.real_output("TABLE_VARCOMP:SIGMA")};
    const Solutions sln(fit);
    for (int k = 0; k < n_animals; ++k) {
      const std::size_t row = sln.row("animal_" + naming.id(k));
      res.effect.push_back(sln.effect[row]);
      res.se.push_back(sln.se[row]);
    }
    if (results.empty()) {
      const Animal_model model(fit, y, animal, A);
      const test::Reml_result ref = test::reml_evaluate(model.m);
      EXPECT_NEAR(res.logl, ref.loglik, 1e-6);
      // One scoring step from the fit's components moves them by little (the
      // fit stops on a small change of LogL), and the solutions, from the
      // components before the fit's last update, are near those at them.
      const Mat inv = test::symmetric_pinv(ref.ai);
      const double theta[2] = {model.sa, model.se2};
      for (i64 i = 1; i <= 2; ++i) {
        const double step = inv(i, 1) * ref.scores[0] + inv(i, 2) * ref.scores[1];
        EXPECT_LT(std::fabs(step), 1e-3 * theta[i - 1]) << i;
      }
      for (int k = 0; k < n_animals; ++k) {
        const double u = ref.solution(2 + k, 1);
        EXPECT_NEAR(res.effect[std::size_t(k)], u, 1e-3 * std::max(1.0, std::fabs(u))) << k;
        EXPECT_NEAR(res.se[std::size_t(k)], std::sqrt(ref.Cinv(2 + k, 2 + k)), 1e-3) << k;
      }
    } else {
      const Result& first = results.front();
      EXPECT_EQ(res.logl, first.logl);
      EXPECT_TRUE(res.sigma == first.sigma);
      EXPECT_TRUE(res.effect == first.effect);
      EXPECT_TRUE(res.se == first.se);
    }
    results.push_back(std::move(res));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
