// The Wald driver on a one-term model whose fixed-effect variance is linear
// in two variance parameters, Phi = a1 theta1 + a2 theta2. For a term of one
// degree of freedom the small-sample DenDF reduces to Satterthwaite's
// 2 Phi^2 / (a' W a) with W the variance of the parameters, and Lambda to 1:
// the closed form the driver's numerical derivatives are checked against.
// The algebraic route gets the same from its derivative set: D_i with
// Phi D_i Phi = a_i. Also the limits: a DenDF above the residual DF is cut
// to it with a warning, a model with more than 100 variance parameters or
// an algebraic derivative set that could not be laid out gets no DenDF,
// only a notice, and an algebraic request without a set is an internal
// fault.
#include "reports/wald_tests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model_description/constraint_codes.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The algebraic derivative set of a case: none, not laid out, or formed.
enum class Dotd { none, unallocated, formed };

struct Case {
  const char* name;
  double residual_df;
  i64 ngamma;
  double dendf;                       // expected in the results (0: none)
  std::vector<std::string> messages;  // expected, in order
  i64 KENWRD = wald_ddf_numerical;
  Dotd dotd = Dotd::none;
};

TEST(WaldTests, OneDfTermGetsTheSatterthwaiteDenominatorDf) {
  const double a1 = 1.5, a2 = 4.0, t1 = 2.0, t2 = 0.5;
  const double w11 = 0.2, w21 = 0.05, w22 = 0.1;
  const double phi = a1 * t1 + a2 * t2;
  const double satterthwaite = 2.0 * phi * phi / (a1 * a1 * w11 + 2.0 * a1 * a2 * w21 + a2 * a2 * w22);
  ASSERT_NEAR(satterthwaite, 18.867924528, 1e-8);
  const std::vector<Case> cases{
      {"within the residual DF", 30.0, 2, satterthwaite, {}},
      {"above the residual DF", 10.0, 2, 10.0,
       {"the DenDF calculation has generated at least one value (0.1887E+02) greater than the true maximum",
        "extreme values were reduced to 10, check the convergence"}},
      {"too many parameters", 30.0, wald_max_parameters + 1, 0.0,
       {"too many components to calculate Denominator DF"}},
      {"algebraic derivatives", 30.0, 2, satterthwaite, {}, wald_ddf_algebraic, Dotd::formed},
      {"algebraic derivatives not laid out", 30.0, 2, 0.0, {"insufficient workspace to calculate Denominator DF"},
       wald_ddf_algebraic, Dotd::unallocated},
      {"algebraic derivatives missing", 30.0, 2, 0.0,
       {"expected DOTD to be setup prior to calling G5VAOVCALC, KENWRD = 6, KENADJ = 0"}, wald_ddf_algebraic,
       Dotd::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array1<i64> sizes = Array1<i64>::sized(1, 1), numdf = Array1<i64>::sized(1, 1), ids = Array1<i64>::sized(1, 1);
    Array1<double> reduction = Array1<double>::sized(1, 8.0);
    Array1<std::string> names = Array1<std::string>::sized(1, std::string("mu"));
    Array1<double> bordered = Array1<double>::sized(3, 0.0);
    bordered(1) = 1.0;  // the scale
    bordered(2) = 3.0;  // the solution
    bordered(3) = phi;
    Array1<double> theta = Array1<double>::sized(2, 0.0);
    theta(1) = t1;
    theta(2) = t2;
    Array1<i64> codes = Array1<i64>::sized(2, gcon_positive);
    Array2<i64> pmap = Array2<i64>::sized(2, 2, i64{0});
    pmap(2, 1) = 1;
    pmap(2, 2) = 2;
    Array1<double> W = Array1<double>::sized(3, 0.0);
    W(1) = w11;
    W(2) = w21;
    W(3) = w22;
    const Perturbed_fixed_matrix perturbed = [&](Error_handler&, i64 g, double factor, Array1<double>& out) {
      out(3) = a1 * t1 * (g == 1 ? factor : 1.0) + a2 * t2 * (g == 2 ? factor : 1.0);
      return true;
    };
    Array2<double> dotd;
    if (c.dotd == Dotd::formed) {
      ASSERT_TRUE(dotd.try_allocate(1, 3, 0, 2, 0.0));
      dotd(3, 1) = a1 / (phi * phi);
      dotd(3, 2) = a2 / (phi * phi);
    }
    const Wald_fit_inputs in{.KENWRD = c.KENWRD, .ddf_method = c.KENWRD == wald_ddf_algebraic ? 2 : 1, .m = 1,
                             .sizes = &sizes,
                             .NUMDF = &numdf, .W = &reduction, .names = &names, .ids = &ids,
                             .bordered = &bordered, .n = 2, .s = 1.0, .residual_df = c.residual_df,
                             .theta = &theta, .codes = &codes, .pmap = &pmap, .nvp = 2, .ngamma = c.ngamma,
                             .ai_inverse = &W, .perturbed = perturbed,
                             .DOTD = c.KENWRD == wald_ddf_algebraic && c.dotd != Dotd::none ? &dotd : nullptr};
    Error_handler errh;
    Output_table_store store;
    Wald_fit_results r;
    g5vaovcalc(errh, store, in, r);
    // Only the internal fault ends the driver.
    ASSERT_EQ(errh.terminate, c.KENWRD == wald_ddf_algebraic && c.dotd == Dotd::none);
    EXPECT_NEAR(r.F_inc(1), 8.0, 1e-12);
    EXPECT_NEAR(r.dendf(1), c.dendf, 1e-6 * std::max(c.dendf, 1.0));
    if (c.dendf == satterthwaite) {
      EXPECT_NEAR(r.lambda(1), 1.0, 1e-8);
    }
    ASSERT_EQ(errh.count, static_cast<i64>(c.messages.size()));
    for (std::size_t k = 0; k < c.messages.size(); ++k)
      EXPECT_EQ(errh.message(static_cast<i64>(k) + 1).message, c.messages[k]);
    // The table is made only when DenDF are formed.
    EXPECT_EQ(otst_find_table(store, "TABLE_INCRWALD") != 0, c.dendf > 0.0);
  }
}

}  // namespace
}  // namespace tarvex
