// Predictions from a covariance of the solutions (see the header). The
// columns are dense over the equations; a fit of this kind has few.
#include "predictions/marginal_predictions.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tarvex {

bool marginal_predictions(Error_handler& errh, const Marginal_predictions_args& a) {
  Frame frame(errh, "MARGINAL_PREDICTIONS");
  using i64 = std::int64_t;
  const i64 neq = a.NEQ, count = a.count;
  const bool fits = neq >= 1 && count >= 1 && a.rows.allocated() && a.rows.ubound() >= neq && a.sol.allocated() &&
                    a.sol.ubound() >= neq && a.covariance.allocated() && a.covariance.rows() >= neq &&
                    a.covariance.columns() >= neq && a.pairs.allocated() && a.pairs.rows() >= 2 &&
                    a.pairs.columns() >= count && a.values.allocated() && a.values.ubound() >= count &&
                    a.cov.allocated();
  if (!fits) {
    eht_add(errh, {.message = "the predictions have no rows or covariance to be formed from", .etype = etype_internal});
    return false;
  }
  // x_j by column, dense over the equations.
  std::vector<double> x;
  const auto N = static_cast<std::size_t>(neq);
  x.assign(static_cast<std::size_t>(count) * N, 0.0);
  for (i64 e = 1; e <= neq; ++e) {
    if (e >= a.left_out_first && e <= a.left_out_last) continue;
    // A row's chain has at most one element per column; the walk stops
    // after that many steps whatever the links say.
    i64 steps = 0;
    for (i64 p = e; p != 0 && p >= a.rows.lbound() && p <= a.rows.ubound() && a.rows(p).key != 0 && steps <= count;
         p = a.rows(p).next, ++steps) {
      const i64 k = a.rows(p).key;
      if (k >= 1 && k <= count) x[static_cast<std::size_t>(k - 1) * N + static_cast<std::size_t>(e - 1)] += a.rows(p).value;
    }
  }
  std::vector<double> vx(N);
  for (i64 j = 1; j <= count; ++j) {
    const double* xj = &x[static_cast<std::size_t>(j - 1) * N];
    double value = 0.0;
    for (std::size_t e = 0; e < N; ++e) value += xj[e] * a.sol(static_cast<i64>(e) + 1);
    a.values(j) = value;
    for (std::size_t e = 0; e < N; ++e) {
      double v = 0.0;
      for (std::size_t f = 0; f < N; ++f) v += a.covariance(static_cast<i64>(e) + 1, static_cast<i64>(f) + 1) * xj[f];
      vx[e] = v;
    }
    const i64 first = std::max<i64>(std::abs(a.pairs(2, j)), 1);
    for (i64 i = first; i <= j; ++i) {
      const i64 at = a.pairs(1, j) + i;
      if (at < a.cov.lbound() || at > a.cov.ubound()) continue;
      const double* xi = &x[static_cast<std::size_t>(i - 1) * N];
      double c = 0.0;
      for (std::size_t e = 0; e < N; ++e) c += xi[e] * vx[e];
      a.cov(at) = c;
    }
  }
  return true;
}

}  // namespace tarvex
