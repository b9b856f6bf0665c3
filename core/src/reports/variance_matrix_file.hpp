// The variance-matrix file (".vrb") of a fit asked for it: the packed
// matrix of the leading (dense) equations, element (i, j), j <= i, at
// i(i-1)/2 + j, with the residual variance at (1, 1), the solutions of
// equations 2 .. n down column 1 and C-inverse of those equations in the
// rest. Where the fit's parameters are ratios to the residual variance
// (the scale switch of the variance-component report), the C-inverse
// elements are multiplied by it, so that they are the variances and
// covariances of the estimates; the first m elements go to the file, five
// to a line in E15.6. Frame "VARIANCE_MATRIX_FILE".
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Variance_matrix_file_args {
  // in/out: the packed matrix of order n; the elements (k, 2) .. (k, k),
  // k = 2 .. n, are prepared in place.
  Array1<double>& matrix;
  std::int64_t n = 0;
  // The denominator-DF adjustment mark of the integer options, as a count
  // s >= 0: with s >= 1 each prepared element is the one stored s - 1
  // positions further on (the matrix must hold them).
  std::int64_t shift = 0;
  bool scaled = false;   // the scale switch
  double scale = 1.0;    // its factor
  std::int64_t count = 0;  // m, the leading elements written
  std::string file;        // the file's name
};

// Prepares the matrix as above (no file).
void prepare_variance_matrix(Array1<double>& matrix, std::int64_t n, std::int64_t shift, bool scaled, double scale);

// Prepares the matrix and writes the file; "unable to open file <name>" (a
// terminating error) when it cannot be opened.
void write_variance_matrix_file(Error_handler& errh, const Variance_matrix_file_args& a);

}  // namespace tarvex
