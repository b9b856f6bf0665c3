// The fitted variance matrices of the model terms' unstructured and
// factor-analytic structures, shown after the variance-component tables:
// one "TABLE_FACTOR_COVCOR_k" and one "TABLE_FACTOR_EIGEN_k" per structure
// (matprt), numbered in the order of the terms. The matrices are formed
// from the final parameter values, so they match the reported components.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "reports/matprt.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Factor_matrix_report_args {
  // in
  const Variance_structure_tables& vs;
  const Array1<std::string>& term_names;   // by model term
  const Array1<std::string>& class_names;  // by class code
  double residual_variance = 1.0;          // sigma^2 of the fit
};

// The number of tables made.
std::int64_t factor_matrix_report(Error_handler& errh, Output_table_store& store, const Factor_matrix_report_args& a);

// Where matprt finds the fitted matrix of structure column j: the parameter
// vector for the unstructured class, otherwise a packed matrix formed from
// the parameters (with standard deviations for the correlation-form
// factor-analytic class). Not stored and unallocated for other classes.
Factor_matrix_storage fitted_factor_matrix(const Variance_structure_tables& vs, std::int64_t j);

// The residual scale of the report: sigma^2 when the components are shown
// as ratios to a free single residual variance, else 1.
double factor_report_scale(const Variance_structure_tables& vs, double residual_variance);

}  // namespace tarvex
