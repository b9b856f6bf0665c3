// Eigen-decomposition g5vvev and the eigenvalue repair g5vvpd / g5vvus (see
// g5vvev.hpp). The decomposition reduces A to tridiagonal form by Householder
// reflections (accumulated, to carry the vectors back), finds each
// eigenvalue by bisection on Sturm counts of the scaled tridiagonal matrix
// to a relative width of 1e-6, and each wanted vector by one solve of the
// pivoted factorisation of T - lambda I against a vector of ones, made
// orthogonal to the vectors before it (repeated eigenvalues).
#include "variance_structures/g5vvev.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/packed_storage.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {

constexpr double bisection_width = 1e-6;
constexpr double tiny_pivot = 1e-10;
constexpr double component_cap = 1e10;
// Share of a new vector that must survive its orthogonalisation.
constexpr double independent_enough = 0.1;

// Number of eigenvalues of the tridiagonal (d, e) below x, by the signs of
// the pivots of the L D L' factorisation of T - x I (equivalent to the sign
// changes of its Sturm sequence).
i64 count_below(const std::vector<double>& d, const std::vector<double>& e, double x) {
  i64 count = 0;
  double q = 1.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double off = i == 0 ? 0.0 : e[i - 1] * e[i - 1] / q;
    q = d[i] - x - off;
    if (q == 0.0) q = -1e-300;
    if (q < 0.0) ++count;
  }
  return count;
}

}  // namespace

void g5vvev(Error_handler& errh, const G5vvev_args& g) {
  Frame frame(errh, "G5VVEV");
  const i64 n = g.n, ld = g.ld, nv = std::llabs(g.k);
  g.status = g5vvev_ok;
  if (n <= 0) return;
  auto a = [&](i64 i, i64 j) -> double& { return g.a((j - 1) * ld + i); };
  if (g.values.size() < n) g.values = Array1<double>::sized(n);
  if (nv > 0 && g.scaled.size() < ld * nv) g.scaled = Array1<double>::sized(ld * nv);
  if (n == 1) {
    g.values(1) = a(1, 1);
    if (nv > 0) {
      g.scaled(1) = a(1, 1);
      a(1, 1) = 1.0;
    }
    return;
  }
  const auto sz = static_cast<std::size_t>(n);
  std::vector<double> m(sz * sz), q(sz * sz, 0.0);  // working copy and the accumulated reflections
  auto mm = [&](i64 i, i64 j) -> double& { return m[static_cast<std::size_t>((j - 1) * n + i - 1)]; };
  auto qq = [&](i64 i, i64 j) -> double& { return q[static_cast<std::size_t>((j - 1) * n + i - 1)]; };
  for (i64 i = 1; i <= n; ++i) {
    qq(i, i) = 1.0;
    for (i64 j = 1; j <= n; ++j) mm(i, j) = a(i, j);
  }
  std::vector<double> v(sz), p(sz);
  for (i64 k = 1; k <= n - 2; ++k) {
    bool zero = true;
    for (i64 i = k + 2; i <= n; ++i) zero = zero && mm(i, k) == 0.0;
    if (zero) {
      g.status = g5vvev_zero_column;
      return;
    }
    double norm = 0.0;
    for (i64 i = k + 1; i <= n; ++i) norm += mm(i, k) * mm(i, k);
    norm = std::sqrt(norm);
    const double alpha = mm(k + 1, k) >= 0.0 ? -norm : norm;
    double vv = 0.0;
    for (i64 i = 1; i <= n; ++i) v[static_cast<std::size_t>(i - 1)] = i <= k ? 0.0 : mm(i, k);
    v[static_cast<std::size_t>(k)] -= alpha;
    for (double x : v) vv += x * x;
    // M := H M H with H = I - 2 v v' / v'v; Q := Q H.
    for (i64 j = 1; j <= n; ++j) {
      double s = 0.0;
      for (i64 i = k + 1; i <= n; ++i) s += v[static_cast<std::size_t>(i - 1)] * mm(i, j);
      s *= 2.0 / vv;
      for (i64 i = k + 1; i <= n; ++i) mm(i, j) -= s * v[static_cast<std::size_t>(i - 1)];
    }
    for (i64 i = 1; i <= n; ++i) {
      double s = 0.0;
      for (i64 j = k + 1; j <= n; ++j) s += mm(i, j) * v[static_cast<std::size_t>(j - 1)];
      s *= 2.0 / vv;
      for (i64 j = k + 1; j <= n; ++j) mm(i, j) -= s * v[static_cast<std::size_t>(j - 1)];
    }
    for (i64 i = 1; i <= n; ++i) {
      double s = 0.0;
      for (i64 j = k + 1; j <= n; ++j) s += qq(i, j) * v[static_cast<std::size_t>(j - 1)];
      s *= 2.0 / vv;
      for (i64 j = k + 1; j <= n; ++j) qq(i, j) -= s * v[static_cast<std::size_t>(j - 1)];
    }
  }
  std::vector<double> d(sz), e(sz - 1);
  for (i64 i = 1; i <= n; ++i) d[static_cast<std::size_t>(i - 1)] = mm(i, i);
  for (i64 i = 1; i < n; ++i) e[static_cast<std::size_t>(i - 1)] = mm(i + 1, i);
  // Scale so that every eigenvalue lies in (-1, 1); the Gershgorin bound
  // keeps that true where |diagonal| + off-diagonal^2 alone would not.
  double scale = 0.0, gersh = 0.0;
  for (i64 i = 0; i < n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    const double below = i < n - 1 ? e[u] : 0.0, above = i > 0 ? e[u - 1] : 0.0;
    scale = std::max(scale, std::fabs(d[u]) + below * below);
    gersh = std::max(gersh, std::fabs(d[u]) + std::fabs(below) + std::fabs(above));
  }
  scale = 1.0 + std::max(scale, gersh);
  std::vector<double> ds(sz), es(sz - 1);
  for (std::size_t i = 0; i < sz; ++i) ds[i] = d[i] / scale;
  for (std::size_t i = 0; i + 1 < sz; ++i) es[i] = e[i] / scale;
  std::vector<double> lam(sz);
  for (i64 idx = 1; idx <= n; ++idx) {
    double lo = -1.0, hi = 1.0, mid = 0.0;
    for (;;) {
      mid = 0.5 * (lo + hi);
      if ((hi - lo) / std::max({std::fabs(hi), std::fabs(lo), 1e-9}) <= bisection_width) break;
      if (count_below(ds, es, mid) >= idx) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    lam[static_cast<std::size_t>(idx - 1)] = mid * scale;
  }
  // Ascending now; descending unless k < 0.
  if (g.k >= 0) std::reverse(lam.begin(), lam.end());
  for (i64 i = 1; i <= n; ++i) g.values(i) = lam[static_cast<std::size_t>(i - 1)];
  if (nv == 0) return;
  std::vector<double> u1(sz), u2(sz), u3(sz), y(sz), z(sz * static_cast<std::size_t>(nv)),
      tv(sz * static_cast<std::size_t>(nv));
  for (i64 c = 1; c <= nv; ++c) {
    const double l = lam[static_cast<std::size_t>(c - 1)];
    // T - l I = P L U with partial pivoting; U has two super-diagonals.
    double piv = d[0] - l, sup = e[0];
    for (i64 i = 2; i <= n; ++i) {
      const auto r = static_cast<std::size_t>(i - 1);
      const double sub = e[r - 1], dia = d[r] - l, nxt = i < n ? e[r] : 0.0;
      if (sub != 0.0 && std::fabs(sub) >= std::fabs(piv)) {
        const double x = piv / sub;
        u1[r - 1] = sub;
        u2[r - 1] = dia;
        u3[r - 1] = nxt;
        piv = sup - x * dia;
        sup = -x * nxt;
      } else {
        const double x = piv != 0.0 ? sub / piv : 0.0;
        u1[r - 1] = piv;
        u2[r - 1] = sup;
        u3[r - 1] = 0.0;
        piv = dia - x * sup;
        sup = nxt;
      }
    }
    u1[sz - 1] = piv;
    u2[sz - 1] = u3[sz - 1] = 0.0;
    // U y = b by back substitution, tiny pivots and huge components capped.
    auto solve = [&](const std::vector<double>& rhs) {
      for (i64 i = n; i >= 1; --i) {
        const auto r = static_cast<std::size_t>(i - 1);
        double pv = u1[r];
        if (std::fabs(pv) < tiny_pivot) pv = pv < 0.0 ? -tiny_pivot : tiny_pivot;
        double s = rhs[r];
        if (i < n) s -= u2[r] * y[r + 1];
        if (i < n - 1) s -= u3[r] * y[r + 2];
        y[r] = std::clamp(s / pv, -component_cap, component_cap);
      }
      double norm = 0.0;
      for (double x : y) norm += x * x;
      norm = std::sqrt(norm);
      for (double& x : y) x /= norm;
    };
    // A repeated eigenvalue gives the same solve for each of its vectors, so
    // each vector is made orthogonal to the earlier ones; when that leaves
    // little of it, the solve is repeated from unit right-hand sides and the
    // most independent result kept.
    std::vector<double> best(sz), rhs(sz, 1.0);
    double best_norm = -1.0;
    for (i64 attempt = 0; attempt <= n; ++attempt) {
      if (attempt > 0) {
        std::fill(rhs.begin(), rhs.end(), 0.0);
        rhs[static_cast<std::size_t>(attempt - 1)] = 1.0;
      }
      solve(rhs);
      for (i64 e = 1; e < c; ++e) {
        const double* te = &tv[static_cast<std::size_t>((e - 1) * n)];
        double dot = 0.0;
        for (std::size_t i = 0; i < sz; ++i) dot += y[i] * te[i];
        for (std::size_t i = 0; i < sz; ++i) y[i] -= dot * te[i];
      }
      double norm = 0.0;
      for (double x : y) norm += x * x;
      norm = std::sqrt(norm);
      if (norm > best_norm) {
        best_norm = norm;
        for (std::size_t i = 0; i < sz; ++i) best[i] = y[i] / norm;
      }
      if (norm > independent_enough) break;
    }
    y = best;
    for (std::size_t i = 0; i < sz; ++i) tv[static_cast<std::size_t>((c - 1) * n) + i] = y[i];
    i64 nonneg = 0;
    for (i64 i = 1; i <= n; ++i) {
      double s = 0.0;
      for (i64 k = 1; k <= n; ++k) s += qq(i, k) * y[static_cast<std::size_t>(k - 1)];
      p[static_cast<std::size_t>(i - 1)] = s;
      if (s >= 0.0) ++nonneg;
    }
    const double sign = nonneg <= n / 2 ? -1.0 : 1.0;
    for (i64 i = 1; i <= n; ++i)
      z[static_cast<std::size_t>((c - 1) * n + i - 1)] = sign * p[static_cast<std::size_t>(i - 1)];
  }
  for (i64 c = 1; c <= nv; ++c) {
    const double root = std::sqrt(std::fabs(lam[static_cast<std::size_t>(c - 1)]));
    for (i64 i = 1; i <= n; ++i) {
      const double x = z[static_cast<std::size_t>((c - 1) * n + i - 1)];
      a(i, c) = x;
      g.scaled((c - 1) * ld + i) = x * root;
    }
  }
}

std::int64_t g5vvpd(Error_handler& errh, Array1<double>& a, std::int64_t n, std::int64_t mode, double v) {
  if (n <= 0) return g5vvpd_nothing_done;
  Array1<double> s = Array1<double>::sized(n), full = Array1<double>::sized(n * n), values, scaled;
  for (i64 i = 1; i <= n; ++i) {
    const double d = a(packed_lower(i, i));
    if (d < 1e-8) return g5vvpd_nothing_done;
    s(i) = std::sqrt(d);
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      const double x = i >= j ? a(packed_lower(i, j)) : a(packed_lower(j, i));
      full((j - 1) * n + i) = i == j ? 1.0 : x / (s(i) * s(j));
    }
  i64 status = 0;
  g5vvev(errh, G5vvev_args{.n = n, .ld = n, .k = n, .a = full, .values = values, .scaled = scaled, .status = status});
  if (status > 0) return -status;
  const double lmax = values(1), lmin = values(n);
  if (lmin > lmax * static_cast<double>(1e-5f) / static_cast<double>(n)) return g5vvpd_positive_definite;
  if (mode >= 2) return mode;
  double mean = 0.0;
  for (i64 i = 1; i <= n; ++i) mean += values(i);
  mean /= static_cast<double>(n);
  const double vv = std::min(std::fabs(v), 0.999);
  for (i64 i = 1; i <= n; ++i) values(i) = mean + mean * vv * (values(i) - mean) / (mean - lmin);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      double x = 0.0;
      for (i64 k = 1; k <= n; ++k) x += full((k - 1) * n + i) * full((k - 1) * n + j) * values(k);
      a(packed_lower(i, j)) = s(i) * s(j) * x;
    }
  return g5vvpd_repaired;
}

void g5vvus(Error_handler& errh, Array1<double>& a, std::int64_t n, std::int64_t flag, std::int64_t pair, double v,
            std::int64_t& repairs) {
  (void)pair;  // the only caller repairs the whole matrix
  if (flag >= 1) return;
  const i64 result = g5vvpd(errh, a, n, flag, v);
  if (result >= 0) repairs += result;
}

}  // namespace tarvex
