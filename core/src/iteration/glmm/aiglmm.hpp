// One GLM pass over the records, as the fit driver runs it before each REML
// iteration, in three calls: aiglmm_start_pass clears the pass counters;
// aiglmm_record takes one record (one threshold of a cumulative multinomial
// record), checks its observation on the first pass, calls aiglms and gives
// the working variate that replaces the response in the design row; and
// aiglmm_finish reports clipped linear predictors and invalid data and gives
// the deviance output (minus the deviance). aiglmm runs the three over every
// record of a univariate GLM fit: the linear predictor from the current
// solutions, the working variate into the record's response slot of the
// design rows and the iterative weight into the fit's weight vector. State
// between passes lives in the caller's Glm_fit.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "iteration/glmm/aiglms.hpp"
#include "iteration/glmm/glm_fit_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Iterations from which a clipped linear predictor ends the fit.
inline constexpr std::int64_t aiglmm_bounds_abort_iteration = 11;

// Counters kept over one pass.
struct Aiglmm_pass {
  std::int64_t high_count = 0;
  std::int64_t low_count = 0;
  double high_sum = 0.0;  // linear predictors as they were before clipping
  double low_sum = 0.0;
  std::int64_t invalid_count = 0;
  double half_deviance = 0.0;
  Glm_threshold_memory memory;
};

void aiglmm_start_pass(Aiglmm_pass& pass);

// The Poisson floor of a section, set on the first pass: its starting mean
// divided by the count the driver gives with the section (the mean itself
// for a count below 1).
double aiglmm_poisson_floor(double starting_mean, std::int64_t count);

struct Aiglmm_record_args {
  // in
  std::int64_t distbn;
  std::int64_t link;
  double eta;                    // linear predictor + offset; the section's starting value on the first pass
  double offset = 0.0;
  double y;                      // observation of the record (of threshold `category`); r_missing when missing
  double total = 1.0;            // the record's binomial total (multiplies c for a binomial record)
  double c = 1.0;                // prior weight
  double phi = 1.0;              // dispersion
  double shape = 1.0;
  double censor = 0.0;
  double poisson_floor = 0.0;
  std::int64_t category = 1;
  std::int64_t nthr = 1;
  std::int64_t record = 0;       // record number, for messages
  bool first_pass = false;
  // in/out
  Array1<double>* category_values = nullptr;  // the record's observations per threshold (scaled to proportions here)
  bool& counts;                  // the section's flag that binomial data are counts
  Array2<double>& wt;            // weight matrix
  // out
  double& z;                     // working variate (0 for a missing observation)
  double& mu;
  double& dmu;
  bool& restart;                 // the pass must be restarted with the data read as counts
};

void aiglmm_record(Error_handler& errh, Aiglmm_pass& pass, const Aiglmm_record_args& a);

struct Aiglmm_finish_args {
  // in
  std::int64_t iteration;
  bool first_pass = false;
  // out
  double& deviance;              // minus the deviance; left unchanged when invalid data stop the fit
  bool& abort;                   // clipping from iteration 11 on ends the fit
};

void aiglmm_finish(Error_handler& errh, const Aiglmm_pass& pass, const Aiglmm_finish_args& a);

struct Aiglmm_args {
  // in
  const Array1<double>& sol;     // current solutions by equation (ignored on the first pass)
  std::int64_t NEQ;
  std::int64_t iteration;        // the iteration number plus the previous pass phase
  // out
  bool& abort;                   // predicted values out of bounds end the fit
};

// Frame "AIGLMM". One pass over the records of `glm`. The first pass saves
// the observed responses, takes the starting linear predictor from initql and
// reads binomial data as counts when the note says so. A cumulative
// multinomial fit (glm.thresholds = k >= 2) takes the k design rows of each
// record as its thresholds in order and leaves the record's tri-diagonal
// weight matrix in glm.weights, two values per row; its first pass starts
// each threshold from the observed cumulative proportion of its categories.
// The offset of a record (glm.offset) is added to its linear predictor and
// left out of its working variate.
void aiglmm(Error_handler& errh, Glm_fit& glm, const Aiglmm_args& a);

// The first pass's start, shared by the working-variate and quadrature
// passes: saves the responses of design rows 1..records in glm.y (totals
// default to 1) and takes the starting linear predictor from initql at their
// mean, which `mean` returns. False when the handler was terminated.
bool glm_initial_predictor(Error_handler& errh, Glm_fit& glm, std::int64_t records, double& mean);

}  // namespace tarvex
