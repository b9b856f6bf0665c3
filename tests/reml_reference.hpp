// A small dense REML engine, the independent reference for the sparse
// absorption, the average-information matrix, the selected inverse and the
// scores. Everything is formed explicitly from V = Z G Z' + R with LAPACK
// (eigen-decompositions, so rank-deficient X and singular C are handled by
// generalised inverses); nothing here shares code with the library.
//
// Use:
//   test::Reml_model m;
//   m.y = {...};                       // n observations
//   m.X = test::Mat(n, p);             // fixed-effect design (may be rank-deficient)
//   m.random.push_back({.Z = Z, .G = G, .dG = {dG_1, dG_2}});   // one entry per random term
//   m.R = R; m.dR = {dR_1};            // residual covariance and its derivatives
//   test::Reml_result r = test::reml_evaluate(m);
// The variance parameters are numbered in the order their derivative
// matrices are listed: the dG of random term 1, of term 2, …, then the dR.
// V̇_i = Z_k dG Z_k' for a parameter of term k, dR for a residual one.
//   r.loglik     = -½ (log|V| + log|X'V⁻¹X| + y'Py)      (additive constants omitted)
//   r.loglik_mme = -½ (log|C| + log|R| + log|G| + y'Py)   (the same number when X has full rank)
//   r.scores(i)  = -½ tr(P V̇_i) + ½ y'P V̇_i P y
//   r.ai(i, j)   =  ½ y'P V̇_i P V̇_j P y
//   r.C          = W'R⁻¹W + diag(0, G⁻¹), W = [X Z], Z = [Z_1 Z_2 …]
//   r.Cinv       = C⁻¹ (the Moore-Penrose inverse when C is singular)
//   r.solution   = C⁻¹ W'R⁻¹y: the BLUEs (first p) followed by the BLUPs
// `test::reml_loglik_gradient_fd(builder, theta, h)` gives central finite
// differences of r.loglik for a model built from a parameter vector, and
// `test::reml_maximum(builder, theta, inside)` its REML maximum.
// Matrices are 1-based (row, column), row-major inside.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "numerics/blas_lapack.hpp"

namespace tarvex::test {

using i64 = std::int64_t;

// A plain rectangular matrix (a column vector is a Mat with one column).
struct Mat {
  i64 rows = 0;
  i64 cols = 0;
  std::vector<double> v;  // row-major

  Mat() = default;
  Mat(i64 r, i64 c) : rows(r), cols(c), v(static_cast<std::size_t>(r * c), 0.0) {}
  double& operator()(i64 i, i64 j) {
    assert(i >= 1 && i <= rows && j >= 1 && j <= cols);
    return v[static_cast<std::size_t>((i - 1) * cols + (j - 1))];
  }
  double operator()(i64 i, i64 j) const {
    assert(i >= 1 && i <= rows && j >= 1 && j <= cols);
    return v[static_cast<std::size_t>((i - 1) * cols + (j - 1))];
  }
  static Mat identity(i64 n) {
    Mat a(n, n);
    for (i64 i = 1; i <= n; ++i) a(i, i) = 1.0;
    return a;
  }
  static Mat column(const std::vector<double>& x) {
    Mat a(static_cast<i64>(x.size()), 1);
    a.v = x;
    return a;
  }
};

Mat transpose(const Mat& a);

Mat operator*(const Mat& a, const Mat& b);

Mat operator+(Mat a, const Mat& b);

Mat operator-(Mat a, const Mat& b);

Mat operator*(double s, Mat a);

double trace(const Mat& a);

// tr(A B) without forming A B: each diagonal element is summed as the
// product's would be (k in order, terms with a zero A(i, k) skipped).
double trace_of_product(const Mat& a, const Mat& b);

// x' A y for column vectors x, y.
double quadratic(const Mat& x, const Mat& a, const Mat& y);

// Kronecker (direct) product A ⊗ B.
Mat kron(const Mat& a, const Mat& b);

// The ar1 correlation matrix of order n, rho^|i - j|, or its first or
// second derivative in rho (derivative 1 or 2).
Mat ar1_matrix(i64 n, double rho, int derivative = 0);

// [A B] side by side.
Mat hcat(const Mat& a, const Mat& b);

// diag(A, B).
Mat block_diagonal(const Mat& a, const Mat& b);

// A draw of N(0, V) as L w, L L' = V by a plain-loop Cholesky factor (a
// pivot at or below zero leaves its column at zero) and w standard normals
// taken from `normal` in order. No LAPACK: the draw does not depend on a
// LAPACK build or its thread count.
template <class Normal>
std::vector<double> cholesky_draw(const Mat& v, Normal&& normal) {
  const i64 n = v.rows;
  Mat l(n, n);
  for (i64 j = 1; j <= n; ++j) {
    double d = v(j, j);
    for (i64 k = 1; k < j; ++k) d -= l(j, k) * l(j, k);
    l(j, j) = std::sqrt(std::max(d, 0.0));
    for (i64 i = j + 1; i <= n; ++i) {
      double e = v(i, j);
      for (i64 k = 1; k < j; ++k) e -= l(i, k) * l(j, k);
      l(i, j) = l(j, j) > 0.0 ? e / l(j, j) : 0.0;
    }
  }
  std::vector<double> w(static_cast<std::size_t>(n)), u(static_cast<std::size_t>(n), 0.0);
  for (double& x : w) x = normal();
  for (i64 a = 1; a <= n; ++a)
    for (i64 k = 1; k <= a; ++k) u[std::size_t(a - 1)] += l(a, k) * w[std::size_t(k - 1)];
  return u;
}

// Eigen-decomposition of a symmetric matrix by LAPACK dsyev: values
// ascending, vectors as the columns of `vectors`.
struct Symmetric_eigen {
  std::vector<double> values;
  Mat vectors;
};

Symmetric_eigen symmetric_eigen(const Mat& a);

// Eigenvalues at or below this fraction of the largest magnitude count as zero.
inline constexpr double reml_rank_tolerance = 1e-10;

// Moore-Penrose inverse of a symmetric matrix (the inverse when nonsingular).
Mat symmetric_pinv(const Mat& a);

// Sum of log|λ| over the eigenvalues that are not zero (log|A| when A is
// nonsingular, the log pseudo-determinant otherwise).
double symmetric_logdet(const Mat& a);

struct Reml_random_term {
  Mat Z;                // n × q design of the term
  Mat G;                // q × q covariance at the current parameters
  std::vector<Mat> dG;  // ∂G/∂θ for each of the term's parameters
};

struct Reml_model {
  std::vector<double> y;
  Mat X;  // n × p (p may be 0)
  std::vector<Reml_random_term> random;
  Mat R;                // n × n residual covariance
  std::vector<Mat> dR;  // ∂R/∂θ for each residual parameter
};

struct Reml_result {
  double loglik = 0.0;      // -½ (log|V| + log|X'V⁻¹X| + y'Py)
  double loglik_mme = 0.0;  // -½ (log|C| + log|R| + log|G| + y'Py)
  double logdet_V = 0.0, logdet_XVX = 0.0, logdet_C = 0.0, logdet_R = 0.0, logdet_G = 0.0;
  double yPy = 0.0;
  i64 rank_X = 0;  // rank of X'V⁻¹X
  Mat V, Vinv, P;
  std::vector<Mat> Vdot;       // V̇_i in parameter order
  std::vector<double> scores;  // -½ tr(P V̇_i) + ½ y'P V̇_i P y
  Mat ai;                      // ½ y'P V̇_i P V̇_j P y
  Mat W;                       // [X Z]
  Mat C, Cinv;                 // mixed-model coefficient matrix and its (pseudo-)inverse
  Mat rhs;                     // W'R⁻¹y
  Mat solution;                // C⁻¹ W'R⁻¹y: BLUEs then BLUPs
  Mat Py;                      // P y (= R⁻¹ (y - W solution))
};

// Number of variance parameters of a model.
i64 reml_parameter_count(const Reml_model& m);

Reml_result reml_evaluate(const Reml_model& m);

// Central differences (step h relative to max(|θ_i|, 1)) of the REML
// log-likelihood of the models that `build` makes from a parameter vector.
std::vector<double> reml_loglik_gradient_fd(const std::function<Reml_model(const std::vector<double>&)>& build,
                                            const std::vector<double>& theta, double h = 1e-5);

// The REML maximum of the models that `build` makes, by Fisher scoring with
// the engine's AI matrix from theta (in the engine's parameter order: the
// random terms' parameters, then the residual's): each step is halved while it leaves the
// parameter space (`inside`, none: everywhere) or lowers the likelihood, and
// the search stops once no parameter moves by more than 1e-11 relative to
// max(1, |theta_i|).
std::vector<double> reml_maximum(const std::function<Reml_model(const std::vector<double>&)>& build,
                                 std::vector<double> theta,
                                 const std::function<bool(const std::vector<double>&)>& inside = {},
                                 double tolerance = 1e-11);

}  // namespace tarvex::test
