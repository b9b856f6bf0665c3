// Bodies of the helpers declared in vs_reference.hpp.
#include "vs_reference.hpp"

namespace tarvex::vs_reference {

// Computes dense matrices and derived quantities to compare structure code against. Full keeps
// both triangles, column-major with 1-based access; the LAPACK helpers take it by value, so they
// overwrite their own copy, and they work on the lower triangle. The generators fill both
// triangles, while packed and sparse_rows store the lower one by rows. The log-determinant is
// twice the sum of the logs of the Cholesky diagonal, or NaN when the factorisation fails.
double lapack_logdet(Full a) {
  blas_int n = static_cast<blas_int>(a.n), info = 0;
  dpotrf_("L", &n, a.v.data(), &n, &info, 1);
  if (info != 0) return std::nan("");
  double s = 0.0;
  for (i64 i = 1; i <= a.n; ++i) s += 2.0 * std::log(a(i, i));
  return s;
}

Full lapack_inverse(Full a) {
  blas_int n = static_cast<blas_int>(a.n), info = 0;
  dpotrf_("L", &n, a.v.data(), &n, &info, 1);
  // The order matters: dtrtri turns the factor L into its inverse, and dlauum then multiplies the
  // transpose of that by itself, which is the inverse of L L'.
  dtrtri_("L", "N", &n, a.v.data(), &n, &info, 1, 1);
  dlauum_("L", &n, a.v.data(), &n, &info, 1);
  // LAPACK wrote the lower triangle alone, so the upper one still holds input values until it is
  // mirrored.
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = i + 1; j <= a.n; ++j) a(i, j) = a(j, i);
  return a;
}

// Indices of b run fastest. With b of order 3, a(2, 1) * b(1, 3) lands at row 4, column 3.
Full kron(const Full& a, const Full& b) {
  Full k(a.n * b.n);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j)
      for (i64 p = 1; p <= b.n; ++p)
        for (i64 q = 1; q <= b.n; ++q) k((i - 1) * b.n + p, (j - 1) * b.n + q) = a(i, j) * b(p, q);
  return k;
}

Full product(const Full& a, const Full& b) {
  Full c(a.n);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j)
      for (i64 k = 1; k <= a.n; ++k) c(i, j) += a(i, k) * b(k, j);
  return c;
}

Array1<double> packed(const Full& a) {
  Array1<double> p = Array1<double>::sized(a.n * (a.n + 1) / 2);
  // Row i follows the i(i - 1)/2 elements of the rows above it, so (3, 2) goes to position 5.
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= i; ++j) p(i * (i - 1) / 2 + j) = a(i, j);
  return p;
}

Sparse_rows sparse_rows(const Full& a) {
  std::vector<double> v;
  std::vector<i64> starts, cols;
  for (i64 i = 1; i <= a.n; ++i) {
    // Starts are 0-based offsets while columns are 1-based. A matrix of order 3 whose one
    // off-diagonal non-zero below the diagonal is (3, 1) gives index 0 1 2 followed by 1 2 1 3.
    starts.push_back(static_cast<i64>(v.size()));
    for (i64 j = 1; j <= i; ++j) {
      if (a(i, j) != 0.0 || j == i) {
        v.push_back(a(i, j));
        cols.push_back(j);
      }
    }
  }
  std::vector<i64> index = starts;
  index.insert(index.end(), cols.begin(), cols.end());
  return {Array1<double>::from(v), Array1<i64>::from(index)};
}

Full sparse_spd(i64 n) {
  Full a(n);
  for (i64 i = 1; i <= n; ++i) {
    // The diagonal is at least 4, and the off-diagonals of a row add up to at most 2.5 in size, so
    // the matrix is positive definite for any n.
    a(i, i) = 4.0 + 0.1 * static_cast<double>(i % 7);
    if (i > 1) a(i, i - 1) = a(i - 1, i) = -1.0;
    if (i > 7 && i % 5 == 0) a(i, i - 7) = a(i - 7, i) = 0.5;
  }
  return a;
}

Full ar1_correlation(i64 n, double rho, const std::vector<i64>& codes) {
  Full c(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= n; ++k) {
      // The lag is the distance between positions, even when records of another code lie between
      // them.
      const bool same = codes.empty() || codes[static_cast<std::size_t>(i - 1)] == codes[static_cast<std::size_t>(k - 1)];
      c(i, k) = same ? std::pow(rho, static_cast<double>(std::llabs(i - k))) : 0.0;
    }
  return c;
}

Full ar3_correlation(i64 n, double p1, double p2, double p3) {
  // rho1 = p1 + p2 rho1 + p3 rho2; rho2 = p1 rho1 + p2 + p3 rho1; rho3 = p1 rho2 + p2 rho1 + p3.
  double m[3][4] = {{1 - p2, -p3, 0, p1}, {-(p1 + p3), 1, 0, p2}, {-p2, -p1, 1, p3}};
  for (int c = 0; c < 3; ++c)
    for (int r = c + 1; r < 3; ++r) {
      const double q = m[r][c] / m[c][c];
      for (int k = c; k < 4; ++k) m[r][k] -= q * m[c][k];
    }
  double rho[3];
  for (int r = 2; r >= 0; --r) {
    double x = m[r][3];
    for (int k = r + 1; k < 3; ++k) x -= m[r][k] * rho[k];
    rho[r] = x / m[r][r];
  }
  std::vector<double> row{1.0, rho[0], rho[1], rho[2]};
  // With p1 = 0.5 and p2 = p3 = 0 the row runs 1, 0.5, 0.25, 0.125, and this step adds 0.0625. For
  // n below 4 the surplus entries go unused.
  for (i64 i = 4; i < n; ++i) row.push_back(p1 * row[i - 1] + p2 * row[i - 2] + p3 * row[i - 3]);
  Full c(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= n; ++k) c(i, k) = row[static_cast<std::size_t>(std::llabs(i - k))];
  return c;
}

}  // namespace tarvex::vs_reference
