// One evaluation of the variance structures, run at the start of every
// iteration: for each structure of the structure table its matrix, inverse
// and derivative matrices as named entries of the work store, the
// descriptors that point at them, its log-determinant and the derivative of
// that log-determinant for each of its parameters. Also the known matrices'
// log-determinants (read where the matrix keeps one, formed for the
// evaluation otherwise: the known-matrix store is read only), the
// constraint pre-pass, the
// scale parameters (a common variance or one per level) with their floors,
// and the repeat of a structure that shares an earlier one's parameters.
//
// Classes evaluated: identity, weights and scaled known matrices, the
// autoregressions of orders 1 to 3, the moving averages and ARMA(1,1), the
// simultaneous autoregressions, the uniform, banded and general
// correlations, the diagonal and the unstructured models (the models in
// structure_models.hpp), the factor-analytic models FA, FACV and XFA
// (factor_analytic_models.hpp), user-programmed OWN structures
// (own_models.hpp), the spatial models (power_structures.hpp) and the
// Cholesky and antedependence models (ldl_models.hpp). Each model is found
// by class code in the table of variance classes (variance_classes.hpp); a
// code without a model ends the fit with the class message, never evaluated
// as something else.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Model status codes (idks).
inline constexpr std::int64_t idks_done = 0;
inline constexpr std::int64_t idks_again = 100;
inline constexpr std::int64_t idks_done_explicit = 130;
inline constexpr std::int64_t idks_stop = 140;
inline constexpr std::int64_t idks_unusable = 160;
inline constexpr std::int64_t idks_skip_post = 333;

// Floor of a scale parameter.
inline constexpr double vsf_variance_floor = 1e-18;
// Dense known matrices above this order need their log-determinant given.
inline constexpr std::int64_t vsf_dense_logdet_limit = 1000;

// What the staged fit of the extended factor-analytic model carries from one
// evaluation to the next (factor_analytic_models.hpp).
struct Xfa_schedule;

struct G5vvsf_args {
  // in
  std::int64_t n_traits = 1;
  std::int64_t tvuv = 0;               // multivariate-residual setting
  std::int64_t weighting_switch = 0;   // first weighting switch m (weights class)
  double weight_total = 0.0;           // W, the total of the weights
  std::int64_t iteration = 1;          // 1 on the first iteration
  std::int64_t release_iteration = 0;  // held parameters (code 8) are released at this iteration
  double ar1_bound = 0.999;            // |rho| of a first-order autoregression is held below this
  const Array1<double>* previous_gammas = nullptr;  // parameter values of the previous iteration
  bool keep_diagonal_variances = false;  // suppresses the zeroing of collapsed diagonal variances
  // Multivariate residual with missing traits (unstructured model): the
  // missing-value patterns, five integers each (pattern code, structure *
  // 100000000 + record count, and the row code, 0 and identifier of the
  // pattern's inverse written here), the second weighting switch, the
  // weights adjustment constant, the per-pattern weights and the number of
  // structures whose log-determinant is adjusted.
  std::int64_t n_patterns = 0;
  Array2<std::int64_t>* patterns = nullptr;  // (5, n_patterns)
  std::int64_t weighting_switch2 = 0;
  double weights_adjustment = 0.0;
  const Array1<double>* pattern_weights = nullptr;
  std::int64_t n_adjusted = 0;
  Xfa_schedule* xfa = nullptr;  // none: the staged fit starts afresh at every evaluation
  // Per parameter: the bound a finite-range spatial model sets on its range.
  Array1<double>* parameter_bounds = nullptr;
  // A units term beside a spatial residual of one section, one record per
  // row of its matrix: the residual's structure column and the term's
  // variance-ratio parameter (0: none). When the correlation matrix alone
  // is too near singular to invert, part of the nugget is moved into it.
  std::int64_t nugget_structure = 0;
  std::int64_t nugget_parameter = 0;
};

// Frame "G5VVSF". Reads and changes `t` (rows 5, 7, 15 and the repeats'
// rows; floors in GAMMAS with their codes; GCON pre-pass; GTYPE), reads the
// known matrices, rebuilds `ev`.
void g5vvsf(Error_handler& errh, const Communication& comm, Variance_structure_tables& t, const Ainv_mtxs& known,
            Structure_evaluation& ev, const G5vvsf_args& args);

// What the known matrices keep for every evaluation of a fit, formed once
// before its first, by the arithmetic the evaluation would use to form it
// itself: the log-determinant of a sparse matrix that holds none it can use,
// of a dense one of order up to the limit that holds none (when the first
// evaluation is of iteration 1, as `args.iteration` says), of a diagonal one
// other than the weights at position 1 under the multivariate-residual
// setting 1; and the block table of each
// spatial structure's entry with subsections. Neither depends on the
// parameters. An evaluation without them (a store not set up so) forms the
// same values for itself and gives the same result. Frame "G5VVSF".
void form_known_matrix_memos(Error_handler& errh, const Variance_structure_tables& t, Ainv_mtxs& known,
                             const G5vvsf_args& args);

// One storage with the one-value windows "VAL2" (w) then "VAL" (v); the
// descriptor becomes (0, 0, id of VAL, 0, 0, id of VAL2). Frame "G5VVA0".
void g5vva0(Error_handler& errh, std::int64_t* descriptor, Ainv_mtxs& work, double v, double w);

// Log|det| of a packed symmetric matrix of order n (a copy is inverted) and
// its singular-pivot count; a warning (once) when a pivot is not positive.
// Frame "G5VVSD9".
void g5vvsd9(Error_handler& errh, std::int64_t n, const double* packed, double& logdet, std::int64_t& n_singular);

}  // namespace tarvex
