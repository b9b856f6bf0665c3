// The algebraic derivative pieces of the denominator degrees of freedom,
// formed every iteration: column i of DOTD receives D_i = -d(S)/d(theta_i),
// S = C_XX - C_XZ M^-1 C_ZX the fixed-effect block of the absorbed
// equations (M = C_ZZ + G^-1), so that Phi D_i Phi is the derivative of
// Phi = S^-1. For a random-term parameter with G-inverse derivative Gd:
// D_i = -R_t' Gd R_t, R_t the term's rows of M^-1 C_ZX. Equations beyond
// the dense block are absorbed by a generalised inverse (singular pivots
// skipped). Given W, column 0 receives the base of the bias-adjusted
// variance matrix (below). Frame "G5VKAD"; allocation failures add code -999.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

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
};

struct G5vkad_args {
  const Array1<double>* equations = nullptr;  // packed order NEQ (g5vkac's copy, no G^-1)
  std::int64_t NEQ = 0;
  std::int64_t NEQD = 0;
  const std::vector<G5vkad_block>* ginv = nullptr;
  const std::vector<G5vkad_piece>* pieces = nullptr;
  Array2<double>* DOTD = nullptr;  // out: allocated here, (NEQD(NEQD+1)/2, 0..ncolumns), zeroed first
  std::int64_t ncolumns = 0;
  // in (optional): W, packed over the columns 1..ncolumns. Column 0 then
  // receives sum over ordered pairs of pieces t, u of W(c_t, c_u) Q_tu,
  // Q_tu = X'V^-1 A_t V^-1 A_u V^-1 X with A_t = Z_t (dG_t/dgamma_t) Z_t'
  // (the residual scale factored out of V): with D_t = X'V^-1 A_t V^-1 X,
  // Q_tu = delta_tu D_t / gamma_t - H_t' (M^-1)_tu H_u, H_t = G_t^-1 R_t / gamma_t.
  const Array1<double>* W = nullptr;
};

void g5vkad(Error_handler& errh, const G5vkad_args& args);

}  // namespace tarvex
