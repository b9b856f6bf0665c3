// Test support for the routines that work on an absorbed system: a system
// given as a dense matrix (equation 1 the response) is assembled into the
// store and absorbed by g5vxxail in a chosen order, keeping everything the
// later routines read (factor, coltop, dpiv, xsmd, eqorder). Random mixed
// models, fill-reducing and shuffled orders, and the dense inverse of the
// non-singular equations serve as references.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "equations/g5veorb.hpp"
#include "equations/g5vxxail.hpp"
#include "mme_test_support.hpp"
#include "reml_reference.hpp"

namespace tarvex::test {

struct Absorbed_system {
  Error_handler errh;
  Assembled as;
  Sparse_mtx_llist factor;
  Absorption_symbolic symbolic;
  Array2<i64> eqorder;
  Array1<i64> coltop;
  Array1<double> dpiv, termss, sol;
  Array1<i64> termdf;
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
  double logdet = 0.0;
  i64 neq = 0, neqd = 1;
  std::vector<char> singular;  // by assembly equation, after the absorption
};

// Assembles and absorbs c (order n, 1-based Dense) with the equation at
// position p = order(2, p).
void absorb_system(Absorbed_system& r, const Dense& c, i64 neqd, const Array2<i64>& order, i64 threads, i64 single = 0,
                   i64* snode_positions = nullptr);

Array2<i64> fill_reducing_order(const Dense& c, i64 neqd);

Array2<i64> shuffled_order(i64 n, i64 neqd, std::mt19937_64& gen);

// Records with a response, fixed factors, covariates and random factors
// (ratio lambda added to their diagonal), as a dense matrix with the
// response first. neqd_out: 1, or the fixed part when it is dense.
Dense random_mixed_model(std::mt19937_64& gen, i64 nrec, const std::vector<i64>& fixed, const std::vector<i64>& random,
                         i64 ncov, double lambda, bool fixed_dense, i64& neqd_out);

// The dense engine's mixed-model equations C with the response as equation
// 1: its row holds the right-hand sides, its diagonal `corner` (y'R^-1 y
// where the absorption's y'Py matters).
Dense with_response(const Reml_result& r, double corner);
// y'R^-1 y of the engine's model.
double response_quadratic(const Reml_model& m);

// The inverse of the equations 2..n not marked singular, as a full matrix
// of order n with zero rows and columns for equation 1 and the singular ones.
Mat nonsingular_inverse(const Dense& c, const std::vector<char>& singular);

}  // namespace tarvex::test
