// Multiplies packed L D L' factors out in place: see g5vld7.hpp. Working from
// the last pivot column backwards, column c adds its rank-one term
// L(:,c) d(c) L(:,c)' to the rows after it, whose own columns are all later
// than c, so the factor entries still needed are never overwritten first.
#include "numerics/g5vld7.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

void g5vldl(Array1<double>& a, std::int64_t n) {
  if (n <= 1) return;
  double* p = a.data();
  for (std::int64_t c = n - 1; c >= 1; --c) {
    const double dc = packed_row(p, c)[c - 1];
    for (std::int64_t i = c + 1; i <= n; ++i) {
      double* ri = packed_row(p, i);
      const double lic = ri[c - 1];
      const double t = lic * dc;
      ri[i - 1] += lic * t;
      for (std::int64_t j = i + 1; j <= n; ++j) {
        double* rj = packed_row(p, j);
        rj[i - 1] += t * rj[c - 1];
      }
      ri[c - 1] = t;
    }
  }
}

}  // namespace tarvex
