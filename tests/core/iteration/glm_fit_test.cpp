// Generalised linear models fitted through the fit job: with fixed effects
// only, the estimates and the deviance equal the iteratively reweighted least
// squares fit of the test reference (glm_reference.hpp); with a random term, the working-variate iteration
// reaches the penalised quasi-likelihood estimates recorded from R. Bad data
// stop the fit with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "glm_reference.hpp"
#include "portable_random.hpp"
#include "fit_fixture.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

double scalar(const Output_table_store& store, std::string_view name) {
  const i64 id = otst_find_scalar(store, name);
  EXPECT_NE(id, 0) << name;
  if (id == 0) return 0.0;
  const Output_scalar& v = store.scalar(id);
  return v.type == ot_col_type_integer ? static_cast<double>(v.ival) : v.rval;
}

// The solution of the named term's first equation.
double solution(const test::Fit_fixture& f, std::string_view name) {
  i64 e = 1;
  for (i64 t = 1; t <= f.core.terms.nfactp; ++t) {
    if (f.names(t) == name) return f.core.fit_state.sol(e + 1);
    e += f.core.layout.term_sizes(t);
  }
  ADD_FAILURE() << "no term " << name;
  return 0.0;
}

struct Glm_case {
  std::string name;
  std::string family;  // the JSON family object
  test::Glm_family reference;
  std::vector<double> y, x, total;  // y as the fit job reads it
  std::vector<double> y_unit;        // y per unit total for the reference
  std::vector<double> start;         // starting values of the reference fit
  double tolerance = 1e-6;           // relative, of the estimates and the deviance
};

std::vector<double> covariate(std::mt19937_64& g, int n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = u(g);
  return x;
}

Glm_case binomial_case(const std::string& link, bool counts, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  const int n = 60;
  Glm_case c;
  c.name = "binomial " + link + (counts ? " counts" : " proportions");
  c.reference = test::glm_binomial(link);
  c.family = R"({"name": "binomial", "link": ")" + link + R"(", "total": "n"})";
  c.x = covariate(g, n);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    const double p = c.reference.mu(0.2 + 0.9 * c.x[i] - (link == "cloglog" ? 0.5 : 0.0));
    const int tot = 3 + i % 6;
    int s = 0;
    for (int k = 0; k < tot; ++k) s += u(g) < p ? 1 : 0;
    c.total.push_back(tot);
    c.y_unit.push_back(static_cast<double>(s) / tot);
    c.y.push_back(counts ? s : static_cast<double>(s) / tot);
  }
  c.start = {0.0, 0.0};
  return c;
}

Glm_case count_case(const std::string& name, const std::string& family, test::Glm_family ref,
                    std::function<double(std::mt19937_64&, double)> draw, double b0, double b1,
                    std::vector<double> start, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  const int n = 80;
  Glm_case c;
  c.name = name;
  c.family = family;
  c.reference = ref;
  c.x = covariate(g, n);
  for (int i = 0; i < n; ++i) {
    const double v = draw(g, ref.mu(b0 + b1 * c.x[i]));
    c.y.push_back(v);
    c.y_unit.push_back(v);
    c.total.push_back(1.0);
  }
  c.start = start;
  return c;
}

double poisson_draw(std::mt19937_64& g, double m) { return std::poisson_distribution<int>(m)(g); }
double gamma_draw(std::mt19937_64& g, double m) { return std::gamma_distribution<double>(2.0, m / 2.0)(g); }
double negbin_draw(std::mt19937_64& g, double m) {
  return std::poisson_distribution<int>(std::gamma_distribution<double>(3.0, m / 3.0)(g))(g);
}
double normal_draw(std::mt19937_64& g, double m) { return m + std::normal_distribution<double>(0.0, 0.05)(g); }

TEST(GlmFit, FixedEffectsEqualIterativelyReweightedLeastSquares) {
  std::vector<Glm_case> cases{
      binomial_case("logit", true, 1),
      binomial_case("logit", false, 2),
      binomial_case("probit", true, 3),
      binomial_case("cloglog", true, 4),
      count_case("poisson log", R"({"name": "poisson"})", test::glm_poisson("log"), poisson_draw, 1.0, 0.7,
                 {0.0, 0.0}, 5),
      count_case("poisson sqrt", R"({"name": "poisson", "link": "sqrt"})", test::glm_poisson("sqrt"), poisson_draw,
                 2.0, 0.5, {1.0, 0.0}, 6),
      count_case("poisson identity", R"({"name": "poisson", "link": "identity"})", test::glm_poisson("identity"),
                 poisson_draw, 5.0, 2.0, {4.0, 0.0}, 7),
      count_case("gamma inverse", R"({"name": "gamma"})", test::glm_gamma("inverse", 1.0), gamma_draw, 0.5, 0.2,
                 {0.4, 0.0}, 8),
      count_case("gamma log", R"({"name": "gamma", "link": "log"})", test::glm_gamma("log", 1.0), gamma_draw, 1.0, -0.6,
                 {0.0, 0.0}, 9),
      count_case("negative binomial log", R"({"name": "negative_binomial", "link": "log", "phi": 3})",
                 test::glm_negative_binomial_log(3.0), negbin_draw, 1.5, 0.8, {0.0, 0.0}, 10),
      count_case("normal log", R"({"name": "gaussian", "link": "log"})", test::glm_normal_log(), normal_draw, 1.0, 0.5,
                 {0.5, 0.0}, 11),
  };
  for (const Glm_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Irls_result r = test::glm_irls(c.reference, c.y_unit, c.x, c.total, {}, c.start);
    test::Fit_fixture f(true);
    f.run({{"y", c.y}, {"x", c.x}, {"n", c.total}},
          R"({"response": "y", "family": )" + c.family + R"(, "fixed": {"terms": ["mu", "x"]}})",
          R"({"maxiterations": 40})");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged");
    EXPECT_NEAR(solution(f, "mu"), r.beta[0], c.tolerance * (1.0 + std::fabs(r.beta[0])));
    EXPECT_NEAR(solution(f, "x"), r.beta[1], c.tolerance * (1.0 + std::fabs(r.beta[1])));
    EXPECT_NEAR(scalar(f.store, sn_glmdev), r.deviance, c.tolerance * r.deviance);
    EXPECT_EQ(static_cast<i64>(scalar(f.store, sn_glmdf)), static_cast<i64>(c.y.size()) - 2);
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

using test::Portable_random;

struct Grouped_data {
  std::vector<double> y, x, total, group;
  int groups = 0;
};

// Binomial counts with totals 2..7, logit of 0.3 + 0.8 x + u_g, sd(u) 0.8.
Grouped_data grouped_binomial() {
  Portable_random r{2024};
  Grouped_data d;
  d.groups = 15;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.8 * r.normal();
    for (int i = 0; i < 6; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      const int n = 2 + (g + i) % 6;
      d.y.push_back(r.binomial(n, 1.0 / (1.0 + std::exp(-(0.3 + 0.8 * x + u)))));
      d.x.push_back(x);
      d.total.push_back(n);
      d.group.push_back(g);
    }
  }
  return d;
}

// Poisson counts, log mean 1 + 0.5 x + u_g, sd(u) 0.5.
Grouped_data grouped_poisson() {
  Portable_random r{77};
  Grouped_data d;
  d.groups = 20;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.5 * r.normal();
    for (int i = 0; i < 5; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      d.y.push_back(r.poisson(std::exp(1.0 + 0.5 * x + u)));
      d.x.push_back(x);
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

double term_gamma(const test::Fit_fixture& f, std::string_view name) {
  for (i64 t = 1; t <= f.core.terms.nfactp; ++t)
    if (f.names(t) == name) return f.core.vstructs.gammas(f.core.vstructs.tyfact(t));
  ADD_FAILURE() << "no term " << name;
  return 0.0;
}

// The working-variate iteration with a random intercept reaches the penalised
// quasi-likelihood fixed point with REML variance estimates and the residual
// scale fixed at 1. Reference values from R 4 (MASS 7.3-58.2): the loop of
// MASS::glmmPQL (start from glm, working variate eta + (y - mu)/mu.eta,
// weights n mu.eta^2/V, eta <- fitted values with the random effects), each
// step's variance found by optimize() on the dense REML criterion
// 1/2 (log|V| + log|X'V^-1 X| + z'Pz) with V = s2_u ZZ' + W^-1, iterated until
// eta changes by less than 1e-11 (1e-9 for the Poisson data). With the ML criterion the same loop gives
// glmmPQL's own estimates (lmeControl(sigma = 1): 0.1409051, 0.6223233,
// 0.3840531 for the binomial data). The data are the generators' above,
// written to a file and read by R.
TEST(GlmFit, RandomInterceptReachesPenalisedQuasiLikelihood) {
  struct Case {
    std::string name;
    Grouped_data d;
    std::string family;
    double b0, b1, var;
  };
  const std::vector<Case> cases{
      {"binomial logit", grouped_binomial(), R"({"name": "binomial", "total": "n"})", 0.140935593077,
       0.62684613875, 0.427564611053},
      {"poisson log", grouped_poisson(), R"({"name": "poisson"})", 1.05478318328, 0.563622804589,
       0.145391419202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Fit_fixture f(true);
    f.run({{"y", c.d.y}, {"x", c.d.x}, {"n", c.d.total}, {"g", c.d.group, c.d.groups}},
          R"({"response": "y", "family": )" + c.family +
              R"(, "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})",
          R"({"maxiterations": 60})");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    // The working model's LogL falls as the working variates settle; that is
    // no sign of a local maximum, and the status does not say so.
    EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged");
    const std::vector<std::string> messages = f.messages();
    EXPECT_FALSE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("it appears we may have finished at a local maximum");
    }));
    EXPECT_NEAR(solution(f, "mu"), c.b0, 1e-4);
    EXPECT_NEAR(solution(f, "x"), c.b1, 1e-4);
    EXPECT_NEAR(term_gamma(f, "g"), c.var, 1e-3 * c.var);
  }
}


bool has(const std::vector<std::string>& messages, std::string_view text) {
  for (const std::string& m : messages)
    if (m == text) return true;
  return false;
}

// The fit reports its family and link, and bad data stop it before the first
// iteration with a message per record and the count.
TEST(GlmFit, DescriptionAndBadData) {
  const std::vector<double> x{-1.0, -0.5, 0.0, 0.5, 1.0, 0.2};
  {
    SCOPED_TRACE("description of a probit fit with totals");
    test::Fit_fixture f(true);
    f.run({{"y", {1, 2, 2, 3, 4, 2}}, {"x", x}, {"n", {4, 4, 5, 5, 6, 4}}},
          R"({"response": "y", "family": {"name": "binomial", "link": "probit", "total": "n"},
              "fixed": {"terms": ["mu", "x"]}})");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    const std::vector<std::string> m = f.messages();
    const auto at = std::find(m.begin(), m.end(), "distribution and link: Binomial; Probit Mu=P=Normal Integral(XB)");
    ASSERT_NE(at, m.end()) << testing::PrintToString(m);
    ASSERT_GE(m.end() - at, 3);
    EXPECT_EQ(at[1], "V=Mu(1-Mu)/N");
    EXPECT_EQ(at[2], "using weights from variable: 3");
    EXPECT_TRUE(has(m, "the LogL value is unsuitable for comparing GLM models"));
  }
  struct Bad {
    std::string name, family;
    std::vector<double> y, n;
    std::string message;
  };
  const std::vector<Bad> cases{
      {"negative count", R"({"name": "poisson"})", {1, 3, -2, 0, 4, 1}, {1, 1, 1, 1, 1, 1},
       "invalid Poisson data value -2 in record 3"},
      {"negative gamma value", R"({"name": "gamma"})", {1, 3, 2, 0.5, -4, 1}, {1, 1, 1, 1, 1, 1},
       "invalid Gamma data value -4 in record 5"},
      {"negative proportion", R"({"name": "binomial", "total": "n"})", {0.5, -0.25, 0.5, 0.5, 1, 0},
       {2, 4, 2, 2, 3, 1}, "invalid Binomial/multinomial proportion -0.25/4 in record 2"},
      {"count above its total", R"({"name": "binomial", "total": "n"})", {1, 2, 3, 1, 1, 0}, {2, 4, 2, 2, 3, 1},
       "invalid Binomial/multinomial proportion 3/2 in record 3"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    test::Fit_fixture f(true);
    f.run({{"y", b.y}, {"x", x}, {"n", b.n}},
          R"({"response": "y", "family": )" + b.family + R"(, "fixed": {"terms": ["mu", "x"]}})");
    EXPECT_TRUE(f.errh.terminate);
    const std::vector<std::string> m = f.messages();
    EXPECT_TRUE(has(m, b.message)) << testing::PrintToString(m);
    EXPECT_TRUE(has(m, "1 invalid data values for GLMM")) << testing::PrintToString(m);
    EXPECT_TRUE(has(m, "NB. Express binomial data as proportions."));
  }
  {
    // A record with no trials is left out when the data are read (its weight
    // is zero), with a warning that names the cause; the pass itself refuses
    // a total that is not positive.
    SCOPED_TRACE("total of zero");
    test::Fit_fixture f(true);
    f.run({{"y", {0.5, 0.25, 0.5, 0.5, 1, 0}}, {"x", x}, {"n", {2, 4, 0, 2, 3, 1}}},
          R"({"response": "y", "family": {"name": "binomial", "total": "n"}, "fixed": {"terms": ["mu", "x"]}})");
    EXPECT_TRUE(has(f.messages(), "5 records retained of 6 read")) << testing::PrintToString(f.messages());
    EXPECT_TRUE(has(f.messages(), "1 records with a binomial total of zero were dropped"));
    EXPECT_EQ(f.core.design_rows.n_rows, 5);
  }
}


// Models whose GLM passes this build does not run stop with a message that
// says so instead of fitting the response as if it were normal.
TEST(GlmFit, ModelsWithoutGlmPassesAreRefused) {
  const std::vector<double> x{-1.0, -0.5, 0.0, 0.5, 1.0, 0.2}, y{1, 3, 2, 0, 4, 1}, o{0.1, 0.2, 0.1, 0.3, 0.2, 0.1};
  struct Refused {
    std::string name, model, message;
  };
  const std::vector<Refused> cases{
      {"two traits", R"({"response": ["y", "o"], "family": [{"name": "poisson"}, {"name": "gaussian"}],
                         "fixed": {"terms": ["mu"]}})",
       "generalised linear models of more than one trait are not available in this build"},
  };
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.name);
    test::Fit_fixture f(true);
    f.run({{"y", y}, {"x", x}, {"o", o}}, r.model);
    EXPECT_TRUE(f.errh.terminate);
    EXPECT_TRUE(has(f.messages(), r.message)) << testing::PrintToString(f.messages());
  }
}

}  // namespace
}  // namespace tarvex
