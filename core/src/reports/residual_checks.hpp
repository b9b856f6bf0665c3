// The residual diagnostics of a fit, written after convergence to the
// residual-check file (unit 11) and, for outliers, to the listing (unit 7),
// section by section: the residual checks of every section (reschk); the
// residual covariance matrix of a section that crosses records by traits
// (varres); and for a section laid out as a rows x columns grid of one
// trait, its sample variogram (spatvg) and spatial diagnostics (auto2d).
// Nothing is written when the residual-check file is not open.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Residual_checks_args {
  // in
  const Variance_structure_tables& vs;
  const Array1<double>& residuals;        // per design row, -1e-37 missing
  const Design_mtx& rows;                 // the response is each row's first value
  std::int64_t n_rows = 0;
  double sigma2 = 1.0;                    // the residual variance of the fit
  const Array1<std::string>& class_names;
  // The data record of each record in the rows' order (empty: the same).
  const Array1<std::int64_t>* record_order = nullptr;
  std::int32_t unit = 11;
  std::int32_t listing = 7;
};

// What was written, by kind (for the caller's record and for tests).
struct Residual_checks_result {
  std::int64_t sections_checked = 0;
  std::int64_t covariance_matrices = 0;
  std::int64_t grids = 0;
  std::int64_t outliers = 0;
};

Residual_checks_result residual_checks(Error_handler& errh, const Residual_checks_args& a);

}  // namespace tarvex
