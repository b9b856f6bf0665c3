// Multi-environment trials with an extended factor-analytic genotype-by-
// environment matrix, xfa(env, 1) for genotypes, fitted through the C
// interface, one environment's specific variance held at 0 (its equations
// are folded into the factor's), against the dense REML engine
// (reml_reference.hpp) on the equivalent model G = L L' + Psi (psi of that
// environment 0): the library's estimates are the reference maximum,
// reached by Newton steps of the engine from them, to 1e-4, and the LogL
// equals the engine's (both without the constant -½ (n - rank X) log 2 pi)
// to 1e-6. The same data without the restriction, for comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../reml_reference.hpp"
#include "tarvex_api.h"

namespace tarvex {
namespace {

using test::Mat;
using i64 = std::int64_t;

struct Met {
  i64 envs = 0, gens = 0, reps = 0;
  std::vector<double> y, env, gen;
};

// One factor plus specific parts (psi 0: the factor alone); env means; noise.
Met simulate(i64 envs, i64 gens, i64 reps, const std::vector<double>& loadings, const std::vector<double>& psi,
             double sigma, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Met m{envs, gens, reps, {}, {}, {}};
  for (i64 q = 1; q <= gens; ++q) {
    const double f = z(g);
    std::vector<double> u(static_cast<std::size_t>(envs));
    for (i64 e = 1; e <= envs; ++e)
      u[static_cast<std::size_t>(e - 1)] =
          loadings[static_cast<std::size_t>(e - 1)] * f + std::sqrt(psi[static_cast<std::size_t>(e - 1)]) * z(g);
    for (i64 e = 1; e <= envs; ++e)
      for (i64 r = 0; r < reps; ++r) {
        if ((q * 7 + e * 3 + r) % 11 == 0) continue;  // unbalanced
        m.y.push_back(10.0 + 2.0 * static_cast<double>(e) + u[static_cast<std::size_t>(e - 1)] + sigma * z(g));
        m.env.push_back(static_cast<double>(e));
        m.gen.push_back(static_cast<double>(q));
      }
  }
  return m;
}

std::string output_json(void** h, const char* id) {
  int status = 0, len = 0;
  ctvq_output_json(&status, h, id, static_cast<int>(std::strlen(id)), nullptr, &len);
  std::string buf(static_cast<std::size_t>(std::max(len, 1)), '\0');
  ctvq_output_json(&status, h, id, static_cast<int>(std::strlen(id)), buf.data(), &len);
  return buf.c_str();
}

struct Fit_result {
  int status = 0;
  std::string messages, final_message;
  double loglik = 0.0;
  std::vector<std::string> labels;
  std::vector<double> sigma;
};

Fit_result fit(const Met& m, const std::string& env_argument, const std::string& options) {
  Fit_result out;
  void* h = nullptr;
  int status = 0;
  ctvq_initialise(&status, &h, "TVQ", 3);
  const i64 n = static_cast<i64>(m.y.size());
  std::vector<double> columns = m.y;
  columns.insert(columns.end(), m.env.begin(), m.env.end());
  columns.insert(columns.end(), m.gen.begin(), m.gen.end());
  const std::string dataset = R"({"dataset": {"name": "d", "number_of_observations": )" + std::to_string(n) +
                              R"(, "variables": [{"name": "y"}, {"name": "env", "number_of_levels": )" +
                              std::to_string(m.envs) + R"(}, {"name": "gen", "number_of_levels": )" +
                              std::to_string(m.gens) + "}]}}";
  ctvq_input_real_2d(&status, &h, dataset.c_str(), static_cast<int>(dataset.size()), columns.data(),
                     static_cast<int>(n), 3);
  EXPECT_EQ(status, 0);
  const std::string job = R"({"model": {"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": {"terms": [)"
                          R"({"interaction": [{"name": "fa", "arguments": [)" +
                          env_argument + R"(, 1]}, "gen"]}]}}, "options": )" + options + "}";
  ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
  out.status = status;
  out.messages = output_json(&h, "ERROR_INFORMATION");
  if (status < 4) {
    out.final_message = output_json(&h, "SCALAR_FINAL_MESSAGE");
    ctvq_output_real_scalar(&status, &h, "SCALAR_LOGLIK", 13, &out.loglik);
    const std::string layout = output_json(&h, "TABLE_VARCOMP");
    const std::size_t at = layout.find("\"nrows\":");
    const int rows = at == std::string::npos ? 0 : std::stoi(layout.substr(at + 8));
    std::vector<double> reals(static_cast<std::size_t>(4 * rows + 1));
    std::vector<int> ints(static_cast<std::size_t>(rows + 1));
    std::string text(static_cast<std::size_t>(64 * rows + 1), '\0');
    int nr = 4 * rows, ni = rows, tl = static_cast<int>(text.size());
    ctvq_output_table_data(&status, &h, "TABLE_VARCOMP", 13, reals.data(), &nr, ints.data(), &ni, text.data(), &tl);
    std::vector<std::string> texts;
    for (std::size_t k = 0, start = 0; k < static_cast<std::size_t>(tl); ++k)
      if (text[k] == '\0') {
        texts.push_back(text.substr(start, k - start));
        start = k + 1;
      }
    for (int r = 0; r < rows && static_cast<std::size_t>(2 * r) < texts.size(); ++r) {
      out.labels.push_back(texts[static_cast<std::size_t>(2 * r)]);
      out.sigma.push_back(reals[static_cast<std::size_t>(4 * r + 1)]);
    }
  }
  ctvq_cleanup(&h);
  return out;
}

// The reference model: G = L L' + diag(psi) for the environments, crossed
// with the genotypes; theta = loadings, then the specific variances, then
// sigma^2.
test::Reml_model reference_model(const Met& m, const std::vector<double>& theta) {
  const i64 n = static_cast<i64>(m.y.size()), e = m.envs, q = m.gens;
  test::Reml_model model;
  model.y = m.y;
  model.X = Mat(n, e);
  Mat Z(n, e * q);
  for (i64 i = 1; i <= n; ++i) {
    const i64 ei = static_cast<i64>(m.env[static_cast<std::size_t>(i - 1)]);
    const i64 gi = static_cast<i64>(m.gen[static_cast<std::size_t>(i - 1)]);
    model.X(i, ei) = 1.0;
    Z(i, (ei - 1) * q + gi) = 1.0;
  }
  auto lam = [&](i64 a) { return theta[static_cast<std::size_t>(a - 1)]; };
  Mat G(e, e);
  for (i64 a = 1; a <= e; ++a)
    for (i64 b = 1; b <= e; ++b) G(a, b) = lam(a) * lam(b) + (a == b ? theta[static_cast<std::size_t>(e + a - 1)] : 0.0);
  const Mat I = Mat::identity(q);
  std::vector<Mat> dG;
  for (i64 a = 1; a <= e; ++a) {
    Mat d(e, e);
    for (i64 b = 1; b <= e; ++b) {
      d(a, b) += lam(b);
      d(b, a) += lam(b);
    }
    dG.push_back(test::kron(d, I));
  }
  for (i64 a = 1; a <= e; ++a) {
    Mat d(e, e);
    d(a, a) = 1.0;
    dG.push_back(test::kron(d, I));
  }
  model.random.push_back({.Z = Z, .G = test::kron(G, I), .dG = dG});
  model.R = theta.back() * Mat::identity(n);
  model.dR = {Mat::identity(n)};
  return model;
}

// Average-information Newton steps over the free parameters from theta to
// the reference maximum.
std::vector<double> reference_maximum(const Met& m, std::vector<double> theta, const std::vector<i64>& free) {
  const i64 np = static_cast<i64>(free.size());
  for (int round = 0; round < 100; ++round) {
    const test::Reml_result r = test::reml_evaluate(reference_model(m, theta));
    Mat ai(np, np);
    for (i64 a = 1; a <= np; ++a)
      for (i64 b = 1; b <= np; ++b)
        ai(a, b) = r.ai(free[static_cast<std::size_t>(a - 1)], free[static_cast<std::size_t>(b - 1)]);
    const Mat inv = test::symmetric_pinv(ai);
    double largest = 0.0;
    for (i64 a = 1; a <= np; ++a) {
      double step = 0.0;
      for (i64 b = 1; b <= np; ++b)
        step += inv(a, b) * r.scores[static_cast<std::size_t>(free[static_cast<std::size_t>(b - 1)] - 1)];
      double& t = theta[static_cast<std::size_t>(free[static_cast<std::size_t>(a - 1)] - 1)];
      t += step;
      largest = std::max(largest, std::fabs(step) / (1.0 + std::fabs(t)));
    }
    if (largest < 1e-11) return theta;
  }
  ADD_FAILURE() << "the reference did not converge";
  return theta;
}

// The library's estimates in the reference's parameters.
std::vector<double> library_theta(const Fit_result& r, i64 envs) {
  std::map<std::string, double> by_label;
  for (std::size_t k = 0; k < r.labels.size(); ++k) by_label[r.labels[k]] = r.sigma[k];
  std::vector<double> theta;
  const std::string stem = "fa(env,1):gen!fa(env,1)_";
  for (i64 a = 1; a <= envs; ++a) theta.push_back(by_label.at(stem + "1_" + std::to_string(a) + "!XFA_L"));
  for (i64 a = 1; a <= envs; ++a) theta.push_back(by_label.at(stem + "0_" + std::to_string(a) + "!XFA_V"));
  theta.push_back(by_label.at("Residual!SCA_V"));
  return theta;
}

// Fits and compares; `held` is the environment whose specific variance is
// held at 0 (0: none).
void fit_and_compare(const Met& m, i64 held, double& library_loglik, double& reference_loglik) {
  const i64 e = m.envs;
  std::string values, letters;
  for (i64 a = 1; a <= e; ++a) {
    values += a == held ? "0, " : "0.5, ";
    letters += a == held ? "F" : "P";
  }
  for (i64 a = 1; a <= e; ++a) values += a == e ? "1" : "1, ";
  letters += std::string(static_cast<std::size_t>(e), 'P');
  const std::string arg = held == 0 ? std::string(R"("env")")
                                    : R"({"term_name": "env", "values": [)" + values + R"(], "ps_constraints": ")" +
                                          letters + R"("})";
  const Fit_result r = fit(m, arg, R"({"maxiterations": 80, "extra": 20})");
  ASSERT_LT(r.status, 4) << r.messages;
  EXPECT_NE(r.final_message.find("LogL Converged"), std::string::npos) << r.final_message << r.messages;
  const std::vector<double> lib = library_theta(r, e);
  if (held > 0) {
    EXPECT_EQ(lib[static_cast<std::size_t>(e + held - 1)], 0.0);
  }
  std::vector<i64> free;
  for (i64 a = 1; a <= 2 * e + 1; ++a)
    if (a != e + held || held == 0) free.push_back(a);
  const std::vector<double> best = reference_maximum(m, lib, free);
  const test::Reml_result at_best = test::reml_evaluate(reference_model(m, best));
  for (const i64 a : free) {
    const std::size_t k = static_cast<std::size_t>(a - 1);
    EXPECT_NEAR(lib[k], best[k], 1e-4 * std::fabs(best[k])) << "parameter " << a;
  }
  // The library's estimate is a stationary point of the reference: the
  // Newton step from it is within the tolerance, and so is the LogL.
  const test::Reml_result at_lib = test::reml_evaluate(reference_model(m, lib));
  EXPECT_NEAR(at_best.loglik, at_lib.loglik, 1e-6);
  EXPECT_NEAR(r.loglik, at_best.loglik, 1e-6);
  library_loglik = r.loglik;
  reference_loglik = at_best.loglik;
}

// Five environments, 30 genotypes in two replicates with some plots
// missing; the third environment's genotype effects are the factor's alone.
TEST(XfaFit, OneFactorWithTheSpecificVarianceOfOneEnvironmentHeldAtZero) {
  const Met m = simulate(5, 30, 2, {1.0, 0.8, 1.2, 0.6, 0.9}, {0.4, 0.5, 0.0, 0.6, 0.4}, 0.7, 17);
  double held_lib = 0.0, held_ref = 0.0, free_lib = 0.0, free_ref = 0.0;
  fit_and_compare(m, 3, held_lib, held_ref);
  fit_and_compare(m, 0, free_lib, free_ref);
  // Holding the specific variance at 0 costs log-likelihood.
  EXPECT_NEAR(held_lib - free_lib, held_ref - free_ref, 1e-6);
  EXPECT_LT(held_ref, free_ref);
}

}  // namespace
}  // namespace tarvex
