// The listing part of the end-of-fit report, after the solutions and fitted
// values: the messages collected so far (they stay on the handler for the
// host, and the job's closing print leaves them out), the Wald table, the
// brief listing of the fitted terms with the selection index of a "gindex"
// member (".sli" under the file root), the variance-matrix file (".vrb"
// under the file root, with the job option "vrb"), then the regression
// screen's table.
// Only a fit that writes files writes any of it; "brief" 1 or more leaves
// out the brief listing, and "brief": -1 forces its solution table when
// there are more than 10 leading equations.
#pragma once

#include <string>

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/covariate_centring.hpp"
#include "json/communication_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// What the listing needs of the fit's centring (columns, means and the
// constant terms, not the design values), taken before the fit's centring
// is undone and cleared.
Covariate_centring centring_for_listing(const Covariate_centring& centring);

struct Report_listing_args {
  const Covariate_centring* centring = nullptr;  // from centring_for_listing
  double se_scale = 1.0;                         // multiplies square roots of C-inverse elements
  std::string file_root;                         // the job's file root
  // The variance-component report's scale switch and factor: with the
  // parameters as ratios to the residual variance, C-inverse times that
  // variance is the variance of the estimates.
  bool parameters_scaled = false;
  double parameter_scale = 1.0;
};

// Frame "REPORT_LISTING_STAGE".
void report_listing_stage(Error_handler& errh, const Communication& comm, Core_data& core,
                          Output_table_store& store, const Report_listing_args& a);

}  // namespace tarvex
