// Test support for the equations of an extended factor-analytic term
// xfa(env, k) crossed with an identity (genotypes) whose zero specific
// variances were folded out: a small unbalanced trial (environment effects
// fixed, in the dense block or not), the equations assembled by g5vxs-style
// record sums and g5vxxg (keeping the folds), ordered and absorbed by
// g5vxxail and inverted by the selected inverse of g5vwva; and the dense
// references from the marginal model V = sigma2 I + Z (L L' + Psi (x) I) Z'
// (reml_reference.hpp): Z'Py, the BLUPs of every effect of the extended
// model (G* Z*'Py, factors included) and their prediction-error covariance
// G* - G* Z*'P Z* G*, with the covariances of the BLUEs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../../reml_reference.hpp"
#include "../variance_structures/vs_evaluation.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vwva.hpp"
#include "equations/g5vxxail.hpp"
#include "equations/g5vxxg.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex::xfa_test {

using i64 = std::int64_t;
using test::Mat;

struct Case {
  const char* name;
  i64 position;  // 1: xfa(env):id(geno), 2: id(geno):xfa(env)
  i64 genotypes;
  std::vector<double> psi;
  i64 k;
  bool dense_fixed;  // the environment effects in the dense block
};

inline const std::vector<Case>& cases() {
  static const std::vector<Case> c{
      {"outer, one zero, one factor", 1, 6, {0.5, 0.0, 0.8, 0.6}, 1, false},
      {"outer, two zeros, two factors, dense fixed block", 1, 5, {0.0, 0.7, 0.0, 0.9}, 2, true},
      {"inner, one zero, two factors", 2, 7, {0.4, 0.6, 0.0, 0.5}, 2, false},
      {"inner, last variable zero, dense fixed block", 2, 6, {0.5, 0.6, 0.7, 0.0}, 1, true},
  };
  return c;
}

// Loadings lambda(i, r) of environment i on factor r.
double loading(i64 i, i64 r);

struct Model {
  i64 n = 0, k = 0, N = 0, L = 0, neq = 0, neqd = 1, off = 0, position = 1;
  std::vector<std::vector<double>> rows;  // records x equations (y first), the full design
  double sigma2 = 1.7;
  i64 eq(i64 z, i64 b) const { return position == 1 ? off + (z - 1) * L + b : off + (b - 1) * N + z; }
};

Model make_model(const Case& c);

// Assembled, absorbed and inverted equations.
struct System {
  Error_handler errh;
  Variance_structure_tables t;
  vs_evaluation::Evaluation ev;
  Sparse_mtx_llist store, factor, cinv;
  Array1<double> xsmd, dpiv, sol, termss;
  Sparse_mtx_llist assembled_store;  // the folded equations before the absorption
  Array1<double> assembled_xsmd;
  Absorption_symbolic symbolic;
  Array1<i64> coltop, termdf, cinv_last;
  Array2<i64> eqorder;
  std::vector<Xfa_fold> folds;
  std::int32_t flag = -1;
  i64 xfa = 1;  // struc column of the structure
};

void build(const Case& c, const Model& m, System& s);

Cinv_view view(System& s, const Model& m);

// The parameters as the evaluation left them (loadings may be rotated).
struct Parameters {
  i64 n = 0, k = 0, first = 1;
  std::vector<double> g;
  double psi(i64 i) const { return g[static_cast<std::size_t>(first + i - 2)]; }
  double lam(i64 i, i64 r) const { return g[static_cast<std::size_t>(first + r * n + i - 2)]; }
  // The extended covariance of one level (variables, then factors).
  Mat extended() const {
    const i64 N = n + k;
    Mat c(N, N);
    for (i64 a = 1; a <= N; ++a)
      for (i64 b = 1; b <= N; ++b) {
        double v = 0.0;
        if (a > n && b > n) {
          v = a == b ? 1.0 : 0.0;
        } else if (a > n) {
          v = lam(b, a - n);
        } else if (b > n) {
          v = lam(a, b - n);
        } else {
          v = a == b ? psi(a) : 0.0;
          for (i64 r = 1; r <= k; ++r) v += lam(a, r) * lam(b, r);
        }
        c(a, b) = v;
      }
    return c;
  }
};

Parameters parameters(const System& s, const Model& m);

// The dense reference on the extended model: equations 2..neq of the
// library (fixed effects, then the term's levels in library order).
struct Reference {
  test::Reml_result r;
  Mat Gstar;    // extended covariance of the term's levels, library order
  Mat Zstar;    // records x term levels (0 for the factors)
  Mat X;        // records x fixed effects
  Mat zpy;      // Z*' P y
  Mat blup;     // G* Z*' P y
  Mat pev;      // G* - G* Z*' P Z* G*
  Mat cov_bu;   // covariance entries C^-1(beta, u): -(X'V^-1 X)^-1 X'V^-1 Z* G*
  Mat xvx_inv;  // (X'V^-1 X)^-1
  std::vector<Mat> dV_loadings;  // dV / d lambda(i, r), index (r - 1) n + i - 1
  std::vector<Mat> dV_psi;       // dV / d psi_i
};

Reference reference(const Model& m, const Parameters& p);

// The unfolded C^-1 element between library equations i, j >= 2.
double unfolded_cinv(const Reference& ref, const Model& m, i64 i, i64 j);

// Marks (1) the equations that the folds removed, by equation number.
std::vector<char> removed_marks(const System& s, const Model& m);

}  // namespace tarvex::xfa_test
