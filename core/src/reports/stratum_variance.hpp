// The approximate stratum variance decomposition "TABLE_STRATVAR": from the
// variance matrix of the variance-parameter estimates, the strata whose
// expected mean squares are linear in the components (in a balanced
// one-way layout: residual + k x group, and residual), each with its
// variance, its degrees of freedom and its coefficients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

struct Stratum_variance_args {
  // The variance matrix of the estimates (packed, order u, the residual
  // scale last) and the estimates; with a scale s other than 1 the other
  // estimates are ratios to it and are carried to the natural scale.
  const Array1<double>* W = nullptr;
  const Array1<double>* theta = nullptr;
  double s = 1.0;
  // The component names (u of them; the last is shown as the residual).
  const std::vector<std::string>* names = nullptr;
};

// Frame "L_STRATUMV". Nothing is registered for fewer than two components;
// allocation failures add code -999 and leave the table unbuilt.
void l_stratumv(Error_handler& errh, Output_table_store& store, const Stratum_variance_args& args);

}  // namespace tarvex
