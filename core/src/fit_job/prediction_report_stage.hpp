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

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Frame "NEW_G5VPRR". Does nothing when the fit formed no prediction column
// or the last iteration did not absorb them. With `listing` the tables are
// also written to the job's ".pvs" file.
void prediction_report(Error_handler& errh, Core_data& core, Output_table_store& store, bool listing = false);

// The back-transformation of one prediction eta with standard error s under
// link code `link` (2 logit, 3 probit, 4 complementary log-log, 5 log,
// 6 square root, 7 inverse, 11 power (y + c)^p); every other code gives 0, 0.
struct Retransformed {
  double value = 0.0;
  double approx_se = 0.0;
};
Retransformed l_retran(std::int64_t link, double eta, double s, double power, double offset);

}  // namespace tarvex
