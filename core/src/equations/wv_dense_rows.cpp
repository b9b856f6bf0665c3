// The dense form of a run of absorption rows (see wv_triplet_pool.hpp):
// preparing the table once for the fit, and moving its sums into the lists
// with one step per node while clearing it for the next pass.
#include <algorithm>

#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

bool wv_dense_prepare(Wv_dense_rows& rows, std::int64_t nvp, std::int64_t neq) {
  if (nvp < 1 || neq < 1 || nvp > wv_dense_max_entries / neq) return false;
  if (rows.value.allocated() && rows.value.rows() == nvp && rows.value.columns() == neq && rows.held.allocated() &&
      rows.held.rows() == nvp && rows.held.columns() == neq)
    return true;
  rows.value.deallocate();
  rows.held.deallocate();
  if (rows.value.try_allocate(1, nvp, 1, neq, 0.0) && rows.held.try_allocate(1, nvp, 1, neq, 0)) return true;
  rows.value.deallocate();
  rows.held.deallocate();
  return false;
}

void wv_dense_flush(Error_handler& errh, Wv_dense_rows& rows, Wv_pool& pool) {
  if (!rows.value.allocated()) return;
  const std::int64_t nvp = rows.value.rows(), neq = rows.value.columns();
  double* value = rows.value.data();
  std::uint8_t* held = rows.held.data();
  const std::int64_t total = nvp * neq;
  std::int64_t count = 0;
  for (std::int64_t x = 0; x < total; ++x) count += held[x];
  if (pool.lx + count > pool.mx) {
    Frame frame(errh, "WV_DENSE_FLUSH");
    growll(errh, pool, std::max(2 * pool.mx, pool.lx + count));
  }
  if (errh.terminate || pool.node.ubound() < neq) {
    rows.value.fill(0.0);
    rows.held.fill(0);
    return;
  }
  for (std::int64_t e = 1; e <= neq; ++e) {
    double* v = value + (e - 1) * nvp;
    std::uint8_t* h = held + (e - 1) * nvp;
    std::int64_t hint = e;
    for (std::int64_t k = 0; k < nvp; ++k) {
      if (h[k] == 0) continue;
      g5vwvs(pool, hint, e, k + 1, v[k]);
      v[k] = 0.0;
      h[k] = 0;
    }
  }
}

}  // namespace tarvex
