// aixfac: one level of a factor, or a block of levels, as entries of the
// current design row. Columns count from 1 within the term's block and are
// shifted by the caller's offset. A value of 0 codes nothing; a level of 0
// or below codes nothing; a level above the block codes -v across it, so a
// level that the term set-up did not count can never pass unnoticed.
#include "design/design.hpp"

namespace tarvex {

void aixfac(Error_handler& errh, Design_mtx& d, std::int64_t n, std::int64_t k, std::int64_t p, std::int64_t s,
            double v, std::int64_t offset) {
  if (v == 0.0 || p <= 0) return;
  if (k == -n) {
    if (p > s) {
      dmt_set_columns_real_wp_scalar(errh, d, -v, 1, s, offset);
    } else {
      dmt_set_column(errh, d, v, p, offset);
    }
    return;
  }
  if (k < 0) return;
  if (k >= n) {
    if (n < 1) return;
    if (p > s) {
      dmt_set_columns_real_wp_scalar(errh, d, -v, (n - 1) * s + 1, n * s, offset);
    } else {
      dmt_set_column(errh, d, v, (n - 1) * s + p, offset);
    }
    return;
  }
  if (p > s) {
    dmt_set_columns_real_wp_scalar(errh, d, v, 1, k * s, offset);
    return;
  }
  dmt_reserve(errh, d, k);
  if (errh.terminate) return;
  for (std::int64_t i = 0; i < k; ++i) dmt_set_column(errh, d, -v, p + i * s, offset);
}

}  // namespace tarvex
