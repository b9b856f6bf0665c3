// A random term conditioned on every level of a factor, at(site):gen, is
// one genotype term per site, each with its own variance. Written without a
// level list, the term is laid out when the model is read, before the data:
// it takes the factor's declared number of levels. Checked here against the
// dense engine's REML maximum, and for a factor whose levels were not
// declared: records of a site the layout did not cover would be left
// without a genotype term, so such a fit must stop and say what to declare
// rather than end "LogL Converged" on another model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;

// Three sites × 30 genotypes × 2 replicates; genotype variances 0.3, 1 and
// 2.5 by site, residual variance 1.
struct Trial {
  int sites = 3, gens = 30, reps = 2;
  std::vector<double> site, gen, y;
};

Trial trial() {
  test::Portable_random r{4401};
  Trial d;
  const double sd[] = {std::sqrt(0.3), 1.0, std::sqrt(2.5)}, mean[] = {5.0, 7.0, 6.0};
  for (int s = 1; s <= d.sites; ++s)
    for (int g = 1; g <= d.gens; ++g) {
      const double u = sd[s - 1] * r.normal();
      for (int k = 0; k < d.reps; ++k) {
        d.site.push_back(s);
        d.gen.push_back(g);
        d.y.push_back(mean[s - 1] + u + r.normal());
      }
    }
  return d;
}

// Fixed site means; one genotype term per site with variance p[s-1];
// residual variance p[3].
test::Reml_model dense_model(const Trial& d, const std::vector<double>& p) {
  const auto n = static_cast<test::i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, d.sites);
  for (test::i64 i = 1; i <= n; ++i) m.X(i, static_cast<test::i64>(d.site[static_cast<std::size_t>(i - 1)])) = 1.0;
  for (int s = 1; s <= d.sites; ++s) {
    Mat Z(n, d.gens);
    for (test::i64 i = 1; i <= n; ++i)
      if (d.site[static_cast<std::size_t>(i - 1)] == s)
        Z(i, static_cast<test::i64>(d.gen[static_cast<std::size_t>(i - 1)])) = 1.0;
    m.random.push_back({.Z = Z, .G = p[static_cast<std::size_t>(s - 1)] * Mat::identity(d.gens),
                        .dG = {Mat::identity(d.gens)}});
  }
  m.R = p[3] * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

bool converged(Api_fit& fit) { return fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\"") != std::string::npos; }

constexpr const char* model = R"J({"response": "y", "fixed": {"terms": ["mu", "site"]},
  "random": {"terms": [{"interaction": [{"name": "at", "arguments": ["site"]}, "gen"]}]}})J";

TEST(AtLevelsFit, EverySiteGetsItsOwnGenotypeVariance) {
  const Trial d = trial();
  auto build = [&](const std::vector<double>& p) { return dense_model(d, p); };
  const std::vector<double> best = test::reml_maximum(build, {1.0, 1.0, 1.0, 1.0});
  const double best_logl = test::reml_evaluate(build(best)).loglik;

  Api_fit fit({{"y", d.y}, {"site", d.site, 3}, {"gen", d.gen, d.gens}});
  fit.process(model, R"J({"maxiterations": 30, "extra": 3, "tmp_file_root": ")J" + testing::TempDir() + R"J(at_all"})J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_TRUE(converged(fit)) << fit.json("SCALAR_FINAL_MESSAGE");
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(sigma.size(), 4u) << fit.json("TABLE_VARCOMP");
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(sigma[k], best[k], 1e-4 * std::max(best[k], 0.1)) << k;
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), best_logl, 1e-6);
}

// The levels of site are not declared: the layout took two, the data hold
// three. The fit stops naming the term and what to declare; a level list
// that leaves site 3 out on purpose is the user's model and is fitted.
TEST(AtLevelsFit, UndeclaredLevelsBeyondTheLayoutStopTheFit) {
  const Trial d = trial();
  const std::string untyped = R"(, "field_type": "vt_integer_factor")";
  {
    Api_fit fit({{"y", d.y}, {"site", d.site, 0, 1, untyped}, {"gen", d.gen, d.gens}});
    fit.process(model, test::fit_options(30, testing::TempDir() + "at_undeclared"));
    EXPECT_EQ(fit.status, 4) << fit.messages();
    EXPECT_FALSE(converged(fit));
    const std::string text = fit.messages();
    EXPECT_NE(text.find("at(site)"), std::string::npos) << text;
    EXPECT_NE(text.find("number_of_levels"), std::string::npos) << text;
  }
  {
    Api_fit fit({{"y", d.y}, {"site", d.site, 0, 1, untyped}, {"gen", d.gen, d.gens}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "site"]},
      "random": {"terms": [{"interaction": [{"name": "at", "arguments": ["site", [1, 2]]}, "gen"]}]}})J",
                test::fit_options(30, testing::TempDir() + "at_listed"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_EQ(fit.real_output("TABLE_VARCOMP:SIGMA").size(), 3u);
  }
  {
    // Data on two sites only: the layout of two levels covers them.
    std::vector<double> y, site, gen;
    for (std::size_t i = 0; i < d.y.size(); ++i)
      if (d.site[i] <= 2) {
        y.push_back(d.y[i]);
        site.push_back(d.site[i]);
        gen.push_back(d.gen[i]);
      }
    Api_fit fit({{"y", y}, {"site", site, 0, 1, untyped}, {"gen", gen, d.gens}});
    fit.process(model, test::fit_options(30, testing::TempDir() + "at_two"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_TRUE(converged(fit));
    EXPECT_EQ(fit.real_output("TABLE_VARCOMP:SIGMA").size(), 3u);
  }
}

}  // namespace
}  // namespace tarvex
