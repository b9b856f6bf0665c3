// The prediction design: every usable predict statement of a fit turned,
// before the iterations, into prediction columns over the mixed-model
// equations. Each cell of a statement's table is one column: its
// coefficient vector holds, term by term, the term's equations at the
// cell's levels (a classified factor), equal or given weights over the
// levels (an averaged factor), a covariate's value at the cell or at its
// mean, products of these for an interaction, and nothing for a random term
// that the statement leaves out. The absorption of the last iteration
// carries the columns through the factor of the equations and gives x'b and
// x'C^-1 x of every column.
//
// This build forms the columns of statements made of classified and
// averaged factors and covariates (main effects and interactions), variance
// models over a factor (diag, us, fa, ...), terms at one level of a factor,
// factors on a relationship matrix read from a file, cubic smoothing
// splines, orthogonal and Legendre polynomials (a statement that would
// average one is left out with a warning), factors of a variable's distinct
// values, overlay (and) terms and transformed covariates (pow, and the log
// that pow with exponent 0 becomes: the value the design rows enter at the
// cell's value, or at the variable's mean when averaged; a value outside
// the transformation's range counts as 0 and is warned of), with the overall
// column of a statement whose columns stand alone. A statement with present factors averages
// only over the combinations of them that the data hold, equally or with
// the user's present weights (see present_table.hpp); associated (nested)
// factors are averaged within the levels that hold them, each list of a
// cross association on its own (association.hpp);
// parallel factors take their values together; averaging weights that do
// not sum to one scale the terms that do not average over their factor. A
// term of a kind that has no cell coefficients at all (dev, uni, vect, ...)
// leaves out the statements that need it, with a warning naming the term.
// A statement that needs anything else (two association lists sharing a
// factor, model functions whose coefficients are not formed here) is
// refused by name
// before any column is formed. The factor over
// the responses of a multi-response fit has no data key: its value is entry
// 0 of a cell's values, innermost in the cells.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "equations/tylinklist.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/design_mtx_type.hpp"
#include "predictions/prediction_requests_type.hpp"

namespace tarvex {

struct Prediction_design_inputs {
  const Factor_tables& factors;
  const Term_table& terms;
  const Array1<std::int64_t>& term_sizes;  // equations of each model term, in equation order
  const Array1<std::int64_t>& random;      // per model term: non-zero for a random term
  const Array2<double>* column_summary = nullptr;  // per data field: row 2 its mean
  // The stored bases of smooth terms: the register (row 1 the store
  // position, row 2 where the basis starts) and the store, whose entry holds
  // the design points and then the basis rows.
  const Array2<std::int64_t>* basis_register = nullptr;
  const Ainv_mtxs* known = nullptr;
  // The design rows of the data records, for the combinations of the
  // present factors.
  const Design_mtx* rows = nullptr;
  std::int64_t n_rows = 0;
  std::int64_t neq = 0;                    // equations, the response's equation 1 included
  std::int64_t submodel = 0;
  // The responses of the fit: the values of the factor over the responses
  // when a statement neither classifies nor averages it.
  std::int64_t responses = 1;
};

struct Prediction_design {
  // Rows 1..neq are the equation heads; each element one coefficient of one
  // column (its key).
  Array1<tylinklist::Linklist> rows;
  std::int64_t used = 0;
  // (2, column): row 1 0; row 2 the statement's first column for a grouped
  // column, else the column itself.
  Array2<std::int64_t> columns;
  std::int64_t count = 0;     // columns handed out
  std::int64_t var_size = 0;  // variances and covariances the columns need
  // Empty when every kept statement could be formed; otherwise what this
  // build cannot form (no column is then handed out).
  std::string unsupported;
};

// Frame "G5VPRD". Writes each statement's last column into NPTABL row 15.
void g5vprd(Error_handler& errh, const Prediction_design_inputs& in, Prediction_requests& r, Prediction_design& d);

}  // namespace tarvex
