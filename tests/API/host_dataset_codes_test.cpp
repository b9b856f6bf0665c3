// Level codes and values of a host dataset through the C interface: an
// integer factor is coded through its level list however its codes are
// written (from 0, negative, with gaps, given labels in any order), so every
// coding of one balanced one-way layout reaches the same closed-form REML
// estimates; values that are no level, or not finite, stop the job with a
// message that names the record and the field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

constexpr int groups = 6, per_group = 5;

struct One_way {
  std::vector<double> y, level;  // level 1..groups
};

One_way one_way() {
  test::Portable_random r{90210};
  One_way d;
  for (int g = 1; g <= groups; ++g) {
    const double effect = 1.5 * r.normal();
    for (int k = 0; k < per_group; ++k) {
      d.y.push_back(10.0 + effect + r.normal());
      d.level.push_back(g);
    }
  }
  return d;
}

// Balanced one-way REML: sigma2_e = MSW, sigma2_g = (MSB - MSW) / n.
struct Closed_form {
  double residual, group;
};

Closed_form closed_form(const One_way& d) {
  double grand = 0.0;
  std::vector<double> mean(groups + 1, 0.0);
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    mean[std::size_t(d.level[i])] += d.y[i] / per_group;
    grand += d.y[i] / double(d.y.size());
  }
  double ssw = 0.0, ssb = 0.0;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const double m = mean[std::size_t(d.level[i])];
    ssw += (d.y[i] - m) * (d.y[i] - m);
    ssb += (m - grand) * (m - grand);
  }
  const double msw = ssw / (groups * (per_group - 1)), msb = ssb / (groups - 1);
  return {msw, (msb - msw) / per_group};
}

std::string options() { return test::fit_options(40, "host_codes"); }

const char* const model = R"J({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})J";

TEST(HostDatasetCodes, EveryCodingOfAnIntegerFactorGivesTheOneWayEstimates) {
  const One_way d = one_way();
  const Closed_form want = closed_form(d);
  ASSERT_GT(want.group, 0.0);
  struct Case {
    const char* name;
    double (*code)(double level);
    std::string extra;
  };
  const Case cases[] = {
      {"level numbers", [](double l) { return l; }, R"(, "field_type": "vt_integer_factor_1_to_n")"},
      {"integer codes 1..6", [](double l) { return l; }, R"(, "field_type": "vt_integer_factor")"},
      {"codes from 0", [](double l) { return l - 1.0; }, R"(, "field_type": "vt_integer_factor")"},
      {"negative codes", [](double l) { return l - 4.0; }, R"(, "field_type": "vt_integer_factor")"},
      {"codes with gaps", [](double l) { return 10.0 * l; }, R"(, "field_type": "vt_integer_factor")"},
      {"codes with gaps and labels", [](double l) { return 10.0 * l; },
       R"(, "field_type": "vt_integer_factor", "factor_labels": [10, 20, 30, 40, 50, 60])"},
      {"labels in another order", [](double l) { return 100.0 * (7.0 - l); },
       R"(, "field_type": "vt_integer_factor", "factor_labels": [100, 300, 500, 200, 400, 600])"},
  };
  double first_loglik = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> codes;
    for (double l : d.level) codes.push_back(c.code(l));
    Api_fit fit({{"y", d.y}, {"g", codes, groups, 1, c.extra}});
    fit.process(model, options());
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    // To the fit's convergence tolerance against the closed form; every
    // coding takes the same path to the same numbers.
    const double sigma2 = fit.real_scalar("SCALAR_SIGMA2");
    EXPECT_NEAR(sigma2, want.residual, 1e-4 * want.residual);
    EXPECT_NEAR(fit.term_gamma("g") * sigma2, want.group, 1e-4 * want.group);
    const double loglik = fit.real_scalar("SCALAR_LOGLIK");
    if (&c == cases) first_loglik = loglik;
    EXPECT_NEAR(loglik, first_loglik, 1e-9);
  }
}

// Each bad value sits in record 4 (field 2 for g, field 1 for y).
TEST(HostDatasetCodes, ValuesThatAreNoLevelOrNotFiniteAreRefused) {
  const One_way d = one_way();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value;
    bool in_response;
    std::string extra;
    std::string message;
  };
  const std::string one_to_n = R"(, "field_type": "vt_integer_factor_1_to_n")";
  const std::string coded = R"(, "field_type": "vt_integer_factor")";
  const Case cases[] = {
      {"level 0", 0.0, false, one_to_n, "the level 0 of the factor g in record 4 is not a level number from 1 to 6"},
      {"negative level", -3.0, false, one_to_n,
       "the level -3 of the factor g in record 4 is not a level number from 1 to 6"},
      {"fractional level", 2.5, false, one_to_n,
       "the level 2.5 of the factor g in record 4 is not a level number from 1 to 6"},
      {"infinite level", inf, false, one_to_n,
       "the value Infinity of g in record 4 (data field 2) is not a finite number"},
      {"huge code", 1e19, false, coded,
       "the level value 0.1E20 in data field 2, data record 4 is outside the range of a 4-byte integer"},
      {"fractional code", 2.5, false, coded, "the code 2.5 of the factor g in record 4 is not a whole number"},
      {"infinite response", inf, true, one_to_n,
       "the value Infinity of y in record 4 (data field 1) is not a finite number"},
      {"minus infinite response", -inf, true, one_to_n,
       "the value -Infinity of y in record 4 (data field 1) is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> y = d.y, g = d.level;
    (c.in_response ? y : g)[3] = c.value;
    Api_fit fit({{"y", y}, {"g", g, groups, 1, c.extra}});
    fit.process(model, options());
    EXPECT_EQ(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.messages().find(c.message), std::string::npos) << fit.messages();
  }
}

// A NaN in a host dataset is its missing value: a missing response drops the
// record, so the fit equals the fit of the other records.
TEST(HostDatasetCodes, NaNIsMissing) {
  const One_way d = one_way();
  std::vector<double> y = d.y;
  y[3] = std::numeric_limits<double>::quiet_NaN();
  Api_fit fit({{"y", y}, {"g", d.level, groups, 1, R"(, "field_type": "vt_integer_factor_1_to_n")"}});
  fit.process(model, options());
  ASSERT_LT(fit.status, 4) << fit.messages();
  One_way kept = d;
  kept.y.erase(kept.y.begin() + 3);
  kept.level.erase(kept.level.begin() + 3);
  Api_fit reference({{"y", kept.y}, {"g", kept.level, groups, 1, R"(, "field_type": "vt_integer_factor_1_to_n")"}});
  reference.process(model, options());
  ASSERT_LT(reference.status, 4) << reference.messages();
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), reference.real_scalar("SCALAR_LOGLIK"), 1e-9);
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), reference.real_scalar("SCALAR_SIGMA2"), 1e-9);
}

// Level tables of label-keyed variables are numbered below 1000 in the field
// codes: a dataset with more such variables is refused instead of putting
// labels into another variable's table.
TEST(HostDatasetCodes, MoreThan999LabelKeyedVariablesAreRefused) {
  const One_way d = one_way();
  std::vector<Api_fit::Column> columns{{"y", d.y}};
  for (int k = 1; k <= 1000; ++k)
    columns.push_back({"f" + std::to_string(k), d.level, groups, 1, R"(, "field_type": "vt_integer_factor")"});
  Api_fit fit(columns);
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["f1000"]}})J", options());
  EXPECT_EQ(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.messages().find("at most 999 variables can be integer or string factors; f1000 is the 1000th"),
            std::string::npos)
      << fit.messages();
}

}  // namespace
}  // namespace tarvex
