// The bases that `spline` forms over the design points: orthogonal
// polynomials through the three-term recurrence, Legendre polynomials on
// the points mapped onto [-1, 1], and the natural cubic smoothing spline of
// a set of knots. The spline basis Z = Q (Q'Q)^-1 L, with R = L L' the band
// matrices of the knots, turns the roughness penalty into the identity, so
// that its coefficients are independent random effects; between knots a
// row interpolates Z and the second derivatives L^-T, and beyond the end
// knots it continues linearly.
#include <cmath>
#include <cstdlib>

#include "design/spline.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/orthogonal_polynomials.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

std::vector<double> polynomial_basis(const std::vector<double>& x, std::int64_t degree) {
  const auto n = static_cast<std::int64_t>(x.size());
  const std::int64_t e = std::min<std::int64_t>(std::abs(degree) + 1, n);
  std::vector<double> cols;
  if (e < 1) return cols;
  cols.assign(static_cast<std::size_t>(n), 1.0);
  Array1<double> points = Array1<double>::from(x);
  Array1<double> p = Array1<double>::sized(n);
  Array1<double> pprev = Array1<double>::sized(n);
  double xbar = 0.0;
  std::int32_t ifail = 0;
  gorpol(0, points, p, pprev, n, xbar, ifail);
  for (std::int64_t k = 1; k < e && ifail == 0; ++k) {
    gorpol(k, points, p, pprev, n, xbar, ifail);
    if (ifail != 0) break;
    const double first = std::abs(p(1));
    for (std::int64_t i = 1; i <= n; ++i) cols.push_back(first > 0.0 ? p(i) / first : p(i));
  }
  if (degree < 0) cols.erase(cols.begin(), cols.begin() + n);
  return cols;
}

std::vector<double> legendre_basis(const std::vector<double>& x, std::int64_t degree) {
  const auto n = static_cast<std::int64_t>(x.size());
  const std::int64_t e = std::min<std::int64_t>(std::abs(degree) + 1, n);
  std::vector<double> cols;
  if (e < 1) return cols;
  cols.assign(static_cast<std::size_t>(n * e), 0.0);
  const double span = x.back() - x.front();
  for (std::int64_t i = 0; i < n; ++i) {
    const double u = span > 0.0 ? 2.0 * (x[static_cast<std::size_t>(i)] - x.front()) / span - 1.0 : 0.0;
    double before = 1.0;
    double current = u;
    for (std::int64_t k = 0; k < e; ++k) {
      double pk = 1.0;
      if (k == 1) {
        pk = u;
      } else if (k >= 2) {
        const double next = (static_cast<double>(2 * k - 1) * u * current - static_cast<double>(k - 1) * before) /
                            static_cast<double>(k);
        before = current;
        current = next;
        pk = next;
      }
      cols[static_cast<std::size_t>(k * n + i)] = pk * std::sqrt(static_cast<double>(k) + 0.5);
    }
  }
  if (degree < 0) cols.erase(cols.begin(), cols.begin() + n);
  return cols;
}

bool cubic_spline_basis(Error_handler& errh, const std::vector<double>& t, const std::vector<double>& x,
                        std::vector<double>& rows) {
  const auto m = static_cast<std::int64_t>(t.size());
  const std::int64_t q = m - 2;
  rows.clear();
  if (q < 1) return true;
  std::vector<double> h(static_cast<std::size_t>(m - 1));
  for (std::int64_t i = 0; i + 1 < m; ++i) h[static_cast<std::size_t>(i)] = t[static_cast<std::size_t>(i + 1)] - t[static_cast<std::size_t>(i)];
  const auto hh = [&](std::int64_t i) { return h[static_cast<std::size_t>(i - 1)]; };  // h_i, i = 1..m-1
  // Q (m x q), column j rows j, j+1, j+2 (1-based).
  const auto Q = [&](std::int64_t r, std::int64_t j) -> double {
    if (r == j) return 1.0 / hh(j);
    if (r == j + 1) return -1.0 / hh(j) - 1.0 / hh(j + 1);
    if (r == j + 2) return 1.0 / hh(j + 1);
    return 0.0;
  };
  // Q'Q, packed lower by rows: band of width 2.
  Array1<double> qtq;
  if (!qtq.try_allocate(1, q * (q + 1) / 2, 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = q * (q + 1) / 2});
    return false;
  }
  for (std::int64_t i = 1; i <= q; ++i)
    for (std::int64_t j = std::max<std::int64_t>(1, i - 2); j <= i; ++j) {
      double s = 0.0;
      for (std::int64_t r = i; r <= j + 2; ++r) s += Q(r, i) * Q(r, j);
      qtq(packed_lower(i, j)) = s;
    }
  double logdet = 0.0;
  Array1<std::int64_t> perm, order;
  std::int64_t mode = g5vsmi_mode_full, order_n = q, nneg = 0;
  g5vsmi(errh, {.a = qtq, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = order_n, .nneg = nneg});
  if (errh.terminate) return false;
  const std::int64_t negative = nneg >= 0 ? nneg : -1 - nneg;  // -1 - count after row interchanges
  if (mode != 0 || negative != 0) return false;
  const auto inv = [&](std::int64_t i, std::int64_t j) { return i >= j ? qtq(packed_lower(i, j)) : qtq(packed_lower(j, i)); };
  // L: the bidiagonal Cholesky factor of R.
  std::vector<double> ld(static_cast<std::size_t>(q + 1), 0.0), lo(static_cast<std::size_t>(q + 1), 0.0);
  for (std::int64_t i = 1; i <= q; ++i) {
    const double rii = (hh(i) + hh(i + 1)) / 3.0;
    const double below = i > 1 ? lo[static_cast<std::size_t>(i - 1)] : 0.0;
    ld[static_cast<std::size_t>(i)] = std::sqrt(rii - below * below);
    if (i < q) lo[static_cast<std::size_t>(i)] = (hh(i + 1) / 6.0) / ld[static_cast<std::size_t>(i)];
  }
  const auto L = [&](std::int64_t i, std::int64_t j) -> double {
    if (i == j) return ld[static_cast<std::size_t>(i)];
    if (i == j + 1) return lo[static_cast<std::size_t>(j)];
    return 0.0;
  };
  // B = (Q'Q)^-1 L, then Z = Q B (m x q) and G = L^-T (q x q), all row-major
  // (B, Z and G from 0 for the index formulas below).
  Array1<double> B, Z, G;
  if (!B.try_allocate(0, q * q - 1, 0.0) || !Z.try_allocate(0, m * q - 1, 0.0) || !G.try_allocate(0, q * q - 1, 0.0)) {
    eht_add(errh, {.ecode = -999, .iv = 2 * q * q + m * q});
    return false;
  }
  for (std::int64_t i = 1; i <= q; ++i)
    for (std::int64_t j = 1; j <= q; ++j) {
      double s = inv(i, j) * L(j, j);
      if (j < q) s += inv(i, j + 1) * L(j + 1, j);
      B((i - 1) * q + j - 1) = s;
    }
  for (std::int64_t r = 1; r <= m; ++r)
    for (std::int64_t j = 1; j <= q; ++j) {
      double s = 0.0;
      for (std::int64_t k = std::max<std::int64_t>(1, r - 2); k <= std::min(r, q); ++k)
        s += Q(r, k) * B((k - 1) * q + j - 1);
      Z((r - 1) * q + j - 1) = s;
    }
  // L' G = I, L' upper bidiagonal: back substitution per column.
  for (std::int64_t c = 1; c <= q; ++c)
    for (std::int64_t i = q; i >= 1; --i) {
      double s = i == c ? 1.0 : 0.0;
      if (i < q) s -= L(i + 1, i) * G(i * q + c - 1);
      G((i - 1) * q + c - 1) = s / L(i, i);
    }
  // Row of knot r (1..m) of Z, and of the second derivatives (zero at the ends).
  const auto z_at = [&](std::int64_t r, std::int64_t j) { return Z((r - 1) * q + j - 1); };
  const auto g_at = [&](std::int64_t r, std::int64_t j) {
    return r <= 1 || r >= m ? 0.0 : G((r - 2) * q + j - 1);
  };
  rows.reserve(x.size() * static_cast<std::size_t>(q));
  for (const double xv : x) {
    std::int64_t i = 1;
    while (i < m - 1 && t[static_cast<std::size_t>(i)] <= xv) ++i;  // t_i <= x < t_{i+1}, clamped to 1..m-1
    const double ti = t[static_cast<std::size_t>(i - 1)], tn = t[static_cast<std::size_t>(i)];
    const double hi = tn - ti;
    const double a = (xv - ti) / hi, b = (tn - xv) / hi;
    double cn = 0.0, ci = 0.0;  // coefficients of the second derivatives at t_{i+1} and t_i
    if (xv < t.front()) {
      cn = -hi * (xv - ti) / 6.0;
    } else if (xv >= t.back()) {
      ci = -hi * (tn - xv) / 6.0;
    } else {
      const double w = (xv - ti) * (tn - xv) / 6.0;
      cn = -w * (1.0 + a);
      ci = -w * (1.0 + b);
    }
    for (std::int64_t j = 1; j <= q; ++j)
      rows.push_back(a * z_at(i + 1, j) + b * z_at(i, j) + cn * g_at(i + 1, j) + ci * g_at(i, j));
  }
  return true;
}

}  // namespace tarvex
