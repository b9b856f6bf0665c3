// Second-order autoregression (class 1 with two coefficients): the Toeplitz
// first row of C and its derivatives, the exact precision band of C^-1
// (row code 4) with its negated derivatives, log|C| and the trace terms, in
// the correlation or the unit-innovation form. Coefficients outside the
// stationarity triangle are shrunk silently; fewer than three levels reduce
// the structure to a first-order autoregression of its first coefficient.
#include <cmath>

#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {
// Stationarity shrink limits (single-precision constants).
const double shrink_limit = static_cast<double>(0.99f);
const double shrink_margin = static_cast<double>(0.01f);
}  // namespace

std::int64_t l_ar2(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j;
  if (n < 3) {
    t.struc(struc_nparam, j) = 1;
    return idks_again;
  }
  t.gtype(f) = t.gtype(f + 1) = gtype_correlation;
  double p1 = t.gammas(f), p2 = t.gammas(f + 1);
  if (std::fabs(p1 + p2) > shrink_limit) {
    const double s = std::fabs(p1 + p2) + shrink_margin;
    p1 /= s;
    p2 /= s;
  }
  if (std::fabs(p2 - p1) > shrink_limit) {
    const double s = std::fabs(p2 - p1) + shrink_margin;
    p1 /= s;
    p2 /= s;
  }
  t.gammas(f) = p1;
  t.gammas(f + 1) = p2;
  const i64 nb = std::max<i64>(3 * n - 3, 1), nr = std::max<i64>(n, 2);
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work,
                       {{"dRi2", nb}, {"dRi1", nb}, {"Ri", nb}, {"dR2", nr}, {"dR1", nr}, {"R", nr}}, "AR2", w))
    return idks_done;
  Ainv_mtxs& work = m.ev.work;
  const Ar2_result res = ar2_values(p1, p2, t.struc(struc_argument, j) == 1, n, w.at(work, 5), w.at(work, 4),
                                    w.at(work, 3), w.at(work, 2), w.at(work, 1), w.at(work, 0));
  m.ev.strldt(j) = res.logdet;
  m.ev.gamdld(f) = res.trace[0];
  m.ev.gamdld(f + 1) = res.trace[1];
  const i64 sc = m.oscale(), si = m.oscinv();
  set_strdsc(m, {rowcode_toeplitz, sc, w.id[5], rowcode_band2, si, w.id[2]});
  l_stlbri(m, f, {rowcode_toeplitz, sc, w.id[4], rowcode_band2, si, w.id[1]});
  l_stlbri(m, f + 1, {rowcode_toeplitz, sc, w.id[3], rowcode_band2, si, w.id[0]});
  return idks_done;
}

}  // namespace tarvex
