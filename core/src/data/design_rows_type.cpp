// The covariate-basis register of the design rows: one row (store position,
// block start, end bound) per basis a term takes from the known-matrix store.
#include "data/design_rows_type.hpp"

#include <utility>

namespace tarvex {

std::int64_t aidsum_register_basis(Error_handler& errh, Design_rows& dr, std::int64_t position, std::int64_t start,
                                   std::int64_t end) {
  const std::int64_t n = dr.n_bases;
  Array2<std::int64_t> grown;
  if (!grown.try_allocate(1, 3, 1, n + 1, 0)) {
    eht_add(errh, {.ecode = -999, .iv = 3 * (n + 1)});
    return 0;
  }
  for (std::int64_t j = 1; j <= n && dr.basis_register.allocated() && j <= dr.basis_register.ubound2(); ++j)
    for (std::int64_t i = 1; i <= 3; ++i) grown(i, j) = dr.basis_register(i, j);
  grown(1, n + 1) = position;
  grown(2, n + 1) = start;
  grown(3, n + 1) = end;
  dr.basis_register = std::move(grown);
  dr.n_bases = n + 1;
  return n + 1;
}

}  // namespace tarvex
