// Absorption of the mixed-model equations of one iteration: eliminates every
// equation but the response in the elimination order (sparse positions from
// the last down, then the dense leading block), deciding singular equations,
// accumulating log|C|, and per model term the reduction of the response's
// sum of squares and the count of non-singular equations; then solves for
// the effects. xsmd(1) ends as y'Py. The factor (compressed reverse, one
// column per position), coltop, dpiv (reciprocal pivots, 0 singular) and the
// symbolic phase (absorption_symbolic.hpp: built when it is not valid,
// refilled when it is, invalidated when equations were moved) survive the
// call. Frame "G5VXXAIL".
#pragma once

#include <cstdint>

#include "equations/absorption_symbolic.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/random_streams.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

struct Equation_exports;

struct G5vxxail_args {
  // in
  bool finer_tolerance = false;                 // the finer tolerance pair 1e-9 / 1e-18
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 0;
  std::int64_t nterm = 0;
  std::int64_t iteration = 1;
  std::int64_t AIOPT41 = 1;                     // tolerance power after iteration 1
  std::int64_t threads = 1;                     // aiopt_threads
  std::int64_t AIOPT61 = 0;                     // 1: single pivots only (no pairs or supernodes)
  double sample_scale = 1.0;
  std::int64_t h1 = 0, h2 = 0;                  // sampling range (on when h1 >= 1)
  Random_number_generators* stream = nullptr;   // required when sampling
  std::int64_t size_hint = 0;                   // factor capacity hint
  // in/out
  Array1<double>* xsmd = nullptr;               // packed dense block, absorbed in place
  const Sparse_mtx_llist* store = nullptr;      // the equation store (read)
  Sparse_mtx_llist* factor = nullptr;
  Absorption_symbolic* symbolic = nullptr;      // kept from the last call while valid
  Array2<std::int64_t>* eqorder = nullptr;      // 2 x NEQ
  Array1<std::int64_t>* coltop = nullptr;       // 1..NEQ
  Array1<double>* dpiv = nullptr;               // 1..NEQ
  std::int64_t* AIOPT40 = nullptr;              // tolerance option (may become -1)
  std::int64_t* nlagr = nullptr;                // zero-pivot rescues
  // out
  double* logdet = nullptr;
  Array1<double>* termss = nullptr;             // 1..nterm
  Array1<std::int64_t>* termdf = nullptr;       // 1..nterm
  std::int64_t* nsing = nullptr;
  Array1<double>* sol = nullptr;                // 1..NEQ (2*NEQ when sampling)
  std::int64_t* status = nullptr;
  // in/out: the export switches and file root, used in iteration 1 only
  // (equation_export.hpp); none when absent
  Equation_exports* exports = nullptr;
  // in/out: the NumDF table of the fixed terms, filled at each term boundary
  // of the dense block when its element (1, 1) holds the filling marker
  // (g5vkam2); the equations of each term (1..nterm) are then required.
  Array2<std::int64_t>* numdf = nullptr;
  const Array1<std::int64_t>* term_sizes = nullptr;
  std::int64_t* snode_positions = nullptr;      // optional: positions eliminated inside supernode runs
};

void g5vxxail(Error_handler& errh, const G5vxxail_args& args);

// The tolerance of one call: 10**AIOPT40 (single precision) x 1e-8 (1e-9
// finer), x5 above 1,000,000 equations, x 10**(AIOPT41-1) after iteration 1.
double g5vxxail_tolerance(std::int64_t aiopt40, std::int64_t aiopt41, std::int64_t iteration, std::int64_t neq,
                          bool finer);

}  // namespace tarvex
