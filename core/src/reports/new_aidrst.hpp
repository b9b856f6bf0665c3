// "TABLE_YHT": one row per data position, in ascending record number, with
// the fitted value, the residual and the leverage (hat value), and with a
// residual store of three columns also R^-1 e and its outlier statistic.
// For a generalised model the linear predictor goes through the inverse
// link and the residual becomes a deviance, Pearson or response residual as
// asked. The shown residual and fitted value are written back into the
// caller's arrays for later diagnostics; the leverages of the rows that are
// not missing are summed. Frame "AIDRST". A residual store narrower than
// its stated column count is an internal message and gives no table.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {

struct New_aidrst_args {
  // in
  const Array1<std::int64_t>& record;  // record number of position k, 1..n
  std::int64_t n = 0;
  const Array1<double>& leverage;      // by position
  double residual_divisor = 1.0;       // divides deviance residuals
  std::int64_t distribution = 1;       // family code
  std::int64_t link = 1;               // link code
  std::int64_t block_length = 1;       // > 1: only positions k with k mod L = 1 are transformed
  std::int64_t residual_kind = 0;      // 1 deviance, 2 Pearson, 3 response, otherwise working
  std::int64_t fitted_scale = 0;       // 4 linear predictor, otherwise response
  double dispersion = 1.0;             // gamma shape, negative-binomial parameter
  bool offset_flag = false;
  const Array1<double>* offset = nullptr;  // by position
  std::int64_t columns = 1;            // S, residual-store columns in use
  // Binomial totals by position (null: every total is 1). The deviance and
  // Pearson residuals of a proportion out of n carry sqrt(n), as the
  // record's deviance and Pearson contributions are those of n trials.
  const Array1<double>* total = nullptr;
  // in/out
  Array2<double>& resid;               // (n, >= S): e, R^-1 e, its variance; column 1 receives the shown residual
  Array1<double>& response;            // by record: y in, the shown fitted value out
  // out
  double& leverage_sum;
  Output_table& table;
};

void new_aidrst(Error_handler& errh, const New_aidrst_args& a);

}  // namespace tarvex
