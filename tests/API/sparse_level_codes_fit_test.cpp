// Factors whose records carry their level numbers, through the C interface:
// codes far above their count (one record's code 10^7) are not laid out as
// that many levels when nothing needs them; the fit is the one of the codes
// renumbered, its tables name the codes, and a note says so. Levels that a
// structure over the factor or a relationship matrix needs stay. Each fit
// is checked against an independent value: the closed-form REML of
// balanced one-way data, or the dense REML engine of the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::has_line;
using test::Mat;

const std::string one_to_n = R"(, "field_type": "vt_integer_factor_1_to_n")";

std::string options(const std::string& name) {
  return R"({"maxiterations": 30, "tmp_file_root": ")" + testing::TempDir() + "sparse_codes_" + name + "\"}";
}

// The levels of the factor (or the first whose name starts with `prefix`).
i64 levels_of(Api_fit& fit, std::string_view prefix) {
  const Core_data* core = fit.object_core();
  if (core == nullptr) return -1;
  for (i64 k = 1; k <= core->factors.nfact; ++k)
    if (without_trailing_blanks(core->factors.facnam.a(k)).rfind(prefix, 0) == 0) return core->factors.flevel(k);
  return -1;
}

// Balanced one-way data: 4 groups of 6 records, y = 10 + a_g + e, with the
// REML estimates of the closed form (sigma2 = MSW, sigma2_a = (MSB - MSW)
// / 6) and the BLUPs 6 sigma2_a / (6 sigma2_a + sigma2) (mean_g - mean).
struct One_way {
  static constexpr int groups = 4, per_group = 6;
  std::vector<double> y;
  std::vector<int> group;
  double residual = 0.0, between = 0.0;
  std::vector<double> blup;
};

One_way one_way() {
  test::Portable_random r{6011};
  One_way d;
  std::vector<double> means;
  double grand = 0.0, ssw = 0.0;
  for (int g = 1; g <= One_way::groups; ++g) {
    const double effect = 2.0 * r.normal();
    double sum = 0.0;
    for (int k = 0; k < One_way::per_group; ++k) {
      d.y.push_back(10.0 + effect + r.normal());
      d.group.push_back(g);
      sum += d.y.back();
    }
    means.push_back(sum / One_way::per_group);
    grand += sum;
    for (int k = 0; k < One_way::per_group; ++k) ssw += std::pow(d.y[d.y.size() - 1 - k] - means.back(), 2);
  }
  grand /= One_way::groups * One_way::per_group;
  double ssb = 0.0;
  for (const double m : means) ssb += One_way::per_group * (m - grand) * (m - grand);
  const double msw = ssw / (One_way::groups * (One_way::per_group - 1)), msb = ssb / (One_way::groups - 1);
  d.residual = msw;
  d.between = (msb - msw) / One_way::per_group;
  const double shrink = One_way::per_group * d.between / (One_way::per_group * d.between + d.residual);
  for (const double m : means) d.blup.push_back(shrink * (m - grand));
  return d;
}

// The group codes of a case and the fit's view of them: its levels, the
// closed-form estimates and BLUPs (each level labelled by its code), and
// the LogL of the codes 1 to 4.
TEST(SparseLevelCodes, FarCodesAreFittedAsTheirRenumberingAndLabelledByTheirCodes) {
  const One_way d = one_way();
  struct Case {
    const char* name;
    std::vector<double> codes;  // of groups 1..4
    i64 levels;                 // formed
    bool note;
  };
  const Case cases[] = {
      {"codes 1 to 4", {1, 2, 3, 4}, 4, false},
      {"one code of ten million", {1, 2, 3, 10000000}, 4, true},
      {"every code far apart", {17, 2000, 100000, 99999999}, 4, true},
      {"a gap of 996 levels is kept", {1, 2, 3, 1000}, 1000, false},
  };
  double reference_logl = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> code;
    for (const int g : d.group) code.push_back(c.codes[static_cast<std::size_t>(g - 1)]);
    Api_fit fit({{"y", d.y}, {"g", code, 0, 1, one_to_n}});
    fit.process(R"({"response": "y", "fixed": "mu", "random": "g"})", options(c.name));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    EXPECT_EQ(levels_of(fit, "g"), c.levels);
    const std::string note = "g has codes up to " + std::to_string(static_cast<i64>(c.codes.back())) +
                             " but its records use 4 of them; levels no record, relationship matrix or prediction "
                             "needs are not formed: it is fitted with 4 levels, labelled by their codes";
    EXPECT_EQ(has_line(fit.messages(), note), c.note) << fit.messages();
    const double sigma2 = fit.real_scalar("SCALAR_SIGMA2");
    EXPECT_NEAR(sigma2, d.residual, 1e-4 * d.residual);
    EXPECT_NEAR(fit.term_gamma("g") * sigma2, d.between, 1e-4 * d.between);
    if (reference_logl == 0.0) reference_logl = fit.real_scalar("SCALAR_LOGLIK");
    // Empty levels of an independent effect leave the LogL as it was.
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), reference_logl, 1e-8);
    // Each group's BLUP under the label of its code.
    const std::vector<std::string> labels = fit.strings("TABLE_SLN:LABEL");
    const std::vector<double> effects = fit.real_output("TABLE_SLN:EFFECT");
    ASSERT_EQ(labels.size(), effects.size());
    for (int g = 1; g <= One_way::groups; ++g) {
      const std::string label = "g_" + std::to_string(static_cast<i64>(c.codes[static_cast<std::size_t>(g - 1)]));
      const auto row = std::find(labels.begin(), labels.end(), label);
      ASSERT_NE(row, labels.end()) << label << " in " << testing::PrintToString(labels);
      EXPECT_NEAR(effects[static_cast<std::size_t>(row - labels.begin())], d.blup[static_cast<std::size_t>(g - 1)],
                  1e-4)
          << label;
    }
  }
}

// giv(id, 1) over a GRM of 4 genotypes, with records of a fifth whose code
// is one million: the GRM keeps its levels and the fifth comes after them,
// so the job meets the refusal of a matrix smaller than its term exactly as
// the job with the fifth coded 5 does, instead of first laying out a
// million levels.
TEST(SparseLevelCodes, CodesBeyondARelationshipMatrixAreFormedAfterItsLevels) {
  test::Portable_random r{4321};
  Mat grm(4, 4);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 4; ++j) grm(i, j) = i == j ? 1.0 + 0.1 * static_cast<double>(i) : 0.3 / static_cast<double>(i + j);
  const std::string dir = testing::TempDir() + "sparse_codes_grm/";
  std::filesystem::create_directories(dir);
  test::write_text_sparse(dir + "g.grm", grm);
  std::vector<double> y, id, far;
  const double u[5] = {1.2, -0.4, 0.8, -1.1, 0.5};
  for (int g = 1; g <= 5; ++g)
    for (int k = 0; k < 4; ++k) {
      y.push_back(20.0 + 1.5 * u[g - 1] + r.normal());
      id.push_back(g);
      far.push_back(g == 5 ? 1000000.0 : g);
    }
  for (const bool renumbered : {true, false}) {
    SCOPED_TRACE(renumbered ? "fifth genotype coded 5" : "fifth genotype coded 1000000");
    Api_fit fit({{"y", y}, {"id", renumbered ? id : far, 0, 1, one_to_n}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": {"terms": [{"name": "giv", "arguments": ["id", 1], )j"
                R"j("already_processed": true}]}})j",
                options(renumbered ? "grm_5" : "grm_far"), R"(, "grm_file": {"name": ")" + dir + "g.grm\"}");
    EXPECT_EQ(fit.status, 4) << fit.messages();
    EXPECT_EQ(levels_of(fit, "giv"), 5) << fit.messages();
    EXPECT_TRUE(has_line(fit.messages(), "the known matrix for giv(id,1) has 4 levels but the term has 5 levels"))
        << fit.messages();
    EXPECT_EQ(has_line(fit.messages(),
                       "id has codes up to 1000000 but its records use 1 of them beyond the 4 levels of its "
                       "relationship matrix; levels no record, relationship matrix or prediction needs are not "
                       "formed: it is fitted with 5 levels, labelled by their codes"),
              !renumbered)
        << fit.messages();
  }
}

// An AR1 effect over a factor of codes 1 to 20 and 1200: the correlation of
// two levels falls with the distance of their codes, so the levels between
// are needed and every one of the 1200 is formed. The fit is the dense REML
// maximum with G(i, j) = s rho^|code_i - code_j| (renumbered codes would
// correlate the last two levels by rho instead of about 0).
TEST(SparseLevelCodes, AStructureOverTheLevelsKeepsTheGap) {
  test::Portable_random r{99};
  std::vector<double> codes;
  for (int c = 1; c <= 20; ++c) codes.push_back(c);
  codes.push_back(1200);
  std::vector<double> y, x;
  double u = 0.0;
  for (std::size_t l = 0; l < codes.size(); ++l) {
    u = l == 0 ? r.normal() : (codes[l] - codes[l - 1] > 1 ? r.normal() : 0.7 * u + std::sqrt(0.51) * r.normal());
    for (int k = 0; k < 3; ++k) {
      y.push_back(5.0 + 1.2 * u + 0.6 * r.normal());
      x.push_back(codes[l]);
    }
  }
  const auto n = static_cast<i64>(y.size());
  const auto levels = static_cast<i64>(codes.size());
  const auto build = [&](const std::vector<double>& t) {
    test::Reml_model m;
    m.y = y;
    m.X = Mat(n, 1);
    Mat Z(n, levels), C(levels, levels), dC(levels, levels);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      Z(i, (i - 1) / 3 + 1) = 1.0;
    }
    for (i64 a = 1; a <= levels; ++a)
      for (i64 b = 1; b <= levels; ++b) {
        const double lag = std::fabs(codes[static_cast<std::size_t>(a - 1)] - codes[static_cast<std::size_t>(b - 1)]);
        C(a, b) = std::pow(t[1], lag);
        dC(a, b) = lag == 0.0 ? 0.0 : lag * std::pow(t[1], lag - 1.0);
      }
    m.random.push_back({.Z = Z, .G = t[0] * C, .dG = {C, t[0] * dC}});
    m.R = t[2] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  Api_fit fit({{"y", y}, {"x", x, 0, 1, one_to_n}});
  fit.process(R"j({"response": "y", "fixed": "mu", "random": "ar1(x)"})j", options("ar1_gap"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  EXPECT_EQ(levels_of(fit, "x"), 1200);
  EXPECT_EQ(fit.messages().find("are not formed"), std::string::npos) << fit.messages();
  // The fit's estimates as (s, rho, sigma2): the dense LogL there is the
  // fit's, and its gradient vanishes (a maximum of the dense likelihood).
  const std::vector<std::string> labels = fit.strings("TABLE_VARCOMP:LABEL");
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_EQ(labels.size(), 3u);
  ASSERT_EQ(sigma.size(), 3u);
  std::vector<double> theta(3, 0.0);
  for (std::size_t k = 0; k < 3; ++k)
    theta[labels[k].find("AR_R") != std::string::npos ? 1 : labels[k].find("Residual") != std::string::npos ? 2 : 0] =
        sigma[k];
  ASSERT_GT(theta[0], 0.0) << fit.json("TABLE_VARCOMP");
  ASSERT_GT(theta[2], 0.0) << fit.json("TABLE_VARCOMP");
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(theta)).loglik, 1e-6);
  const std::vector<double> gradient = test::reml_loglik_gradient_fd(build, theta);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_LT(std::fabs(gradient[k]), 2e-2) << "parameter " << k;
}

}  // namespace
}  // namespace tarvex
