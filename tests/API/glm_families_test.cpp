// Generalised linear models of fixed effects driven through the exported C
// interface, against references that share no code with the library: the
// maximum-likelihood fits recorded from R's glm() on the data generated
// here, and the deviance and score of the family written out in the test.
// - A normal response with log link reaches the maximum of the normal
//   likelihood (the weights (dmu/deta)^2, not unit weights).
// - Binomial counts of named totals are read as counts even when no count
//   exceeds 1 (rare events), and the description says which reading was used.
// - Data a family cannot take are refused (a gamma response of 0) or
//   reported (non-integer counts and totals) naming the record.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "glm_reference.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;
using test::Portable_random;

std::string options(int maxiterations = 60) { return test::fit_options(maxiterations, "glm_families"); }

struct Xy {
  std::vector<double> y, x, total;
};

// A normal response about exp(1 + 0.5 x) with sd 0.5.
Xy normal_log_data() {
  Portable_random r{1701};
  Xy d;
  for (int i = 0; i < 80; ++i) {
    const double x = 2.0 * r.uniform() - 1.0;
    d.y.push_back(std::exp(1.0 + 0.5 * x) + 0.5 * r.normal());
    d.x.push_back(x);
    d.total.push_back(1.0);
  }
  return d;
}

// Rare events: binomial counts of totals 1..6, logit -4 + 0.8 x; no count
// above 1 (16 successes in 150 records).
Xy rare_binomial_data() {
  Portable_random r{4719};
  Xy d;
  for (int i = 0; i < 150; ++i) {
    const double x = 2.0 * r.uniform() - 1.0;
    const int n = 1 + i % 6;
    d.y.push_back(r.binomial(n, 1.0 / (1.0 + std::exp(-(-4.0 + 0.8 * x)))));
    d.x.push_back(x);
    d.total.push_back(n);
  }
  return d;
}

// The fit's intercept, slope and deviance.
struct Fitted {
  int status = 0;
  std::string messages, final_message;
  double b0 = 0.0, b1 = 0.0, deviance = 0.0;
};

Fitted fit(const Xy& d, const std::string& family, int maxiterations = 60) {
  Api_fit f({{"y", d.y}, {"x", d.x}, {"n", d.total}});
  f.process(R"({"response": "y", "family": ")" + family + R"(", "fixed": {"terms": ["mu", "x"]}})",
            options(maxiterations));
  Fitted out{.status = f.status, .messages = f.messages(), .final_message = f.json("SCALAR_FINAL_MESSAGE")};
  if (f.status == 0 || f.status == -3) {
    out.b0 = f.solution("mu");
    out.b1 = f.solution("x");
    out.deviance = f.real_scalar("SCALAR_GLMDEV");
  }
  return out;
}

// The score of the normal log-link likelihood, sum (y - mu) mu (1, x).
std::vector<double> normal_log_score(const Xy& d, double b0, double b1) {
  std::vector<double> s(2, 0.0);
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const double mu = std::exp(b0 + b1 * d.x[i]);
    s[0] += (d.y[i] - mu) * mu;
    s[1] += (d.y[i] - mu) * mu * d.x[i];
  }
  return s;
}

// R: glm(y ~ x, family = gaussian(link = "log"), start = c(1, 0.5),
//        control = glm.control(epsilon = 1e-14, maxit = 200))
// gives (0.992989225600672, 0.537575963154114), deviance 16.0491803624597.
// The unit-weight iteration stops elsewhere (a slope 2e-2 away), where the
// score of the likelihood does not vanish.
TEST(GlmFamilies, NormalLogLinkReachesTheMaximumLikelihood) {
  const Xy d = normal_log_data();
  const Fitted f = fit(d, "gaussian(link = log)");
  ASSERT_EQ(f.status, -3) << f.messages;
  EXPECT_NE(f.final_message.find("\"LogL Converged\""), std::string::npos) << f.final_message;
  EXPECT_NEAR(f.b0, 0.992989225600672, 1e-6);
  EXPECT_NEAR(f.b1, 0.537575963154114, 1e-6);
  EXPECT_NEAR(f.deviance, 16.0491803624597, 1e-7 * 16.05);
  // The score vanishes at the estimates (its scale: sum of mu^2, about 800).
  const std::vector<double> score = normal_log_score(d, f.b0, f.b1);
  EXPECT_NEAR(score[0], 0.0, 1e-3);
  EXPECT_NEAR(score[1], 0.0, 1e-3);
}

// R: glm(cbind(y, n - y) ~ x, family = binomial) gives
// (-3.51223238500316, 0.61218829638458), deviance 70.9855669909353; the
// same counts read as proportions of n, glm(y ~ x, binomial, weights = n),
// give (-2.00539705426747, 0.667561196197682). Proportions given with their
// totals (not whole numbers) are still read as proportions.
TEST(GlmFamilies, BinomialCountsOfNamedTotalsAreCountsWithoutACountAboveOne) {
  const Xy d = rare_binomial_data();
  double largest = 0.0;
  for (double y : d.y) largest = std::max(largest, y);
  ASSERT_EQ(largest, 1.0);
  const Fitted counts = fit(d, "binomial(total = n)");
  ASSERT_EQ(counts.status, -3) << counts.messages;
  EXPECT_NE(counts.final_message.find("\"LogL Converged\""), std::string::npos) << counts.final_message;
  EXPECT_NEAR(counts.b0, -3.51223238500316, 1e-6);
  EXPECT_NEAR(counts.b1, 0.61218829638458, 1e-6);
  EXPECT_NEAR(counts.deviance, 70.9855669909353, 1e-7 * 71.0);
  EXPECT_TRUE(has_line(counts.messages, "the response is read as counts of the binomial totals")) << counts.messages;

  // The same data as proportions of the totals: the same fit.
  Xy proportions = d;
  for (std::size_t i = 0; i < d.y.size(); ++i) proportions.y[i] = d.y[i] / d.total[i];
  const Fitted p = fit(proportions, "binomial(total = n)");
  ASSERT_EQ(p.status, -3) << p.messages;
  EXPECT_NEAR(p.b0, -3.51223238500316, 1e-6);
  EXPECT_NEAR(p.b1, 0.61218829638458, 1e-6);
  EXPECT_NEAR(p.deviance, 70.9855669909353, 1e-7 * 71.0);
  EXPECT_TRUE(has_line(p.messages, "the response is read as proportions of the binomial totals")) << p.messages;
}

// Data a family cannot take, one a row: the message names the record.
TEST(GlmFamilies, DataTheFamilyCannotTakeAreReportedByRecord) {
  struct Case {
    std::string name, family;
    int record;      // 1-based record to edit
    double y, total;  // its new response and total (total 0: unchanged)
    int status;      // 4: the fit stops; -3: it goes on with warnings
    std::string message;
  };
  const std::vector<Case> cases{
      {"gamma zero", "gamma(link = log)", 7, 0.0, 0.0, 4, "invalid Gamma data value 0 in record 7"},
      {"gamma zero, inverse link", "gamma()", 3, 0.0, 0.0, 4, "invalid Gamma data value 0 in record 3"},
      {"poisson not a whole number", "poisson()", 5, 2.5, 0.0, -3,
       "the Poisson response is not a whole number in 1 records, the first being record 5 (2.5); the values are "
       "used as they are"},
      {"negative binomial not a whole number", "negative_binomial(link = log)", 9, 1.25, 0.0, -3,
       "the Negative Binomial response is not a whole number in 1 records, the first being record 9 (1.25); the "
       "values are used as they are"},
      {"binomial total not a whole number", "binomial(total = n)", 4, 1.0, 2.5, -3,
       "the binomial total is not a whole number in 1 records, the first being record 4 (2.5); the values are used "
       "as they are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xy d = normal_log_data();  // positive responses
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      if (c.family.rfind("gamma", 0) != 0) d.y[i] = std::round(d.y[i]);
      if (c.family.rfind("binomial", 0) == 0) {
        d.total[i] = 3.0;
        d.y[i] = static_cast<double>(i % 4 == 0);
      }
    }
    d.y[static_cast<std::size_t>(c.record - 1)] = c.y;
    if (c.total != 0.0) d.total[static_cast<std::size_t>(c.record - 1)] = c.total;
    const Fitted f = fit(d, c.family, 20);
    EXPECT_EQ(f.status, c.status) << f.messages;
    EXPECT_TRUE(has_line(f.messages, c.message)) << f.messages;
  }
}

}  // namespace
}  // namespace tarvex
