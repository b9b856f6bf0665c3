// The Wald F tests of the fixed terms after a fit: the incremental F of
// each term from the reductions the absorption leaves, the denominator
// degrees of freedom and scale factor Lambda of the small-sample
// approximation (algebraic derivatives of the fixed-effect coefficient
// block, or numerical derivatives of the fixed-effect variance matrix),
// "TABLE_INCRWALD", and the Wald table "TABLE_WALD". Everything is read
// from the caller's record; the algebraic derivative set is the caller's,
// and the perturbed fixed-effect matrices come from the caller's callback,
// which re-runs one iteration and leaves the fit as it was. Failures go
// through the handler; the fit's other results stay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Denominator-DF routes as the tests take them.
inline constexpr std::int64_t wald_ddf_none = 0;
inline constexpr std::int64_t wald_ddf_numerical = 1;
inline constexpr std::int64_t wald_ddf_algebraic = 6;
// More variance parameters than this give no denominator DF.
inline constexpr std::int64_t wald_max_parameters = 100;

// A parameter held by its constraint code (fixed, or liable to be held)
// has no derivative in the denominator DF.
bool wald_parameter_has_derivative(std::int64_t constraint_code);

// The fixed-effect block of the inverse coefficient matrix at the current
// parameters with parameter `g` multiplied by `factor` (packed, order n,
// rows and columns 2..n in equation order; the border is not read).
using Perturbed_fixed_matrix =
    std::function<bool(Error_handler& errh, std::int64_t g, double factor, Array1<double>& packed)>;
// The same matrix with the parameters `index` (parameter indices) set to
// `values` (same order), for the adjusted Wald statistics.
using Fixed_matrix_with = std::function<bool(Error_handler& errh, const std::vector<std::int64_t>& index,
                                             const Array1<double>& values, Array1<double>& packed)>;

struct Wald_fit_inputs {
  // in: the route and the report settings
  std::int64_t KENWRD = 0;       // 6 algebraic, 1 numerical derivatives, anything else none
  std::int64_t ddf_method = 0;   // the table's DenDF method: 0 none, 1 numerical, 2 algebraic
  // 1 or more: the Wald statistics (incremental and conditional) come from
  // the bias-adjusted variance matrix of the fixed effects
  std::int64_t KENADJ = 0;
  std::int64_t brief = 0;        // footnotes only below 1
  std::int64_t distribution = 1; // family and link codes of the fit (1: normal, identity)
  std::int64_t link = 1;
  // in: the fixed terms of the dense block, in equation order (block 1 is
  // the last model term); per block its size, numerator DF, incremental
  // Wald numerator (reduction in y'R^-1y), name and factor number.
  std::int64_t m = 0;
  const Array1<std::int64_t>* sizes = nullptr;
  const Array1<std::int64_t>* NUMDF = nullptr;
  const Array1<double>* W = nullptr;
  const Array1<std::string>* names = nullptr;
  const Array1<std::int64_t>* ids = nullptr;
  // in: the bordered fixed-effect matrix (order n) and its scale
  const Array1<double>* bordered = nullptr;
  std::int64_t n = 0;
  double s = 1.0;
  double residual_df = 0.0;
  // in: the variance parameters in the AI system: values and constraint
  // codes by parameter index, the AI positions (pmap(2, p): parameter at
  // position p), the packed inverse AI matrix over the nvp positions, and
  // the index of the residual scale parameter (0 when it is not the single
  // scale of the model).
  const Array1<double>* theta = nullptr;
  const Array1<std::int64_t>* codes = nullptr;
  const Array2<std::int64_t>* pmap = nullptr;
  std::int64_t nvp = 0;
  std::int64_t ngamma = 0;
  const Array1<double>* ai_inverse = nullptr;
  std::int64_t residual_scale = 0;
  Perturbed_fixed_matrix perturbed;
  // in: the algebraic derivative set (KENWRD 6): packed over the fixed-effect
  // block (order n), column p (AI position p = 1..nvp) holds D_p with
  // Phi D_p Phi the derivative of Phi; column 0 unused. Left unallocated
  // when it could not be formed ("insufficient workspace" notice, no
  // DenDF; a set too large for its workspace takes the numerical route
  // before it gets here); a null pointer with KENWRD 6 is an internal fault.
  const Array2<double>* DOTD = nullptr;
  // in: the adjusted statistics: the parameters' type codes by index (how
  // each enters V on the natural scale) and the matrix at given values
  const Array1<std::int64_t>* types = nullptr;
  Fixed_matrix_with fixed_matrix_with;
  // in: the conditional tests (asked for when 1 or more): the factor number
  // of each block, the composition rows and leaf classes by factor, and the
  // NumDF table of the absorption (m x m).
  std::int64_t conditional = 0;
  const Array1<std::int64_t>* factor_numbers = nullptr;
  const Array2<std::int64_t>* inter = nullptr;
  const Array1<std::int64_t>* leaf = nullptr;
  const Array2<std::int64_t>* numdf_table = nullptr;
  // in: the user's conditional tests (the job's block form) and the factor
  // names their notices use
  const Array1<std::int64_t>* fown = nullptr;
  const Array1<std::string>* factor_names = nullptr;
  // in: the variance parameters' labels by parameter index, for the
  // stratum decomposition (none without them)
  const Array1<std::string>* parameter_labels = nullptr;
  // in: the bordered matrix holds the covariance of a marginal likelihood's
  // information (a quadrature fit), not the working variable's equations
  bool marginal = false;
};

struct Wald_fit_results {
  Array1<double> F_inc;   // per block
  Array1<double> lambda;  // per block (1 without DenDF)
  Array1<double> dendf;   // per block (0: none)
  double largest_dendf = 0.0;
  // The Wald statistics come from the bias-adjusted matrix.
  bool adjusted = false;
  // The conditional tests: F-con (-1e-37 when not tested), the model codes,
  // the marginality pattern (m x m) and the tables' Lambda and DenDF.
  Array1<double> F_con;
  Array1<std::int64_t> model_codes;
  Array1<std::int64_t> instance_codes;
  Array2<std::int64_t> pattern;
  Array1<double> lambda_con;
  Array1<double> dendf_con;
};

// The tests and "TABLE_INCRWALD" (with DenDF). Frame "G5VAOVCALC".
void g5vaovcalc(Error_handler& errh, Output_table_store& store, const Wald_fit_inputs& in, Wald_fit_results& out);

// "TABLE_WALD" from the results. Frame "L_DUMP_WALD".
void l_dump_wald(Error_handler& errh, Output_table_store& store, const Wald_fit_inputs& in,
                 const Wald_fit_results& r);

}  // namespace tarvex
