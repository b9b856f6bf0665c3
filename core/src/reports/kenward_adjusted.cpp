// The bias-adjusted fixed-effect variance matrix from second differences of
// the fixed-effect matrix along the eigenvectors of W on the natural scale.
#include "reports/kenward_adjusted.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Relative size of a step along an eigenvector: the largest relative change
// of any parameter. Central second differences lose about eps/step^2 of the
// matrix to rounding and gain an error of order step^2 from the fourth
// derivative; 1e-3 keeps both near 1e-7 of the correction.
constexpr double relative_step = 1e-3;
// Rows of aliased equations (zero diagonal) keep the plain matrix.
constexpr double active_diagonal = 1e-12;

// Eigenvalues and eigenvectors of a small symmetric matrix (full storage,
// q x q, column-major) by cyclic Jacobi rotations: the vectors overwrite v
// (column k the vector of value k).
void symmetric_eigen(i64 q, std::vector<double>& a, std::vector<double>& values, std::vector<double>& v) {
  auto at = [q](std::vector<double>& m, i64 i, i64 j) -> double& { return m[static_cast<std::size_t>(j * q + i)]; };
  v.assign(static_cast<std::size_t>(q * q), 0.0);
  for (i64 i = 0; i < q; ++i) at(v, i, i) = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, scale = 0.0;
    for (i64 i = 0; i < q; ++i)
      for (i64 j = 0; j < q; ++j) (i == j ? scale : off) += at(a, i, j) * at(a, i, j);
    if (off <= 1e-30 * std::max(scale, 1e-300)) break;
    for (i64 p = 0; p < q; ++p)
      for (i64 r = p + 1; r < q; ++r) {
        const double apr = at(a, p, r);
        if (apr == 0.0) continue;
        const double theta = (at(a, r, r) - at(a, p, p)) / (2.0 * apr);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (i64 k = 0; k < q; ++k) {
          const double akp = at(a, k, p), akr = at(a, k, r);
          at(a, k, p) = c * akp - s * akr;
          at(a, k, r) = s * akp + c * akr;
        }
        for (i64 k = 0; k < q; ++k) {
          const double apk = at(a, p, k), ark = at(a, r, k);
          at(a, p, k) = c * apk - s * ark;
          at(a, r, k) = s * apk + c * ark;
        }
        for (i64 k = 0; k < q; ++k) {
          const double vkp = at(v, k, p), vkr = at(v, k, r);
          at(v, k, p) = c * vkp - s * vkr;
          at(v, k, r) = s * vkp + c * vkr;
        }
      }
  }
  values.assign(static_cast<std::size_t>(q), 0.0);
  for (i64 i = 0; i < q; ++i) values[static_cast<std::size_t>(i)] = at(a, i, i);
}

}  // namespace

void kenward_adjusted_matrix(Error_handler& errh, const Kenward_adjusted_args& a) {
  Frame frame(errh, "KENWARD_ADJUSTED_MATRIX");
  const i64 n = a.n, q = a.q, len = packed_size(n), c = a.residual_column;
  const Array1<double>& theta = *a.theta;
  Array1<double> base, plus, minus, correction, values;
  if (!base.try_allocate(1, std::max<i64>(len, 1), 0.0) || !plus.try_allocate(1, std::max<i64>(len, 1), 0.0) ||
      !minus.try_allocate(1, std::max<i64>(len, 1), 0.0) ||
      !correction.try_allocate(1, std::max<i64>(len, 1), 0.0) || !values.try_allocate(1, std::max<i64>(q, 1), 0.0)) {
    eht_add_alloc_fail(errh, 4 * len);
    return;
  }
  for (i64 k = 1; k <= q; ++k) values(k) = theta(k);
  if (!a.evaluate(errh, values, base) || errh.terminate) return;

  // The natural parameters v and the Jacobian J = dv/dtheta: v_k =
  // S^p_k theta_k, S the residual scale (itself a natural parameter).
  // The residual scale's own entry holds its value relative to s (1 when it
  // is the scale): its natural value is s.
  const double S = c >= 1 ? a.s : 1.0;
  std::vector<double> v(static_cast<std::size_t>(q)), J(static_cast<std::size_t>(q * q), 0.0);
  auto Jat = [&](i64 i, i64 j) -> double& { return J[static_cast<std::size_t>((j - 1) * q + (i - 1))]; };
  for (i64 k = 1; k <= q; ++k) {
    const double p = k == c ? 0.0 : (*a.power)(k);
    v[static_cast<std::size_t>(k - 1)] = k == c ? S : std::pow(S, p) * theta(k);
    Jat(k, k) = std::pow(S, p);
    if (c >= 1 && k != c && p != 0.0) Jat(k, c) = p * std::pow(S, p - 1.0) * theta(k);
  }
  // W on the natural scale, J W J', held parameters taking no part.
  auto w = [&](i64 i, i64 j) {
    if ((*a.varies)(i) == 0 || (*a.varies)(j) == 0) return 0.0;
    return (*a.W)(i >= j ? packed_lower(i, j) : packed_lower(j, i));
  };
  std::vector<double> JW(static_cast<std::size_t>(q * q), 0.0), Wv(static_cast<std::size_t>(q * q), 0.0);
  for (i64 i = 1; i <= q; ++i)
    for (i64 l = 1; l <= q; ++l) {
      double sum = 0.0;
      for (i64 k = 1; k <= q; ++k)
        if (Jat(i, k) != 0.0) sum += Jat(i, k) * w(k, l);
      JW[static_cast<std::size_t>((l - 1) * q + (i - 1))] = sum;
    }
  for (i64 i = 1; i <= q; ++i)
    for (i64 j = 1; j <= q; ++j) {
      double sum = 0.0;
      for (i64 l = 1; l <= q; ++l)
        if (Jat(j, l) != 0.0) sum += JW[static_cast<std::size_t>((l - 1) * q + (i - 1))] * Jat(j, l);
      Wv[static_cast<std::size_t>((j - 1) * q + (i - 1))] = sum;
    }
  std::vector<double> lambda, E;
  symmetric_eigen(q, Wv, lambda, E);
  double largest = 0.0;
  for (double l : lambda) largest = std::max(largest, std::abs(l));

  // Sum over the eigenvectors e_k of lambda_k d2(Phi)/dt2 along v + t e_k.
  auto evaluate_at = [&](const std::vector<double>& vv, Array1<double>& out) {
    const double Sv = c >= 1 ? vv[static_cast<std::size_t>(c - 1)] : 1.0;
    for (i64 k = 1; k <= q; ++k)
      values(k) = k == c ? theta(k) : vv[static_cast<std::size_t>(k - 1)] / std::pow(Sv, (*a.power)(k));
    if (!a.evaluate(errh, values, out) || errh.terminate) return false;
    // The packed store is the fixed-effect matrix per unit of the scale.
    const double ratio = c >= 1 ? Sv / S : 1.0;
    if (ratio != 1.0)
      for (i64 e = 1; e <= len; ++e) out(e) *= ratio;
    return true;
  };
  std::vector<double> shifted(static_cast<std::size_t>(q));
  for (i64 k = 0; k < q; ++k) {
    const double l = lambda[static_cast<std::size_t>(k)];
    if (!(std::abs(l) > 1e-14 * largest)) continue;
    double reach = 0.0;
    for (i64 i = 0; i < q; ++i) {
      const double e = E[static_cast<std::size_t>(k * q + i)];
      const double vi = v[static_cast<std::size_t>(i)];
      if (e != 0.0 && vi != 0.0) reach = std::max(reach, std::abs(e / vi));
      // A correlation keeps the same relative room to its bound.
      if (e != 0.0 && a.bounded != nullptr && (*a.bounded)(i + 1) == 1 && std::abs(vi) < 1.0)
        reach = std::max(reach, std::abs(e) / (1.0 - std::abs(vi)));
    }
    if (!(reach > 0.0)) continue;
    const double h = relative_step / reach;
    for (int sign : {1, -1}) {
      for (i64 i = 0; i < q; ++i)
        shifted[static_cast<std::size_t>(i)] =
            v[static_cast<std::size_t>(i)] + sign * h * E[static_cast<std::size_t>(k * q + i)];
      if (!evaluate_at(shifted, sign > 0 ? plus : minus)) return;
    }
    const double f = l / (h * h);
    for (i64 e = 1; e <= len; ++e) correction(e) += f * (plus(e) - 2.0 * base(e) + minus(e));
  }
  Array1<double>& out = *a.adjusted;
  for (i64 j = 2; j <= n; ++j) {
    const bool active = base(packed_lower(j, j)) > active_diagonal;
    for (i64 k = 2; k <= j; ++k) {
      const i64 e = packed_lower(j, k);
      out(e) = active ? base(e) - correction(e) : base(e);
    }
  }
}

}  // namespace tarvex

