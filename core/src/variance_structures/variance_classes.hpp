// One descriptor per variance class, found by the class code of a structure
// (row 3 of its STRUC column): its name in reports, its per-iteration
// evaluation, where the equations take its rows from, how its working
// variates are formed, how its parameters are labelled and which restart
// conversion a saved structure takes into it. Adding a variance model means
// adding its class code and one row of this table. Codes below the NRM's are
// known matrices (a matrix at store position p has code -p) and share one
// descriptor; codes above the last class share one that evaluates nothing.
#pragma once

#include <cstdint>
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
};

// The last class code with a model of its own.
inline constexpr std::int64_t vclass_last = vclass_xfa;

// The descriptor of class code `code` (every code has one).
const Variance_class& variance_class(std::int64_t code);

// A known matrix (the NRM, the weights or a matrix of the store), scaled.
inline bool known_matrix_class(std::int64_t code) { return variance_class(code).rows == Class_rows::known; }
// A model whose rows the row server forms (neither a known matrix nor the identity).
inline bool served_class(std::int64_t code) { return variance_class(code).rows == Class_rows::served; }

}  // namespace tarvex
