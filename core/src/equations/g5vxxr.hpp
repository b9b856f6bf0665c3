// Rows of the inverse of a direct product of structures, as the passes over
// the data and the random-effect assembly ask for them. g5vxxr serves row r of
// (s * V1 x ... x Vm)^-1, or of its derivative with respect to one parameter of
// one component, built in place from the components' rows (the row server
// reads them); g5vxxm serves one trait row of the residual inverse of each
// unit of a block of multivariate units, served once per run of equal
// missing-value patterns. Failures of the row server end the call at once.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

struct G5vxxr_args {
  // in
  std::int64_t r;                       // row, 1-based within the product
  std::int64_t m;                       // components
  const Array2<std::int64_t>& struc;    // structure table
  std::int64_t first;                   // struc column of component 1; component k is first + k - 1
  // out: v at the listed columns, the ascending list and its count
  Array1<double>& v;
  Array1<std::int64_t>& cols;
  std::int64_t& count;
  // in
  const Ainv_mtxs& work;                // structure-matrix store
  double s;                             // the row is divided by s
  std::int64_t special;                 // C: 0 for the inverse, else the component of the derivative
  std::int64_t o;                       // O: 0-based parameter of component C
  const Array2<std::int64_t>& gamdsc;   // parameter reference table (6, NGAMMA)
  const Array2<std::int64_t>& strdsc;   // structure reference table (7:12, NSTRUC)
  const Array1<double>* scale;          // scale vector w: v(c) becomes w(t + c) v(c) w(t + r) (nullptr: none)
  std::int64_t t;                       // scale-vector offset
  const Ainv_mtxs& known;               // relationship-matrix store
  Array1<std::int64_t>& cursor;         // row-server cursor, passed through
  Array1<double>& v2;                   // max(d1..d(m-1)) reals
};

// Frame "G5VXXR".
void g5vxxr(Error_handler& errh, const G5vxxr_args& a);

struct G5vxxm_args {
  // out: column j holds row o of unit j's residual inverse
  Array2<double>& out;
  // in
  std::int64_t o;                         // trait row, 1 <= o <= n
  std::int64_t nrec;                      // units of the block
  std::int64_t n;                         // the trait structure's order
  const Array1<std::int64_t>& lcode;      // pattern codes
  std::int64_t lcode_offset;              // unit j's code is lcode(lcode_offset + j)
  const Array2<std::int64_t>& struc;
  std::int64_t column;                    // the trait structure's struc column
  const Ainv_mtxs& work;
  const Array1<double>* scale;            // scale vector (nullptr: none)
  std::int64_t t;                         // scale-vector offset
  const Ainv_mtxs& known;
  Array1<std::int64_t>& cursor;
  const Array2<std::int64_t>& patterns;   // (5, P); rows 3..5 the row reference
};

// Frame "G5VXXM".
void g5vxxm(Error_handler& errh, const G5vxxm_args& a);

}  // namespace tarvex
