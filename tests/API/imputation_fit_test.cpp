// Imputation rounds through the C interface, with the submodel marks given
// in the job's model: a term (or a linked group, or a whole formula part)
// carries "submodel": k. Each round passes over the submodels in turn; a
// pass fits the mean and its own block to the responses less the other
// block's latest solutions. With two covariates in two submodels the rounds
// are ordinary least squares worked densely in the test, and their fixed
// point is the joint least-squares fit (block Gauss-Seidel on the normal
// equations).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex::test {
namespace {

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

struct Data {
  Vec y, x1, x2;
};

// Two correlated covariates, so that the rounds take a while to settle.
Data simulated(std::uint64_t seed, int n) {
  Portable_random g{seed};
  Data d;
  for (int i = 0; i < n; ++i) {
    const double a = g.normal();
    const double b = 0.6 * a + 0.8 * g.normal();
    d.x1.push_back(1.0 + a);
    d.x2.push_back(2.0 + b);
    d.y.push_back(3.0 + 0.7 * d.x1.back() - 0.4 * d.x2.back() + 0.5 * g.normal());
  }
  return d;
}

std::string options(int impute, int rounds, const std::string& root) {
  return R"({"impute": )" + std::to_string(impute) + R"(, "maxiterations": )" + std::to_string(rounds) +
         R"(, "tmp_file_root": ")" + testing::TempDir() + root + "\"}";
}

// The rounds worked densely: per retained round the solutions of each
// covariate (from its own pass) and of the mean (from the last pass), the
// sampling variances sigma^2 x diag((X'X)^-1) of the pass, and sigma^2 of
// the last pass.
struct Rounds {
  Vec mean, var;  // averaged solutions and their variances: mu, x1, x2
  double sigma2 = 0.0;
};

Rounds dense_rounds(const Data& d, int burn_in, int rounds) {
  const std::size_t n = d.y.size();
  Vec current(3, 0.0), S(3, 0.0), Q(3, 0.0), V(3, 0.0);
  Vec sigma2s;
  for (int k = 1; k <= rounds; ++k) {
    double sigma2 = 0.0, mu = 0.0, dmu = 0.0;
    for (std::size_t j = 1; j <= 2; ++j) {
      const Vec& x = j == 1 ? d.x1 : d.x2;
      const Vec& other = j == 1 ? d.x2 : d.x1;
      const std::size_t o = 3 - j;
      Dense C(2, Vec(2, 0.0));
      Vec rhs(2, 0.0);
      double rr = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double r = d.y[i] - other[i] * current[o];
        C[0][0] += 1.0;
        C[0][1] += x[i];
        C[1][0] += x[i];
        C[1][1] += x[i] * x[i];
        rhs[0] += r;
        rhs[1] += x[i] * r;
        rr += r * r;
      }
      const Vec sol = solve(C, rhs);
      const double det = C[0][0] * C[1][1] - C[0][1] * C[1][0];
      sigma2 = (rr - sol[0] * rhs[0] - sol[1] * rhs[1]) / static_cast<double>(n - 2);
      mu = sol[0];
      dmu = C[1][1] / det;
      current[j] = sol[1];
      if (k > burn_in) {
        S[j] += sol[1];
        Q[j] += sol[1] * sol[1];
        V[j] += sigma2 * C[0][0] / det;
      }
    }
    if (k > burn_in) {
      S[0] += mu;
      Q[0] += mu * mu;
      V[0] += sigma2 * dmu;
      sigma2s.push_back(sigma2);
    }
  }
  const double nr = static_cast<double>(rounds - burn_in);
  Rounds out;
  for (double s2 : sigma2s) out.sigma2 += s2 / nr;
  for (std::size_t e = 0; e < 3; ++e) {
    out.mean.push_back(S[e] / nr);
    out.var.push_back(((Q[e] - S[e] * S[e] / nr) / (nr - 1.0) + V[e] / nr) / out.sigma2);
  }
  return out;
}

// The joint least-squares coefficients of [1, x1, x2].
Vec joint_least_squares(const Data& d) {
  Dense C(3, Vec(3, 0.0));
  Vec rhs(3, 0.0);
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const double row[3] = {1.0, d.x1[i], d.x2[i]};
    for (std::size_t a = 0; a < 3; ++a) {
      rhs[a] += row[a] * d.y[i];
      for (std::size_t b = 0; b < 3; ++b) C[a][b] += row[a] * row[b];
    }
  }
  return solve(C, rhs);
}

// The three ways to give the marks mark the same terms alike.
struct Marking {
  const char* name;
  const char* fixed;
};

TEST(ImputationFit, MarksFromTheModelRunTheRoundsOfEachSubmodel) {
  const Data d = simulated(4242, 40);
  const int burn_in = 10, rounds = 30;
  const Rounds want = dense_rounds(d, burn_in, rounds);
  const Vec ols = joint_least_squares(d);
  const Marking cases[] = {
      {"terms", R"J({"terms": ["mu", {"term_name": "x1", "submodel": 1}, {"term_name": "x2", "submodel": 2}]})J"},
      {"groups", R"J({"terms": ["mu", {"linked": ["x1"], "submodel": 1}, {"term_name": "x2", "submodel": 2}]})J"},
      {"part", R"J({"submodel": 2, "terms": [{"term_name": "mu", "submodel": 0}, {"term_name": "x1", "submodel": 1},
                                              "x2"]})J"},
  };
  for (const Marking& m : cases) {
    SCOPED_TRACE(m.name);
    Api_fit fit({{"y", d.y}, {"x1", d.x1}, {"x2", d.x2}});
    fit.process(std::string(R"J({"response": "y", "fixed": )J") + m.fixed + "}",
                options(burn_in, rounds, std::string("impute_") + m.name));
    ASSERT_LE(fit.status, 0) << fit.errors();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->terms.nfactp, 3);
    EXPECT_EQ(core->terms.submds(1), 0);
    EXPECT_EQ(core->terms.submds(2), 1);
    EXPECT_EQ(core->terms.submds(3), 2);
    const char* names[] = {"mu", "x1", "x2"};
    for (std::size_t e = 0; e < 3; ++e) {
      EXPECT_NEAR(fit.solution(names[e]), want.mean[e], 1e-9 * std::max(1.0, std::abs(want.mean[e]))) << names[e];
      // The rounds settle on the joint fit.
      EXPECT_NEAR(fit.solution(names[e]), ols[e], 1e-4 * std::max(1.0, std::abs(ols[e]))) << names[e];
      ASSERT_TRUE(core->fit_state.imputation_variances.allocated());
      EXPECT_NEAR(core->fit_state.imputation_variances(static_cast<i64>(e) + 2), want.var[e], 1e-8 * want.var[e])
          << names[e];
    }
    EXPECT_NEAR(core->fit_state.sigma2, want.sigma2, 1e-10 * want.sigma2);
  }
}

TEST(ImputationFit, BadMarksAndTooFewSubmodelsAreRefused) {
  const Data d = simulated(77, 12);
  const struct {
    const char* name;
    const char* fixed;
    const char* message;
  } cases[] = {
      {"negative", R"J({"terms": ["mu", {"term_name": "x1", "submodel": -1}, "x2"]})J",
       "invalid submodel -1 in fixed, was expecting a whole number from 0 to 1000"},
      {"fraction", R"J({"terms": ["mu", {"term_name": "x1", "submodel": 1.5}, "x2"]})J",
       "invalid submodel that is not a whole number in fixed, was expecting a whole number from 0 to 1000"},
      {"huge", R"J({"submodel": 123456789012, "terms": ["mu", "x1", "x2"]})J",
       "invalid submodel 123456789012 in fixed, was expecting a whole number from 0 to 1000"},
      {"one submodel", R"J({"terms": ["mu", {"term_name": "x1", "submodel": 1}, "x2"]})J",
       "the model must have at least 2 submodels to use RBGIBBS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"x1", d.x1}, {"x2", d.x2}});
    fit.process(std::string(R"J({"response": "y", "fixed": )J") + c.fixed + "}", options(2, 6, "impute_bad"));
    EXPECT_GT(fit.status, 0);
    EXPECT_TRUE(has_line(fit.messages(), c.message)) << fit.messages();
  }
}

}  // namespace
}  // namespace tarvex::test
