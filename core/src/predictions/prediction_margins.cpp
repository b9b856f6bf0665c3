// Fitted margins of a two-way prediction table (see the header).
#include "predictions/prediction_margins.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex {

namespace {

using i64 = std::int64_t;

// A pivot at or below this is singular in the additive fit (the cross
// products are counts of cells).
constexpr double singular_pivot = 1e-8;

struct Dense {
  i64 n = 0;
  std::vector<double> a;
  explicit Dense(i64 order) : n(order), a(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(i64 i, i64 j) { return a[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }
  double operator()(i64 i, i64 j) const { return a[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }
};

// The coded row of the additive model for cell (a, b): the mean, the nB - 1
// column effects, the nA - 1 row effects; the last level of each set is
// minus the sum of the others. Either level may be 0 to leave its set out.
std::vector<double> coded_row(i64 a, i64 b, i64 nA, i64 nB) {
  std::vector<double> x(static_cast<std::size_t>(nA + nB - 1), 0.0);
  x[0] = 1.0;
  if (b >= 1) {
    for (i64 q = 1; q < nB; ++q) x[static_cast<std::size_t>(q)] = b < nB ? (q == b ? 1.0 : 0.0) : -1.0;
  }
  if (a >= 1) {
    for (i64 q = 1; q < nA; ++q)
      x[static_cast<std::size_t>(nB - 1 + q)] = a < nA ? (q == a ? 1.0 : 0.0) : -1.0;
  }
  return x;
}

// In-place inverse of a symmetric positive definite matrix by Gauss-Jordan
// sweeps from the last pivot; returns the number of singular pivots (the
// matrix is then not used).
i64 sweep_inverse(Dense& m) {
  const i64 n = m.n;
  i64 failures = 0;
  for (i64 k = n; k >= 1; --k) {
    const double d = m(k, k);
    if (d <= singular_pivot) {
      ++failures;
      continue;
    }
    for (i64 i = 1; i <= n; ++i) {
      if (i == k) continue;
      const double f = m(i, k) / d;
      if (f == 0.0) continue;
      for (i64 j = 1; j <= n; ++j)
        if (j != k) m(i, j) -= f * m(k, j);
    }
    for (i64 j = 1; j <= n; ++j)
      if (j != k) {
        m(k, j) /= d;
        m(j, k) = m(k, j);
      }
    m(k, k) = -1.0 / d;
  }
  for (double& v : m.a) v = -v;
  return failures;
}

}  // namespace

Fitted_margins g5vprz(Error_handler& errh, const Statement_predictions& pv, i64 nB, i64 nA) {
  Frame frame(errh, "G5VPRZ");
  Fitted_margins out;
  const i64 m = nA + nB;
  const i64 cells = nA * nB;
  out.margin.assign(static_cast<std::size_t>(m + 1), 0.0);
  out.variance.assign(static_cast<std::size_t>(m + 1), 0.0);
  out.flag.assign(static_cast<std::size_t>(m + 1), 1);
  out.cell_value.assign(static_cast<std::size_t>(cells + 1), 0.0);
  out.cell_variance.assign(static_cast<std::size_t>(cells + 1), 0.0);
  const auto cell = [nB](i64 a, i64 b) { return (a - 1) * nB + b; };
  const auto cov = [&](i64 j, i64 k) { return j == k ? pv.variance(k) : pv.covariance(j, k); };

  std::vector<i64> kept;  // the estimable cells
  for (i64 k = 1; k <= cells; ++k)
    if (pv.estimable(k)) kept.push_back(k);
  const auto w = static_cast<i64>(kept.size());

  if (w == cells) {
    // Plain means; the variance of a mean is the sum of its cells'
    // covariance block over the square of their number.
    for (i64 b = 1; b <= nB; ++b) {
      double s = 0.0, v = 0.0;
      for (i64 a = 1; a <= nA; ++a) {
        s += pv.value(cell(a, b));
        for (i64 a2 = 1; a2 <= nA; ++a2) v += cov(cell(a, b), cell(a2, b));
      }
      out.margin[static_cast<std::size_t>(b)] = s / static_cast<double>(nA);
      out.variance[static_cast<std::size_t>(b)] = v / static_cast<double>(nA * nA);
    }
    for (i64 a = 1; a <= nA; ++a) {
      double s = 0.0, v = 0.0;
      for (i64 b = 1; b <= nB; ++b) {
        s += pv.value(cell(a, b));
        for (i64 b2 = 1; b2 <= nB; ++b2) v += cov(cell(a, b), cell(a, b2));
      }
      out.margin[static_cast<std::size_t>(nB + a)] = s / static_cast<double>(nB);
      out.variance[static_cast<std::size_t>(nB + a)] = v / static_cast<double>(nB * nB);
    }
    return out;
  }

  // The additive model on the estimable cells: A = (X'X)^-1, beta = A X'y.
  const i64 np = m - 1;
  std::vector<std::vector<double>> x;
  x.reserve(static_cast<std::size_t>(w));
  for (const i64 k : kept) x.push_back(coded_row((k - 1) / nB + 1, (k - 1) % nB + 1, nA, nB));
  Dense inv(np);
  std::vector<double> xty(static_cast<std::size_t>(np), 0.0);
  for (std::size_t r = 0; r < x.size(); ++r) {
    const double y = pv.value(kept[r]);
    for (i64 i = 1; i <= np; ++i) {
      const double xi = x[r][static_cast<std::size_t>(i - 1)];
      if (xi == 0.0) continue;
      xty[static_cast<std::size_t>(i - 1)] += xi * y;
      for (i64 j = 1; j <= np; ++j) inv(i, j) += xi * x[r][static_cast<std::size_t>(j - 1)];
    }
  }
  out.failures = sweep_inverse(inv);
  if (out.failures > 0) return out;
  std::vector<double> beta(static_cast<std::size_t>(np), 0.0);
  for (i64 i = 1; i <= np; ++i)
    for (i64 j = 1; j <= np; ++j) beta[static_cast<std::size_t>(i - 1)] += inv(i, j) * xty[static_cast<std::size_t>(j - 1)];
  // var(beta) = A (X' V X) A, with X'VX formed one row of V at a time.
  Dense xvx(np);
  std::vector<double> t(static_cast<std::size_t>(np));
  for (std::size_t r = 0; r < x.size(); ++r) {
    std::fill(t.begin(), t.end(), 0.0);
    for (std::size_t q = 0; q < x.size(); ++q) {
      const double v = cov(kept[r], kept[q]);
      if (v == 0.0) continue;
      for (i64 i = 0; i < np; ++i) t[static_cast<std::size_t>(i)] += v * x[q][static_cast<std::size_t>(i)];
    }
    for (i64 i = 1; i <= np; ++i) {
      const double xi = x[r][static_cast<std::size_t>(i - 1)];
      if (xi == 0.0) continue;
      for (i64 j = 1; j <= np; ++j) xvx(i, j) += xi * t[static_cast<std::size_t>(j - 1)];
    }
  }
  Dense vb(np), tmp(np);
  for (i64 i = 1; i <= np; ++i)
    for (i64 j = 1; j <= np; ++j) {
      double s = 0.0;
      for (i64 q = 1; q <= np; ++q) s += inv(i, q) * xvx(q, j);
      tmp(i, j) = s;
    }
  for (i64 i = 1; i <= np; ++i)
    for (i64 j = 1; j <= np; ++j) {
      double s = 0.0;
      for (i64 q = 1; q <= np; ++q) s += tmp(i, q) * inv(q, j);
      vb(i, j) = s;
    }
  const auto fitted = [&](const std::vector<double>& f, double& value, double& variance) {
    value = 0.0;
    variance = 0.0;
    for (i64 i = 1; i <= np; ++i) {
      const double fi = f[static_cast<std::size_t>(i - 1)];
      if (fi == 0.0) continue;
      value += fi * beta[static_cast<std::size_t>(i - 1)];
      for (i64 j = 1; j <= np; ++j) variance += fi * vb(i, j) * f[static_cast<std::size_t>(j - 1)];
    }
  };
  for (i64 a = 1; a <= nA; ++a)
    for (i64 b = 1; b <= nB; ++b) {
      const i64 k = cell(a, b);
      if (pv.estimable(k)) continue;
      fitted(coded_row(a, b, nA, nB), out.cell_value[static_cast<std::size_t>(k)],
             out.cell_variance[static_cast<std::size_t>(k)]);
      const i64 code = pv.columns(2, pv.p + k);
      auto& fb = out.flag[static_cast<std::size_t>(b)];
      auto& fa = out.flag[static_cast<std::size_t>(nB + a)];
      fb = std::min(fb, code);
      fa = std::min(fa, code);
    }
  for (i64 b = 1; b <= nB; ++b)
    fitted(coded_row(0, b, nA, nB), out.margin[static_cast<std::size_t>(b)], out.variance[static_cast<std::size_t>(b)]);
  for (i64 a = 1; a <= nA; ++a)
    fitted(coded_row(a, 0, nA, nB), out.margin[static_cast<std::size_t>(nB + a)],
           out.variance[static_cast<std::size_t>(nB + a)]);
  return out;
}

}  // namespace tarvex
