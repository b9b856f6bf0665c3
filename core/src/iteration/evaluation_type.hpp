// What a caller asks of one pass of the iteration, and what the pass finds
// at the parameters it evaluates. The option vectors carry settings only:
// the caller's instructions for the pass travel in an Evaluation_request,
// and the pass returns its results in an Evaluation. The fit keeps both in
// its Fit_state: the request in force, which evaluations at other
// parameters repeat, and the last Evaluation, which the next pass starts
// from (its LogL is the one the next change is measured from, and the
// staged fit of the factor-analytic loadings reads and adjusts the change).
#pragma once

#include <cstdint>

namespace tarvex {

struct Evaluation_request {
  // 0 a full pass; 1 stop after the absorption, 2 after the working
  // variates, 3 the AI matrix only; 4 or more solves the equations of the
  // first iteration iteratively (the solver's code: units the method, a
  // larger code also its round limit).
  std::int64_t pass_mode = 0;
  // The per-record residual diagnostics (Fit_state::record_stats) and the
  // outlier statistics of the random effects.
  bool residual_pass = false;
  // The prediction rows are absorbed (once: while they hold their marker).
  bool predict = false;
  // First equation of the imputation submodel's block (0: none): the
  // absorption restores the saved column starts when it leads the order.
  std::int64_t block_first = 0;
};

struct Evaluation {
  // Whether this pass formed its LogL. A pass that ends after the
  // absorption, that solves the first iteration iteratively or that fails
  // leaves the values below as the last pass that reached them left them.
  bool formed = false;
  double logl = 0.0;           // REML LogL (without the reported base)
  double logl_change = 0.0;    // LogL less that of the pass before it
  double ypy = 0.0;            // y'Py, the residual sum of squares after absorption
  // The log-determinant in its three parts: the residual and random-effect
  // assembly, the absorption, and the G side of the working variates.
  double logdet_before = 0.0;
  double logdet_absorb = 0.0;
  double logdet_g = 0.0;
  // The parameters the update counts as estimated (the AIC and BIC's count).
  double n_parameters = 0.0;
  // The pass mode the passes after this one take: the request's, or what
  // the iterative branch left (its solver's method; 0 where that would read
  // as a pass mode of 1 to 3).
  std::int64_t pass_mode = 0;
  // Negative pivots of the equations that the pass treated as singular
  // (the absorption counts none at present).
  std::int64_t negative_pivots = 0;
};

}  // namespace tarvex
