// Penalised quasi-likelihood with REML variance for a generalised linear
// mixed model of one random intercept, computed with the dense REML engine
// of the tests (reml_reference.hpp), as the reference for whole GLMM fits:
// - working variate z = eta - offset + (y - mu) / (dmu/deta) and weight
//   w = c (dmu/deta)^2 / V(mu), c the prior weight (the binomial total);
// - the working model z = X b + Z u + e with var(u) = s2 I and
//   var(e) = scale W^-1, the residual scale held fixed (1 unless the model
//   gives a dispersion);
// - s2 maximises the REML likelihood of z (average-information steps to a
//   zero score), b and u are the BLUE and BLUP at that s2, and
//   eta = X b + Z u + offset;
// repeated until eta no longer changes. The family's arithmetic comes from
// glm_reference.hpp.
//
// Use:
//   test::Pql_data d;  d.y = ...; d.X = ...; d.group = ...; d.groups = q;
//   test::Pql_fit r = test::pql_reference(test::glm_binomial("probit"), d);
//   r.beta[0], r.beta[1], r.var, r.converged
// With d.held_var > 0 the variance stays at that value (the fixed point of
// the working variates alone); r.equations holds C, C^-1 and the solution
// of the last working model, fixed effects first.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "glm_reference.hpp"
#include "reml_reference.hpp"

namespace tarvex::test {

struct Pql_data {
  std::vector<double> y;       // per unit of the prior weight (binomial: proportions)
  Mat X;                       // fixed-effect design, full column rank
  std::vector<int> group;      // level 1..groups of each record
  int groups = 0;
  std::vector<double> weight;  // prior weights (binomial totals); empty: 1
  std::vector<double> offset;  // empty: none
  double scale = 1.0;          // residual scale, held fixed
  double held_var = 0.0;       // > 0: the variance is held at this value
};

struct Pql_fit {
  std::vector<double> beta;  // BLUEs in the columns of X
  double var = 0.0;          // variance of the random intercept
  bool converged = false;    // eta settled to 1e-11
  Reml_result equations;     // the dense equations of the last working model
};

// The start is eta = g(mean y) for every record, the variance 0.2 (or the
// held one).
inline Pql_fit pql_reference(const Glm_family& f, const Pql_data& d) {
  const std::size_t n = d.y.size();
  const i64 q = d.groups, p = d.X.cols;
  Mat Z(static_cast<i64>(n), q);
  for (std::size_t i = 0; i < n; ++i) Z(static_cast<i64>(i + 1), d.group[i]) = 1.0;
  auto weight = [&](std::size_t i) { return d.weight.empty() ? 1.0 : d.weight[i]; };
  auto offset = [&](std::size_t i) { return d.offset.empty() ? 0.0 : d.offset[i]; };
  double mean = 0.0;
  for (double v : d.y) mean += v / static_cast<double>(n);
  std::vector<double> eta(n, f.link(mean));
  Pql_fit fit;
  fit.var = d.held_var > 0.0 ? d.held_var : 0.2;
  Reml_model m;
  m.X = d.X;
  m.y.resize(n);
  m.R = Mat(static_cast<i64>(n), static_cast<i64>(n));
  for (int outer = 0; outer < 500 && !fit.converged; ++outer) {
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = f.mu(eta[i]), dmu = f.dmu(eta[i]);
      m.y[i] = eta[i] - offset(i) + (d.y[i] - mu) / dmu;
      m.R(static_cast<i64>(i + 1), static_cast<i64>(i + 1)) = d.scale * f.variance(mu) / (weight(i) * dmu * dmu);
    }
    // The solution is taken at the variance whose score is zero.
    Reml_result r;
    for (int inner = 0; inner < 100; ++inner) {
      m.random = {{.Z = Z, .G = fit.var * Mat::identity(q), .dG = {Mat::identity(q)}}};
      r = reml_evaluate(m);
      if (d.held_var > 0.0) break;
      const double step = r.scores[0] / r.ai(1, 1);
      if (std::fabs(step) < 1e-13 * (1.0 + fit.var)) break;
      fit.var = std::max(fit.var + step, 0.5 * fit.var);
    }
    fit.beta.assign(static_cast<std::size_t>(p), 0.0);
    for (i64 j = 1; j <= p; ++j) fit.beta[static_cast<std::size_t>(j - 1)] = r.solution(j, 1);
    double change = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double next = r.solution(p + d.group[i], 1) + offset(i);
      for (i64 j = 1; j <= p; ++j) next += d.X(static_cast<i64>(i + 1), j) * r.solution(j, 1);
      change = std::max(change, std::fabs(next - eta[i]));
      eta[i] = next;
    }
    fit.converged = change < 1e-11;
    fit.equations = r;
  }
  return fit;
}

}  // namespace tarvex::test
