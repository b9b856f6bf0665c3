// g5vwvz: pushes the G-side working variates of a record's equations into its
// list of the record pool, each scaled by the record's coefficient. The
// record pool is grown by the caller before the record (g5vwvs does not grow).
#include "iteration/working_variates/g5vwvx.hpp"

namespace tarvex {

void g5vwvz(const G5vwvz_args& a) {
  const std::int64_t first = a.design.row_start(a.record) + 1;
  const std::int64_t last = dmt_row_last(a.design, a.record);
  for (std::int64_t k = first; k <= last; ++k) {
    const std::int64_t e = a.design.columns(k);
    if (e <= 1 || e > a.g_pool.lx || a.g_pool.node(e).key == 0) continue;
    const double z = a.design.values(k);
    for (std::int64_t c = e; c != 0; c = a.g_pool.node(c).next)
      g5vwvs(a.record_pool, a.hint, a.list, a.g_pool.node(c).key, z * a.g_pool.node(c).value);
  }
}

}  // namespace tarvex
