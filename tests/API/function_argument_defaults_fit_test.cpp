// Whole fits through the C interface of model functions written with and
// without their optional numeric arguments: an omitted argument must act
// as its documented default, so `pow(x, 2)` is the model of x², not of
// (x + 2)², and `pow(x)` the model of x itself. Reference: the dense REML
// engine on the design column built in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "covariate_blocks_model.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

struct Records {
  std::vector<double> y, x, block;
};

// y = 1 + 0.8 x² + b(block) + e with x in (0.5, 3), 6 blocks of 10.
Records records() {
  test::Portable_random r{2039};
  std::vector<double> b(6);
  for (double& v : b) v = 0.8 * r.normal();
  Records d;
  for (int i = 0; i < 60; ++i) {
    const double x = 0.5 + 2.5 * r.uniform();
    d.x.push_back(x);
    d.block.push_back(1 + i % 6);
    d.y.push_back(1.0 + 0.8 * x * x + b[static_cast<std::size_t>(i % 6)] + 0.7 * r.normal());
  }
  return d;
}

TEST(FunctionArgumentDefaultsFit, CovariateFunctionsMatchTheDenseModelOfTheirColumn) {
  const Records d = records();
  struct Case {
    const char* term;
    std::function<double(double)> column;
    bool raw = true;  // the term's column is the column itself (not a rescaled basis)
  };
  // pow(x, 2) used to enter (x + 2)² (the power was kept as the offset):
  // LogL -27.494 where the model of x² has -24.992; pow(x, 3) gave -28.241
  // for -28.903, and pow(x) entered log(x): -43.640 for -29.675. pol(x)
  // and leg(x) were of degree 0, the constant alone: sigma^2 4.976 where
  // the model with the slope has 0.732.
  const std::vector<Case> cases = {
      {"pow(x,2)", [](double x) { return x * x; }},
      {"pow(x,2,0)", [](double x) { return x * x; }},
      {"pow(x,2,1.5)", [](double x) { return (x + 1.5) * (x + 1.5); }},
      {"pow(x,3)", [](double x) { return x * x * x; }},
      {"pow(x)", [](double x) { return x; }},
      {"pow(x,0)", [](double x) { return std::log(x); }},
      {"pow(x,0,1)", [](double x) { return std::log(x + 1.0); }},
      {"pol(x)", [](double x) { return x; }, false},
      {"pol(x,1)", [](double x) { return x; }, false},
      {"leg(x)", [](double x) { return x; }, false},
      {"leg(x,1)", [](double x) { return x; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    std::vector<double> z;
    for (const double x : d.x) z.push_back(c.column(x));
    auto build = [&](const std::vector<double>& p) {
      return test::covariate_and_blocks_model(d.y, z, d.block, 6, p);
    };
    const std::vector<double> p = test::reml_maximum(build, {1.0, 1.0});
    const test::Reml_result ref = test::reml_evaluate(build(p));
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"blk", d.block, 6}});
    fit.process(std::string(R"J({"response": "y", "fixed": "mu + )J") + c.term + R"J(", "random": "blk"})J",
                R"J({"maxiterations": 30, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() +
                    R"J(powdefault"})J");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
    const double s2 = fit.real_scalar("SCALAR_SIGMA2");
    EXPECT_NEAR(s2, p[1], 1e-4 * p[1]);
    EXPECT_NEAR(fit.term_gamma("blk") * s2, p[0], 1e-4 * p[0]);
    // A rescaled basis shifts the REML log-likelihood by its log-determinant.
    if (c.raw) {
      EXPECT_NEAR(fit.solution(c.term), ref.solution(2, 1), 1e-5 * std::fabs(ref.solution(2, 1)));
      EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-6);
    }
  }
}

// Three environments x 40 genotypes x 2 replicates; genotype effects
// u ~ N(0, G (x) I) with G of one factor, (1.0, 0.8, 0.6) loadings and
// specific variances (0.4, 0.3, 0.5), residual sd 1.
struct Trial {
  std::vector<double> y, env, gen;
};

Trial trial() {
  test::Portable_random r{4127};
  const double load[3] = {1.0, 0.8, 0.6}, psi[3] = {0.4, 0.3, 0.5};
  Trial d;
  for (int g = 1; g <= 40; ++g) {
    const double f = r.normal();
    double u[3];
    for (int e = 0; e < 3; ++e) u[e] = load[e] * f + std::sqrt(psi[e]) * r.normal();
    for (int e = 0; e < 3; ++e)
      for (int rep = 0; rep < 2; ++rep) {
        d.y.push_back(5.0 + e + u[e] + r.normal());
        d.env.push_back(e + 1);
        d.gen.push_back(g);
      }
  }
  return d;
}

// The dense model y = env + Z u + e with var(u) = G (x) I and G
// unstructured: theta holds G's lower triangle row by row, then the
// residual variance.
test::Reml_model unstructured_model(const Trial& d, const std::vector<double>& theta) {
  const test::i64 n = static_cast<test::i64>(d.y.size()), e = 3, q = 40;
  test::Reml_model m;
  m.y = d.y;
  m.X = test::Mat(n, e);
  test::Mat Z(n, e * q);
  for (test::i64 i = 1; i <= n; ++i) {
    const auto ei = static_cast<test::i64>(d.env[static_cast<std::size_t>(i - 1)]);
    const auto gi = static_cast<test::i64>(d.gen[static_cast<std::size_t>(i - 1)]);
    m.X(i, ei) = 1.0;
    Z(i, (ei - 1) * q + gi) = 1.0;
  }
  test::Mat g(e, e);
  std::vector<test::Mat> dG;
  std::size_t p = 0;
  for (test::i64 a = 1; a <= e; ++a)
    for (test::i64 b = 1; b <= a; ++b) {
      g(a, b) = g(b, a) = theta[p++];
      test::Mat dg(e, e);
      dg(a, b) = dg(b, a) = 1.0;
      dG.push_back(test::kron(dg, test::Mat::identity(q)));
    }
  m.random.push_back({.Z = Z, .G = test::kron(g, test::Mat::identity(q)), .dG = dG});
  m.R = theta.back() * test::Mat::identity(n);
  m.dR = {test::Mat::identity(n)};
  return m;
}

// Structures over three environments whose order is left out (order 1) or
// given by position. Of order 2, the Cholesky and antedependence forms are
// unstructured; a one-factor G on three environments has six parameters too
// and, on this trial of a one-factor G, reaches the same maximum. The order
// given by position was dropped and order 1 fitted: LogL 1.588
// (chol(env,2)), 0.624 (cholc(env,2)) and 0.663 (ante(env,2)) below the
// maximum, each reported converged.
TEST(FunctionArgumentDefaultsFit, OrderOfFactorAnalyticAndCholeskyStructures) {
  const Trial d = trial();
  auto build = [&](const std::vector<double>& t) { return unstructured_model(d, t); };
  const std::vector<double> theta = test::reml_maximum(build, {1.2, 0.7, 1.0, 0.5, 0.4, 0.8, 1.0});
  const test::Reml_result ref = test::reml_evaluate(build(theta));
  for (const char* term : {"facv(env):gen", "sfa(env):gen", "chol(env,2):gen", "cholc(env,2):gen",
                           "ante(env,2):gen", "us(env):gen"}) {
    SCOPED_TRACE(term);
    Api_fit fit({{"y", d.y}, {"env", d.env, 3}, {"gen", d.gen, 40}});
    fit.process(std::string(R"J({"response": "y", "fixed": "mu + env", "random": ")J") + term + "\"}",
                R"J({"maxiterations": 40, "tmp_file_root": ")J" + testing::TempDir() + R"J(orderdefault"})J");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << fit.messages();
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-4);
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), theta.back(), 1e-3 * theta.back());
  }
}

}  // namespace
}  // namespace tarvex
