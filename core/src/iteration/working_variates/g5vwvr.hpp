// Working variates of a direct-product variance structure. For a vector x
// over the product (component 1 varying slowest) and every parameter theta of
// component c, the working variate is
//   (I x ... x (dG_c/dtheta) G_c^-1 x ... x I) x,
// inserted element by element into the working-variate lists (element i into
// list first_list + i) at the parameter's working-variate number. On the G
// side x is a term's solutions; on the residual side a section's residuals.
// Diagonal, unstructured and Cholesky components are handled directly from
// their parameter values; scaled identities and known matrices through their
// scale; every other class through the rows its evaluation serves.
// An extended factor-analytic component works on G^-1 u = Z' P y: its factor
// levels carry no records (0), and a level whose specific variance is 0 has
// no inverse row, so its Z' P y comes from the removed equation
// (folded_py); the component must then be crossed with identities, or be
// first with a known matrix K last, whose zero-variance levels take
// K Z_e' P y (g5vwvq).
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"

namespace tarvex {

// Elements of the prepared vector below this magnitude are dropped before the
// derivative products of served structures.
inline constexpr double wv_drop = 1e-10;

struct G5vwvr_args {
  // in/out
  Wv_pool& pool;
  // in
  std::int64_t first_list;                   // element i goes to list first_list + i
  std::int64_t n_components;                 // components of the product
  std::int64_t first_structure;              // struc column of component 1
  const Array1<double>& x;                   // the vector: element i at x(x_offset + i)
  std::int64_t x_offset;
  const Array2<std::int64_t>& struc;
  const Structure_evaluation& ev;            // work store and reference tables
  const Ainv_mtxs& known;                    // relationship-matrix store
  const Array1<double>& gammas;
  const Array2<std::int64_t>& parameter_map; // (1, p): working-variate number of parameter p (<= 0: none)
  // in: values of the vector when it is a block of a residual section (0:
  // the whole product); a block holds whole levels of component 1, which
  // then has no parameters
  std::int64_t n_values = 0;
  // in, multivariate residual sections only (n_traits > 1): the vector holds
  // the residuals of consecutive units of n_traits records; the structures
  // are the units' structure and, after it, the trait structure
  std::int64_t n_traits = 1;
  const Array1<std::int64_t>* lcode = nullptr;     // missing-value pattern of every unit
  std::int64_t first_unit = 0;                     // units before the vector's first
  const Array2<std::int64_t>* patterns = nullptr;  // pattern table; rows 3..5 the inverse rows
  // in, G side with folded extended factor-analytic equations: Z_e' P y of
  // the removed equations, indexed as x (element i at x_offset + i)
  const Array1<double>* folded_py = nullptr;
  // in, a residual section whose records carry weights (R = W^-1/2 Sigma
  // W^-1/2): the records' root weights, indexed as x (null: none)
  const Array1<double>* root_weights = nullptr;
};

// Frame "G5VWVR", sub-frame "G5VWVR_UNI", or "G5VWVR_MULTI" for a
// multivariate residual section: per unit e* = Sigma_p^-1 e (the unit's
// pattern inverse) and, for each parameter of the trait matrix Sigma,
// (dSigma/dtheta) e*; a scale common to the unit's R cancels.
void g5vwvr(Error_handler& errh, const G5vwvr_args& a);

// out := (I_outer x M x I_inner) in for one component matrix M served by rows.
struct G5vwvp_args {
  const Array1<double>& in;      // (inner, o, outer) from in(1)
  std::int64_t inner;
  std::int64_t o;
  std::int64_t outer;
  Array1<double>& out;           // same layout; overwritten
  const std::int64_t* triple;    // row reference: row code, scale identifier, matrix identifier
  std::int64_t structure;        // struc column of the component
  const Array2<std::int64_t>& struc;
  const Ainv_mtxs& work;         // structure-matrix store
  std::int64_t b;                // scale derivative selector of the row server (0: none)
  const Ainv_mtxs& known;
  double zero_diagonal;          // used for a served row whose own diagonal is exactly 0
};
// Frame "G5VWVP".
void g5vwvp(Error_handler& errh, const G5vwvp_args& a);

// Direct derivatives of a diagonal (8), unstructured (9) or Cholesky (11)
// component of order t: for each parameter, (dSigma/dtheta) applied along
// the component's axis of z, inserted into the lists.
struct G5vwvu_args {
  // in/out
  Wv_pool& pool;
  // in
  std::int64_t first_list;
  const Array1<double>& z;       // (inner, t, outer) from z(1)
  std::int64_t inner;
  std::int64_t t;
  std::int64_t outer;
  std::int64_t vclass;           // 8, 9 or 11
  const Array1<double>& gammas;
  std::int64_t first_parameter;  // position of the component's first parameter
  const Array2<std::int64_t>& parameter_map;
};
// Frame "G5VWVU"; g5vwvu_chol (class 11) or g5vwvu_not_chol.
void g5vwvu(Error_handler& errh, const G5vwvu_args& a);

// Extended factor-analytic levels of an array a viewed as (inner, o, outer):
// g5vwvn zeroes the last k (factor) levels; g5vwvf sets each level i <= n
// whose psi is exactly 0 to sum_t lambda(i, t) * level n + t (parameters
// psi(1..n), then lambda(1..n, 1..k), from gammas(first)); g5vwvo copies the
// levels whose mask is 0 from `in` to `out`.
void g5vwvn(Array1<double>& a, std::int64_t inner, std::int64_t o, std::int64_t outer, std::int64_t k);
void g5vwvf(const Array1<double>& gammas, std::int64_t first, Array1<double>& a, std::int64_t inner,
            std::int64_t o, std::int64_t outer, std::int64_t k);
void g5vwvo(Array1<double>& out, const Array1<double>& in, std::int64_t inner, std::int64_t o,
            std::int64_t outer, const Array1<double>& mask);

}  // namespace tarvex
