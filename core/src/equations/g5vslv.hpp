// Iterative solution of the mixed-model equations without factorising them:
// the dense leading block is eliminated directly for starting values (its
// singular equations leave their term), then all equations are iterated by
// Gauss-Seidel sweeps (optionally relaxed) or by preconditioned conjugate
// gradients, reading each stored lower-triangle element once per round.
// From the solutions b come y'R^-1y - b'r, its split by model term and the
// residual variance (y'R^-1y - b'r) / nu. No log-determinant is formed.
// Reads the store and xsmd, never changes them. Frame "G5VSLV".
//
// Outcomes: a round limit reached is a warning with the rounds and the
// relative residual |r - Cb| / |r| (status g5vslv_round_limit); a diverging
// sweep, or conjugate gradients whose residual grows for 10 rounds in a row,
// is an error with its figures (g5vslv_diverged); in both cases the
// results are formed from the last solutions. No degrees of freedom left
// (nu <= 0) and a zero diagonal of a sparse equation in a Gauss-Seidel sweep
// are terminating errors.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// Outcomes of the iteration (G5vslv_args::status).
inline constexpr std::int64_t g5vslv_converged = 0;
inline constexpr std::int64_t g5vslv_round_limit = 1;
inline constexpr std::int64_t g5vslv_diverged = 2;
inline constexpr std::int64_t g5vslv_user_stop = 3;

// Solve-code methods (code mod 10); every other method relaxes Gauss-Seidel.
inline constexpr std::int64_t g5vslv_gauss_seidel = 0;
inline constexpr std::int64_t g5vslv_pcg = 4;

// Consecutive rounds of growing residual after which conjugate gradients stop.
inline constexpr std::int64_t g5vslv_growth_rounds = 10;

struct G5vslv_args {
  // in
  const Array1<double>* xsmd = nullptr;            // packed dense block, NEQD(NEQD+1)/2 values
  const Sparse_mtx_llist* store = nullptr;         // sparse rows NEQD+1..NEQ (linked list)
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 1;
  std::int64_t nterm = 0;
  const Array1<std::int64_t>* term_sizes = nullptr;  // equations of each term (1..nterm)
  // in/out: row 1 the term of each equation (<= 0 not counted); dense
  // equations found singular get 0
  Array2<std::int64_t>* eqterm = nullptr;
  // out
  Array1<double>* termss = nullptr;                // per term: sum of b_i r_i
  Array1<std::int64_t>* ranks = nullptr;           // per term: equations less the singular dense ones
  Array1<double>* b = nullptr;                     // solutions 1..NEQ
  Array1<double>* w = nullptr;                     // work, 1..NEQ
  double* sigma2 = nullptr;                        // residual variance
  // in/out
  std::int64_t* solve_code = nullptr;              // round limit and method; becomes code mod 10
  std::int64_t* nu = nullptr;                      // lowered by the ranks of the fixed terms
  // in: a term is fixed when its class is <= 0 or the special class and its flag is 0
  const Array1<std::int64_t>* term_flags = nullptr;
  const Array1<std::int64_t>* term_classes = nullptr;
  std::int64_t special_class = 0;
  // out (optional)
  std::int64_t* status = nullptr;                  // g5vslv_converged, _round_limit, _diverged, _user_stop
  std::int64_t* rounds = nullptr;                  // rounds run
};

void g5vslv(Error_handler& errh, const G5vslv_args& a);

}  // namespace tarvex
