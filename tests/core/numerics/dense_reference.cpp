// Bodies of the helpers declared in dense_reference.hpp.
#include "dense_reference.hpp"

namespace tarvex::testing_dense {

// Converts between full symmetric matrices and row-wise packed lower triangles, generates random
// matrices of known rank and inertia, and measures how far a computed inverse is from its defining
// equations. Indices count from 1, and element (i, j) with j <= i sits at i(i-1)/2 + j, so (3, 2)
// is element 5. The generators advance the caller's rng, so the order of calls decides which
// matrices a seed gives.
Array1<double> to_packed(const Dense& a) {
  Array1<double> p = Array1<double>::sized(a.n * (a.n + 1) / 2);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= i; ++j) p(i * (i - 1) / 2 + j) = a(i, j);
  return p;
}

Dense from_packed(const Array1<double>& p, i64 n) {
  Dense a(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) a(i, j) = a(j, i) = p(i * (i - 1) / 2 + j);
  return a;
}

Dense multiply(const Dense& a, const Dense& b) {
  Dense c(a.n);
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 k = 1; k <= a.n; ++k)
      for (i64 j = 1; j <= a.n; ++j) c(i, j) += a(i, k) * b(k, j);
  return c;
}

double max_abs(const Dense& a) {
  double m = 0.0;
  for (double x : a.v) m = std::fmax(m, std::fabs(x));
  return m;
}

// Relative to the largest element of a, which must not be the zero matrix: 0/0 would give NaN and
// fail any upper bound.
double ginverse_residual(const Dense& a, const Dense& g) {
  const Dense aga = multiply(multiply(a, g), a);
  double m = 0.0;
  for (std::size_t k = 0; k < a.v.size(); ++k) m = std::fmax(m, std::fabs(aga.v[k] - a.v[k]));
  return m / max_abs(a);
}

double inverse_residual(const Dense& a, const Dense& g) {
  const Dense ag = multiply(a, g);
  double m = 0.0;
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = 1; j <= a.n; ++j) m = std::fmax(m, std::fabs(ag(i, j) - (i == j ? 1.0 : 0.0)));
  return m;
}

Dense random_symmetric(i64 n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense a(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) a(i, j) = a(j, i) = u(rng);
  return a;
}

// Forms X' S X from a random rank x n matrix X, where S has -1 in its first `negative` places and
// +1 in the rest. By inertia these are the counts of negative and positive eigenvalues when X has
// full row rank.
Dense random_low_rank(i64 n, i64 rank, i64 negative, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(static_cast<std::size_t>(rank * n));
  for (auto& e : x) e = u(rng);
  Dense a(n);
  for (i64 k = 0; k < rank; ++k) {
    const double s = k < negative ? -1.0 : 1.0;
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j)
        a(i, j) += s * x[static_cast<std::size_t>(k * n + i - 1)] *
                   x[static_cast<std::size_t>(k * n + j - 1)];
  }
  return a;
}

Dense random_positive_definite(i64 n, std::mt19937_64& rng) {
  Dense a = random_low_rank(n, n, 0, rng);
  for (auto& e : a.v) e /= static_cast<double>(n);
  // X'X/n has no negative eigenvalue, so adding the identity keeps every eigenvalue at 1 or more,
  // up to rounding.
  for (i64 i = 1; i <= n; ++i) a(i, i) += 1.0;
  return a;
}

// Needs a positive definite matrix, as the pivots d are not tested before the square root.
double cholesky_logdet(const Dense& a) {
  Dense l(a.n);
  double ld = 0.0;
  for (i64 j = 1; j <= a.n; ++j) {
    double d = a(j, j);
    for (i64 k = 1; k < j; ++k) d -= l(j, k) * l(j, k);
    l(j, j) = std::sqrt(d);
    ld += 2.0 * std::log(l(j, j));
    for (i64 i = j + 1; i <= a.n; ++i) {
      double s = a(i, j);
      for (i64 k = 1; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  return ld;
}

// The order of keep is the order of the result, so a full permutation reorders rows and columns
// together.
Dense submatrix(const Dense& a, const std::vector<i64>& keep) {
  Dense b(static_cast<i64>(keep.size()));
  for (i64 i = 1; i <= b.n; ++i)
    for (i64 j = 1; j <= b.n; ++j)
      b(i, j) = a(keep[static_cast<std::size_t>(i - 1)], keep[static_cast<std::size_t>(j - 1)]);
  return b;
}

Dense random_quasi_definite(i64 n, i64 negative, std::mt19937_64& rng, const std::vector<i64>& zero) {
  const i64 np = n - negative;
  const Dense p = random_positive_definite(np, rng);
  const Dense q = random_positive_definite(negative, rng);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  Dense a(n);
  for (i64 i = 1; i <= np; ++i)
    for (i64 j = 1; j <= np; ++j) a(i, j) = p(i, j);
  for (i64 i = 1; i <= negative; ++i)
    for (i64 j = 1; j <= negative; ++j) a(np + i, np + j) = -q(i, j);
  // With P and -Q on the diagonal, any coupling block leaves every symmetric reordering factorable
  // without interchanges, which is why the shuffle below is allowed.
  for (i64 i = np + 1; i <= n; ++i)
    for (i64 j = 1; j <= np; ++j) a(i, j) = a(j, i) = u(rng);
  std::vector<i64> perm(static_cast<std::size_t>(n));
  for (i64 i = 0; i < n; ++i) perm[static_cast<std::size_t>(i)] = i + 1;
  std::shuffle(perm.begin(), perm.end(), rng);
  Dense b = submatrix(a, perm);
  // Zeroed after the shuffle, so these are row numbers of the returned matrix; each distinct one
  // lowers the rank by one.
  for (i64 z : zero)
    for (i64 j = 1; j <= n; ++j) b(z, j) = b(j, z) = 0.0;
  return b;
}

}  // namespace tarvex::testing_dense
