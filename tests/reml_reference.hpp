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

// The products below walk the row-major storage directly: the sanitised test
// build checks every element access, which made the engine's n³ loops the
// slowest part of the suite. The order of the operations is that of the
// element-wise loops, so the results are the same to the bit.
inline Mat transpose(const Mat& a) {
  Mat t(a.cols, a.rows);
  const double* pa = a.v.data();
  double* pt = t.v.data();
  for (i64 i = 0; i < a.rows; ++i)
    for (i64 j = 0; j < a.cols; ++j) pt[j * a.rows + i] = pa[i * a.cols + j];
  return t;
}

inline Mat operator*(const Mat& a, const Mat& b) {
  assert(a.cols == b.rows);
  Mat c(a.rows, b.cols);
  const double* pa = a.v.data();
  const double* pb = b.v.data();
  double* pc = c.v.data();
  for (i64 i = 0; i < a.rows; ++i) {
    double* ci = pc + i * b.cols;
    for (i64 k = 0; k < a.cols; ++k) {
      const double x = pa[i * a.cols + k];
      if (x == 0.0) continue;
      const double* bk = pb + k * b.cols;
      for (i64 j = 0; j < b.cols; ++j) ci[j] += x * bk[j];
    }
  }
  return c;
}

inline Mat operator+(Mat a, const Mat& b) {
  assert(a.rows == b.rows && a.cols == b.cols);
  for (std::size_t k = 0; k < a.v.size(); ++k) a.v[k] += b.v[k];
  return a;
}

inline Mat operator-(Mat a, const Mat& b) {
  assert(a.rows == b.rows && a.cols == b.cols);
  for (std::size_t k = 0; k < a.v.size(); ++k) a.v[k] -= b.v[k];
  return a;
}

inline Mat operator*(double s, Mat a) {
  for (double& x : a.v) x *= s;
  return a;
}

inline double trace(const Mat& a) {
  double t = 0.0;
  for (i64 i = 1; i <= std::min(a.rows, a.cols); ++i) t += a(i, i);
  return t;
}

// tr(A B) without forming A B: each diagonal element is summed as the
// product's would be (k in order, terms with a zero A(i, k) skipped).
inline double trace_of_product(const Mat& a, const Mat& b) {
  assert(a.cols == b.rows);
  const double* pa = a.v.data();
  const double* pb = b.v.data();
  double t = 0.0;
  for (i64 i = 0; i < std::min(a.rows, b.cols); ++i) {
    double d = 0.0;
    for (i64 k = 0; k < a.cols; ++k) {
      const double x = pa[i * a.cols + k];
      if (x == 0.0) continue;
      d += x * pb[k * b.cols + i];
    }
    t += d;
  }
  return t;
}

// x' A y for column vectors x, y.
inline double quadratic(const Mat& x, const Mat& a, const Mat& y) {
  return (transpose(x) * a * y)(1, 1);
}

// Kronecker (direct) product A ⊗ B.
inline Mat kron(const Mat& a, const Mat& b) {
  Mat c(a.rows * b.rows, a.cols * b.cols);
  for (i64 i = 1; i <= a.rows; ++i)
    for (i64 j = 1; j <= a.cols; ++j)
      for (i64 k = 1; k <= b.rows; ++k)
        for (i64 l = 1; l <= b.cols; ++l) c((i - 1) * b.rows + k, (j - 1) * b.cols + l) = a(i, j) * b(k, l);
  return c;
}

// The ar1 correlation matrix of order n, rho^|i - j|, or its first or
// second derivative in rho (derivative 1 or 2).
inline Mat ar1_matrix(i64 n, double rho, int derivative = 0) {
  assert(derivative >= 0 && derivative <= 2);
  Mat m(n, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      const double e = std::fabs(static_cast<double>(i - j));
      if (derivative == 0) m(i, j) = std::pow(rho, e);
      else if (derivative == 1) m(i, j) = e < 1.0 ? 0.0 : e * std::pow(rho, e - 1.0);
      else m(i, j) = e < 2.0 ? 0.0 : e * (e - 1.0) * std::pow(rho, e - 2.0);
    }
  return m;
}

// [A B] side by side.
inline Mat hcat(const Mat& a, const Mat& b) {
  if (a.cols == 0) return b;
  if (b.cols == 0) return a;
  assert(a.rows == b.rows);
  Mat c(a.rows, a.cols + b.cols);
  for (i64 i = 1; i <= a.rows; ++i) {
    for (i64 j = 1; j <= a.cols; ++j) c(i, j) = a(i, j);
    for (i64 j = 1; j <= b.cols; ++j) c(i, a.cols + j) = b(i, j);
  }
  return c;
}

// diag(A, B).
inline Mat block_diagonal(const Mat& a, const Mat& b) {
  Mat c(a.rows + b.rows, a.cols + b.cols);
  for (i64 i = 1; i <= a.rows; ++i)
    for (i64 j = 1; j <= a.cols; ++j) c(i, j) = a(i, j);
  for (i64 i = 1; i <= b.rows; ++i)
    for (i64 j = 1; j <= b.cols; ++j) c(a.rows + i, a.cols + j) = b(i, j);
  return c;
}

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

inline Symmetric_eigen symmetric_eigen(const Mat& a) {
  assert(a.rows == a.cols);
  const blas_int n = static_cast<blas_int>(a.rows);
  Symmetric_eigen e;
  e.values.assign(static_cast<std::size_t>(a.rows), 0.0);
  if (n == 0) return e;
  // Symmetric row-major = column-major; dsyev returns the vectors column-major.
  std::vector<double> w = a.v;
  blas_int lwork = -1, info = 0;
  double query = 0.0;
  dsyev_("V", "L", &n, w.data(), &n, e.values.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<blas_int>(query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &n, w.data(), &n, e.values.data(), work.data(), &lwork, &info, 1, 1);
  assert(info == 0);
  e.vectors = Mat(a.rows, a.rows);
  for (i64 j = 1; j <= a.rows; ++j)
    for (i64 i = 1; i <= a.rows; ++i)
      e.vectors(i, j) = w[static_cast<std::size_t>((j - 1) * a.rows + (i - 1))];
  return e;
}

// Eigenvalues at or below this fraction of the largest magnitude count as zero.
inline constexpr double reml_rank_tolerance = 1e-10;

// Moore-Penrose inverse of a symmetric matrix (the inverse when nonsingular).
inline Mat symmetric_pinv(const Mat& a) {
  const Symmetric_eigen e = symmetric_eigen(a);
  double big = 0.0;
  for (double x : e.values) big = std::fmax(big, std::fabs(x));
  const i64 n = a.rows;
  Mat g(n, n);
  const double* pv = e.vectors.v.data();
  double* pg = g.v.data();
  for (i64 k = 0; k < n; ++k) {
    const double l = e.values[static_cast<std::size_t>(k)];
    if (std::fabs(l) <= reml_rank_tolerance * big) continue;
    for (i64 i = 0; i < n; ++i) {
      const double vik = pv[i * n + k];
      double* gi = pg + i * n;
      for (i64 j = 0; j < n; ++j) gi[j] += vik * pv[j * n + k] / l;
    }
  }
  return g;
}

// Sum of log|λ| over the eigenvalues that are not zero (log|A| when A is
// nonsingular, the log pseudo-determinant otherwise).
inline double symmetric_logdet(const Mat& a) {
  const Symmetric_eigen e = symmetric_eigen(a);
  double big = 0.0;
  for (double x : e.values) big = std::fmax(big, std::fabs(x));
  double s = 0.0;
  for (double x : e.values)
    if (std::fabs(x) > reml_rank_tolerance * big) s += std::log(std::fabs(x));
  return s;
}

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
inline i64 reml_parameter_count(const Reml_model& m) {
  i64 n = static_cast<i64>(m.dR.size());
  for (const auto& t : m.random) n += static_cast<i64>(t.dG.size());
  return n;
}

inline Reml_result reml_evaluate(const Reml_model& m) {
  const i64 n = static_cast<i64>(m.y.size());
  assert(m.R.rows == n && m.R.cols == n);
  assert(m.X.cols == 0 || m.X.rows == n);
  Reml_result r;
  const Mat y = Mat::column(m.y);

  // V and the V̇ in parameter order.
  r.V = m.R;
  Mat Z(n, 0), G(0, 0);
  for (const auto& t : m.random) {
    assert(t.Z.rows == n && t.G.rows == t.Z.cols);
    r.V = r.V + t.Z * t.G * transpose(t.Z);
    for (const Mat& d : t.dG) r.Vdot.push_back(t.Z * d * transpose(t.Z));
    Z = hcat(Z, t.Z);
    G = block_diagonal(G, t.G);
  }
  for (const Mat& d : m.dR) r.Vdot.push_back(d);

  r.Vinv = symmetric_pinv(r.V);
  r.logdet_V = symmetric_logdet(r.V);
  Mat X = m.X.cols == 0 ? Mat(n, 0) : m.X;
  const Mat VinvX = r.Vinv * X;
  const Mat XVX = transpose(X) * VinvX;
  const Mat XVXg = symmetric_pinv(XVX);
  r.logdet_XVX = symmetric_logdet(XVX);
  {
    const Symmetric_eigen e = symmetric_eigen(XVX);
    double big = 0.0;
    for (double x : e.values) big = std::fmax(big, std::fabs(x));
    for (double x : e.values)
      if (std::fabs(x) > reml_rank_tolerance * big) ++r.rank_X;
  }
  r.P = r.Vinv - VinvX * XVXg * transpose(VinvX);
  r.Py = r.P * y;
  r.yPy = (transpose(y) * r.Py)(1, 1);
  r.loglik = -0.5 * (r.logdet_V + r.logdet_XVX + r.yPy);

  const i64 np = static_cast<i64>(r.Vdot.size());
  r.scores.assign(static_cast<std::size_t>(np), 0.0);
  r.ai = Mat(np, np);
  std::vector<Mat> q;  // working variates V̇_i P y
  for (i64 i = 1; i <= np; ++i) {
    const Mat& vd = r.Vdot[static_cast<std::size_t>(i - 1)];
    q.push_back(vd * r.Py);
    r.scores[static_cast<std::size_t>(i - 1)] =
        -0.5 * trace_of_product(r.P, vd) + 0.5 * (transpose(r.Py) * q.back())(1, 1);
  }
  for (i64 i = 1; i <= np; ++i)
    for (i64 j = 1; j <= np; ++j)
      r.ai(i, j) = 0.5 * quadratic(q[static_cast<std::size_t>(i - 1)], r.P,
                                   q[static_cast<std::size_t>(j - 1)]);

  // Mixed-model equations.
  r.W = hcat(X, Z);
  const Mat Rinv = symmetric_pinv(m.R);
  r.logdet_R = symmetric_logdet(m.R);
  r.logdet_G = G.rows == 0 ? 0.0 : symmetric_logdet(G);
  r.C = transpose(r.W) * Rinv * r.W;
  if (G.rows > 0) {
    const Mat Ginv = symmetric_pinv(G);
    for (i64 i = 1; i <= G.rows; ++i)
      for (i64 j = 1; j <= G.rows; ++j) r.C(X.cols + i, X.cols + j) += Ginv(i, j);
  }
  r.Cinv = symmetric_pinv(r.C);
  r.logdet_C = symmetric_logdet(r.C);
  r.rhs = transpose(r.W) * Rinv * y;
  r.solution = r.Cinv * r.rhs;
  r.loglik_mme = -0.5 * (r.logdet_C + r.logdet_R + r.logdet_G + r.yPy);
  return r;
}

// Central differences (step h relative to max(|θ_i|, 1)) of the REML
// log-likelihood of the models that `build` makes from a parameter vector.
inline std::vector<double> reml_loglik_gradient_fd(
    const std::function<Reml_model(const std::vector<double>&)>& build,
    const std::vector<double>& theta, double h = 1e-5) {
  std::vector<double> g(theta.size(), 0.0);
  for (std::size_t i = 0; i < theta.size(); ++i) {
    const double step = h * std::fmax(std::fabs(theta[i]), 1.0);
    std::vector<double> up = theta, down = theta;
    up[i] += step;
    down[i] -= step;
    g[i] = (reml_evaluate(build(up)).loglik - reml_evaluate(build(down)).loglik) / (2.0 * step);
  }
  return g;
}

// The REML maximum of the models that `build` makes, by Fisher scoring with
// the engine's AI matrix from theta (in the engine's parameter order: the
// random terms' parameters, then the residual's): each step is halved while it leaves the
// parameter space (`inside`, none: everywhere) or lowers the likelihood, and
// the search stops once no parameter moves by more than 1e-11 relative to
// max(1, |theta_i|).
inline std::vector<double> reml_maximum(const std::function<Reml_model(const std::vector<double>&)>& build,
                                        std::vector<double> theta,
                                        const std::function<bool(const std::vector<double>&)>& inside = {},
                                        double tolerance = 1e-11) {
  const std::size_t np = theta.size();
  for (int it = 0; it < 200; ++it) {
    const Reml_result r = reml_evaluate(build(theta));
    const Mat inv = symmetric_pinv(r.ai);
    std::vector<double> step(np, 0.0);
    for (std::size_t i = 0; i < np; ++i)
      for (std::size_t j = 0; j < np; ++j)
        step[i] += inv(static_cast<i64>(i + 1), static_cast<i64>(j + 1)) * r.scores[j];
    // No step that stays inside and keeps the likelihood: theta is the
    // maximum within the parameter space as far as Fisher scoring can tell.
    std::vector<double> next = theta;
    for (double t = 1.0; t > 1e-6; t /= 2.0) {
      std::vector<double> trial = theta;
      for (std::size_t i = 0; i < np; ++i) trial[i] += t * step[i];
      if ((!inside || inside(trial)) && reml_evaluate(build(trial)).loglik >= r.loglik - 1e-12) {
        next = trial;
        break;
      }
    }
    double change = 0.0;
    for (std::size_t i = 0; i < np; ++i)
      change = std::max(change, std::fabs(next[i] - theta[i]) / std::max(1.0, std::fabs(theta[i])));
    theta = next;
    if (change < tolerance) break;
  }
  return theta;
}

}  // namespace tarvex::test
