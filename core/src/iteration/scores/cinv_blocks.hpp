// Condensed blocks of C-inverse for the random-effect scores. A term of n
// structures (struc columns first.., the first outermost) after N equations
// holds level (i1, ..., in) at equation N + 1 + linear index, last fastest.
// For structure k: B(a, b) = sum_{x,y} W(x, y) C-inverse(e(a, x), e(b, y)),
// W the product of the other structures' inverses (g5vscf: one identity,
// known matrix or variance structure; g5vscb: any number); for a structure
// with one parameter Delta = ½ tr(D C-inverse of the term), D the product
// with k's derivative-of-inverse rows (g5vsca). C-inverse is only read,
// through Cinv_view; B is packed lower. Failures set the terminate flag.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "equations/xfa_fold_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// Read access to C-inverse as the selected inverse leaves it: equations up
// to NEQD in the inverted dense block, the others in the sparse rows of
// `rows` (row i at last(i-1)+1 .. last(i), columns falling from the diagonal).
// Elements not stored are 0.
struct Cinv_view {
  const Array1<double>* xsmd = nullptr;
  const Sparse_mtx_llist* rows = nullptr;
  const Array1<std::int64_t>* last = nullptr;
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 0;

  // Position of (i, j), j <= i, i > NEQD, in the sparse rows; 0 when not stored.
  std::int64_t position(std::int64_t i, std::int64_t j) const {
    std::int64_t lo = (*last)(i - 1) + 1, hi = (*last)(i);
    if (lo > hi) return 0;
    // Columns fall as the position rises. The diagonal leads the row and its
    // lowest column (often the mean's) ends it: both are asked for most.
    if (rows->IX(1, lo) == j) return lo;
    if (rows->IX(1, hi) == j) return hi;
    while (lo <= hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      const std::int64_t c = rows->IX(1, mid);
      if (c == j) return mid;
      if (c > j) lo = mid + 1;
      else hi = mid - 1;
    }
    return 0;
  }
  double at(std::int64_t i, std::int64_t j) const {
    if (i < j) std::swap(i, j);
    if (i <= NEQD) return (*xsmd)(packed_lower(i, j));
    const std::int64_t q = position(i, j);
    return q > 0 ? rows->X(q) : 0.0;
  }
};

// The stores and tables the structure rows come from.
struct Structure_rows_source {
  const Array2<std::int64_t>* struc = nullptr;   // structure table (16, NSTRUC)
  const Array2<std::int64_t>* strdsc = nullptr;  // structure references (7:12, NSTRUC)
  const Array2<std::int64_t>* gamdsc = nullptr;  // parameter references (1:6, NGAMMA)
  const Ainv_mtxs* work = nullptr;               // structure-matrix store
  const Ainv_mtxs* known = nullptr;              // relationship-matrix store
};

// C-inverse elements of a known matrix in sparse rows whose finding is worth
// a thread of a team (about 10 ms of one thread; see work_team).
inline constexpr double g5vscf_team_elements = double(std::int64_t{1} << 19);

struct G5vscf_args {
  std::int64_t other_class = 0;   // c_o: 0 identity, < 0 known matrix -c_o, > 0 a variance structure
  std::int64_t outer = 1;         // k's dimension when k lies outside the other structure, else 1
  std::int64_t d_other = 1;       // dimension of the other structure
  std::int64_t inner = 1;         // k's dimension when k lies inside the other structure, else 1
  std::int64_t N = 0;             // equations of the terms before (the response not counted)
  double w = 1.0;                 // identity weight
  std::int64_t other_column = 0;  // struc column of the other structure (c_o > 0)
  std::int64_t threads = 1;       // most threads for a known matrix in sparse rows (same bits on any count)
  double team_elements = g5vscf_team_elements;  // C-inverse elements found worth a member of the team
};
// Frame "G5VSCF". B is allocated here with outer*inner rows. Errors: the
// known matrix larger than d_other, "GRM/NRM matrix does not match structure
// dimension!" (4, stopping); a known storage kind other than 7, 8, 9,
// "unknown storage type when forming G scores" (999).
void g5vscf(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscf_args& a,
            Array1<double>& B);

// Frame "G5VSCB". Structure k (1..n within the term starting at struc column
// `first`); B allocated here, order d_k. For a structure other than the
// unstructured class only the pattern of k's inverse rows is formed.
void g5vscb(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, std::int64_t k,
            std::int64_t n, std::int64_t first, std::int64_t N, Array1<double>& B);

// Frame "G5VSCA". Delta for parameter `param` of structure k (1..n): k's
// rows are the parameter's derivative-of-inverse rows (its second
// reference) with scale selector `selector`, the others' their inverses.
double g5vsca(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, std::int64_t k,
              std::int64_t n, std::int64_t first, std::int64_t N, std::int64_t param, std::int64_t selector);

// The equations left in the factorisation that an equation stands for: a
// kept equation itself, an equation a fold removed (a specific variance of
// 0) the factor equations of its level weighted by its loadings. Reads the
// folds and gammas it was made with, which must outlive it.
using Xfa_expansion = std::vector<std::pair<std::int64_t, double>>;
struct Xfa_expander {
  const std::vector<Xfa_fold>* folds = nullptr;
  const Array1<double>* gammas = nullptr;
  std::vector<std::pair<std::int32_t, std::int64_t>> where;  // equation -> (fold, removed index); fold -1: kept

  Xfa_expander(const std::vector<Xfa_fold>& f, const Array1<double>& g, std::int64_t neq);
  bool removed(std::int64_t e) const {
    return e >= 1 && e < static_cast<std::int64_t>(where.size()) && where[static_cast<std::size_t>(e)].first >= 0;
  }
  void expand(std::int64_t e, Xfa_expansion& out) const;
};

// sum over a and b of their weights times C^-1 between their equations.
double xfa_combined(const Cinv_view& cinv, const Xfa_expansion& a, const Xfa_expansion& b);

// Zero specific variances of an extended factor-analytic structure whose
// equations a fold removed (Xfa_fold). The reduced equations carry the
// removed variables in the factors' columns, so the design depends on the
// loadings lambda(z, l) of such a variable z: the trace part of their scores
// is -sum_a sum_w c_e(w) C^-1(f_l(a), w) over the equations w left in the
// factorisation, c_e = W'R^-1 Z_e the removed equation's column of the
// reduced equations: its assembled coefficients C(e, .), those with removed
// equations (its own diagonal included) carried to their factors with the
// loadings. g5vscx puts it at B(p + l, z) of the structure's condensed block
// B (p variables, then the factors), which the derivative rows of
// lambda(z, l) read; position must be 1 (outermost) or 2 (innermost),
// otherwise "XFA structures can only be used cross I for now" (4, stopping,
// 3015). `folds` are all folds of the equations. Frame "G5VSCX".
void g5vscx(Error_handler& errh, const Cinv_view& cinv, std::int64_t position, const Xfa_fold& fold,
            const std::vector<Xfa_fold>& folds, const Array1<double>& gammas, Array1<double>& B);

// Makes the stored C^-1 entries of the removed equations of `fold` those of
// the unfolded effects, u_e = sum_l lambda(z, l) u(f_l): an entry whose row
// or column is removed (by any fold) becomes the loading-weighted sum of the
// entries between the equations they stand for; the diagonal vector (assembly
// order) takes sum_l sum_m lambda_l lambda_m C^-1(f_l, f_m). Only entries
// between equations left in the factorisation are read, so the order of the
// rewrites does not matter. `rows` is the storage behind cinv.
void g5vscy(const Cinv_view& cinv, Sparse_mtx_llist& rows, Array1<double>& diagonal, const Xfa_fold& fold,
            const std::vector<Xfa_fold>& folds, const Array1<double>& gammas);

}  // namespace tarvex
