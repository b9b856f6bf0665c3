// g5vwvn, g5vwvf and g5vwvo: the level operations on extended factor-analytic
// axes of a direct-product array viewed as (inner, o, outer). A specific
// level whose variance psi is exactly 0 is carried by the factor levels: its
// slab is the loading-weighted sum of the factor slabs.
#include "iteration/working_variates/g5vwvr.hpp"

namespace tarvex {

namespace {
inline std::int64_t at(std::int64_t inner, std::int64_t o, std::int64_t i, std::int64_t l, std::int64_t ou) {
  return ((ou - 1) * o + (l - 1)) * inner + i;
}
}  // namespace

void g5vwvn(Array1<double>& a, std::int64_t inner, std::int64_t o, std::int64_t outer, std::int64_t k) {
  for (std::int64_t ou = 1; ou <= outer; ++ou)
    for (std::int64_t l = o - k + 1; l <= o; ++l)
      for (std::int64_t i = 1; i <= inner; ++i) a(at(inner, o, i, l, ou)) = 0.0;
}

void g5vwvf(const Array1<double>& gammas, std::int64_t first, Array1<double>& a, std::int64_t inner,
            std::int64_t o, std::int64_t outer, std::int64_t k) {
  const std::int64_t n = o - k;
  for (std::int64_t l = 1; l <= n; ++l) {
    if (gammas(first + l - 1) != 0.0) continue;
    for (std::int64_t ou = 1; ou <= outer; ++ou)
      for (std::int64_t i = 1; i <= inner; ++i) {
        double v = 0.0;
        for (std::int64_t t = 1; t <= k; ++t)
          v += gammas(first + n + (t - 1) * n + l - 1) * a(at(inner, o, i, n + t, ou));
        a(at(inner, o, i, l, ou)) = v;
      }
  }
}

void g5vwvo(Array1<double>& out, const Array1<double>& in, std::int64_t inner, std::int64_t o,
            std::int64_t outer, const Array1<double>& mask) {
  for (std::int64_t l = 1; l <= o; ++l) {
    if (mask(l) != 0.0) continue;
    for (std::int64_t ou = 1; ou <= outer; ++ou)
      for (std::int64_t i = 1; i <= inner; ++i) out(at(inner, o, i, l, ou)) = in(at(inner, o, i, l, ou));
  }
}

}  // namespace tarvex
