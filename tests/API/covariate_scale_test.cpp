// Fits with a covariate on very different scales and far from zero through
// the C interface: the fit does not depend on the unit the covariate is
// measured in (its coefficient scales inversely, the variances stay) nor on
// its origin (x + c gives the slope of x and the intercept shifted by
// slope * c), a covariate of small values is kept, and a genuinely aliased
// column is still found singular at every scale and offset. References: the
// least-squares closed form (a model with fixed effects only) and the dense
// REML engine (with a random term), both on the covariate centred in the
// test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "covariate_blocks_model.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

struct Records {
  std::vector<double> y, x, block;
};

// y = 2 + 0.5 x + b(block) + e, x standard normal, 8 blocks.
Records records(int n, double block_sd) {
  test::Portable_random r{99};
  std::vector<double> b(8);
  for (double& v : b) v = block_sd * r.normal();
  Records d;
  for (int i = 0; i < n; ++i) {
    d.x.push_back(r.normal());
    d.block.push_back(1 + i % 8);
    d.y.push_back(2.0 + 0.5 * d.x.back() + b[static_cast<std::size_t>(i % 8)] + r.normal());
  }
  return d;
}

// The dense engine's model of `records`: mean, slope on x and 8 random
// blocks; p = (block variance, residual variance).
test::Reml_model block_and_slope_model(const Records& d, const std::vector<double>& p) {
  return test::covariate_and_blocks_model(d.y, d.x, d.block, 8, p);
}

std::vector<double> scaled(const std::vector<double>& x, double s) {
  std::vector<double> v;
  for (double a : x) v.push_back(a * s);
  return v;
}

std::vector<double> shifted(const std::vector<double>& x, double c) {
  std::vector<double> v;
  for (double a : x) v.push_back(a + c);
  return v;
}

// The values x + c as the library receives them (rounded to double), less
// c again: exact, so the references see the very data of the fit, centred.
std::vector<double> recentred(const std::vector<double>& shifted_x, double c) {
  std::vector<double> v;
  for (double a : shifted_x) v.push_back(a - c);
  return v;
}

i64 singular_equations(Api_fit& fit) {
  const Core_data* core = fit.object_core();
  return core == nullptr ? -1 : core->fit_state.n_singular;
}

const double scales[] = {1e-6, 1e-4, 1e-2, 1.0, 1e2, 1e4, 1e6};
// Covariates far from zero with unit spread: years, dates in days since an
// epoch, heights above sea level.
const double offsets[] = {1e3, 1e6, 1e9, -1e6};

std::string has_singular_message(Api_fit& fit) {
  const std::string m = fit.messages();
  return m.find("singular") != std::string::npos ? m : std::string();
}

// Fixed effects only: the REML residual variance is RSS / (n - 2) and the
// slope the least-squares one, whatever the covariate's unit.
TEST(CovariateScale, LeastSquaresFitAtEveryScale) {
  const int n = 400;
  const Records d = records(n, 0.0);
  double mx = 0.0, my = 0.0;
  for (int i = 0; i < n; ++i) {
    mx += d.x[i] / n;
    my += d.y[i] / n;
  }
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (int i = 0; i < n; ++i) {
    sxx += (d.x[i] - mx) * (d.x[i] - mx);
    sxy += (d.x[i] - mx) * (d.y[i] - my);
    syy += (d.y[i] - my) * (d.y[i] - my);
  }
  const double slope = sxy / sxx, s2 = (syy - slope * sxy) / (n - 2);
  for (const double s : scales) {
    SCOPED_TRACE("scale " + std::to_string(s));
    Api_fit fit({{"y", d.y}, {"x", scaled(d.x, s)}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}})J", test::fit_options(20, "covscale"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_EQ(singular_equations(fit), 0);
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), s2, 1e-9 * s2);
    EXPECT_NEAR(fit.solution("x") * s, slope, 1e-8 * std::fabs(slope));
    EXPECT_NEAR(fit.solution("mu"), my - slope * mx, 1e-8);
  }
}

// Fixed effects only, the covariate far from zero: the slope, the residual
// variance and the log-likelihood are those of the centred covariate, and
// the intercept is shifted by slope * mean. The log-likelihood is the REML
// one, -1/2 ((n - 2)(1 + log s2) + log|X'X|), |X'X| = n Sxx whatever the
// origin of x.
TEST(CovariateScale, LeastSquaresFitAtEveryOffset) {
  const int n = 400;
  const Records d = records(n, 0.0);
  for (const double c : offsets) {
    SCOPED_TRACE("offset " + std::to_string(c));
    const std::vector<double> x = shifted(d.x, c), xc = recentred(x, c);
    double mx = 0.0, my = 0.0;
    for (int i = 0; i < n; ++i) {
      mx += xc[i] / n;
      my += d.y[i] / n;
    }
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (int i = 0; i < n; ++i) {
      sxx += (xc[i] - mx) * (xc[i] - mx);
      sxy += (xc[i] - mx) * (d.y[i] - my);
      syy += (d.y[i] - my) * (d.y[i] - my);
    }
    const double slope = sxy / sxx, s2 = (syy - slope * sxy) / (n - 2);
    const double intercept = my - slope * mx - slope * c;
    const double logl = -0.5 * ((n - 2) * (1.0 + std::log(s2)) + std::log(n * sxx));
    // The covariate in the dense block, and in the sparse part (a dense
    // block of one equation), where it is eliminated before the intercept.
    for (const char* dense : {"", R"J(, "dense": 2)J"}) {
      SCOPED_TRACE(dense);
      Api_fit fit({{"y", d.y}, {"x", x}});
      fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}})J",
                  R"J({"maxiterations": 20, "tmp_file_root": ")J" + testing::TempDir() + "covoffset\"" + dense + "}");
      ASSERT_LT(fit.status, 4) << fit.messages();
      EXPECT_EQ(singular_equations(fit), 0);
      EXPECT_EQ(has_singular_message(fit), "");
      EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), s2, 1e-9 * s2);
      EXPECT_NEAR(fit.solution("x"), slope, 1e-8 * std::fabs(slope));
      EXPECT_NEAR(fit.solution("mu"), intercept, 1e-8 * (std::fabs(intercept) + 1.0));
      EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), logl, 1e-8 * std::fabs(logl));
    }
  }
}

// Without an intercept the levels of a factor make up the constant: the
// covariate far from zero is centred on them, and each level's solution is
// its mean less slope * its covariate mean (the closed form of the
// separate-intercepts regression with a common slope), the residual
// variance RSS / (n - 5).
TEST(CovariateScale, FactorLevelsAsTheConstantAtAnOffset) {
  const int n = 400, levels = 4;
  const Records d = records(n, 0.0);
  std::vector<double> f, y;
  for (int i = 0; i < n; ++i) {
    f.push_back(1 + i % levels);
    y.push_back(d.y[i] + 0.7 * (i % levels));
  }
  for (const double c : {1e6, -1e9}) {
    SCOPED_TRACE("offset " + std::to_string(c));
    const std::vector<double> x = shifted(d.x, c), xc = recentred(x, c);
    std::vector<double> mx(levels, 0.0), my(levels, 0.0), count(levels, 0.0);
    for (int i = 0; i < n; ++i) {
      const std::size_t k = std::size_t(i % levels);
      mx[k] += xc[i];
      my[k] += y[i];
      count[k] += 1.0;
    }
    for (int k = 0; k < levels; ++k) {
      mx[k] /= count[k];
      my[k] /= count[k];
    }
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (int i = 0; i < n; ++i) {
      const std::size_t k = std::size_t(i % levels);
      sxx += (xc[i] - mx[k]) * (xc[i] - mx[k]);
      sxy += (xc[i] - mx[k]) * (y[i] - my[k]);
      syy += (y[i] - my[k]) * (y[i] - my[k]);
    }
    const double slope = sxy / sxx, s2 = (syy - slope * sxy) / (n - levels - 1);
    Api_fit fit({{"y", y}, {"f", f, levels}, {"x", x}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["f", "x"]}})J", test::fit_options(20, "covlevels"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_EQ(singular_equations(fit), 0);
    EXPECT_EQ(has_singular_message(fit), "");
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), s2, 1e-9 * s2);
    EXPECT_NEAR(fit.solution("x"), slope, 1e-8 * std::fabs(slope));
    for (int k = 1; k <= levels; ++k) {
      const double level = my[std::size_t(k - 1)] - slope * (mx[std::size_t(k - 1)] + c);
      EXPECT_NEAR(fit.solution("f", k), level, 1e-8 * (std::fabs(level) + 1.0)) << "level " << k;
    }
  }
}

// A covariate far from zero beside a constant column that is not made of
// ones (here 2 in every record) is not centred: the fit finds it singular
// and says so with a warning that names it, its mean and spread, and tells
// to centre it.
TEST(CovariateScale, UncentredOffsetCovariateFoundSingularIsAWarning) {
  const int n = 400;
  const Records d = records(n, 0.0);
  const std::vector<double> x = shifted(d.x, 1e6);
  Api_fit fit({{"y", d.y}, {"two", std::vector<double>(n, 2.0)}, {"x", x}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["two", "x"]}})J", test::fit_options(20, "covwarn"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(singular_equations(fit), 1);
  const std::string m = fit.messages();
  EXPECT_NE(m.find("covariate x or the constant of the model was found singular, but x lies far from zero against "
                   "its spread (mean 0.100000E+07, standard deviation "),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("the singularity may come from rounding; centre x (subtract its mean) and fit again"),
            std::string::npos)
      << m;
  const std::string all = fit.errors();
  const std::size_t at = all.find("covariate x or the constant");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(all.substr(all.rfind("\"etype\":", at), 17), "\"etype\":\"warning\"");
}

// A covariate already centred by the user, whose mean is small but not 0,
// beside a response far from zero: the slope and the residual variance are
// the least-squares ones (a skipped update of the response element would
// leave mean * sum(y) in the covariate's right-hand side).
TEST(CovariateScale, NearlyCentredCovariateWithResponseFarFromZero) {
  const int n = 400;
  const Records d = records(n, 0.0);
  double mean_x = 0.0;
  for (double v : d.x) mean_x += v / n;
  for (const double small : {3e-9, -8e-9, 1e-12}) {
    SCOPED_TRACE("covariate mean " + std::to_string(small));
    std::vector<double> x, y;
    for (int i = 0; i < n; ++i) {
      x.push_back(d.x[i] - mean_x + small);
      y.push_back(d.y[i] + 100.0);
    }
    double mx = 0.0, my = 0.0;
    for (int i = 0; i < n; ++i) {
      mx += x[i] / n;
      my += y[i] / n;
    }
    double sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (int i = 0; i < n; ++i) {
      sxx += (x[i] - mx) * (x[i] - mx);
      sxy += (x[i] - mx) * (y[i] - my);
      syy += (y[i] - my) * (y[i] - my);
    }
    const double slope = sxy / sxx, s2 = (syy - slope * sxy) / (n - 2);
    Api_fit fit({{"y", y}, {"x", x}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}})J", test::fit_options(20, "covnearzero"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_EQ(singular_equations(fit), 0);
    EXPECT_NEAR(fit.solution("x"), slope, 1e-8 * std::fabs(slope));
    EXPECT_NEAR(fit.solution("mu"), my - slope * mx, 1e-8 * std::fabs(my));
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), s2, 1e-8 * s2);
  }
}

// A random block term beside the covariate: the variance parameters and
// the scaled slope are the dense engine's REML maximum at every scale (the
// job iterates a few times past the log-likelihood stopping rule).
TEST(CovariateScale, MixedModelFitAtEveryScale) {
  const int n = 96;
  const Records d = records(n, 1.0);
  auto build = [&](const std::vector<double>& p) { return block_and_slope_model(d, p); };
  const std::vector<double> p = test::reml_maximum(build, {1.0, 1.0});
  const test::Reml_result ref = test::reml_evaluate(build(p));
  const double slope = ref.solution(2, 1);
  for (const double s : scales) {
    SCOPED_TRACE("scale " + std::to_string(s));
    Api_fit fit({{"y", d.y}, {"x", scaled(d.x, s)}, {"block", d.block, 8}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["block"]}})J",
                R"J({"maxiterations": 30, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() + R"J(covscale_mixed"})J");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
    EXPECT_EQ(singular_equations(fit), 0);
    const double s2 = fit.real_scalar("SCALAR_SIGMA2");
    EXPECT_NEAR(s2, p[1], 1e-5 * p[1]);
    EXPECT_NEAR(fit.term_gamma("block") * s2, p[0], 1e-5 * p[0]);
    EXPECT_NEAR(fit.solution("x") * s, slope, 1e-5 * std::fabs(slope));
  }
}

// A response far from zero against its spread (weights near 10^6 kg, say):
// with an intercept in the model, y + c is the same REML problem as y (P 1
// = 0), so the variance parameters and LogL must be those of the dense
// engine on y itself, and the intercept, fitted values and predictions
// those of y shifted by c. Before the response was taken about its mean,
// the fit lost the digits of y'Py to the cancellation of y'R^-1 y against
// the intercept's part of the right-hand side (about 1e14 at c = 1e6): it
// ended "LogL Converged" with sigma^2 0.1 % off and a LogL of -78.7987
// where the maximum is -78.8556; at c = -1e7, 3.4 % off. The intercept's
// incremental Wald F is that of y: (1'V^-1 y)^2 / 1'V^-1 1.
TEST(CovariateScale, MixedModelFitWithResponseFarFromZero) {
  const int n = 120;
  const Records d = records(n, 1.0);
  auto build = [&](const std::vector<double>& p) { return block_and_slope_model(d, p); };
  const std::vector<double> p = test::reml_maximum(build, {1.0, 1.0});
  const test::Reml_result ref = test::reml_evaluate(build(p));
  double xbar = 0.0;
  for (const double v : d.x) xbar += v / n;
  // 1'V^-1 y and 1'V^-1 1 of the unshifted response.
  double one_y = 0.0, one_one = 0.0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      one_y += ref.Vinv(i, j) * d.y[std::size_t(j - 1)];
      one_one += ref.Vinv(i, j);
    }
  const double mu = ref.solution(1, 1), slope = ref.solution(2, 1);
  const double fitted_1 = mu + slope * d.x[0] + ref.solution(2 + static_cast<i64>(d.block[0]), 1);
  for (const double c : {1e4, 1e6, -1e7}) {
    SCOPED_TRACE("response offset " + std::to_string(c));
    const std::vector<double> y = shifted(d.y, c);
    Api_fit fit({{"y", y}, {"x", d.x}, {"block", d.block, 8}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["block"]}})J",
                test::fit_options(40, "response_offset"), R"(, "predict": [{"classify": "mu"}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << fit.messages();
    const double s2 = fit.real_scalar("SCALAR_SIGMA2");
    EXPECT_NEAR(s2, p[1], 1e-4 * p[1]);
    EXPECT_NEAR(fit.term_gamma("block") * s2, p[0], 1e-4 * p[0]);
    // The library's LogL omits the same constant as the dense engine's.
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-4);
    // TABLE_SLN in equation order: x, mu, then the blocks.
    const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
    const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
    ASSERT_EQ(effect.size(), 10u);
    ASSERT_EQ(se.size(), 10u);
    EXPECT_NEAR(effect[1] - c, mu, 1e-4);
    EXPECT_NEAR(effect[0], slope, 1e-4);
    EXPECT_NEAR(se[1], std::sqrt(ref.Cinv(1, 1)), 1e-4 * std::sqrt(ref.Cinv(1, 1)));
    const std::vector<double> yhat = fit.real_output("TABLE_YHT:YHAT");
    const std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
    ASSERT_EQ(yhat.size(), std::size_t(n));
    ASSERT_EQ(resid.size(), std::size_t(n));
    EXPECT_NEAR(yhat[0] - c, fitted_1, 1e-4);
    EXPECT_NEAR(resid[0], d.y[0] - fitted_1, 1e-4);
    // The mean's prediction, at the covariate's mean.
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
    ASSERT_EQ(value.size(), 1u);
    EXPECT_NEAR(value[0] - c, mu + slope * xbar, 1e-4);
    // Incremental F: the mean first, then x given the mean.
    const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
    ASSERT_EQ(finc.size(), 2u) << fit.json("TABLE_WALD");
    const double f_mu = (one_y + c * one_one) * (one_y + c * one_one) / one_one;
    EXPECT_NEAR(finc[0], f_mu, 1e-4 * f_mu);
    const double f_x = slope * slope / ref.Cinv(2, 2);
    EXPECT_NEAR(finc[1], f_x, 1e-4 * f_x);
  }
}

// Without the constant term the response is no shift away from itself: a
// response far from zero fitted on x alone is fitted as given, REML being
// least squares through the origin (sigma^2 = (y'y - (x'y)^2 / x'x) / (n - 1)).
TEST(CovariateScale, ResponseFarFromZeroWithoutTheMeanIsFittedAsGiven) {
  const int n = 120;
  const Records d = records(n, 1.0);
  const std::vector<double> y = shifted(d.y, 300.0);
  double yy = 0.0, xy = 0.0, xx = 0.0;
  for (int i = 0; i < n; ++i) {
    yy += y[std::size_t(i)] * y[std::size_t(i)];
    xy += d.x[std::size_t(i)] * y[std::size_t(i)];
    xx += d.x[std::size_t(i)] * d.x[std::size_t(i)];
  }
  Api_fit fit({{"y", y}, {"x", d.x}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["x"]}})J", test::fit_options(20, "response_no_mu"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const double s2 = (yy - xy * xy / xx) / (n - 1);
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), s2, 1e-8 * s2);
  EXPECT_NEAR(fit.solution("x"), xy / xx, 1e-8 * std::fabs(xy / xx));
}

// Once a fit is called converged at the REML maximum, the iterations it is
// asked to go on for do not take the word back: LogL then moves only by
// rounding, which is no sign of a ridge still being climbed. Whatever the
// iteration limit, from the first limit that reaches convergence on, the fit
// ends "LogL Converged" at the dense engine's maximum.
TEST(ExtraIterations, ConvergedStatusHoldsAtTheMaximumWhateverTheLimit) {
  const int n = 96;
  const Records d = records(n, 1.0);
  auto build = [&](const std::vector<double>& p) { return block_and_slope_model(d, p); };
  const double best = test::reml_evaluate(build(test::reml_maximum(build, {1.0, 1.0}))).loglik;
  bool reached = false;
  for (int limit = 3; limit <= 16; ++limit) {
    SCOPED_TRACE("maxiterations " + std::to_string(limit));
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"block", d.block, 8}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["block"]}})J",
                R"J({"maxiterations": )J" + std::to_string(limit) + R"J(, "extra": 4, "tmp_file_root": ")J" +
                    testing::TempDir() + R"J(extra_status"})J");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const bool converged = fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\"") != std::string::npos;
    if (reached) {
      EXPECT_TRUE(converged) << fit.json("SCALAR_FINAL_MESSAGE");
    }
    if (!converged) continue;
    reached = true;
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), best, 1e-6);
  }
  EXPECT_TRUE(reached);
}

// The random block term beside a covariate far from zero: the variance
// parameters, the slope and the log-likelihood are the dense engine's REML
// maximum on the centred covariate, and the same as the fit of x itself to
// rounding; the intercept is that fit's less slope * c.
TEST(CovariateScale, MixedModelFitAtEveryOffset) {
  const int n = 96;
  const Records d = records(n, 1.0);
  auto build_for = [&](const std::vector<double>& x) {
    return [&d, x](const std::vector<double>& p) { return test::covariate_and_blocks_model(d.y, x, d.block, 8, p); };
  };
  struct Fit {
    double s2, gamma, slope, intercept, logl;
  };
  auto fit_of = [&](const std::vector<double>& x) {
    Api_fit fit({{"y", d.y}, {"x", x}, {"block", d.block, 8}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["block"]}})J",
                R"J({"maxiterations": 30, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() +
                    R"J(covoffset_mixed"})J");
    EXPECT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
    EXPECT_EQ(singular_equations(fit), 0);
    EXPECT_EQ(has_singular_message(fit), "");
    const double s2 = fit.real_scalar("SCALAR_SIGMA2");
    return Fit{s2, fit.term_gamma("block") * s2, fit.solution("x"), fit.solution("mu"),
               fit.real_scalar("SCALAR_LOGLIK")};
  };
  const Fit base = fit_of(d.x);
  for (const double c : offsets) {
    SCOPED_TRACE("offset " + std::to_string(c));
    const std::vector<double> x = shifted(d.x, c), xc = recentred(x, c);
    const auto build = build_for(xc);
    const std::vector<double> p = test::reml_maximum(build, {1.0, 1.0});
    const test::Reml_result ref = test::reml_evaluate(build(p));
    const double slope = ref.solution(2, 1), intercept = ref.solution(1, 1) - slope * c;
    const Fit f = fit_of(x);
    EXPECT_NEAR(f.s2, p[1], 1e-5 * p[1]);
    EXPECT_NEAR(f.gamma, p[0], 1e-5 * p[0]);
    EXPECT_NEAR(f.slope, slope, 1e-5 * std::fabs(slope));
    EXPECT_NEAR(f.intercept, intercept, 1e-5 * (std::fabs(intercept) + 1.0));
    EXPECT_NEAR(f.logl, ref.loglik, 1e-6);
    // The same fit as that of x, not merely close to the maximum.
    EXPECT_NEAR(f.s2, base.s2, 1e-8 * base.s2);
    EXPECT_NEAR(f.gamma, base.gamma, 1e-8 * base.gamma);
    EXPECT_NEAR(f.slope, base.slope, 1e-8 * std::fabs(base.slope));
    const double shifted_intercept = base.intercept - base.slope * c;
    EXPECT_NEAR(f.intercept, shifted_intercept, 1e-8 * (std::fabs(shifted_intercept) + 1.0));
    EXPECT_NEAR(f.logl, base.logl, 1e-8 * std::fabs(base.logl));
  }
}

// Columns that are aliased stay singular at every scale and offset: a
// covariate and its copy, a covariate and its double, and a covariate that
// is a function of a fitted factor (each column with the same offset). The
// fit is the one without the aliased column.
TEST(CovariateScale, AliasedColumnsAreSingularAtEveryScale) {
  const int n = 400;
  const Records d = records(n, 0.0);
  std::vector<double> f, fx;
  for (int i = 0; i < n; ++i) {
    f.push_back(1 + i % 4);
    fx.push_back(std::vector<double>{0.3, -1.2, 2.5, 0.7}[std::size_t(i % 4)]);
  }
  struct Units {
    double scale, offset;
  } const units[] = {{1e-6, 0.0}, {1.0, 0.0}, {1e6, 0.0}, {1.0, 1e6}, {1.0, -1e9}, {1e-3, 1e3}};
  for (const Units& u : units) {
    SCOPED_TRACE("scale " + std::to_string(u.scale) + " offset " + std::to_string(u.offset));
    struct Case {
      const char* name;
      std::string terms, reduced;
    } const cases[] = {{"copy", R"J(["mu", "x", "x3"])J", R"J(["mu", "x"])J"},
                       {"double", R"J(["mu", "x", "x2"])J", R"J(["mu", "x"])J"},
                       {"function of a factor", R"J(["mu", "f", "fx", "x"])J", R"J(["mu", "f", "x"])J"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<double> x = shifted(scaled(d.x, u.scale), u.offset);
      const std::vector<Api_fit::Column> columns = {{"y", d.y},
                                                    {"x", x},
                                                    {"x2", scaled(x, 2.0)},
                                                    {"x3", x},
                                                    {"f", f, 4},
                                                    {"fx", shifted(scaled(fx, u.scale), u.offset)}};
      Api_fit full(columns), reduced(columns);
      full.process(R"J({"response": "y", "fixed": {"terms": )J" + c.terms + "}}", test::fit_options(20, "alias"));
      reduced.process(R"J({"response": "y", "fixed": {"terms": )J" + c.reduced + "}}",
                      test::fit_options(20, "alias_reduced"));
      ASSERT_LT(full.status, 4) << full.messages();
      ASSERT_LT(reduced.status, 4) << reduced.messages();
      EXPECT_EQ(singular_equations(full), singular_equations(reduced) + 1);
      const double s2 = reduced.real_scalar("SCALAR_SIGMA2");
      EXPECT_NEAR(full.real_scalar("SCALAR_SIGMA2"), s2, 1e-9 * s2);
    }
  }
}

}  // namespace
}  // namespace tarvex
