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
Pql_fit pql_reference(const Glm_family& f, const Pql_data& d);

}  // namespace tarvex::test
