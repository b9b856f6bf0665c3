// Imputation rounds of the fit driver on two submodels of crossed random
// factors with fixed variance ratios: every round passes over the
// submodels, each fitting its own term (and the mean) to the responses less
// the other block's latest BLUPs. The averaged solutions, their variances,
// the residual variance and "TABLE_VPARSUM" are checked against the same
// rounds worked with dense solves in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "../../shared_utilities/file_test_support.hpp"
#include "file_units.hpp"
#include "fit_fixture.hpp"
#include "fit_job/fit_stage.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using Vec = std::vector<double>;
using Dense = std::vector<Vec>;

Vec solve(Dense a, Vec b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(b[c], b[piv]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = 0; c < n; ++c) b[c] /= a[c][c];
  return b;
}

// The diagonal of the inverse.
Vec inverse_diagonal(const Dense& a) {
  const std::size_t n = a.size();
  Vec d(n, 0.0);
  for (std::size_t c = 0; c < n; ++c) {
    Vec unit(n, 0.0);
    unit[c] = 1.0;
    d[c] = solve(a, unit)[c];
  }
  return d;
}

struct Data {
  Vec y, a, b;
};

// 3 x 4 crossed levels, two records per cell except where left out.
Data crossed(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Data d;
  Vec ua(3), ub(4);
  for (double& u : ua) u = z(g);
  for (double& u : ub) u = 0.7 * z(g);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 4; ++j)
      for (int r = 0; r < ((i + j) % 3 == 0 ? 1 : 2); ++r) {
        d.y.push_back(5.0 + ua[static_cast<std::size_t>(i - 1)] + ub[static_cast<std::size_t>(j - 1)] + 0.5 * z(g));
        d.a.push_back(i);
        d.b.push_back(j);
      }
  return d;
}

TEST(AiworkImputation, RoundsAverageTheBlockwiseSolutionsOfTheSubmodels) {
  const Data d = crossed(17);
  const std::size_t n = d.y.size();
  test::Temp_dir dir;
  test::Fit_fixture f;
  f.job_root = dir.file("sim.dat");
  f.run({{"y", d.y}, {"a", d.a, 3}, {"b", d.b, 4}},
        R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  Core_data& core = f.core;
  Variance_structure_tables& vs = core.vstructs;
  // Terms mu, a, b: equations 2, 3..5 and 6..9.
  ASSERT_EQ(core.terms.nfactp, 3);
  ASSERT_EQ(f.names(2), "a");
  ASSERT_EQ(f.names(3), "b");
  ASSERT_EQ(core.layout.equation_count, 9);
  core.terms.submds = Array1<i64>::from({0, 1, 2});
  const double gamma_a = 0.8, gamma_b = 0.3;
  const i64 pa = vs.tyfact(2), pb = vs.tyfact(3), pe = vs.nrsect(nrsect_variance, 1);
  vs.gammas(pa) = gamma_a;
  vs.gammas(pb) = gamma_b;
  vs.gcon(pa) = gcon_fixed;
  vs.gcon(pb) = gcon_fixed;
  const double gamma_e = vs.gammas(pe);
  const i64 R = 1, rounds = 5;
  core.impute = R;
  core.maxiterations = rounds;
  core.extra = 0;

  // The rounds worked densely. A: current BLUPs by equation; sums after the
  // burn-in of solutions, squares and sigma^2 x diag(C^-1) of the pass (the
  // within-round sampling variance).
  const i64 N = 9;
  Vec A(N + 1, 0.0), S(N + 1, 0.0), Q(N + 1, 0.0), V(N + 1, 0.0);
  Vec sigma2s;
  for (i64 k = 1; k <= rounds; ++k) {
    double sigma2 = 0.0, mu = 0.0, dmu = 0.0;
    for (int j = 1; j <= 2; ++j) {
      const Vec& level = j == 1 ? d.a : d.b;
      const Vec& other = j == 1 ? d.b : d.a;
      const i64 lo = j == 1 ? 3 : 6, other_lo = j == 1 ? 6 : 3;
      const std::size_t q = j == 1 ? 3 : 4;
      const double gamma = j == 1 ? gamma_a : gamma_b;
      Vec r(n);
      for (std::size_t i = 0; i < n; ++i) r[i] = d.y[i] - A[static_cast<std::size_t>(other_lo + other[i] - 1)];
      // [mu, levels]: W'W / gamma_e + diag(0, I / gamma).
      Dense C(q + 1, Vec(q + 1, 0.0));
      Vec rhs(q + 1, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t l = static_cast<std::size_t>(level[i]);
        C[0][0] += 1.0 / gamma_e;
        C[0][l] += 1.0 / gamma_e;
        C[l][0] += 1.0 / gamma_e;
        C[l][l] += 1.0 / gamma_e;
        rhs[0] += r[i] / gamma_e;
        rhs[l] += r[i] / gamma_e;
      }
      for (std::size_t l = 1; l <= q; ++l) C[l][l] += 1.0 / gamma;
      const Vec sol = solve(C, rhs);
      const Vec dp = inverse_diagonal(C);
      double ypy = 0.0;
      for (double v : r) ypy += v * v / gamma_e;
      for (std::size_t c = 0; c <= q; ++c) ypy -= sol[c] * rhs[c];
      sigma2 = ypy / static_cast<double>(n - 1);
      mu = sol[0];
      dmu = dp[0];
      for (std::size_t l = 1; l <= q; ++l) {
        const std::size_t e = static_cast<std::size_t>(lo) + l - 1;
        A[e] = sol[l];
        if (k > R) {
          S[e] += sol[l];
          Q[e] += sol[l] * sol[l];
          V[e] += sigma2 * dp[l];
        }
      }
    }
    // The mean, estimated in every pass, is taken from the last one.
    if (k > R) {
      S[2] += mu;
      Q[2] += mu * mu;
      V[2] += sigma2 * dmu;
      sigma2s.push_back(sigma2);
    }
  }
  const double nr = static_cast<double>(rounds - R);
  double mean_sigma2 = 0.0, ss = 0.0;
  for (double s2 : sigma2s) mean_sigma2 += s2 / nr;
  for (double s2 : sigma2s) ss += (s2 - mean_sigma2) * (s2 - mean_sigma2);
  const double sd_sigma2 = std::sqrt(ss / (nr - 1.0));

  // The driver, with its listing and residual-check files open.
  f.comm.output_to_file = true;
  ASSERT_EQ(fu_open(unit_listing, {.file = dir.file("sim.tvq")}), fu_ok);
  ASSERT_EQ(fu_open(unit_res, {.file = dir.file("sim.res")}), fu_ok);
  std::string final_message;
  i64 fault = 0;
  Error_handler errh;
  aiwork_stage(errh, f.comm, core, f.store, {.final_message = &final_message, .fault_code = &fault});
  fu_close(unit_listing);
  fu_close(unit_res);
  fu_close(unit_parameter_file);
  std::vector<std::string> texts;
  for (i64 i = 1; i <= errh.count; ++i) texts.push_back(errh.message(i).message);
  ASSERT_FALSE(errh.terminate) << testing::PrintToString(texts);
  EXPECT_EQ(final_message, "RBG run finished");
  EXPECT_EQ(fault, 0);

  const Fit_state& s = core.fit_state;
  EXPECT_NEAR(s.sigma2, mean_sigma2, 1e-10 * mean_sigma2);
  ASSERT_TRUE(s.imputation_variances.allocated());
  for (i64 e = 2; e <= N; ++e) {
    const std::size_t i = static_cast<std::size_t>(e);
    const double mean = S[i] / nr;
    const double var = ((Q[i] - S[i] * S[i] / nr) / (nr - 1.0) + V[i] / nr) / mean_sigma2;
    EXPECT_NEAR(s.sol(e), mean, 1e-9 * std::max(1.0, std::abs(mean))) << "equation " << e;
    EXPECT_NEAR(s.imputation_variances(e), var, 1e-9 * std::max(1.0, var)) << "equation " << e;
  }
  // The fixed ratios come back unchanged; the table holds each parameter on
  // the variance scale.
  EXPECT_NEAR(vs.gammas(pa), gamma_a, 1e-12);
  EXPECT_NEAR(vs.gammas(pb), gamma_b, 1e-12);
  const i64 id = otst_find_table(f.store, tn_vparsum);
  ASSERT_NE(id, 0);
  const Output_table& t = f.store.table(id);
  ASSERT_EQ(t.nrows, 3);
  for (i64 row = 1; row <= 3; ++row) {
    const i64 p = ott_integer_entry(t, 1, row);
    const double g = vs.gammas(p);
    EXPECT_NEAR(ott_real_entry(t, 1, row), g * mean_sigma2, 1e-10 * g * mean_sigma2) << "parameter " << p;
    EXPECT_NEAR(ott_real_entry(t, 2, row), g * sd_sigma2, 1e-8 * g * mean_sigma2) << "parameter " << p;
  }
  // The monitor files: .aiv holds the count line and one record per round,
  // and the odd burn-in asks for the .bui file too.
  EXPECT_TRUE(std::filesystem::exists(dir.file("sim.bui")));
  const std::string aiv = test::read_file(dir.file("sim.aiv"));
  std::istringstream lines(aiv);
  i64 count = 0;
  lines >> count;
  EXPECT_EQ(count, 4);  // sigma^2 and the three parameters
  i64 records = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 6 && line.find_first_not_of(' ') < 6) ++records;
  EXPECT_EQ(records, rounds);
  EXPECT_NE(test::read_file(dir.file("sim.res")).find("Monitoring convergence of parameters under RBGIBBS"),
            std::string::npos);
  // One listing line per pass.
  const std::string listing = test::read_file(dir.file("sim.tvq"));
  i64 passes = 0;
  for (std::size_t at = listing.find(" T2: LogL="); at != std::string::npos; at = listing.find(" T2: LogL=", at + 1))
    ++passes;
  EXPECT_EQ(passes, 2 * rounds) << listing;
}

// With the ratios free each pass also updates its own term's parameter (the
// parameters of the terms a pass keeps out are held for that pass): the
// rounds run to their end with finite, positive averaged parameters.
TEST(AiworkImputation, FreeParametersAreUpdatedPassByPass) {
  const Data d = crossed(41);
  test::Fit_fixture f;
  f.run({{"y", d.y}, {"a", d.a, 3}, {"b", d.b, 4}},
        R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  f.core.terms.submds = Array1<i64>::from({0, 1, 2});
  f.core.impute = 2;
  f.core.maxiterations = 8;
  std::string final_message;
  Error_handler errh;
  const Variance_structure_tables& vs = f.core.vstructs;
  std::vector<double> initial;
  std::vector<i64> codes;
  for (i64 t = 2; t <= 3; ++t) {
    initial.push_back(vs.gammas(vs.tyfact(t)));
    codes.push_back(vs.gcon(vs.tyfact(t)));
  }
  aiwork_stage(errh, f.comm, f.core, f.store, {.final_message = &final_message});
  std::vector<std::string> texts;
  for (i64 i = 1; i <= errh.count; ++i) texts.push_back(errh.message(i).message);
  ASSERT_FALSE(errh.terminate) << testing::PrintToString(texts);
  EXPECT_EQ(final_message, "RBG run finished");
  // Each term's parameter moved from its initial value (a term whose pass
  // held it as not estimable would keep it), and the codes the passes held
  // are given back.
  for (i64 t = 2; t <= 3; ++t) {
    const double g = vs.gammas(vs.tyfact(t));
    EXPECT_TRUE(std::isfinite(g) && g > 0.0) << f.names(t) << " " << g;
    EXPECT_GT(std::abs(g - initial[static_cast<std::size_t>(t - 2)]), 0.1) << f.names(t);
    EXPECT_EQ(vs.gcon(vs.tyfact(t)), codes[static_cast<std::size_t>(t - 2)]) << f.names(t);
  }
  EXPECT_NE(otst_find_table(f.store, tn_vparsum), 0);
}

TEST(AiworkImputation, SubmodelsThatCannotBeImputedEndTheFit) {
  const Data d = crossed(3);
  struct Case {
    std::string name;
    std::vector<i64> marks;  // of mu, a, b
    std::string message;
    std::string family;      // a generalised model when given
  };
  const std::vector<Case> cases = {
      {"one submodel", {0, 1, 1}, "the model must have at least 2 submodels to use RBGIBBS", ""},
      {"a submodel split by another term", {1, 2, 1},
       "the terms of submodel 1 must follow one another in the model to use RBGIBBS", ""},
      {"a Poisson model", {0, 1, 2}, "imputation rounds of a generalised linear model are not available in this build",
       R"(, "family": {"name": "poisson"})"},
  };
  Vec counts;
  for (double v : d.y) counts.push_back(std::round(v));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::Fit_fixture f;
    f.run({{"y", k.family.empty() ? d.y : counts}, {"a", d.a, 3}, {"b", d.b, 4}},
          R"({"response": "y")" + k.family + R"(, "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    f.core.terms.submds = Array1<i64>::from(k.marks);
    f.core.impute = 2;
    Error_handler errh;
    aiwork_stage(errh, f.comm, f.core, f.store, {});
    EXPECT_TRUE(errh.terminate);
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(errh.count).message, k.message);
  }
}

}  // namespace
}  // namespace tarvex

