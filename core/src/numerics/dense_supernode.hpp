// Dense elimination and inversion of a packed lower triangle in blocks, as
// the absorption's dense tail and the dense generalised inverse use them:
//   dsminodeabs     eliminates a run of up to 80 positions p, p-1, ... as one
//                   left-looking panel and applies the panel's update to the
//                   rows left, with BLAS and OpenMP threads;
//   dsnodebackpass  turns up to 40 consecutive factor rows into rows of the
//                   inverse (in increasing row order), in place;
//   getqr           gathers inverted rows into a dense panel for the products.
// Packed element (i, j), j <= i, is a(i(i-1)/2 + j). Failures (work storage,
// sizes beyond the BLAS integers) set the terminate flag; a failing pivot is
// an outcome, not a failure.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Run and block sizes of the dense kernels.
inline constexpr std::int64_t dense_run_max = 80;       // panel columns of dsminodeabs
inline constexpr std::int64_t backpass_block_rows = 40; // rows per dsnodebackpass call
inline constexpr std::int64_t backpass_panel = 80;      // gathered panel width

// Rows per BLAS block of dsminodeabs's trailing update for a run starting at p.
std::int64_t dense_update_block(std::int64_t p);

struct Dsminodeabs_args {
  // in
  std::int64_t p = 0;       // the position already accepted by the caller
  double rp = 0.0;          // 1/d_p
  std::int64_t lowest = 1;  // lowest position that may join the run
  // Given (the absorption): a signed pivot test and equations with a negative
  // term number end the run. Absent (the dense inverse): |pivot| is tested.
  const Array2<std::int64_t>* eqorder = nullptr;
  std::int64_t threads = 1;
  // in/out
  Array1<double>* a = nullptr;     // packed lower triangle of order >= p
  Array1<double>* dpiv = nullptr;  // criteria in, reciprocal pivots of the run out
  double* logdet = nullptr;        // += log|pivot| of the run below p
  std::int64_t* nneg = nullptr;    // += negative pivots of the run below p
  // out
  std::int64_t* bound = nullptr;   // the highest position left (rows 1..bound updated)
};

// Frame "DSMINODEABS".
void dsminodeabs(Error_handler& errh, const Dsminodeabs_args& args);

struct Dsnodebackpass_args {
  // in
  std::int64_t F = 1;      // first column of the inverse wanted
  std::int64_t o = 0;      // first row to invert; rows F..o-1 already hold the inverse
  std::int64_t limit = 0;  // last row that may be inverted
  // in/out
  Array1<double>* a = nullptr;  // packed: inverse rows below o, factor rows from o
  Array1<double>* d = nullptr;  // reciprocal pivots in (0 singular), Z(k, k) out
  // out
  std::int64_t* last = nullptr;  // last row inverted
};

// Frame "DSNODEBACKPASS". Rows o..last: last = min(limit, o + 39), or the row
// before the first row k > o with d(k) = 0.
void dsnodebackpass(Error_handler& errh, const Dsnodebackpass_args& args);

// Panel column r - i (r = i..i+n-1, leading dimension i+n-1-t+1) receives
// Z(r, t..r-1) at panel rows 0..r-1-t and zeros below; d(r) = 0 gives a zero
// column. d and a are 1-based.
void getqr(const Array1<double>& d, const Array1<double>& a, double* panel, std::int64_t i, std::int64_t n,
           std::int64_t t = 1);

}  // namespace tarvex
