// Random-intercept fits of generalised linear mixed models through the
// exported C interface, for the families and links beyond binomial logit and
// Poisson log: the working-variate iteration reaches the penalised
// quasi-likelihood fixed point with REML variance of the shared dense
// reference (pql_reference.hpp), with the family's shape in the variance
// function and the residual scale held at the dispersion (1 unless given).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "pql_reference.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Portable_random;

// Each case its own file root, as CTest may run the cases side by side.
std::string options(const std::string& id) {
  return test::fit_options(60, "glmm_pql_" + id);
}

// A gamma draw of integer shape k and mean m: a sum of k exponentials.
double gamma_draw(Portable_random& r, int k, double m) {
  double s = 0.0;
  for (int j = 0; j < k; ++j) s -= std::log(r.uniform());
  return m * s / k;
}

struct Grouped {
  std::vector<double> y;      // as the fit reads it (binomial: counts)
  std::vector<double> x, total, group;
  int groups = 0;
};

// `groups` groups of `size` records; x uniform on [-1, 1], the linear
// predictor b0 + b1 x + u_g with u_g normal of sd `sd`; `draw` gives the
// response and the record's total from the mean at that predictor.
Grouped simulate(std::uint64_t seed, int groups, int size, double b0, double b1, double sd,
                 const std::function<double(double)>& mu,
                 const std::function<double(Portable_random&, double, int, double&)>& draw) {
  Portable_random r{seed};
  Grouped d;
  d.groups = groups;
  for (int g = 1; g <= groups; ++g) {
    const double u = sd * r.normal();
    for (int i = 0; i < size; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      double total = 1.0;
      d.y.push_back(draw(r, mu(b0 + b1 * x + u), 2 + (g + i) % 6, total));
      d.x.push_back(x);
      d.total.push_back(total);
      d.group.push_back(g);
    }
  }
  return d;
}

// The reference's data: y per unit total, the binomial totals as prior
// weights, intercept and x as the fixed design.
test::Pql_data reference_data(const Grouped& d, bool binomial, double scale) {
  const auto n = static_cast<test::i64>(d.y.size());
  test::Pql_data p{.X = test::Mat(n, 2), .groups = d.groups, .scale = scale};
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    p.y.push_back(binomial ? d.y[i] / d.total[i] : d.y[i]);
    p.X(static_cast<test::i64>(i + 1), 1) = 1.0;
    p.X(static_cast<test::i64>(i + 1), 2) = d.x[i];
    p.group.push_back(static_cast<int>(d.group[i]));
    if (binomial) p.weight.push_back(d.total[i]);
  }
  return p;
}

struct Case {
  std::string id;      // the test's name
  std::string family;  // the family as the host writes it
  test::Glm_family reference;
  Grouped d;
  bool binomial = false;
  double scale = 1.0;  // the residual scale the reference holds
};

// Gamma and negative-binomial data are drawn with the shape the model gives
// (gamma() takes shape 1); the second gamma case refits the first one's data
// with a dispersion of 2, which the fit holds as the residual scale.
std::vector<Case> cases() {
  const auto gamma_of = [](int k) {
    return [k](Portable_random& r, double m, int, double&) { return gamma_draw(r, k, m); };
  };
  const auto negative_binomial_of = [](int theta) {
    return [theta](Portable_random& r, double m, int, double&) {
      return static_cast<double>(r.poisson(gamma_draw(r, theta, m)));
    };
  };
  const auto binomial_counts = [](Portable_random& r, double p, int n, double& total) {
    total = n;
    return static_cast<double>(r.binomial(n, p));
  };
  const test::Glm_family gamma_log = test::glm_gamma("log", 4.0), gamma_inverse = test::glm_gamma("inverse", 1.0),
                         nb_log = test::glm_negative_binomial_log(3.0), probit = test::glm_binomial("probit"),
                         cloglog = test::glm_binomial("cloglog");
  return {
      {"GammaLogShape4", "\"gamma(link = log, phi = 4)\"", gamma_log,
       simulate(4101, 20, 6, 0.5, 0.4, 0.5, gamma_log.mu, gamma_of(4))},
      {"GammaLogShape4Dispersion2", "\"gamma(link = log, phi = 4, dispersion = 2)\"",
       gamma_log, simulate(4101, 20, 6, 0.5, 0.4, 0.5, gamma_log.mu, gamma_of(4)), false, 2.0},
      {"GammaInverseDefaultShape", "\"gamma()\"", gamma_inverse,
       simulate(4202, 20, 6, 2.0, 0.5, 0.4, gamma_inverse.mu, gamma_of(1))},
      {"NegativeBinomialLogShape3", "\"negative_binomial(link = log, phi = 3)\"", nb_log,
       simulate(4303, 20, 6, 1.0, 0.5, 0.5, nb_log.mu, negative_binomial_of(3))},
      {"BinomialProbit", "\"binomial(link = probit, total = n)\"", probit,
       simulate(4404, 20, 6, 0.2, 0.7, 0.6, probit.mu, binomial_counts), true},
      {"BinomialComplementaryLogLog", "\"binomial(link = cloglog, total = n)\"", cloglog,
       simulate(4505, 20, 6, -0.4, 0.8, 0.6, cloglog.mu, binomial_counts), true},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.id; }

class GlmmPql : public testing::TestWithParam<Case> {};

// A converged fit at the reference's estimates.
void expect_reference_fit(Api_fit& fit, const test::Pql_fit& ref) {
  ASSERT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos)
      << fit.json("SCALAR_FINAL_MESSAGE");
  EXPECT_NEAR(fit.solution("mu"), ref.beta[0], 1e-4);
  EXPECT_NEAR(fit.solution("x"), ref.beta[1], 1e-4);
  EXPECT_NEAR(fit.term_gamma("g"), ref.var, 1e-3 * ref.var);
}

TEST_P(GlmmPql, RandomInterceptReachesPenalisedQuasiLikelihood) {
  const Case& c = GetParam();
  const test::Pql_fit ref = test::pql_reference(c.reference, reference_data(c.d, c.binomial, c.scale));
  ASSERT_TRUE(ref.converged);
  Api_fit fit({{"y", c.d.y}, {"x", c.d.x}, {"n", c.d.total}, {"g", c.d.group, c.d.groups}});
  fit.process(R"({"response": "y", "family": )" + c.family +
                  R"(, "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})",
              options(c.id));
  expect_reference_fit(fit, ref);
}

INSTANTIATE_TEST_SUITE_P(Families, GlmmPql, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.id; });

// A residual of one units section per site in a generalised fit: every
// section's weight matrix must take its records' iterative weights (times
// the binomial totals) at every pass, and each section's scale is held at
// the dispersion, so the working model is the one of a single residual and
// the fit reaches the same quasi-likelihood point. The sites alternate
// through the data, so the sections also sort the records.
TEST(GlmmPqlSections, EverySectionTakesItsRecordsIterativeWeights) {
  struct Section_case {
    std::string name, family, residual;
    test::Glm_family reference;
    Grouped d;
    bool binomial = false;
    double scale = 1.0;
  };
  const auto poisson_counts = [](Portable_random& r, double m, int, double&) {
    return static_cast<double>(r.poisson(m));
  };
  const auto binomial_counts = [](Portable_random& r, double p, int n, double& total) {
    total = n;
    return static_cast<double>(r.binomial(n, p));
  };
  const test::Glm_family poisson = test::glm_poisson("log"), logit = test::glm_binomial("logit");
  const Grouped counts = simulate(5101, 16, 6, 0.6, 0.5, 0.5, poisson.mu, poisson_counts);
  const Grouped totals = simulate(5202, 16, 6, 0.2, 0.8, 0.6, logit.mu, binomial_counts);
  const std::vector<Section_case> cases = {
      {"poisson, two sites", "\"poisson()\"", "dsum(units | site)", poisson, counts},
      {"poisson, three sites", "\"poisson()\"", "dsum(units | site3)", poisson, counts},
      {"poisson, a section per site by at()", "\"poisson()\"", "at(site):units", poisson, counts},
      {"poisson, dispersion 2", "\"poisson(dispersion = 2)\"", "dsum(units | site)", poisson, counts, false, 2.0},
      {"binomial logit with totals", "\"binomial(link = logit, total = n)\"", "dsum(units | site)", logit, totals,
       true},
  };
  for (const Section_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Pql_fit ref = test::pql_reference(c.reference, reference_data(c.d, c.binomial, c.scale));
    ASSERT_TRUE(ref.converged);
    std::vector<double> site, site3;
    for (std::size_t i = 0; i < c.d.y.size(); ++i) {
      site.push_back(1.0 + static_cast<double>(i % 2));
      site3.push_back(1.0 + static_cast<double>((i * 5) % 3));
    }
    Api_fit fit({{"y", c.d.y}, {"x", c.d.x}, {"n", c.d.total}, {"g", c.d.group, c.d.groups}, {"site", site, 2},
                 {"site3", site3, 3}});
    fit.process(R"({"response": "y", "family": )" + c.family +
                    R"(, "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}, "residual": ")" + c.residual +
                    "\"}",
                options("sections"));
    ASSERT_NO_FATAL_FAILURE(expect_reference_fit(fit, ref));
    // The components: the variance of g, then the sections' scales.
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    const std::size_t sections = c.residual.find("site3") != std::string::npos ? 3 : 2;
    ASSERT_EQ(sigma.size(), 1 + sections) << fit.json("TABLE_VARCOMP");
    for (std::size_t k = 1; k <= sections; ++k) EXPECT_EQ(sigma[k], c.scale) << "section " << k;
  }
}

}  // namespace
}  // namespace tarvex
