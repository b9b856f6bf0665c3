// The generalised-linear settings and per-record state that the fit driver
// carries through a GLM fit: the family (distribution, link, shape,
// dispersion), the number of inner passes, the design rows whose response
// slots receive the working variates, the observed responses and binomial
// totals saved before the first pass, and the iterative weights of the last
// pass (copied into the weight matrix before each iteration). Filled by the
// fit stage; the driver's GLM passes (aiglmm) update it.
#pragma once

#include <cstdint>

#include "iteration/glmm/quadrature_setup_type.hpp"
#include "iteration/glmm/workin.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

struct Glm_fit {
  // Settings of the response section.
  std::int64_t distbn = 1;
  std::int64_t link = 1;
  double shape = 1.0;              // gamma nu, negative-binomial theta (the family's "phi")
  double dispersion = 1.0;         // overdispersion factor, carried by the residual scale
  std::int64_t inner_passes = 1;   // N: working-variate passes per iteration besides the full one
  std::int64_t weight_variable = 0;  // data field of the totals, for the description (0: none)
  std::int64_t quadrature_points = 0;
  std::int64_t thresholds = 1;     // k of a cumulative multinomial fit: its k rows per record
  const Quadrature_setup* quadrature = nullptr;  // set: quadrature passes replace the GLM passes
  Hglm_info hglm;

  // The design rows; their response slots hold the working variates.
  Design_mtx* design = nullptr;
  std::int64_t n_records = 0;

  // Saved on the first pass: observed responses and binomial totals by record.
  Array1<double> y;
  Array1<double> total;
  Array1<double> offset;           // per record; empty: no offset
  // Prior weight of every record, multiplying its iterative weight and its
  // share of the deviance; empty: 1. A weight of 0 leaves the record out of
  // the fit (the refits of k-fold cross validation).
  Array1<double> prior;

  // State of the fit.
  bool started = false;            // the first pass has run
  bool counts = false;             // binomial data are counts of the totals
  double start = 0.0;              // starting linear predictor (initql)
  double poisson_floor = 0.0;
  // Iterative weights of the last pass, by design row; a cumulative
  // multinomial fit keeps two values per row instead: of threshold j of a
  // record, the elements (j, j) and (j, j + 1) of the record's tri-diagonal
  // weight matrix.
  Array1<double> weights;
  Array1<double> threshold_start;  // cumulative multinomial: starting linear predictor by threshold
  std::int64_t quadrature_pass = 0;  // quadrature passes run
  double deviance = 0.0;           // minus the deviance of the last pass

  double prior_weight(std::int64_t r) const { return prior.allocated() && r <= prior.size() ? prior(r) : 1.0; }
  // The number of weight values a pass leaves for the weight matrix.
  std::int64_t weight_values() const { return thresholds >= 2 ? 2 * n_records : n_records; }
};

}  // namespace tarvex
