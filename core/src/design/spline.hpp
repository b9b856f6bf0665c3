// The bases of the terms that are smooth functions of a data variable:
// natural cubic smoothing splines (code -3), orthogonal and Legendre
// polynomials (codes -7, -13) and the distinct values or value pairs of a
// variable coded as a factor (code -5). `spline` forms the design points
// from the records and the basis over them; the term set-up stores the
// result in the known-matrix store, where the design rows read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "data/data_store_type.hpp"
#include "data/design_rows_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

inline constexpr std::int64_t basis_code_spline = -3;
inline constexpr std::int64_t basis_code_distinct = -5;
inline constexpr std::int64_t basis_code_polynomial = -7;
inline constexpr std::int64_t basis_code_legendre = -13;

// How the records are read: the data store and the recoding arguments of
// its row reader, and the number of fields of a record.
struct Record_access {
  Data_store* store = nullptr;
  const Array2<std::int64_t>* recode = nullptr;
  std::int64_t n_label_keyed = 0;
  const Array2<std::int64_t>* fllkey = nullptr;
  std::int64_t sort_requested = 0;
  std::int64_t n_fields = 0;
};

struct Spline_args {
  // in
  std::string_view name;              // the term name, trimmed
  std::int64_t code = 0;              // -3, -5, -7 or -13
  std::int64_t x_column = 0;          // data column of the variable; -L: the values 1..L of a factor
  std::int64_t y_column = 0;          // data column of the second variable of a two-variable code -5
  std::int64_t n_records = 0;
  std::int64_t default_knots = 0;     // the job's "knots"
  std::int64_t requested_points = 0;  // p: 1 or less gives no filler points
  const Spline_settings* settings = nullptr;
  const Ainv_mtxs* store = nullptr;   // user knot points and prediction points
  Record_access data;
  std::optional<std::int32_t> res_unit;      // residual-check file, when output goes to files
  std::optional<std::int32_t> listing_unit;  // the listing, likewise
  // in/out
  std::int64_t* n_variables = nullptr;       // 1, or 2 for a two-variable code -5
  Inter_row* term = nullptr;       // (code, P_SLINE, -, knots or degree); the argument becomes the design points
  Inter_row* companion = nullptr;  // (switch, P_PVAL, -, prediction points)
  // A two-variable code -5: the record giving the prediction values of the
  // second coordinate (P_PVAL in the link row, their number in the argument row), and the
  // prediction mode: -1 when they are not used in this run (any negative
  // value leaves them out), 0 or 1 otherwise; adjusted and handed back.
  const Inter_row* second_prediction = nullptr;
  std::int64_t* prediction_mode = nullptr;
  // out
  Array1<std::int64_t>* record_map = nullptr;  // per record its design point, 0 for none
  Array1<double>* values = nullptr;            // design points, then the basis
  std::int64_t* n_columns = nullptr;
  std::int64_t* n_points = nullptr;
};

// Frame "SPLINE".
void spline(Error_handler& errh, const Spline_args& args);

// One basis row on the residual-check file: "(f10.2, 7f10.4)" with x and
// the first seven values, then "(7f10.4)" lines for the rest.
void l_dump(std::int32_t unit, double x, const double* values, std::int64_t n);

// ---- the bases over the design points (exposed for the tests) ----

// Orthogonal polynomial columns of degree |d| over the n distinct points
// x(1..n): min(|d| + 1, n) columns, the first the constant 1, each scaled
// by the absolute value of its first element; a negative degree drops the
// constant. Column-major, n values per column.
std::vector<double> polynomial_basis(const std::vector<double>& x, std::int64_t degree);
// Legendre polynomials P_k(u) sqrt(k + 1/2) with u mapping x(1)..x(n) onto
// -1..1, likewise laid out.
std::vector<double> legendre_basis(const std::vector<double>& x, std::int64_t degree);

// The natural cubic spline basis of m >= 3 knots t (increasing): per point
// of x one row of m - 2 values, row-major. False when Q'Q is not positive
// definite (the caller reports it).
bool cubic_spline_basis(Error_handler& errh, const std::vector<double>& t, const std::vector<double>& x,
                        std::vector<double>& rows);

}  // namespace tarvex
