// First-order simultaneous autoregression (class 14 with one parameter): the
// second-order autoregression with the repeated operator (1 - (rho/2) B)^2,
// that is phi1 = rho and phi2 = -rho^2/4, evaluated by the second-order
// forms with every derivative taken with respect to rho by the chain rule
// d/drho = d/dphi1 - (rho/2) d/dphi2. Fewer than three levels reduce it to a
// first-order autoregression of rho.
#include <cmath>
#include <vector>

#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

std::int64_t l_sar1(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j;
  if (n < 3) {
    t.struc(struc_class, j) = vclass_ar;
    t.struc(struc_nparam, j) = 1;
    return idks_again;
  }
  t.gtype(f) = gtype_correlation;
  double rho = t.gammas(f);
  if (std::fabs(rho) > static_cast<double>(0.995f)) {
    rho = rho / (std::fabs(rho) + static_cast<double>(0.01f));
    t.gammas(f) = rho;
  }
  const i64 nb = std::max<i64>(3 * n - 3, 1), nr = std::max<i64>(n, 2);
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work, {{"dRi1", nb}, {"Ri", nb}, {"dR1", nr}, {"R", nr}}, "SAR1", w))
    return idks_done;
  Ainv_mtxs& work = m.ev.work;
  std::vector<double> dr2(static_cast<std::size_t>(nr)), dband2(static_cast<std::size_t>(nb));
  double* dr1 = w.at(work, 2);
  double* dband1 = w.at(work, 0);
  const Ar2_result res = ar2_values(rho, -0.25 * rho * rho, t.struc(struc_argument, j) == 1, n, w.at(work, 3), dr1,
                                    dr2.data(), w.at(work, 1), dband1, dband2.data());
  const double chain = -0.5 * rho;  // d phi2 / d rho
  for (i64 i = 0; i < n; ++i) dr1[i] += chain * dr2[static_cast<std::size_t>(i)];
  for (i64 k = 0; k < 3 * n - 3; ++k) dband1[k] += chain * dband2[static_cast<std::size_t>(k)];
  m.ev.strldt(j) = res.logdet;
  m.ev.gamdld(f) = res.trace[0] + chain * res.trace[1];
  const i64 sc = m.oscale(), si = m.oscinv();
  set_strdsc(m, {rowcode_toeplitz, sc, w.id[3], rowcode_band2, si, w.id[1]});
  l_stlbri(m, f, {rowcode_toeplitz, sc, w.id[2], rowcode_band2, si, w.id[0]});
  return idks_done;
}

}  // namespace tarvex
