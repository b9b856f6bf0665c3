// Denominator DF of a split plot whose residual is AR1 x AR1 over the rows
// and columns of the field (tests/data/split_ar1.csv: 4 blocks, whole plots
// of A (3 levels), subplots of B (4 levels), a 12 x 4 grid), through the C
// interface, by both derivative routes, against a dense REML written from
// scratch in R 4.2.2 (n x n matrices, no mixed-model package):
//   V = s2 (g1 Zr Zr' + g2 Zw Zw' + AR1(rho_row) (x) AR1(rho_col)), the REML
//   optimum by optim (L-BFGS-B, factr 1e2); at it P = V^-1 - V^-1 X (X' V^-1
//   X)^-1 X' V^-1, dV_i analytic, the average information
//   AI_ij = y' P dV_i P dV_j P y / 2, and Kenward and Roger's m for each
//   term in the model of the terms fitted before it, with Phi = (X' V^-1
//   X)^-1, T_i = Theta Phi X' V^-1 dV_i V^-1 X Phi, Theta = L'(L Phi L')^-1 L,
//   A1 = sum W_ij tr T_i tr T_j, A2 = sum W_ij tr(T_i T_j).
// With W the inverse of AI (the fit's own W) the dense m are those below;
// that the fit reproduces them checks every derivative matrix, those of the
// two correlations included, and their assembly. (With W the inverse
// expected information tr(P dV_i P dV_j) / 2 the same dense code gives
// mu 3.13, A 6.58, B 2.52 and A:B 3.87: the AI matrix of 48 records is a
// noisy estimate of it for the correlations.)
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api_fit.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

// Dense REML optimum: rep, rep:A, residual variance, rho_row, rho_col;
// log-likelihood -24.555 (the constant-free REML form of both).
constexpr double dense_components[5] = {1.636356, 1.154849, 0.5846837, 0.1180647, 0.3060077};

// Dense m with W = AI^-1 at that optimum: mu alone; A in mu + A; A in
// mu + A + B (its conditional test); B in mu + A + B; A:B in A*B.
constexpr double dense_mu = 3.136858, dense_a = 6.472463, dense_a_conditional = 6.470632, dense_b = 1.471166,
                 dense_ab = -0.367237;

std::string split_ar1_job(const std::string& route) {
  return R"(, "dataset": {"name": "sp", "variables": [{"name": "rep", "field_type": "vt_integer_factor"},)"
         R"( {"name": "A", "field_type": "vt_integer_factor"}, {"name": "B", "field_type": "vt_integer_factor"},)"
         R"( {"name": "wp", "field_type": "vt_string_factor"},)"
         R"( {"name": "row", "field_type": "vt_integer_factor_1_to_n"},)"
         R"( {"name": "col", "field_type": "vt_integer_factor_1_to_n"}, {"name": "y"}]},)"
         R"( "data_file": {"name": ")" TARVEX_TEST_DATA_DIR R"(/split_ar1.csv", "skip": 1},)"
         R"( "wald": {"den_df": ")" +
         route + R"(", "ss_type": "conditional"})";
}

// The value a "not formed" notice gives for a term.
double not_formed_value(const std::string& messages, const std::string& term) {
  const std::string key = "the Denominator DF of " + term + " is not formed: the small-sample approximation gives ";
  const std::size_t at = messages.find(key);
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  return std::stod(messages.substr(at + key.size()));
}

TEST(WaldCorrelatedResidualFit, SplitPlotUnderAr1TimesAr1MatchesTheDenseKenwardRogerDf) {
  for (const char* route : {"algebraic", "numeric"}) {
    SCOPED_TRACE(route);
    Api_fit fit(Api_fit::No_dataset{});
    fit.process(R"J({"response": "y", "fixed": "A*B", "random": "rep + rep:A", "residual": "ar1(row):ar1(col)"})J",
                test::fit_options(50, std::string("split_ar1_") + route), split_ar1_job(route));
    const std::string messages = fit.messages();
    ASSERT_LT(fit.status, 4) << messages;
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << messages;
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), -24.555, 1e-3);
    // The fit stops where the log-likelihood has settled, within about 2e-4
    // of the dense optimum in each component.
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 5u) << fit.json("TABLE_VARCOMP");
    for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(sigma[k], dense_components[k], 1e-3) << k;

    // Incremental: mu, A, B, A:B, each in the model of the terms before it.
    const std::vector<double> incremental = fit.real_output("TABLE_INCRWALD:DENDF");
    ASSERT_EQ(incremental.size(), 4u) << fit.json("TABLE_INCRWALD");
    EXPECT_NEAR(incremental[0], dense_mu, 2e-3 * dense_mu);
    EXPECT_NEAR(incremental[1], dense_a, 2e-3 * dense_a);
    EXPECT_NEAR(incremental[2], dense_b, 2e-3 * dense_b);
    EXPECT_TRUE(std::isnan(incremental[3])) << incremental[3];
    // Conditional: A in mu + A + B, B and A:B as above.
    const std::vector<double> conditional = fit.real_output("TABLE_CONDRWALD:DENDF");
    ASSERT_EQ(conditional.size(), 4u) << fit.json("TABLE_CONDRWALD");
    EXPECT_NEAR(conditional[1], dense_a_conditional, 2e-3 * dense_a_conditional);
    EXPECT_NEAR(conditional[2], dense_b, 2e-3 * dense_b);
    EXPECT_TRUE(std::isnan(conditional[3])) << conditional[3];
    // A:B: the approximation's value is below 0, not a degrees of freedom;
    // the notice gives it (the dense value moves by 2e-3 between the two
    // optima).
    EXPECT_NEAR(not_formed_value(messages, "A:B"), dense_ab, 5e-3) << messages;
    const std::vector<double> shown = fit.real_output("TABLE_WALD:DENDF");
    ASSERT_EQ(shown.size(), 4u) << fit.json("TABLE_WALD");
    EXPECT_NEAR(shown[2], dense_b, 2e-3 * dense_b);
    EXPECT_TRUE(std::isnan(shown[3]));
    EXPECT_TRUE(std::isnan(fit.real_output("TABLE_WALD:PCON").at(3)));
  }
}

}  // namespace
}  // namespace tarvex
