// Models with an offset, driven through the exported C interface. The offset
// variable's value enters every record's linear predictor with coefficient 1:
// - fixed-effects Poisson (log exposure) and binomial fits equal iteratively
//   reweighted least squares with the offset (glm_reference.hpp);
// - a Poisson random-intercept fit reaches the penalised quasi-likelihood
//   fixed point of the shared dense reference (pql_reference.hpp);
// - a normal identity-link fit equals the fit of y - offset;
// - a missing offset, or an offset in a normal fit of two traits, stops the
//   fit with a message instead of being ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "pql_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;
using test::Portable_random;

std::string options() {
  return test::fit_options(60, "glm_offset");
}

struct Offset_data {
  std::vector<double> y, x, total, offset, group;
  int groups = 0;
};

// Poisson counts over exposures 1..20: log mean = log t - 1 + 0.6 x.
Offset_data poisson_exposure() {
  Portable_random r{3131};
  Offset_data d;
  for (int i = 0; i < 70; ++i) {
    const double x = 2.0 * r.uniform() - 1.0, t = 1.0 + 19.0 * r.uniform();
    d.y.push_back(r.poisson(t * std::exp(-1.0 + 0.6 * x)));
    d.x.push_back(x);
    d.offset.push_back(std::log(t));
    d.total.push_back(1.0);
  }
  return d;
}

// Binomial counts of totals 2..7, logit = 0.2 + 0.8 x + o, o in [-1.5, 1.5].
Offset_data binomial_offset() {
  Portable_random r{5151};
  Offset_data d;
  for (int i = 0; i < 70; ++i) {
    const double x = 2.0 * r.uniform() - 1.0, o = 3.0 * r.uniform() - 1.5;
    const int n = 2 + i % 6;
    d.y.push_back(r.binomial(n, 1.0 / (1.0 + std::exp(-(0.2 + 0.8 * x + o)))));
    d.x.push_back(x);
    d.offset.push_back(o);
    d.total.push_back(n);
  }
  return d;
}

// The intercept, slope and deviance of the reference fit with the offset:
// y counts of the totals, the canonical link (Poisson log, binomial logit).
test::Irls_result irls(const Offset_data& d, bool binomial) {
  std::vector<double> y_unit;
  for (std::size_t i = 0; i < d.y.size(); ++i) y_unit.push_back(d.y[i] / d.total[i]);
  return test::glm_irls(binomial ? test::glm_binomial("logit") : test::glm_poisson("log"), y_unit, d.x, d.total,
                        d.offset, {0.0, 0.0});
}

TEST(GlmOffset, FixedEffectsEqualIterativelyReweightedLeastSquaresWithTheOffset) {
  struct Case {
    std::string name, family;
    Offset_data d;
    bool binomial;
  };
  const std::vector<Case> cases{
      {"poisson log, log exposure", R"J("poisson()")J", poisson_exposure(), false},
      {"binomial logit", R"J("binomial(total = n)")J", binomial_offset(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Irls_result r = irls(c.d, c.binomial);
    const double b0 = r.beta[0], b1 = r.beta[1], deviance = r.deviance;
    Api_fit fit({{"y", c.d.y}, {"x", c.d.x}, {"n", c.d.total}, {"o", c.d.offset}});
    fit.process(R"({"response": "y", "family": )" + c.family +
                    R"(, "fixed": {"terms": ["mu", "x"]}, "options": {"offset": "o"}})",
                options());
    ASSERT_EQ(fit.status, -3) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
    EXPECT_NEAR(fit.solution("mu"), b0, 1e-6 * (1.0 + std::fabs(b0)));
    EXPECT_NEAR(fit.solution("x"), b1, 1e-6 * (1.0 + std::fabs(b1)));
    EXPECT_NEAR(fit.real_scalar("SCALAR_GLMDEV"), deviance, 1e-6 * deviance);
    // Without the offset the estimates are far from these: the offset is used.
    Offset_data plain = c.d;
    std::fill(plain.offset.begin(), plain.offset.end(), 0.0);
    const test::Irls_result p = irls(plain, c.binomial);
    EXPECT_GT(std::fabs(p.beta[0] - b0) + std::fabs(p.beta[1] - b1), 0.1);
  }
}

// Poisson counts of 20 groups of 5 over exposures 0.5..4: log mean =
// log t + 0.4 + 0.5 x + u_g, sd(u) 0.5.
Offset_data grouped_exposure() {
  Portable_random r{6262};
  Offset_data d;
  d.groups = 20;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.5 * r.normal();
    for (int i = 0; i < 5; ++i) {
      const double x = 2.0 * r.uniform() - 1.0, t = 0.5 + 3.5 * r.uniform();
      d.y.push_back(r.poisson(t * std::exp(0.4 + 0.5 * x + u)));
      d.x.push_back(x);
      d.offset.push_back(std::log(t));
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

TEST(GlmOffset, RandomInterceptReachesPenalisedQuasiLikelihoodWithTheOffset) {
  const Offset_data d = grouped_exposure();
  // Penalised quasi-likelihood with the residual scale held at 1.
  test::Pql_data pd{.y = d.y, .X = test::Mat(static_cast<test::i64>(d.y.size()), 2), .groups = d.groups,
                    .offset = d.offset};
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    pd.X(static_cast<test::i64>(i + 1), 1) = 1.0;
    pd.X(static_cast<test::i64>(i + 1), 2) = d.x[i];
    pd.group.push_back(static_cast<int>(d.group[i]));
  }
  const test::Pql_fit ref = test::pql_reference(test::glm_poisson("log"), pd);
  ASSERT_TRUE(ref.converged);
  const double b0 = ref.beta[0], b1 = ref.beta[1], var = ref.var;
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"o", d.offset}, {"g", d.group, d.groups}});
  fit.process(R"J({"response": "y", "family": "poisson()", "fixed": {"terms": ["mu", "x"]},
                  "random": {"terms": ["g"]}, "options": {"offset": "o"}})J",
              options());
  ASSERT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  EXPECT_NEAR(fit.solution("mu"), b0, 1e-4);
  EXPECT_NEAR(fit.solution("x"), b1, 1e-4);
  EXPECT_NEAR(fit.term_gamma("g"), var, 1e-3 * var);
}

// A normal identity-link fit with an offset is the fit of y - offset: the
// same estimates, variance parameters and REML log-likelihood.
TEST(GlmOffset, NormalFitWithAnOffsetIsTheFitOfTheResponseLessTheOffset) {
  Portable_random r{7373};
  std::vector<double> y, x, o, yo, g;
  for (int grp = 1; grp <= 12; ++grp) {
    const double u = 0.7 * r.normal();
    for (int i = 0; i < 6; ++i) {
      const double xv = 2.0 * r.uniform() - 1.0, ov = 4.0 * r.uniform();
      x.push_back(xv);
      o.push_back(ov);
      y.push_back(1.0 + 0.5 * xv + 1.5 * ov + u + r.normal());
      yo.push_back(y.back() - ov);
      g.push_back(grp);
    }
  }
  const std::vector<Api_fit::Column> columns{{"y", y}, {"x", x}, {"o", o}, {"yo", yo}, {"g", g, 12}};
  Api_fit with_offset(columns), less(columns);
  with_offset.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]},
                          "options": {"offset": "o"}})",
                      options());
  less.process(R"({"response": "yo", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})", options());
  ASSERT_LE(with_offset.status, 0) << with_offset.messages();
  ASSERT_LE(less.status, 0) << less.messages();
  for (const char* term : {"mu", "x", "g"})
    EXPECT_NEAR(with_offset.solution(term), less.solution(term), 1e-10) << term;
  EXPECT_NEAR(with_offset.term_gamma("g"), less.term_gamma("g"), 1e-10);
  EXPECT_NEAR(with_offset.real_scalar("SCALAR_SIGMA2"), less.real_scalar("SCALAR_SIGMA2"), 1e-10);
  EXPECT_NEAR(with_offset.real_scalar("SCALAR_LOGLIK"), less.real_scalar("SCALAR_LOGLIK"), 1e-9);
  // The offset carries 1.5 o in the data: the fit of y that ignores it is
  // far from that of y - offset.
  Api_fit ignored(columns);
  ignored.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})", options());
  ASSERT_LE(ignored.status, 0) << ignored.messages();
  EXPECT_GT(std::fabs(ignored.solution("mu") - less.solution("mu")), 1.0);
}

// An offset the fit cannot use stops it with a message that says why.
TEST(GlmOffset, OffsetsTheFitCannotUseAreRefused) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> x{-1.0, -0.5, 0.0, 0.5, 1.0, 0.2, 0.7, -0.8}, y{1, 3, 2, 0, 4, 1, 2, 2},
      y2{0.3, 1.2, 0.4, 2.2, 1.0, 0.1, 0.9, 1.4}, good{0.1, 0.2, 0.1, 0.3, 0.2, 0.1, 0.4, 0.3},
      gap{0.1, 0.2, missing, 0.3, 0.2, 0.1, 0.4, 0.3};
  struct Refused {
    std::string name, model;
    std::vector<double> offset;
    std::string message;
  };
  const std::vector<Refused> cases{
      {"missing offset, poisson",
       R"J({"response": "y", "family": "poisson()", "fixed": {"terms": ["mu", "x"]},
           "options": {"offset": "o"}})J",
       gap, "the offset o is missing in record 3"},
      {"missing offset, normal",
       R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "options": {"offset": "o"}})", gap,
       "the offset o is missing in record 3"},
      {"offset naming a term of the model",
       R"J({"response": "y", "family": "poisson()", "fixed": {"terms": ["mu", "x"]},
           "options": {"offset": "mu"}})J",
       good, "the offset mu is not a data variable of one column"},
      {"normal fit of two traits",
       R"J({"response": ["y", "y2"], "family": ["gaussian()", "gaussian()"],
           "fixed": {"terms": ["mu"]}, "options": {"offset": "o"}})J",
       good, "an offset in a model of more than one trait is not available in this build"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", y}, {"y2", y2}, {"x", x}, {"o", c.offset}});
    fit.process(c.model, options());
    const std::string m = fit.messages();
    EXPECT_EQ(fit.status, 4) << m;
    EXPECT_TRUE(has_line(m, c.message)) << m;
  }
}

}  // namespace
}  // namespace tarvex
