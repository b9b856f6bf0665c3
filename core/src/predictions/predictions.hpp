// The prediction requests of a fit job: the public routines of this folder.
// new_g5vprs reads the job's "predict" array into the request tables
// (prediction_requests_type.hpp) with the member readers below: the options
// of a statement, its classify set, and the qualifiers that say how the
// other model terms enter (use/ignore/except/onlyuse, parallel, average,
// present, prwts, associate). find_base_factors derives, from the model
// terms, the factors on which prediction levels are defined.
//
// Every routine reports through the handler; callers test the terminate
// flag after each call. A terminating error in any reader ends the reading
// of every statement; the tables read so far stay.
//
// Its public headers besides this one, included here:
//   prediction_requests_type.hpp  the prediction request tables of a fit job
//   g5vprd.hpp                    the prediction design: prediction columns
//                                 over the mixed-model equations
//   cell_odometer.hpp             the cells of a predict table in their one order
//   marginal_predictions.hpp      predictions of a fit whose solutions carry a
//                                 covariance of their own (quadrature GLMM)
//   prediction_differences.hpp    tables beside the SEDs: t statistics of the
//                                 differences, second-stage weights, contrasts
//   prediction_listing.hpp        the ".pvs" listing of the predictions
//   prediction_margins.hpp        one-way margins of a two-way table
//                                 ("fitmargin")
//   prediction_report.hpp         the report of the absorbed predictions: the
//                                 predict tables, their SEDs and notes, the
//                                 back-transformation l_retran
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include <cstdint>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "predictions/prediction_requests_type.hpp"
#include "predictions/cell_odometer.hpp"
#include "predictions/g5vprd.hpp"
#include "predictions/marginal_predictions.hpp"
#include "predictions/prediction_differences.hpp"
#include "predictions/prediction_listing.hpp"
#include "predictions/prediction_margins.hpp"
#include "predictions/prediction_report.hpp"

namespace tarvex {

// What the request readers read of the fit, never changing it.
struct Prediction_model {
  const Factor_tables& factors;  // NFACT, FACNAM, FLEVEL, NLEV, INTER
  const Term_table& terms;       // NFACTP, NEWORD, gammas (0 for a fixed term), SUBMDS
  std::int64_t submodel = 0;     // the current sub-model number
  std::int64_t link = 1;         // the fit's link code
  double power = -1e-37;         // the response's power transformation; -1e-37 when none
  // Per data field: rows 2 (mean), 5 (smallest) and 6 (largest value).
  const Array2<double>* column_summary = nullptr;
  // The covariate-basis register of the term summary: row 1 the store
  // position of each registered basis.
  const Array2<std::int64_t>* basis_register = nullptr;
  const Ainv_mtxs* known = nullptr;  // the job's known matrices (prediction points among them)
  // Per-factor reals of the term summary (positions of the points of a
  // random group of variables); may be absent.
  const Array1<double>* factor_reals = nullptr;
};

// The values one statement's readers hand each other while it is read.
struct Predict_statement {
  std::int64_t ip = 0;         // statement number
  std::int64_t ipoff = 0;      // ip * NBASEF: the statement's block in PFTAB
  bool scalemmap = false;      // options: scale the weight rows of a group of variables
  std::int64_t crossass = 0;   // options: a factor number or -1
  std::int64_t present = 0;    // present counter
  std::int64_t n_classify = 0; // classify factors counted
  std::int64_t keyless = 0;    // classify place of a factor whose base factor has key 0
};

// ---- the reader ----

// Frame "NEW_G5VPRS". The whole "predict" array of the job's root into `r`.
void new_g5vprs(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                const Prediction_model& model, Prediction_requests& r);

// Frame "FIND_BASE_FACTORS". Allocates PFTAB for max(NFACTP, NFACT) * (1 +
// NPSTMT) columns, zeroed, and fills its template block and NBASEF.
void find_base_factors(Error_handler& errh, const Prediction_model& model, Prediction_requests& r);

// ---- member readers ----

// Frame "PROCESS_PREDICT_OPTIONS". The statement's "options" object into
// column ip of NPTABL, `s.crossass` and `s.scalemmap`.
void process_predict_options(Error_handler& errh, Json_context& json, const Json_value* statement,
                             Prediction_requests& r, Predict_statement& s);

// Frame "PROCESS_PREDICT_CLASSIFY". The statement's "classify" member into
// its PFTAB block, the values appended to PVALS.
void process_predict_classify(Error_handler& errh, const Communication& comm, Json_context& json,
                              const Json_value* statement, const Prediction_model& model, Prediction_requests& r,
                              Predict_statement& s);

// Frame "FLATTEN_INTERACTION". A new array named "classify" holding the
// elements of `classify` with every interaction replaced by its terms (one
// level).
Json_tree flatten_interaction(Error_handler& errh, Json_context& json, const Json_value* classify);

// Frame "CLASSIFY_USE_DEFAULT_VALUES". The default values of classify factor
// f (base factor m) appended to PVALS; returns their count. `shares` is set
// when f takes over the values that base factor has in an earlier statement
// (f is then already counted).
std::int64_t classify_use_default_values(Error_handler& errh, std::int64_t m, std::int64_t f,
                                         const Prediction_model& model, Prediction_requests& r,
                                         Predict_statement& s, bool& shares);

// Frame "PROCESS_PREDICT_IUEO". A "use", "ignore", "except" or "onlyuse"
// member: a term-selection block in IVALS. `skip` is raised when a named
// factor is not a model term.
void process_predict_iueo(Error_handler& errh, const Communication& comm, Json_context& json,
                          const Json_value* statement, const Json_value* member, const Prediction_model& model,
                          Prediction_requests& r, const Predict_statement& s, bool& skip);

// Frame "PROCESS_PREDICT_PARALLEL".
void process_predict_parallel(Error_handler& errh, const Communication& comm, Json_context& json,
                              const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                              const Predict_statement& s);
// Frame "PROCESS_PREDICT_AVERAGE".
void process_predict_average(Error_handler& errh, const Communication& comm, Json_context& json,
                             const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                             const Predict_statement& s);
// Frame "PROCESS_PREDICT_PRESENT".
void process_predict_present(Error_handler& errh, const Communication& comm, Json_context& json,
                             const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                             Predict_statement& s);
// Frame "PROCESS_PREDICT_PRWTS".
void process_predict_prwts(Error_handler& errh, Json_context& json, const Json_value* member,
                           Prediction_requests& r, const Predict_statement& s);
// Frame "PROCESS_PREDICT_CONTRASTS". The statement's "contrasts": one array
// of coefficients per contrast (or a single array for one contrast), all of
// one length; the coefficients go to PVALS after their count.
void process_predict_contrasts(Error_handler& errh, Json_context& json, const Json_value* member,
                               Prediction_requests& r, const Predict_statement& s);
// Frame "PROCESS_PREDICT_ASSOCIATE".
void process_predict_associate(Error_handler& errh, const Communication& comm, Json_context& json,
                               const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                               const Predict_statement& s);

}  // namespace tarvex
