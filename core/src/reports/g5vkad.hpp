// The algebraic derivative pieces of the denominator degrees of freedom,
// formed every iteration: column i of DOTD receives D_i = -d(S)/d(theta_i),
// S = C_XX - C_XZ M^-1 C_ZX the fixed-effect block of the absorbed
// equations (M = C_ZZ + G^-1), so that Phi D_i Phi is the derivative of
// Phi = S^-1. For a random-term parameter with G-inverse derivative Gd:
// D_i = -R_t' Gd R_t, R_t the term's rows of M^-1 C_ZX. For the variance
// s_k of a residual section, with C_k the section's own part of the
// equations (its records through its R-inverse, R_k = s_k Sigma_k) and
// T = [I; -M^-1 C_ZX]: D_k = T' C_k T / s_k; for a parameter theta of a
// section's structures, with its equations W' R^-1 (dR/dtheta) R^-1 W in
// place of C_k and s_k = 1, the same. Equations beyond
// the dense block are absorbed by a generalised inverse (singular pivots
// skipped). Given W, column 0 receives the base of the bias-adjusted
// variance matrix (below). Frame "G5VKAD"; allocation failures add code -999.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// A block of G^-1 (packed, order size) added at equations first..first+size-1.
struct G5vkad_block {
  std::int64_t first = 0;
  std::int64_t size = 0;
  const Array1<double>* values = nullptr;
};

// One parameter of a random term: the derivative of the term's G^-1 block
// with respect to it, and its DOTD column.
struct G5vkad_piece {
  std::int64_t first = 0;
  std::int64_t size = 0;
  std::int64_t column = 0;
  const Array1<double>* dGinv = nullptr;
  // The parameter's value, for the base of column 0: the term's G-inverse
  // is then K / gamma, so dG/dgamma = G / gamma.
  double gamma = 0.0;
  // A parameter of an unstructured component, where G is not K * gamma:
  // the levels x levels matrix A = (dG_f/dtheta) G_f^-1 of that component
  // (full, column by column), so that (dG/dtheta) G^-1 = A (x) I with the
  // component's level of term equation e ((e - 1) / stride) mod levels. The
  // base then crosses the pieces of one term through it.
  const Array1<double>* level_map = nullptr;
  std::int64_t levels = 1;
  std::int64_t stride = 1;
};

// The variance of a residual section: the section's part of the equations
// alone (dense block of order NEQD and sparse rows, as the assembly leaves
// them) and its DOTD column.
// With `structure_parameter` the equations are W' R^-1 (dR/dtheta) R^-1 W
// = -dC/dtheta for a parameter theta of the section's structures instead
// (variance 1): D = T' (-dC/dtheta) T. With W, the base of column 0 needs
// its rows over the section's records (X~ = W T = V^-1-free part of the
// records' design, NEQD values per record, record by record):
// E X~ with E = R^-1 (dR/dtheta) R^-1, and (dR/dtheta) R^-1 X~, whose
// products give the first part of Q for two parameters of one section,
// X~' E_t R E_u X~; with the section's variance s (a section listed with
// the same `section`) it is D_t / s. A structure parameter without these
// rows takes no part in the base.
struct G5vkad_section {
  std::int64_t column = 0;
  const Array1<double>* dense = nullptr;
  const Sparse_mtx_llist* store = nullptr;
  double variance = 0.0;
  bool structure_parameter = false;
  std::int64_t section = 0;  // the residual section (0: not said)
  std::int64_t records = 0;
  const Array1<double>* inverse_rows = nullptr;     // E X~
  const Array1<double>* derivative_rows = nullptr;  // (dR/dtheta) R^-1 X~
};

struct G5vkad_absorbed;

struct G5vkad_args {
  const Array1<double>* equations = nullptr;  // packed order NEQ (g5vkac's copy, no G^-1)
  std::int64_t NEQ = 0;
  std::int64_t NEQD = 0;
  const std::vector<G5vkad_block>* ginv = nullptr;
  const std::vector<G5vkad_piece>* pieces = nullptr;
  const std::vector<G5vkad_section>* sections = nullptr;  // optional
  Array2<double>* DOTD = nullptr;  // out: allocated here, (NEQD(NEQD+1)/2, 0..ncolumns), zeroed first
  std::int64_t ncolumns = 0;
  // in (optional): W, packed over the columns 1..ncolumns. Column 0 then
  // receives sum over ordered pairs of pieces t, u of W(c_t, c_u) Q_tu,
  // Q_tu = X'V^-1 A_t V^-1 A_u V^-1 X with A_t = Z_t (dG_t/dgamma_t) Z_t'
  // (the residual scale factored out of V): with D_t = X'V^-1 A_t V^-1 X,
  // Q_tu = delta_tu D_t / gamma_t - H_t' (M^-1)_tu H_u, H_t = G_t^-1 R_t / gamma_t.
  // In general H_t = -Gd_t R_t, the first term being H_t' (A_u (x) I) R_u
  // for pieces of one unstructured term; for sections H_k = -(C_k T)_Z / s_k
  // over every sparse row, with A_k V^-1 X = the section's rows of
  // V^-1 X over s_k.
  const Array1<double>* W = nullptr;
  // in (optional): the absorption, when the caller has formed it
  // (g5vkad_absorb on the same arguments)
  const G5vkad_absorbed* absorbed = nullptr;
};

// The absorption of the sparse equations that g5vkad starts with (nz =
// NEQ - NEQD sparse equations): M^-1 through a generalised inverse, and
// M^-1 C_ZX. False after an allocation failure (the handler says so).
struct G5vkad_absorbed {
  Array1<double> M;  // packed, order nz
  Array1<double> R;  // nz x NEQD, row by row (column 1 unused)
};
bool g5vkad_absorb(Error_handler& errh, const G5vkad_args& args, G5vkad_absorbed& out);

void g5vkad(Error_handler& errh, const G5vkad_args& args);

}  // namespace tarvex
