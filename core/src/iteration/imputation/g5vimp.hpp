// Imputation rounds (sampling over submodel blocks, reported as "RBGIBBS"):
// every iteration is one round. g5vimpy prepares one block's data for a
// round, g5vimpaccum and g5vimps accumulate solutions and variance
// parameters after the burn-in and write the per-round monitor files (.bui,
// .aiv), g5vimpt turns the sums into averages and "TABLE_VPARSUM", and
// g5vimplt reads the .aiv file back and plots every parameter's rounds into
// the residual-check file. Accumulators (1-based, N = NEQ):
//   A: 4N  block 1 working solutions, 2 sum, 3 sum of squares, 4 sum of sigma^2 x reciprocal pivot
//   P: 3 NGAMMA  block 1 sum of gamma sigma^2, 2 sum of squares, 3 the round's packed values
#pragma once

#include <cstdint>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {

// Parameters at or below this magnitude take no part in the rounds.
inline constexpr double imp_parameter_floor = 1e-20;

struct G5vimpy_args {
  std::int64_t block = 1;                    // j
  const Array2<std::int64_t>& blocks;        // (1, j) first and (2, j) last equation of block j
  const Design_mtx& design;
  std::int64_t n_records = 0;
  const Array1<double>& y;                   // responses by record (-1e-37 missing)
  Array1<double>& working_response;          // in/out
  const Array1<std::int64_t>& positions;     // record r's entry in the working response
  Array1<double>& solutions;                 // in/out, 1..NEQ
  std::int64_t NEQ = 0;
  std::int64_t K = 0;                        // stored copies
  Array2<double>& copies;                    // (m, K)
  Array1<double>& working_copy;              // 1..m
  bool initialise = false;
  std::int64_t m = 0;
};
// Frame "G5VIMPY"; bounds out of range are a terminating internal error.
void g5vimpy(Error_handler& errh, const G5vimpy_args& a);

struct G5vimpaccum_args {
  std::int64_t lo = 1, hi = 0;
  Array1<double>& A;                         // 4N
  Array1<double>& V;                         // 2N: current solutions; block 1 zeroed on lo..hi
  const Array1<double>& D;                   // reciprocal pivots, N
  std::int64_t N = 0;
  double sigma2 = 1.0;
  bool retained = false;
};
void g5vimpaccum(const G5vimpaccum_args& a);

struct G5vimps_args {
  bool print = false;
  std::int64_t R = 1;                        // the round (iteration number)
  std::int64_t N = 0;
  const Array1<double>& s;                   // 2N: solutions, then the second column
  Array1<double>& A;                         // 4N
  const Array1<double>& D;                   // reciprocal pivots, N
  std::int32_t bui_unit = 0;
  std::int32_t aiv_unit = 0;
  std::int64_t b = 0;                        // burn-in rounds
  std::int64_t J = 0;                        // damping percentage
  std::int64_t& n_retained;                  // in/out
  const Array1<double>& previous;            // GAMMAS of the previous round
  Array1<double>& GAMMAS;                    // in/out
  Array1<double>& P;                         // 3 NGAMMA
  double sigma2 = 1.0;
  std::int64_t NGAMMA = 0;
};
// Returns a unit-layer outcome code of the first failed write (0 when none).
std::int64_t g5vimps(const G5vimps_args& a);

struct G5vimpt_args {
  Output_table& table;                       // becomes "TABLE_VPARSUM"
  Array1<double>& averages;                  // out, 1..N
  Array1<double>& variances;                 // out, 1..N
  const Array1<double>& A;
  double& sigma2;
  std::int64_t N = 0;
  std::int64_t n_retained = 0;
  Array1<double>& GAMMAS;
  Array1<double>& P;
  std::int64_t NGAMMA = 0;
};
// Frame "G5VIMPT".
void g5vimpt(Error_handler& errh, const G5vimpt_args& a);

struct G5vimplt_args {
  std::int64_t G = 0;                        // values per round
  std::int64_t rounds = 0;
  std::string_view file_root;                // ends at its first double blank
  std::int32_t unit = 11;                    // the residual-check file
};
// Frame "G5VIMPLT".
void g5vimplt(Error_handler& errh, const G5vimplt_args& a);

}  // namespace tarvex
