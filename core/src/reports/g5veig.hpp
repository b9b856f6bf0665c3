// The eigen analysis of a fitted variance matrix: "TABLE_FACTOR_EIGEN_n"
// with the eigenvalues from the largest down, their percentage and
// cumulative percentage of the trace, and the eigenvectors, each signed so
// that its first non-negligible component is positive. Frame "G5VEIG".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error_handler_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

struct G5veig_args {
  // in
  std::int64_t table_number = 0;   // n of the table's name
  std::span<const double> packed;  // lower triangle row by row, (i, j) at i(i-1)/2 + j
  std::int64_t order = 0;
  std::string_view matrix_name;
  std::string_view term_name;
  double multiplier = 1.0;         // applied to every element
};

// No table for an order below 2 or when the eigen solver fails; an
// allocation failure adds code -999 with the requested size.
void g5veig(Error_handler& errh, Output_table_store& store, const G5veig_args& a);

}  // namespace tarvex
