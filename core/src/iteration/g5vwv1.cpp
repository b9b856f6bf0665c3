// g5vwv1: one record with a scalar R^-1 = r. q (the record's own entries)
// gains the G-side working variates of its equations; then AI += r q q' on
// the lower triangle and absorption row e += z_e r q for each equation e that
// takes part in the factorisation.
#include "iteration/g5vwvx.hpp"

#include "numerics/packed_storage.hpp"

namespace tarvex {

void g5vwv1(Error_handler& errh, const G5vwv1_args& a) {
  Frame frame(errh, "G5VWV1");
  const std::int64_t first = a.design.row_start(a.record) + 1;
  const std::int64_t last = a.record < a.design.row_start.size() ? a.design.row_start(a.record + 1) : a.design.nentries;
  for (std::int64_t k = first; k <= last; ++k) {
    const std::int64_t e = a.design.columns(k);
    if (e <= 1 || e > a.g_pool.lx || a.g_pool.node(e).key == 0) continue;
    const double z = a.design.values(k);
    for (std::int64_t c = e; c != 0; c = a.g_pool.node(c).next) a.q(a.g_pool.node(c).key) += z * a.g_pool.node(c).value;
  }
  Array1<double>& b = a.b;
  if (b.lbound() != 1 || b.ubound() < a.nvp) {
    eht_add(errh, {.message = "record work vector shorter than the parameters", .etype = etype_internal,
                   .iv = a.nvp});
    return;
  }
  for (std::int64_t i = 1; i <= a.nvp; ++i) b(i) = a.r * a.q(i);
  for (std::int64_t j = 1; j <= a.nvp; ++j) {
    if (a.q(j) == 0.0) continue;
    for (std::int64_t i = 1; i <= j; ++i) a.ai(packed_lower(j, i)) += a.q(j) * b(i);
  }
  for (std::int64_t k = first; k <= last; ++k) {
    const std::int64_t e = a.design.columns(k);
    if (e <= 1 || a.eqorder(1, e) < 0) continue;
    g5vwvv(errh, a.abs_pool, e, a.design.values(k), b, a.nvp);
    if (errh.terminate) return;
    if (a.abs_pool.nwvfr < 0) {
      eht_add(errh, {.message = "something wrong with workspace", .etype = etype_internal, .iv = 6});
      return;
    }
  }
}

}  // namespace tarvex
