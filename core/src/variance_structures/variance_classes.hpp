// One descriptor per variance class, found by the class code of a structure
// (row 3 of its STRUC column): its name in reports, its per-iteration
// evaluation, where the equations take its rows from, how its working
// variates are formed, how its parameters are labelled, which restart
// conversion a saved structure takes into it, and the other properties the
// set-up, the iteration, the equations, the reports and the restarts ask of
// a class, so that code elsewhere asks a property instead of testing a class
// code's value or order. Adding a variance model means adding its class code
// and one row of this table. Codes below the NRM's are known matrices (a
// matrix at store position p has code -p) and share one descriptor; codes
// above the last class share one that evaluates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error_handler_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Model_context;  // structure_models.hpp

// A model's evaluation of the structure in the context; returns its status (idks).
using Evaluate_structure = std::int64_t (*)(Error_handler& errh, Model_context& m);

// Where the mixed-model equations take a factor's rows from.
enum class Class_rows {
  identity,  // the scaled identity
  known,     // the known matrix at store position -code, scaled
  served,    // the row server, from the evaluation's descriptors
};

// How the working variates of a component with parameters are formed.
enum class Class_working_variates {
  scaled,   // (dG/dgamma) G^-1 = I / gamma
  direct,   // the inverse and the derivatives from the parameter values
  by_rows,  // rows of the inverse and of the derivatives from the row server
};

// Where a parameter sits inside its structure, as its label's level indices show it.
enum class Class_labels {
  scale_last,     // model parameters, then the variances
  diagonal,       // one variance per level
  packed_lower,   // the lower triangle by rows
  factor_blocks,  // loadings factor by factor, then the specific variances
  xfa_blocks,     // specific variances, then loadings by factor
};

// The conversion a saved structure's values take into a structure of this
// class when the two models differ.
enum class Class_restart { none, fa, xfa, cor, us };

// Whether the parameters are the variance matrix's own elements, and which.
enum class Class_elements {
  none,          // a model, a factored form or a known matrix
  diagonal,      // the diagonal (one variance per level, no covariances)
  packed_lower,  // every element, the lower triangle by rows
};

// The loadings of a factor-analytic model with its specific variances.
enum class Class_loadings {
  none,               // not such a model (or its factors are effects of the equations)
  correlation_scale,  // loadings of the correlation matrix; the variances scale it
  covariance_scale,   // loadings of the variance matrix itself
};

// How many parameters a structure keeps when it is held doubled over twice
// its h levels (order m = 2h) and takes those of the class at order h.
enum class Class_halving {
  none,          // the class cannot be held doubled
  order_free,    // parameters the order does not enter, then one variance per level
  per_level,     // one variance per level: h
  packed_lower,  // a lower triangle by rows: h(h+1)/2
  correlations,  // uniform, banded or general correlations, variances after them
};

struct Variance_class {
  std::int64_t code;             // the class code (the first of a shared range)
  std::string_view label;        // the class name of reports; blank where the set-up names it
  Evaluate_structure evaluate;   // nullptr: no model, the evaluation ends the fit
  Class_rows rows;
  Class_working_variates working_variates;
  Class_labels labels;
  bool label_both_indices;       // labels show both level indices
  bool zero_not_estimated;       // a value of exactly 0 is reported as not estimated
  Class_restart restart;
  // Its parameters are the elements of a variance matrix (or of a factored
  // form of one), not a correlation model whose variances come last.
  bool variance_matrix;
  // Its parameters are kept in a factored form (loadings, or a Cholesky or
  // antedependence factor): values taken from a restart are in that form
  // already, and STRUC row 8 marks them so.
  bool values_factored;
  Class_elements elements;
  // The record weights (a known diagonal matrix built from the data).
  bool record_weights;
  // Its matrix is a correlation (or a known) matrix that one variance
  // scales: a failure to be positive definite names a correlation structure.
  bool correlation_matrix;
  // The host supplies the evaluation, its scale included: no common
  // variance is split off it.
  bool host_model;
  // Its parameters are held doubled as V itself (G* = [[V, I], [I, 0]]):
  // the model needs no inverse of V.
  bool holds_itself_doubled;
  // Its common factors are effects of the mixed-model equations: the
  // loadings extend the design and its specific variances may sit at zero
  // in a zero-psi fold.
  bool factors_in_equations;
  // Its parameters are correlations (uniform, banded or general), with
  // variances after them where it has any.
  bool correlation_parameters;
  // Its levels are points whose coordinates the model reads (the set-up
  // picks one of several models for them).
  bool spatial_coordinates;
  // Its correlations depend on the order of the levels.
  bool ordered_levels;
  Class_loadings loadings;
  // Its parameters are the lower triangle (by rows) of a Cholesky factor L
  // of V = LL'.
  bool cholesky_factor;
  // Its parameters form one matrix jointly (its elements, a factor of it or
  // its loadings): a step of one alone may leave it not positive definite.
  bool jointly_positive_definite;
  // A correlation between levels a lag apart (a time series along them).
  bool lag_correlation;
  // Its levels may be the rows or the columns of a field grid.
  bool field_grid;
  Class_halving halving;
};

// The last class code with a model of its own.
inline constexpr std::int64_t vclass_last = vclass_xfa;

// The descriptor of class code `code` (every code has one).
const Variance_class& variance_class(std::int64_t code);

// The rows of the classes with a code of their own, in code order.
std::span<const Variance_class> variance_classes();

// A known matrix (the NRM, the weights or a matrix of the store), scaled.
inline bool known_matrix_class(std::int64_t code) { return variance_class(code).rows == Class_rows::known; }
// The scaled identity.
inline bool identity_class(std::int64_t code) { return variance_class(code).rows == Class_rows::identity; }
// A model whose rows the row server forms (neither a known matrix nor the identity).
inline bool served_class(std::int64_t code) { return variance_class(code).rows == Class_rows::served; }

}  // namespace tarvex
