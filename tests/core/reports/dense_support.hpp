// Dense references for the Wald-test kernels: plain row-major matrices,
// products, a pivoted Gauss-Jordan inverse, packing to and from the packed
// lower layout, and the pieces of a small linear mixed model
// V = sum_i theta_i Vdot_i: V^-1, the GLS variance (X'V^-1X)^-1, the REML
// projection P and the expected information 1/2 tr(P Vdot_i P Vdot_j).
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "lbound_array.hpp"

namespace tarvex::test {

using Mat = std::vector<std::vector<double>>;  // row-major, 0-based

Mat zeros(std::size_t r, std::size_t c);
Mat identity(std::size_t n);
Mat transpose(const Mat& a);
Mat mul(const Mat& a, const Mat& b);
Mat add(const Mat& a, const Mat& b, double sb = 1.0);
double trace(const Mat& a);
// Gauss-Jordan with partial pivoting (the matrices here are non-singular).
Mat inverse(Mat a);
// Lower triangle of a symmetric matrix into the packed layout, with `pad`
// leading rows and columns of zeros (pad = 1 leaves room for a border).
Array1<double> pack(const Mat& a, std::size_t pad = 0);
Mat unpack(const Array1<double>& p, std::size_t n);

// A linear mixed model with V = sum_i theta_i Vdot_i.
struct Dense_lmm {
  Mat X;
  std::vector<Mat> Vdot;
  std::vector<double> theta;
  Mat V, Vi, Phi, P;
  void compute() {
    const std::size_t n = X.size();
    V = zeros(n, n);
    for (std::size_t i = 0; i < Vdot.size(); ++i) V = add(V, Vdot[i], theta[i]);
    Vi = inverse(V);
    const Mat XtVi = mul(transpose(X), Vi);
    Phi = inverse(mul(XtVi, X));
    P = add(Vi, mul(mul(transpose(XtVi), Phi), XtVi), -1.0);
  }
  // X'V^-1 Vdot_i V^-1 X: minus the derivative of Phi^-1.
  Mat D(std::size_t i) const {
    const Mat XtVi = mul(transpose(X), Vi);
    return mul(mul(XtVi, Vdot[i]), transpose(XtVi));
  }
  Mat expected_information() const {
    const std::size_t q = Vdot.size();
    Mat I = zeros(q, q);
    for (std::size_t i = 0; i < q; ++i)
      for (std::size_t j = 0; j < q; ++j) I[i][j] = 0.5 * trace(mul(mul(P, Vdot[i]), mul(P, Vdot[j])));
    return I;
  }
};

// Indicator columns of a factor: level of record r given by level(r).
template <class F>
Mat add_factor(Mat X, std::size_t levels, F level, std::size_t skip_first = 0) {
  for (std::size_t r = 0; r < X.size(); ++r)
    for (std::size_t l = skip_first; l < levels; ++l) X[r].push_back(level(r) == l ? 1.0 : 0.0);
  return X;
}

}  // namespace tarvex::test
