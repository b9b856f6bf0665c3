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

inline Mat zeros(std::size_t r, std::size_t c) { return Mat(r, std::vector<double>(c, 0.0)); }
inline Mat identity(std::size_t n) {
  Mat m = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) m[i][i] = 1.0;
  return m;
}
inline Mat transpose(const Mat& a) {
  Mat t = zeros(a[0].size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}
inline Mat mul(const Mat& a, const Mat& b) {
  Mat c = zeros(a.size(), b[0].size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k) {
      const double x = a[i][k];
      if (x == 0.0) continue;
      for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += x * b[k][j];
    }
  return c;
}
inline Mat add(const Mat& a, const Mat& b, double sb = 1.0) {
  Mat c = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) c[i][j] += sb * b[i][j];
  return c;
}
inline double trace(const Mat& a) {
  double t = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) t += a[i][i];
  return t;
}
// Gauss-Jordan with partial pivoting (the matrices here are non-singular).
inline Mat inverse(Mat a) {
  const std::size_t n = a.size();
  Mat r = identity(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(a[i][k]) > std::abs(a[piv][k])) piv = i;
    std::swap(a[k], a[piv]);
    std::swap(r[k], r[piv]);
    const double p = a[k][k];
    for (std::size_t j = 0; j < n; ++j) {
      a[k][j] /= p;
      r[k][j] /= p;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      const double m = a[i][k];
      if (m == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        a[i][j] -= m * a[k][j];
        r[i][j] -= m * r[k][j];
      }
    }
  }
  return r;
}
// Lower triangle of a symmetric matrix into the packed layout, with `pad`
// leading rows and columns of zeros (pad = 1 leaves room for a border).
inline Array1<double> pack(const Mat& a, std::size_t pad = 0) {
  const std::int64_t n = static_cast<std::int64_t>(a.size() + pad);
  Array1<double> p(1, std::max<std::int64_t>(n * (n + 1) / 2, 1), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      p(packed_lower(static_cast<std::int64_t>(i + pad + 1), static_cast<std::int64_t>(j + pad + 1))) = a[i][j];
  return p;
}
inline Mat unpack(const Array1<double>& p, std::size_t n) {
  Mat a = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      a[i][j] = a[j][i] = p(packed_lower(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(j + 1)));
  return a;
}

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
