// Predictions over associated (nested) factors through whole fits of the C
// interface. Regions A (3) hold districts B (8, each in one region: 3, 2
// and 3 of them); B is fitted as a fixed factor, so A is aliased with it and
// only averages over the districts within a region are estimable. Each
// column's x'b and x'C^-1 x after the last iteration is checked against a
// dense reference over the district means at the REML maximum it finds
// itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "data/option_slots.hpp"
#include "nested_weights.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;
using test::Mat;
using i64 = std::int64_t;

constexpr int n_blocks = 4, n_t = 2, n_a = 3, n_b = 8;
// The region of each district.
constexpr int region[n_b] = {1, 1, 1, 2, 2, 3, 3, 3};

struct Trial {
  std::vector<double> y, t, a, b, blk;
};

// Every block holds each district at both levels of T, some records left
// out at random; blocks N(0, 1.1^2), residuals N(0, 1).
Trial simulate(std::uint64_t seed) {
  test::Portable_random rng{seed};
  Trial d;
  std::vector<double> block(n_blocks);
  for (double& v : block) v = 1.1 * rng.normal();
  for (int k = 0; k < n_blocks; ++k)
    for (int b = 1; b <= n_b; ++b)
      for (int t = 1; t <= n_t; ++t) {
        if (rng.uniform() < 0.15) continue;
        d.blk.push_back(k + 1);
        d.t.push_back(t);
        d.a.push_back(region[b - 1]);
        d.b.push_back(b);
        d.y.push_back(8.0 + 2.0 * region[b - 1] + 0.7 * b * (b % 3 == 0 ? -1.0 : 1.0) + (t == 2 ? 1.1 : 0.0) +
                      block[static_cast<std::size_t>(k)] + rng.normal());
      }
  return d;
}

// The reference's fixed columns: the 8 districts, then T at level 2.
constexpr i64 n_fixed = n_b + 1;

test::Reml_model reference_model(const Trial& d, const std::vector<double>& theta) {
  const auto n = static_cast<i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, n_fixed);
  Mat z(n, n_blocks);
  for (i64 r = 1; r <= n; ++r) {
    const auto k = static_cast<std::size_t>(r - 1);
    m.X(r, static_cast<i64>(d.b[k])) = 1.0;
    if (d.t[k] == 2) m.X(r, n_fixed) = 1.0;
    z(r, static_cast<i64>(d.blk[k])) = 1.0;
  }
  m.random.push_back({.Z = z, .G = theta[0] * Mat::identity(n_blocks), .dG = {Mat::identity(n_blocks)}});
  m.R = theta[1] * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

// Weight `share` spread equally over the districts of region a, plus T.
void add_region(std::vector<double>& u, int a, double share) {
  int n = 0;
  for (const int r : region) n += r == a ? 1 : 0;
  for (int b = 1; b <= n_b; ++b)
    if (region[b - 1] == a) u[static_cast<std::size_t>(b - 1)] += share / n;
}

struct Checked_fit {
  Api_fit fit;
  std::string messages;
};

// Each column's value and its covariances with the columns of its group
// against the reference.
void expect_columns(const Core_data& core, const test::Reml_result& ref, const std::vector<std::vector<double>>& want) {
  const Fit_state& s = core.fit_state;
  const i64 count = core.fit_state.pred_count;
  ASSERT_EQ(count, static_cast<i64>(want.size()));
  // u and v over the first of the reference's [X Z] columns.
  const auto form = [&](const std::vector<double>& u, const std::vector<double>& v) {
    double sum = 0.0;
    for (std::size_t a = 0; a < u.size(); ++a)
      for (std::size_t c = 0; c < v.size(); ++c)
        sum += u[a] * ref.Cinv(static_cast<i64>(a + 1), static_cast<i64>(c + 1)) * v[c];
    return sum;
  };
  for (i64 j = 1; j <= count; ++j) {
    const std::vector<double>& u = want[static_cast<std::size_t>(j - 1)];
    double xb = 0.0;
    for (std::size_t a = 0; a < u.size(); ++a) xb += u[a] * ref.solution(static_cast<i64>(a + 1), 1);
    EXPECT_NEAR(s.pred_values(j), xb, 1e-7 * (1.0 + std::abs(xb))) << "column " << j;
    for (i64 i = std::abs(s.pred_columns(2, j)); i <= j; ++i) {
      const double v = form(want[static_cast<std::size_t>(i - 1)], u);
      EXPECT_NEAR(s.pred_var(s.pred_columns(1, j) + i), v, 1e-7 * (1.0 + std::abs(v))) << "columns " << i << ", " << j;
    }
  }
}

// Regions averaged over their own districts, districts with their region,
// and T averaged over both with each region weighted equally.
TEST(PredictionAssociationFit, AveragesWithinTheOuterLevelsMatchTheDenseEquations) {
  const Trial d = simulate(55113);
  // The fixed model names the nested factor as a term of its own, or as an
  // interaction that lists it first.
  for (const std::string nested : {R"("B")", R"({"interaction": ["B", "A"]})"}) {
    SCOPED_TRACE(nested);
    Api_fit fit({{"y", d.y}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"B", d.b, n_b}, {"blk", d.blk, n_blocks}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "T", "A", )" + nested + R"(]},)"
                R"( "random": {"terms": ["blk"]}})",
                R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predassoc"})",
                R"(, "predict": [{"classify": "A", "associate": ["A", "B"], "options": {"sed": true}},)"
                R"( {"classify": "B", "options": {"sed": true}}, {"classify": "T"}])");
    const std::string m = fit.messages();
    ASSERT_LT(fit.status, 4) << m;
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
    EXPECT_TRUE(has_line(m, "this predict associate list applies to all predictions")) << m;
    EXPECT_EQ(has_line(m, "in predict statement 1, model term B:A involves two associated factors"),
              nested != R"("B")") << m;
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);

    const auto build = [&](const std::vector<double>& th) { return reference_model(d, th); };
    const std::vector<double> theta =
        test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
    const double sigma2 = core->fit_state.sigma2;
    EXPECT_NEAR(fit.term_gamma("blk") * sigma2, theta[0], 1e-6 * theta[0]);
    EXPECT_NEAR(sigma2, theta[1], 1e-6 * theta[1]);
    const test::Reml_result ref = test::reml_evaluate(build(theta));

    std::vector<std::vector<double>> want;
    for (int a = 1; a <= n_a; ++a) {
      want.emplace_back(n_fixed, 0.0);
      add_region(want.back(), a, 1.0);
      want.back()[n_fixed - 1] = 0.5;
    }
    for (int b = 1; b <= n_b; ++b) {
      want.emplace_back(n_fixed, 0.0);
      want.back()[static_cast<std::size_t>(b - 1)] = 1.0;
      want.back()[n_fixed - 1] = 0.5;
    }
    std::vector<double> overall(n_fixed, 0.0);
    for (int t = 1; t <= n_t; ++t) {
      want.emplace_back(n_fixed, 0.0);
      for (int a = 1; a <= n_a; ++a) add_region(want.back(), a, 1.0 / n_a);
      want.back()[n_fixed - 1] = t == 2 ? 1.0 : 0.0;
      for (i64 q = 0; q < n_fixed; ++q) overall[static_cast<std::size_t>(q)] += want.back()[static_cast<std::size_t>(q)];
    }
    want.push_back(overall);
    expect_columns(*core, ref, want);
  }
}

// Two association lists (a cross association): genotypes G nested in
// families F, and sites S nested in regions R, with every genotype at every
// site. Fixed mu + F + G + R + S (F aliased with G, R with S) and random
// family-by-region effects F:R, a term over one factor of each list. Each
// list weights its own factors: a family's genotypes equally within it, the
// families equally when F is averaged, and likewise sites and regions; the
// F:R term takes the product of the two lists' weights. The reference's
// fixed columns are the 7 genotypes and sites 2 to 6 (the fitted value of
// genotype g at site s is gamma_g + delta_s, delta_1 = 0), its random ones
// the 9 family-by-region combinations.
namespace cross {

constexpr int n_f = 3, n_g = 7, n_r = 3, n_s = 6;
constexpr int family[n_g] = {1, 1, 2, 2, 2, 3, 3};
constexpr int area[n_s] = {1, 2, 2, 3, 3, 3};  // the region of each site
constexpr i64 n_fixed = n_g + n_s - 1;
constexpr i64 n_random = n_f * n_r;

struct Sites {
  std::vector<double> y, f, g, r, s;
};

// Each genotype at each site twice, some records left out at random;
// family-by-region effects N(0, 1.5^2), residuals N(0, 1).
Sites simulate_sites(std::uint64_t seed) {
  test::Portable_random rng{seed};
  std::vector<double> fr(n_random);
  for (double& v : fr) v = 1.5 * rng.normal();
  Sites d;
  for (int g = 1; g <= n_g; ++g)
    for (int s = 1; s <= n_s; ++s)
      for (int k = 0; k < 2; ++k) {
        if (rng.uniform() < 0.15) continue;
        const int f = family[g - 1], r = area[s - 1];
        d.f.push_back(f);
        d.g.push_back(g);
        d.r.push_back(r);
        d.s.push_back(s);
        d.y.push_back(6.0 + 0.9 * f + 0.4 * g * (g % 2 == 0 ? 1.0 : -1.0) + 1.3 * r - 0.5 * s +
                      fr[static_cast<std::size_t>((f - 1) * n_r + r - 1)] + rng.normal());
      }
  return d;
}

test::Reml_model sites_model(const Sites& d, const std::vector<double>& theta) {
  const auto n = static_cast<i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, n_fixed);
  Mat z(n, n_random);
  for (i64 q = 1; q <= n; ++q) {
    const auto k = static_cast<std::size_t>(q - 1);
    m.X(q, static_cast<i64>(d.g[k])) = 1.0;
    if (d.s[k] >= 2) m.X(q, n_g + static_cast<i64>(d.s[k]) - 1) = 1.0;
    z(q, (static_cast<i64>(d.f[k]) - 1) * n_r + static_cast<i64>(d.r[k])) = 1.0;
  }
  m.random.push_back({.Z = z, .G = theta[0] * Mat::identity(n_random), .dG = {Mat::identity(n_random)}});
  m.R = theta[1] * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

// A cell's coefficients over the reference's [X Z]: weights of the
// families and of the genotypes, of the regions and of the sites.
std::vector<double> cell(const std::vector<double>& wf, const std::vector<double>& wg, const std::vector<double>& wr,
                         const std::vector<double>& ws) {
  std::vector<double> u(static_cast<std::size_t>(n_fixed + n_random), 0.0);
  for (int g = 1; g <= n_g; ++g) u[static_cast<std::size_t>(g - 1)] = wg[static_cast<std::size_t>(g - 1)];
  for (int s = 2; s <= n_s; ++s) u[static_cast<std::size_t>(n_g + s - 2)] = ws[static_cast<std::size_t>(s - 1)];
  for (int f = 1; f <= n_f; ++f)
    for (int r = 1; r <= n_r; ++r)
      u[static_cast<std::size_t>(n_fixed + (f - 1) * n_r + r - 1)] =
          wf[static_cast<std::size_t>(f - 1)] * wr[static_cast<std::size_t>(r - 1)];
  return u;
}

using test::nested_weights;
using test::outer_weights;

}  // namespace cross

// The C interface takes one "associate" member per predict object (a
// second is refused as a repeated key), so a job cannot give statement 1
// its second list yet; the lists' weights are checked on the design itself
// in tests/core/predictions. This whole fit is the check of x'b and
// x'C^-1 x once a job can give both lists.
TEST(PredictionAssociationFit, DISABLED_TwoAssociationListsWeightTheirOwnFactors) {
  using namespace cross;
  const Sites d = simulate_sites(40413);
  Api_fit fit({{"y", d.y}, {"F", d.f, n_f}, {"G", d.g, n_g}, {"R", d.r, n_r}, {"S", d.s, n_s}});
  // Statement 1 holds both lists; the last statement classifies two
  // factors of one list and is left out.
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "F", "G", "R", "S"]},)"
              R"( "random": {"terms": [{"interaction": ["F", "R"]}]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predcross"})",
              R"(, "predict": [{"classify": "F", "associate": ["F", "G"], "associate": ["R", "S"],)"
              R"( "options": {"sed": true}},)"
              R"( {"classify": ["F", "R"], "options": {"sed": true}}, {"classify": "G", "options": {"sed": true}},)"
              R"( {"classify": "S", "options": {"sed": true}}, {"classify": "R", "options": {"sed": true}},)"
              R"( {"classify": ["R", "S"]}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  EXPECT_TRUE(has_line(m, "aborting predict statement 6, unable to predict both associated factors R and S")) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->predictions.nptabl(npt_status, 6), statement_skipped);

  const auto build = [&](const std::vector<double>& th) { return sites_model(d, th); };
  const std::vector<double> theta =
      test::reml_maximum(build, {0.5, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  const double sigma2 = core->fit_state.sigma2;
  EXPECT_NEAR(fit.term_gamma("F:R") * sigma2, theta[0], 1e-6 * theta[0]);
  EXPECT_NEAR(sigma2, theta[1], 1e-6 * theta[1]);
  const test::Reml_result ref = test::reml_evaluate(build(theta));

  std::vector<std::vector<double>> want;
  for (const test::Two_list_weights& w : test::two_list_cells(n_f, family, n_g, n_r, area, n_s))
    want.push_back(cell(w.outer1, w.inner1, w.outer2, w.inner2));
  expect_columns(*core, ref, want);
}

// A term that lists the outer factor before the nested one cannot be
// weighted: each statement that meets it is left out with the error. Two
// classified associated factors leave their statement out before that.
TEST(PredictionAssociationFit, StatementsThatCannotBeWeightedAreLeftOut) {
  const Trial d = simulate(55113);
  Api_fit fit({{"y", d.y}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"B", d.b, n_b}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "T", "A", {"interaction": ["A", "B"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              test::fit_options(30, "predassoc"),
              R"(, "predict": [{"classify": "A", "associate": ["A", "B"]}, {"classify": ["A", "B"]}, {"classify": "T"}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  EXPECT_TRUE(has_line(m, "unable to properly weight predict statement 1, model term A:B as it involves two associated "
                          "factors")) << m;
  EXPECT_TRUE(has_line(m, "if it cant be avoided, try reversing the order of the two associated components")) << m;
  EXPECT_TRUE(has_line(m, "aborting predict statement 2, unable to predict both associated factors A and B")) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->predictions.nptabl(npt_status, 1), statement_skipped);
  EXPECT_EQ(core->predictions.nptabl(npt_status, 2), statement_skipped);
  // T's statement averages over A:B as well, so it meets the same term.
  EXPECT_TRUE(has_line(m, "unable to properly weight predict statement 3, model term A:B as it involves two associated "
                          "factors")) << m;
  EXPECT_EQ(core->predictions.nptabl(npt_status, 3), statement_skipped);
  EXPECT_EQ(core->fit_state.pred_count, 0);
}

// A record that puts a district under a second region is a nesting problem:
// one warning, and no predictions are formed (the fit itself goes on).
TEST(PredictionAssociationFit, ADistrictUnderTwoRegionsStopsThePredictions) {
  Trial d = simulate(55113);
  d.a[5] = d.a[5] == 1 ? 2 : 1;
  Api_fit fit({{"y", d.y}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"B", d.b, n_b}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "T", "A", "B"]}, "random": {"terms": ["blk"]}})",
              test::fit_options(30, "predassoc"),
              R"(, "predict": [{"classify": "A", "associate": ["A", "B"]}, {"classify": "T"}])");
  const std::string m = fit.messages();
  EXPECT_TRUE(has_line(m, "nesting error detected in predict with nested factor 2")) << m;
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->fit_state.pred_count, 0);
}

}  // namespace
}  // namespace tarvex
