// In-place inverses of dense symmetric matrices in packed lower storage
// (element (i, j), j <= i, at position i(i-1)/2 + j, counting from 1).
//
// g5vsmi: pivoted L D L' inverse that moves dependent rows behind the regular
//   ones and reports the rank; its modes stop after the factorisation (-98),
//   after inverting the factors (-99, completed by g5vudu), return the inverse
//   in the input order (-100), or return the inverse of the regular rows as
//   the leading block (any other mode).
// smilm: Cholesky inverse and log-determinant through LAPACK.
// Neither stops a fit on a singular matrix: singularity comes back as counts
// or a status and the caller decides. Work arrays are allocated per call; an
// allocation failure adds code -999 and leaves the matrix unchanged.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Mode codes of g5vsmi.
inline constexpr std::int64_t g5vsmi_mode_factor = -98;          // factorise only
inline constexpr std::int64_t g5vsmi_mode_factor_inverse = -99;  // and invert the factors
inline constexpr std::int64_t g5vsmi_mode_full = -100;           // inverse in input order
inline constexpr std::int64_t g5vsmi_mode_default = 0;           // inverse of the regular rows

struct G5vsmi_args {
  // in/out
  Array1<double>& a;  // packed matrix of order n (entries 1..n(n+1)/2), replaced as the mode says
  // out
  double& logdet;  // sum of log|d| over the accepted pivots d
  // work and out (sized to n by the routine when they hold fewer entries)
  Array1<std::int64_t>& perm;   // input row number held at each position
  Array1<std::int64_t>& order;  // 1..s: the s dependent rows; s+1..n: regular rows in pivot order
  // in/out
  std::int64_t& mode;  // in: mode code; out: the number s of dependent rows
  std::int64_t& n;     // in: the order; out: the rank r (the order again in mode -100)
  // out
  std::int64_t& nneg;  // negative accepted pivots; -1 minus that count after any row interchange
};

// Frame "G5VSMI". An allocation failure adds code -999 with the order as value.
void g5vsmi(Error_handler& errh, const G5vsmi_args& args);

// a holds, for order n, X = L^-1 below the diagonal and the reciprocal pivots
// 1/d on it (as g5vsmi leaves them in mode -99); on return a holds X' D^-1 X.
// Nothing happens for n < 2.
void g5vudu(Array1<double>& a, std::int64_t n);

// The strict lower part of the leading r rows of the packed array a, a unit
// lower triangular L, is replaced column by column by X = L^-1:
// X(l, j) = -L(l, j) - sum over j < m < l of L(l, m) X(m, j). The diagonal is
// not read.
void packed_unit_lower_inverse(double* a, std::int64_t r);

// Interchanges rows and columns i and j of the packed matrix of order n.
void g5vsmp(Array1<double>& a, std::int64_t i, std::int64_t j, std::int64_t n);

// Sets x(1..n) to zero; nothing for n <= 0.
void g5vzro(Array1<double>& x, std::int64_t n);

// Value of info when smilm cannot allocate its work matrix (or its order does
// not fit the LAPACK integers).
inline constexpr std::int64_t smilm_info_alloc_fail = -999;

// Cholesky inverse of the packed positive-definite matrix ap of order n, in
// place, through dpotrf/dtrtri/dlauum. logdet = log det A. With detonly only
// the log-determinant is formed and ap is left unchanged. info is 0 on
// success, the LAPACK status otherwise (positive: the order of the leading
// minor that is not positive definite; ap is then unchanged and no message is
// added), smilm_info_alloc_fail when the work matrix cannot be had.
// Frame "SMILM".
void smilm(Error_handler& errh, Array1<double>& ap, std::int64_t n, double& logdet, bool detonly,
           std::int64_t& info);

// The same on a strided packed array: entry p (counting from 1) of the packed
// matrix is ap[(p - 1) * stride].
void smilm(Error_handler& errh, double* ap, std::int64_t stride, std::int64_t n, double& logdet,
           bool detonly, std::int64_t& info);

}  // namespace tarvex
