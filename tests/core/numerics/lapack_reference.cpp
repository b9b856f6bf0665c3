// Bodies of the helpers declared in lapack_reference.hpp.
#include "lapack_reference.hpp"

namespace tarvex::testing_dense {

// The matrix comes by value because dsyev_ overwrites its input. "N" asks for eigenvalues alone,
// which come back in ascending order.
std::vector<double> lapack_eigenvalues(Dense a) {
  const blas_int n = static_cast<blas_int>(a.n);
  std::vector<double> w(static_cast<std::size_t>(a.n));
  blas_int lwork = -1, info = 0;
  double query = 0.0;
  // With lwork = -1 dsyev_ computes no eigenvalues and puts the best workspace length in query,
  // which sizes work for the real call.
  dsyev_("N", "L", &n, a.v.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
  lwork = static_cast<blas_int>(query);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("N", "L", &n, a.v.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  return w;
}

Spectrum lapack_spectrum(const Dense& a, double cut) {
  Spectrum s;
  for (double w : lapack_eigenvalues(a)) {
    // Testing against the cut first keeps log(0) out of logdet.
    if (std::fabs(w) <= cut) {
      s.zero += 1;
      continue;
    }
    s.logdet += std::log(std::fabs(w));
    if (w < 0.0) s.negative += 1;
  }
  return s;
}

Dense lapack_symmetric_inverse(Dense a) {
  const blas_int n = static_cast<blas_int>(a.n);
  std::vector<blas_int> ipiv(static_cast<std::size_t>(a.n));
  std::vector<double> work(static_cast<std::size_t>(64 * a.n));
  const blas_int lwork = static_cast<blas_int>(work.size());
  blas_int info = 0;
  // dsytri_ inverts from the factors and pivots left here in a.v and ipiv, so the order is fixed.
  dsytrf_("L", &n, a.v.data(), &n, ipiv.data(), work.data(), &lwork, &info, 1);
  dsytri_("L", &n, a.v.data(), &n, ipiv.data(), work.data(), &info, 1);
  // dsytri_ fills one triangle, so the other is mirrored from it.
  for (i64 i = 1; i <= a.n; ++i)
    for (i64 j = i + 1; j <= a.n; ++j) a(j, i) = a(i, j);  // column-major lower = row-major upper
  return a;
}

}  // namespace tarvex::testing_dense
