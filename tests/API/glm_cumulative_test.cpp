// Cumulative multinomial (ordinal) models driven through the exported C
// interface. With fixed effects only, the working-variate iteration is
// Fisher scoring of the cumulative-link likelihood
//   P(Y <= j) = F(theta_j + x b),  j = 1..k,
// so the fit's thresholds (the trait effects), slope and deviance equal the
// maximum likelihood found here by Newton's method on that likelihood.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;
using test::Portable_random;

std::string options() {
  return test::fit_options(60, "glm_cumulative");
}

struct Link {
  std::function<double(double)> F, f, df;  // distribution, density, derivative of the density
};

Link logit() {
  return {[](double e) { return 1.0 / (1.0 + std::exp(-e)); },
          [](double e) {
            const double p = 1.0 / (1.0 + std::exp(-e));
            return p * (1.0 - p);
          },
          [](double e) {
            const double p = 1.0 / (1.0 + std::exp(-e));
            return p * (1.0 - p) * (1.0 - 2.0 * p);
          }};
}

Link probit() {
  return {[](double e) { return 0.5 * std::erfc(-e / std::sqrt(2.0)); },
          [](double e) { return std::exp(-0.5 * e * e) / std::sqrt(2.0 * M_PI); },
          [](double e) { return -e * std::exp(-0.5 * e * e) / std::sqrt(2.0 * M_PI); }};
}

struct Ordinal {
  std::vector<double> y, x, offset;  // categories 1..k+1
  int k = 0;
};

// Categories from a latent F-distributed variable: Y <= j when
// latent <= theta_j + b x.
Ordinal ordinal_data(const Link& link, std::vector<double> theta, double b, int n, std::uint64_t seed,
                     bool with_offset) {
  Portable_random r{seed};
  Ordinal d;
  d.k = static_cast<int>(theta.size());
  for (int i = 0; i < n; ++i) {
    const double x = 2.0 * r.uniform() - 1.0, o = with_offset ? r.uniform() - 0.5 : 0.0;
    const double u = r.uniform();
    int c = d.k + 1;
    for (int j = d.k; j >= 1; --j)
      if (u <= link.F(theta[static_cast<std::size_t>(j - 1)] + b * x + o)) c = j;
    d.y.push_back(c);
    d.x.push_back(x);
    d.offset.push_back(o);
  }
  return d;
}

// Newton's method on the log-likelihood sum log(F(eta_y) - F(eta_{y-1})),
// eta_j = theta_j + b x + offset (F(eta_0) = 0, F(eta_{k+1}) = 1), with
// parameters (theta_1..theta_k, b); gives them and the deviance -2 log L.
std::vector<double> cumulative_ml(const Ordinal& d, const Link& link, double& deviance) {
  const int k = d.k, p = k + 1;
  std::vector<double> beta(static_cast<std::size_t>(p), 0.0);
  for (int j = 0; j < k; ++j) beta[static_cast<std::size_t>(j)] = -1.0 + 2.0 * (j + 1) / (k + 1);
  for (int it = 0; it < 100; ++it) {
    std::vector<double> g(static_cast<std::size_t>(p), 0.0), H(static_cast<std::size_t>(p * p), 0.0);
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      const int c = static_cast<int>(d.y[i]);
      // The upper (c) and lower (c - 1) cumulative terms with their
      // parameter gradients: theta_c (or none) and b.
      std::array<int, 2> idx{c <= k ? c - 1 : -1, c >= 2 ? c - 2 : -1};
      double P = 0.0;
      std::array<double, 2> fv{0.0, 0.0}, dfv{0.0, 0.0};
      std::array<double, 2> sign{1.0, -1.0};
      for (int s = 0; s < 2; ++s) {
        if (idx[static_cast<std::size_t>(s)] < 0) {
          P += s == 0 ? 1.0 : 0.0;
          continue;
        }
        const double eta = beta[static_cast<std::size_t>(idx[static_cast<std::size_t>(s)])] +
                           beta[static_cast<std::size_t>(k)] * d.x[i] + d.offset[i];
        P += sign[static_cast<std::size_t>(s)] * link.F(eta);
        fv[static_cast<std::size_t>(s)] = sign[static_cast<std::size_t>(s)] * link.f(eta);
        dfv[static_cast<std::size_t>(s)] = sign[static_cast<std::size_t>(s)] * link.df(eta);
      }
      // dP/dparam and d2P/dparam2 per term: term s depends on theta_idx and b.
      std::vector<double> dP(static_cast<std::size_t>(p), 0.0), d2P(static_cast<std::size_t>(p * p), 0.0);
      for (int s = 0; s < 2; ++s) {
        const int t = idx[static_cast<std::size_t>(s)];
        if (t < 0) continue;
        const std::array<std::pair<int, double>, 2> grad{std::pair<int, double>{t, 1.0}, {k, d.x[i]}};
        for (const auto& [a, va] : grad) {
          dP[static_cast<std::size_t>(a)] += fv[static_cast<std::size_t>(s)] * va;
          for (const auto& [bb, vb] : grad)
            d2P[static_cast<std::size_t>(a * p + bb)] += dfv[static_cast<std::size_t>(s)] * va * vb;
        }
      }
      for (int a = 0; a < p; ++a) {
        g[static_cast<std::size_t>(a)] += dP[static_cast<std::size_t>(a)] / P;
        for (int bb = 0; bb < p; ++bb)
          H[static_cast<std::size_t>(a * p + bb)] += d2P[static_cast<std::size_t>(a * p + bb)] / P -
                                                     dP[static_cast<std::size_t>(a)] * dP[static_cast<std::size_t>(bb)] /
                                                         (P * P);
      }
    }
    // Solve H step = -g by Gaussian elimination (H negative definite).
    std::vector<double> step(static_cast<std::size_t>(p));
    for (int a = 0; a < p; ++a) step[static_cast<std::size_t>(a)] = -g[static_cast<std::size_t>(a)];
    for (int c = 0; c < p; ++c) {
      for (int r = c + 1; r < p; ++r) {
        const double m = H[static_cast<std::size_t>(r * p + c)] / H[static_cast<std::size_t>(c * p + c)];
        for (int j = c; j < p; ++j) H[static_cast<std::size_t>(r * p + j)] -= m * H[static_cast<std::size_t>(c * p + j)];
        step[static_cast<std::size_t>(r)] -= m * step[static_cast<std::size_t>(c)];
      }
    }
    for (int c = p - 1; c >= 0; --c) {
      for (int j = c + 1; j < p; ++j) step[static_cast<std::size_t>(c)] -= H[static_cast<std::size_t>(c * p + j)] * step[static_cast<std::size_t>(j)];
      step[static_cast<std::size_t>(c)] /= H[static_cast<std::size_t>(c * p + c)];
    }
    double change = 0.0;
    for (int a = 0; a < p; ++a) {
      beta[static_cast<std::size_t>(a)] += step[static_cast<std::size_t>(a)];
      change += std::fabs(step[static_cast<std::size_t>(a)]);
    }
    if (change < 1e-13) break;
  }
  deviance = 0.0;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const int c = static_cast<int>(d.y[i]);
    const double lin = beta[static_cast<std::size_t>(k)] * d.x[i] + d.offset[i];
    const double upper = c <= k ? link.F(beta[static_cast<std::size_t>(c - 1)] + lin) : 1.0;
    const double lower = c >= 2 ? link.F(beta[static_cast<std::size_t>(c - 2)] + lin) : 0.0;
    deviance -= 2.0 * std::log(upper - lower);
  }
  return beta;
}

TEST(GlmCumulative, FixedEffectsEqualTheCumulativeLinkMaximumLikelihood) {
  struct Case {
    std::string name, family;
    Link link;
    std::vector<double> theta;
    double b;
    bool offset;
    int missing_every = 0;  // every n-th response missing (0: none)
  };
  const std::vector<Case> cases{
      {"logit, 3 categories", R"J("multinomial()")J", logit(), {-0.6, 0.7}, 0.9, false},
      {"logit, 4 categories", R"J("multinomial(k = 3)")J", logit(), {-1.0, 0.1, 1.2}, -0.7, false},
      {"probit, 3 categories", R"J("multinomial(link = probit)")J", probit(), {-0.4, 0.5}, 0.6, false},
      {"logit, 3 categories, offset", R"J("multinomial()")J", logit(), {-0.6, 0.7}, 0.9, true},
      // Records without a response take no part: the maximum is that of the
      // other records.
      {"logit, 3 categories, missing responses", R"J("multinomial()")J", logit(), {-0.6, 0.7}, 0.9, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ordinal d = ordinal_data(c.link, c.theta, c.b, 300, 8181, c.offset);
    Ordinal observed = d, given = d;
    if (c.missing_every > 0) {
      observed.y.clear();
      observed.x.clear();
      observed.offset.clear();
      for (std::size_t i = 0; i < d.y.size(); ++i) {
        if ((i + 1) % static_cast<std::size_t>(c.missing_every) == 0) {
          given.y[i] = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        observed.y.push_back(d.y[i]);
        observed.x.push_back(d.x[i]);
        observed.offset.push_back(d.offset[i]);
      }
    }
    double deviance = 0.0;
    const std::vector<double> ml = cumulative_ml(observed, c.link, deviance);
    Api_fit fit({{"y", given.y}, {"x", d.x}, {"o", d.offset}});
    fit.process(R"({"response": "y", "family": )" + c.family + R"(, "fixed": {"terms": ["trait", "x"]})" +
                    (c.offset ? R"(, "options": {"offset": "o"}})" : "}"),
                options());
    ASSERT_EQ(fit.status, -3) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
    for (int j = 1; j <= d.k; ++j)
      EXPECT_NEAR(fit.solution("trait", j), ml[static_cast<std::size_t>(j - 1)], 1e-6) << "threshold " << j;
    EXPECT_NEAR(fit.solution("x"), ml[static_cast<std::size_t>(d.k)], 1e-6);
    EXPECT_NEAR(fit.real_scalar("SCALAR_GLMDEV"), deviance, 1e-6 * deviance);
  }
}

// A residual model other than the thresholds' weights is refused with a
// message instead of a fit on singular or unrelated residual rows.
TEST(GlmCumulative, AnExplicitResidualModelIsRefused) {
  const Ordinal d = ordinal_data(logit(), {-0.6, 0.7}, 0.9, 60, 8282, false);
  for (const std::string residual : {"units:us(trait)", "units:mthr(trait)"}) {
    SCOPED_TRACE(residual);
    Api_fit fit({{"y", d.y}, {"x", d.x}});
    fit.process(R"J({"response": "y", "family": "multinomial()", "fixed": {"terms": ["trait", "x"]}, "residual": ")J" +
                    residual + "\"}",
                options());
    const std::string m = fit.messages();
    EXPECT_EQ(fit.status, 4) << m;
    EXPECT_TRUE(has_line(m, "a cumulative multinomial fit takes its residual from the weights of its thresholds: "
                            "leave the residual model out"))
        << m;
  }
}

// Penalised quasi-likelihood of a cumulative logit model with a random
// intercept per group common to the thresholds, the residual scale held at
// 1: per record the working variates z_j = eta_j + (y*_j - F_j)/f_j of the
// cumulative indicators y*_j, with the inverse of the tri-diagonal weight
// matrix f_i f_j (Sigma^-1)_ij as the record's residual covariance; eta
// from the BLUE and BLUP of the dense mixed model of z, and the variance
// moved by an average-information step of its dense REML likelihood;
// repeated until eta no longer changes and the REML score is zero. Gives the
// thresholds, the slope and the variance.
std::vector<double> cumulative_pql(const Ordinal& d, const std::vector<double>& group, int groups, double& var) {
  using test::Mat;
  const int k = d.k;
  const test::i64 records = static_cast<test::i64>(d.y.size()), n = records * k;
  Mat X(n, k + 1), Z(n, groups);
  for (test::i64 r = 1; r <= records; ++r) {
    for (int j = 1; j <= k; ++j) {
      const test::i64 row = (r - 1) * k + j;
      X(row, j) = 1.0;
      X(row, k + 1) = d.x[static_cast<std::size_t>(r - 1)];
      Z(row, static_cast<test::i64>(group[static_cast<std::size_t>(r - 1)])) = 1.0;
    }
  }
  std::vector<double> eta(static_cast<std::size_t>(n));
  for (test::i64 row = 1; row <= n; ++row) eta[static_cast<std::size_t>(row - 1)] = -1.0 + 2.0 * ((row - 1) % k + 1) / (k + 1);
  var = 0.2;
  std::vector<double> beta(static_cast<std::size_t>(k + 1), 0.0);
  for (int outer = 0; outer < 500; ++outer) {
    test::Reml_model m;
    m.y.assign(static_cast<std::size_t>(n), 0.0);
    m.X = X;
    m.R = Mat(n, n);
    for (test::i64 r = 1; r <= records; ++r) {
      const test::i64 base = (r - 1) * k;
      std::vector<double> F(static_cast<std::size_t>(k + 2), 0.0), f(static_cast<std::size_t>(k + 1), 0.0);
      F[static_cast<std::size_t>(k + 1)] = 1.0;
      for (int j = 1; j <= k; ++j) {
        const double e = eta[static_cast<std::size_t>(base + j - 1)];
        F[static_cast<std::size_t>(j)] = 1.0 / (1.0 + std::exp(-e));
        f[static_cast<std::size_t>(j)] = F[static_cast<std::size_t>(j)] * (1.0 - F[static_cast<std::size_t>(j)]);
        const double ystar = d.y[static_cast<std::size_t>(r - 1)] <= j ? 1.0 : 0.0;
        m.y[static_cast<std::size_t>(base + j - 1)] =
            e + (ystar - F[static_cast<std::size_t>(j)]) / f[static_cast<std::size_t>(j)];
      }
      // The weight matrix W = D Sigma^-1 D of the record, then R = W^-1.
      Mat W(k, k);
      for (int j = 1; j <= k; ++j) {
        const double dj = F[static_cast<std::size_t>(j)] - F[static_cast<std::size_t>(j - 1)];
        const double dn = F[static_cast<std::size_t>(j + 1)] - F[static_cast<std::size_t>(j)];
        W(j, j) = f[static_cast<std::size_t>(j)] * f[static_cast<std::size_t>(j)] * (dj + dn) / (dj * dn);
        if (j < k) W(j, j + 1) = W(j + 1, j) = -f[static_cast<std::size_t>(j)] * f[static_cast<std::size_t>(j + 1)] / dn;
      }
      const Mat Winv = test::symmetric_pinv(W);
      for (int i = 1; i <= k; ++i)
        for (int j = 1; j <= k; ++j) m.R(base + i, base + j) = Winv(i, j);
    }
    // One average-information step of the variance per working-variate
    // update: the fixed point (zero score, eta unchanged) is the same.
    m.random = {{.Z = Z, .G = var * Mat::identity(groups), .dG = {Mat::identity(groups)}}};
    const test::Reml_result res = test::reml_evaluate(m);
    const double step = res.scores[0] / res.ai(1, 1);
    for (int j = 1; j <= k + 1; ++j) beta[static_cast<std::size_t>(j - 1)] = res.solution(j, 1);
    double change = 0.0;
    for (test::i64 row = 1; row <= n; ++row) {
      double next = 0.0;
      for (int j = 1; j <= k + 1; ++j) next += X(row, j) * beta[static_cast<std::size_t>(j - 1)];
      for (int g = 1; g <= groups; ++g) next += Z(row, g) * res.solution(k + 1 + g, 1);
      change = std::max(change, std::fabs(next - eta[static_cast<std::size_t>(row - 1)]));
      eta[static_cast<std::size_t>(row - 1)] = next;
    }
    var = std::max(var + step, 0.5 * var);
    if (change < 1e-11 && std::fabs(step) < 1e-12) break;
  }
  return beta;
}

TEST(GlmCumulative, RandomInterceptReachesPenalisedQuasiLikelihood) {
  // 16 groups of 8, logit P(Y <= j) = theta_j + 0.8 x + u_g, sd(u) 0.8.
  Portable_random r{9393};
  Ordinal d;
  d.k = 2;
  std::vector<double> group;
  const double theta[2] = {-0.5, 0.8};
  for (int g = 1; g <= 16; ++g) {
    const double u = 0.8 * r.normal();
    for (int i = 0; i < 8; ++i) {
      const double x = 2.0 * r.uniform() - 1.0, p = r.uniform();
      int c = 3;
      for (int j = 2; j >= 1; --j)
        if (p <= 1.0 / (1.0 + std::exp(-(theta[j - 1] + 0.8 * x + u)))) c = j;
      d.y.push_back(c);
      d.x.push_back(x);
      d.offset.push_back(0.0);
      group.push_back(g);
    }
  }
  double var = 0.0;
  const std::vector<double> beta = cumulative_pql(d, group, 16, var);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"g", group, 16}});
  fit.process(R"J({"response": "y", "family": "multinomial()", "fixed": {"terms": ["trait", "x"]},
                  "random": {"terms": ["g"]}})J",
              options());
  ASSERT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  EXPECT_NEAR(fit.solution("trait", 1), beta[0], 1e-4);
  EXPECT_NEAR(fit.solution("trait", 2), beta[1], 1e-4);
  EXPECT_NEAR(fit.solution("x"), beta[2], 1e-4);
  EXPECT_NEAR(fit.term_gamma("g"), var, 1e-3 * var);
}

}  // namespace
}  // namespace tarvex
