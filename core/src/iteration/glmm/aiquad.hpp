// One quadrature pass of a binomial or Poisson GLMM with one grouping factor
// and one to three random effects per group: for every group the records'
// conditional likelihood at each Gauss-Hermite point (l_dist_quad), the
// posterior point probabilities, the group's share of the marginal
// log-likelihood, and the records' design rows rewritten with
// posterior-weighted working quantities (response slot, weight, random-effect
// coefficients). The data must be sorted by group. Frame "AIQUAD".
//
// The design's columns 2 .. n(n+1)/2 + 1 are the elements of the packed
// covariance factor L: the slot of element (i, j) carries c_i z_j, so that
// the solutions of those equations are the next pass's L. Each group's
// appended rows carry the within-record second moments of the response and
// those slots that one condensed row per record cannot: with them the
// equations equal those of the data expanded to one row per record and
// point, weighted by the posterior probabilities.
//
// The marginal log-likelihood leaves out the terms that depend on the data
// only (log y! of a Poisson count, the binomial coefficients); the output is
// minus twice it.
#pragma once

#include <cstdint>
#include <vector>
#include <span>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "iteration/glmm/glm_fit_type.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

// One record at one point: the log of its likelihood factor and, in working
// mode, its working variate and weight.
struct Quad_record {
  std::int64_t distbn;
  std::int64_t link;
  double y;        // observation: a count when `counts`, otherwise a proportion
  double total;    // binomial total
  bool counts;
  double eta0;     // fixed-part linear predictor (with the offset)
  double offset = 0.0;  // the record's offset: in eta0, not in the working variate
  std::int64_t record = 0;  // its number, for messages
};

struct Quad_point_value {
  double log_factor = 0.0;  // log of the record's factor of the point's group likelihood
  double log_reference = 0.0;  // log of what the factor was divided by (Poisson: y log mu0)
  double z = 0.0;           // working variate (without the offset)
  double w = 0.0;           // working weight
};

// Frame "L_DIST_QUAD". `random_part` is sum_j c_j (L z_k)_j at the point.
// Gamma, negative-binomial, normal and multinomial responses stop the fit.
void l_dist_quad(Error_handler& errh, const Quad_record& r, double random_part, Quad_point_value& out);

struct Aiquad_args {
  // in
  std::int64_t pass;                      // pass number; >= 556 also keeps the posterior probabilities
  // in/out
  Design_mtx& design;                     // records' rows: response slot, then coefficients in columns 2..n+1
  // in
  std::int64_t n_records;
  const Array1<double>& sol;              // current solutions by equation
  std::int64_t NEQ;
  // in/out
  Array1<double>& weights;                // per record
  // in
  std::int64_t distbn;
  std::int64_t link;
  // in/out
  bool& counts;                           // binomial data are counts of the totals
  // in
  const Array1<double>& y;                // observations by record (missing: -1e-37)
  const Array1<double>& total;            // binomial totals by record
  const Array1<double>* offset = nullptr; // by record
  const Array1<std::int64_t>& group;      // grouping variable by record
  std::int64_t n_groups;                  // levels of the grouping factor
  std::int64_t n;                         // random effects per group
  const Array1<double>& L;                // packed lower Cholesky factor of their covariance
  const Array2<double>& points;           // n x s
  const Array1<double>& point_weights;    // s
  // out
  double& loglik;                         // minus twice the marginal log-likelihood
  Array2<double>* posterior = nullptr;    // s x groups, when the pass number asks for it
  // in
  // The records' random-effect coefficients (n x records) as the design had
  // them before any pass; null: read from the design rows.
  const Array2<double>* coefficients = nullptr;
  // The first pass's fixed-part linear predictor of every record (initql's
  // start); null: from the solutions.
  const double* start = nullptr;
  // First of the appended group rows (s + 1 per level of the grouping
  // factor); 0: none, and the second moments are not carried.
  std::int64_t group_rows_start = 0;
};

void aiquad(Error_handler& errh, const Aiquad_args& a);

// The fit driver's quadrature pass over the records of `glm`, in place of
// its GLM pass: the first pass saves the observed responses, takes the
// starting linear predictor from initql and the identity as the covariance
// factor (at zero the posterior never moves away from it); later passes take
// the fixed part and the factor from the solutions. The weights of every
// design row (records and group rows) are left in glm.weights, and minus
// the pass's -2 log-likelihood in glm.deviance. Frame "AIQUAD".
void aiquad_fit_pass(Error_handler& errh, Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ);

// The marginal log-likelihood of the quadrature rule at the solutions `sol`
// (the covariance factor in equations 2 .. n(n+1)/2 + 1, the fixed part in
// the others up to NEQ), from the observed responses and the records'
// original coefficients that the passes saved; the design rows are only
// read. Frame "AIQUAD".
double aiquad_marginal_loglik(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ);

// The covariance of the solutions from the observed information of the
// marginal likelihood: the inverse of minus its Hessian (central differences
// with steps of a hundredth of each parameter's own curvature scale) over
// the equations marked in `free` (1-based, NEQ long). `covariance` receives
// that inverse (NEQ x NEQ, 0 in the rows and columns of the equations that
// are not free). False when the information is not positive definite, with
// `covariance` not allocated anew.
bool aiquad_marginal_covariance(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ,
                                const std::vector<bool>& free, Array2<double>& covariance);

// The fitted model of every data record at the solutions: `linear` its
// linear predictor without the offset, the fixed part plus the random
// effects at their posterior mean under the rule (L times the mean of the
// points weighted by the group's posterior probabilities), and `working`
// its working variate there (linear + (y - mu) / (dmu / deta), y a
// proportion of a binomial total). Both r_missing where the response is
// missing, allocated 1..data records. Frame "AIQUAD".
bool aiquad_fitted(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ,
                   Array1<double>& working, Array1<double>& linear);

}  // namespace tarvex
