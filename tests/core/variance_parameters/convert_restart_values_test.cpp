// The carrying of saved values into a structure whose variance model changed:
// each conversion against values worked out by hand from the saved model
// (covariances of a factor-analytic model, the linear fall of correlations
// from a diagonal model, ...), the copy of an unchanged model with its fixed
// parameters, and pairs that no rule covers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fit_job/stage_views.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_parameters/restart_files.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Conversion_case {
  Error_handler errh;
  Core_data core;
  Array1<double> saved;

  // One current structure (column 1, parameters from 1) and the saved values.
  Conversion_case(i64 order, i64 cls, std::vector<double> current, std::vector<double> w) {
    Variance_structure_tables& vs = core.vstructs;
    vs.nstruc = 1;
    vs.ngamma = static_cast<i64>(current.size());
    vs.struc = Array2<i64>::sized(struc_rows, 1, 0);
    vs.struc(struc_order, 1) = order;
    vs.struc(struc_nparam, 1) = vs.ngamma;
    vs.struc(struc_class, 1) = cls;
    vs.struc(struc_first, 1) = 1;
    vs.gammas = Array1<double>::from(current);
    vs.gcon = Array1<i64>::sized(vs.ngamma, gcon_positive);
    core.integer_options = Array1<i64>::sized(n_integer_options, 0);
    core.maxiterations = maxiterations_not_given;
    core.aipenalty = 10;
    saved = Array1<double>::from(std::move(w));
  }

  void convert(i64 order, i64 cls) {
    convert_restart_values(errh, core, 1, {.order = order, .count = saved.size(), .vclass = cls, .values = &saved});
  }

  std::vector<double> values() const { return core.vstructs.gammas.vec(); }
};

void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "parameter " << i + 1;
}

TEST(ConvertRestartValues, ADiagonalModelStartsAnUnstructuredOneWithCorrelationsFallingWithDistance) {
  Conversion_case c(4, vclass_us, std::vector<double>(10, 0.0), {1.0, 4.0, 9.0, 16.0});
  c.convert(4, vclass_diag);
  // Correlations 3/4, 2/4 and 1/4 at distances 1, 2 and 3.
  expect_values(c.values(), {1.0, 1.5, 4.0, 1.5, 4.5, 9.0, 1.0, 4.0, 9.0, 16.0});
}

TEST(ConvertRestartValues, AnExtendedFactorAnalyticModelGivesAnUnstructuredOneItsFullCovariance) {
  // Two traits, two factors: psi = (0.5, 0.25), loadings (1, 2) and (0.5, -1).
  Conversion_case c(2, vclass_us, {0.0, 0.0, 0.0}, {0.5, 0.25, 1.0, 2.0, 0.5, -1.0});
  c.convert(4, vclass_xfa);
  expect_values(c.values(), {0.5 + 1.0 + 0.25, 2.0 - 0.5, 0.25 + 4.0 + 1.0});
}

TEST(ConvertRestartValues, AFactorAnalyticModelGivesACorrelationModelItsCommonPartAndVariances) {
  Conversion_case c(3, vclass_cor, std::vector<double>(6, 0.2), {0.9, 0.8, 0.5, 0.19, 0.36, 0.75});
  c.convert(3, vclass_fa);
  expect_values(c.values(), {0.72, 0.45, 0.40, 0.19, 0.36, 0.75});
}

TEST(ConvertRestartValues, ADiagonalModelGivesAFactorAnalyticModelItsSpecificVariances) {
  Conversion_case c(3, vclass_fa, {0.0, 0.5, 0.0, 7.0, 7.0, 7.0}, {1.0, 2.0, 3.0});
  c.convert(3, vclass_diag);
  expect_values(c.values(), {double(0.1f), 0.5, double(0.1f), 1.0, 2.0, 3.0});
}

TEST(ConvertRestartValues, AnExtendedFactorAnalyticModelGainsAFactor) {
  // Two traits, one factor saved (psi 0.6, 0.4; loadings 1.0, 0.5); two factors now.
  Conversion_case c(4, vclass_xfa, {0.3, 0.2, 0.9, 0.45, 0.0, 0.0}, {0.6, 0.4, 1.0, 0.5});
  c.convert(3, vclass_xfa);
  const double psi1 = double(0.8f) * 0.6, psi2 = double(0.8f) * 0.4;
  // Trait 2 has the largest share of specific variance in its saved total
  // (0.32 / 0.65 against 0.48 / 1.6): its new loading is negated and scaled by 4.
  expect_values(c.values(), {psi1, psi2, double(0.99f) * 1.0, double(0.99f) * 0.5,
                             double(0.1f) * std::sqrt(psi1) + double(1e-5f),
                             -4.0 * (double(0.1f) * std::sqrt(psi2) + double(1e-5f))});
  EXPECT_GE(c.core.aipenalty, 20);
  EXPECT_EQ(xfa_schedule_in_force(c.core.restart, c.core.integer_options(aiopt_xfa_schedule)), 4 * 6 / 2);
}

TEST(ConvertRestartValues, TheSameModelIsCopiedButFixedParametersKeepTheirValues) {
  std::vector<double> current(9, 0.1), saved = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Conversion_case c(3, vclass_fa, current, saved);
  c.core.vstructs.gcon(2) = gcon_fixed;
  c.core.vstructs.gcon(5) = gcon_fixed;
  c.core.vstructs.gammas(5) = 5.0;  // the same as saved: no warning
  c.convert(3, vclass_fa);
  expect_values(c.values(), {1, 0.1, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(c.errh.count, 1);
  EXPECT_EQ(c.errh.message(1).message, "Fixed variance parameters NOT updated from .rsv file");
  EXPECT_EQ(c.errh.message(1).etype, etype_warning);
}

TEST(ConvertRestartValues, PairsThatNoRuleCoversKeepTheirValues) {
  struct Case {
    const char* name;
    i64 order, cls;
    std::vector<double> current;
    i64 saved_order, saved_class;
    std::vector<double> saved;
    i64 penalty;
  };
  const std::vector<Case> cases = {
      {"unstructured into correlation", 3, vclass_cor, std::vector<double>(6, 0.3), 3, vclass_us,
       {1, 0.5, 1, 0.5, 0.5, 1}, 10},
      // A saved FACV against an XFA of one more level raises the penalty only.
      {"FACV into XFA of one more level", 4, vclass_xfa, std::vector<double>(6, 0.3), 3, vclass_facv,
       {1, 1, 1, 1, 1, 1}, 30},
      // No rule carries an unstructured matrix into the FA or FACV forms.
      {"unstructured into FA", 2, vclass_fa, std::vector<double>(4, 0.3), 2, vclass_us, {1, 0.5, 1}, 10},
      {"unstructured into FACV", 2, vclass_facv, std::vector<double>(4, 0.3), 2, vclass_us, {1, 0.5, 1}, 10},
      {"unstructured into XFA of two more levels", 4, vclass_xfa, std::vector<double>(6, 0.3), 2, vclass_us,
       {1, 0.5, 1}, 10},
      {"a count the structure does not hold", 3, vclass_us, std::vector<double>(6, 0.3), 3, vclass_us,
       {1, 0.5, 1}, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conversion_case c(k.order, k.cls, k.current, k.saved);
    c.convert(k.saved_order, k.saved_class);
    expect_values(c.values(), k.current);
    EXPECT_EQ(c.core.aipenalty, k.penalty);
    EXPECT_EQ(c.errh.count, 0);
  }
}

TEST(ConvertRestartValues, AnUnstructuredModelStartsAOneFactorXfa) {
  // Trait covariance C = (2, 0.8; 0.8, 1). The one factor is C's leading
  // eigenvector scaled to the square root of its eigenvalue, worked out from
  // the 2 x 2 closed form: l = (tr + sqrt(tr^2 - 4 det)) / 2, u along
  // (0.8, l - 2); the specific variances are what the factor leaves of the
  // diagonal. The eigenvalues come from a bisection stopped at a relative
  // width of 1e-6, which bounds the agreement.
  Conversion_case c(3, vclass_xfa, std::vector<double>(4, 0.0), {2.0, 0.8, 1.0});
  c.convert(2, vclass_us);
  const double l = (3.0 + std::sqrt(9.0 - 4.0 * (2.0 - 0.64))) / 2.0;
  const double norm = std::sqrt(0.64 + (l - 2.0) * (l - 2.0));
  const double lambda1 = std::sqrt(l) * 0.8 / norm, lambda2 = std::sqrt(l) * (l - 2.0) / norm;
  const std::vector<double> v = c.values();
  ASSERT_EQ(v.size(), 4u);
  // Both components positive: the vector keeps its sign.
  EXPECT_NEAR(v[2], lambda1, 1e-5);
  EXPECT_NEAR(v[3], lambda2, 1e-5);
  EXPECT_NEAR(v[0], 2.0 - lambda1 * lambda1, 1e-5);
  EXPECT_NEAR(v[1], 1.0 - lambda2 * lambda2, 1e-5);
  EXPECT_GE(c.core.aipenalty, 30);
}

TEST(ConvertRestartValues, AnUnstructuredModelStartsAnXfaOfAsManyFactorsAsTraits) {
  // Three traits, three factors (order 6 now): the loadings carry the whole
  // covariance (L L' = C) and the specific variances are 0, to the accuracy
  // of the eigenvalues' bisection.
  const std::vector<double> packed = {4.0, 1.2, 2.0, -0.8, 0.5, 3.0};
  Conversion_case c(6, vclass_xfa, std::vector<double>(12, 0.0), packed);
  c.convert(3, vclass_us);
  const std::vector<double> v = c.values();
  ASSERT_EQ(v.size(), 12u);
  for (i64 i = 0; i < 3; ++i) EXPECT_NEAR(v[static_cast<std::size_t>(i)], 0.0, 1e-5) << "psi " << i + 1;
  i64 e = 0;
  for (i64 i = 0; i < 3; ++i) {
    for (i64 j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (i64 r = 1; r <= 3; ++r)
        sum += v[static_cast<std::size_t>(3 * r + i)] * v[static_cast<std::size_t>(3 * r + j)];
      EXPECT_NEAR(sum, packed[static_cast<std::size_t>(e++)], 1e-5) << i + 1 << "," << j + 1;
    }
  }
  EXPECT_EQ(c.core.aipenalty, 10);
}

}  // namespace
}  // namespace tarvex
