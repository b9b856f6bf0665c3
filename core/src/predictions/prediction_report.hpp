// The prediction report of a fit: after the last iteration has absorbed the
// prediction columns, every predict statement that was kept gets its table
// "TABLE_PREDICT_<i>" (the labels of its classified factors, the predicted
// value, its standard error and estimability code, and the back-transformed
// value under a link), the overall standard error of difference
// ("SCALAR_PREDICT_OSED") when its columns stand alone, and, when it asks for
// them, its tables of variances "TABLE_PREDICT_VAR_<i>" and of standard
// errors of differences "TABLE_PREDICT_SED_<i>", t statistics, weights,
// contrasts and fitted margins.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "iteration/fit_state_type.hpp"
#include "model_description/factor_tables.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "predictions/prediction_requests_type.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

// What the report reads of a fit, and the absorbed predictions it completes.
struct Prediction_report_inputs {
  const Prediction_requests& requests;
  // pred_values, pred_var and pred_columns as the last absorption left them;
  // fitted margins write the non-estimable cells' values and variances back.
  Fit_state& fit;
  std::int64_t total = 0;  // prediction columns of the fit
  const Factor_tables& factors;
  const Term_table& terms;
  const Array1<std::int64_t>& tyfact;         // per model term: 0 for a fixed term
  const Array1<std::int64_t>& response_list;  // factor numbers of the responses
  std::int64_t nresp = 0;
  double response_power = 0.0;                // the response's transformation power
  const Array2<double>& column_summary;       // (1:6, columns) of the record loop
  Level_name_tables levels;
  const std::string& output_folder;
  const std::string& base_name;
  const std::string& title;
};

// Frame "NEW_G5VPRR". Does nothing when the fit formed no prediction column
// or the last iteration did not absorb them. With `listing` the tables are
// also written to the job's ".pvs" file.
void prediction_report_tables(Error_handler& errh, const Prediction_report_inputs& in, Output_table_store& store,
                              bool listing = false);

// The back-transformation of one prediction eta with standard error s under
// link code `link` (2 logit, 3 probit, 4 complementary log-log, 5 log,
// 6 square root, 7 inverse, 11 power (y + c)^p); every other code gives 0, 0.
struct Retransformed {
  double value = 0.0;
  double approx_se = 0.0;
};
Retransformed l_retran(std::int64_t link, double eta, double s, double power, double offset);

}  // namespace tarvex
