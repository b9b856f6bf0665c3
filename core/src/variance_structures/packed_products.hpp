// Small dense kernels on symmetric matrices held as packed lower triangles
// (element (i, j), j <= i, at i(i-1)/2 + j, counting from 1), used to form
// derivatives of inverses (-Vi dV Vi), traces of products and quadratic
// forms, and a row reader for a sparse symmetric matrix stored by its lower
// triangle. The product kernels report nothing and allocate nothing: the
// caller provides the full n x n work matrix (column by column). Elements of
// the outer matrix below 1e-12 in magnitude are skipped, which saves the row
// and column updates for the many zeros of sparse-patterned inverses.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Magnitude below which an element of the outer matrix feeds nothing.
inline constexpr double packed_product_skip = 1e-12;

// C := A B (all n x n elements of the full matrix C).
void g5vvab(Array1<double>& c, const Array1<double>& a, const Array1<double>& b, std::int64_t n);
// D := lower triangle of W A (D cleared first); with W = A B this is A B A.
void g5vvaa_aba(Array1<double>& d, const Array1<double>& a, const Array1<double>& w, std::int64_t n);
// W := A B, then D := A B A.
void g5vvaa(Array1<double>& d, const Array1<double>& a, const Array1<double>& b, Array1<double>& w,
            std::int64_t n);
// W := A X, then X := A X A.
void g5vvaa_inplace(Array1<double>& x, const Array1<double>& a, Array1<double>& w, std::int64_t n);
// Q := Q + s (W P + (W P)'), lower triangle; W full, P packed.
void g5vvas(Array1<double>& q, double s, const Array1<double>& p, const Array1<double>& w, std::int64_t n);
// tr(A B) of two packed symmetric matrices; 0 for n <= 0.
double g5vvtr(const Array1<double>& a, const Array1<double>& b, std::int64_t n);

// A sparse symmetric matrix stored by its lower triangle: row r holds the
// entries row_starts[r-1] + 1 .. of `columns` / `values` (positions counted
// from 1, so entry k is columns[k-1]); within a row the columns ascend and
// the row ends with its diagonal.
struct Sparse_lower_view {
  const double* values = nullptr;
  const std::int64_t* row_starts = nullptr;
  const std::int64_t* columns = nullptr;
};

struct G5vvar_args {
  // out
  Array1<double>& row;            // written only at the listed columns
  Array1<std::int64_t>& cols;     // the listed columns
  std::int64_t& count;            // number of listed columns
  // in
  double s;                       // scale applied to every value
  std::int64_t r;                 // the row asked for
  std::int64_t n;                 // the order
  Sparse_lower_view matrix;
  std::int64_t lower_only;        // non-zero: only the stored part of row r
  // in/out: per-row cursors, (re)set when row 1 is asked for; rows must be
  // asked for in ascending order from row 1 for them to be valid
  Array1<std::int64_t>& cursor;
};

// Row r of the symmetric matrix times s. Frame "G5VVAR".
void g5vvar(Error_handler& errh, const G5vvar_args& args);

}  // namespace tarvex
