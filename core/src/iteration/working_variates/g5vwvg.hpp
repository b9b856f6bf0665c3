// Working variates and log-determinant of the random terms of the current
// residual section: for each term, log|G| is added to the accumulator and the
// G-side working variates (dG/dtheta) G^-1 u of its parameters are formed at
// the term's equations as lists of the G pool (list e for equation e). A term
// with a single parameter gamma has G = gamma times a fixed matrix, so its
// working variate is u / gamma. g5vwve gives the equations that a fold of
// zero specific variances removed their solutions. g5vwvc adds G-pool rows of terms whose
// structures are formed in blocks straight into the absorption rows.
#pragma once

#include <cstdint>
#include <vector>

#include "equations/xfa_fold_type.hpp"
#include "error_handler_type.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"

namespace tarvex {

// A term code above this links code div it structures from column code mod it.
inline constexpr std::int64_t wv_structure_unit = 10000;

struct G5vwvg_args {
  // in/out
  Wv_pool& pool;                              // G pool: heads 1..NEQ zeroed by the caller; lx := NEQ here
  // in
  const Array2<std::int64_t>& parameter_map;  // (1, p): working-variate number of parameter p
  std::int64_t nfact;
  const Array1<std::int64_t>& term_size;      // equations per term (terms number equations 2..NEQ)
  const Array1<std::int64_t>& term_section;   // residual section of each term (<= 0: all)
  std::int64_t section;                       // the current section
  const Array1<double>& gammas;
  const Array1<std::int64_t>& term_code;      // structure code per term
  const Array1<double>& solutions;            // u(1..NEQ)
  std::int64_t neq;
  const Array2<std::int64_t>& struc;
  const Structure_evaluation& ev;             // reference tables and per-structure log-determinants
  // in/out
  double& logdet;                             // log|G| is added
  // in
  const Array1<std::int64_t>& term_levels;    // levels per term counted in log|G| (single parameter)
  const Ainv_mtxs& known;
  // in, when equations were folded out (g5vwve): Z_e' P y of every removed
  // equation e (0 elsewhere, indexed by equation)
  const Array1<double>* folded_py = nullptr;
};

// Frame "G5VWVG".
void g5vwvg(Error_handler& errh, const G5vwvg_args& a);

// Solutions of the equations that folds of zero specific variances removed:
// u_e = sum_l lambda(z, l) u(factor l of e's level), for every fold; then
// folded_py (allocated here over 1..neq, 0 but at the removed equations)
// := rhs_e - C(e, .) u from e's assembled row, which is Z_e' P y in the
// units of the equations. An equation outside 1..neq is an internal error.
// Frame "G5VWVE".
void g5vwve(Error_handler& errh, const std::vector<Xfa_fold>& folds, const Array1<double>& gammas,
            Array1<double>& solutions, std::int64_t neq, Array1<double>& folded_py);

struct G5vwvc_args {
  // in
  const Wv_pool& g_pool;
  // in/out
  Wv_pool& abs_pool;
  // in
  std::int64_t nvp;
  std::int64_t nfact;
  const Array1<std::int64_t>& term_size;
  const Array1<std::int64_t>& term_section;
  std::int64_t section;
  const Array1<std::int64_t>& term_code;
  const Array2<std::int64_t>& struc;
};

// Frame "G5VWVC".
void g5vwvc(Error_handler& errh, const G5vwvc_args& a);

}  // namespace tarvex
