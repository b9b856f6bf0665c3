// The covariance/correlation display of one fitted variance matrix of a
// model term: "TABLE_FACTOR_COVCOR_k" holds covariances on and below the
// diagonal and correlations above it; the same matrix then goes to the eigen
// analysis (g5veig), which registers "TABLE_FACTOR_EIGEN_k". Successive
// tables of a fit are numbered 1, 2, 3, ... by the caller's running count.
// Frames "MATPRT", "MATPRT_NON_SINGULAR", "MATPRT_SINGULAR".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Where the fitted matrix of a structure is held. `stored`: a packed lower
// triangle (`matrix`) and, when `sd` is allocated, the standard deviations
// that scale it (the matrix then holds correlations). Not stored: the
// matrix is read from the parameter vector (unstructured class only).
struct Factor_matrix_storage {
  bool stored = false;
  Array1<double> matrix;
  Array1<double> sd;
};

struct Matprt_args {
  // in
  const Array1<double>& parameters;   // variance parameters, fitted parameterisation
  std::int64_t order = 0;             // structure row 1
  std::int64_t nparam = 0;            // structure row 2
  std::int64_t class_code = 0;        // structure row 3
  std::int64_t first = 0;             // structure row 4
  std::int64_t blocks = 0;            // structure row 15 (2: the order is held twice)
  const Factor_matrix_storage& storage;
  const Array1<std::string>& class_names;  // by class code
  std::string_view term_name;
  double scale = 1.0;                 // residual scale of the report
  // in/out
  std::int64_t& table_count;
};

void matprt(Error_handler& errh, Output_table_store& store, const Matprt_args& a);

// Registers "TABLE_FACTOR_COVCOR_k" (k the count after its increment) with
// n real columns COLUMN_1..COLUMN_n (G12.4) and n rows, titled
// "Covariance/Variance/Correlation Matrix <class> <term>", and flags it
// populated. `id` is 0 when the handler's terminate flag stopped it.
void setup_factor_covcor_table(Error_handler& errh, Output_table_store& store, std::int64_t& table_count,
                               std::int64_t& id, std::int64_t n, std::string_view class_text,
                               std::string_view term_name);

}  // namespace tarvex
