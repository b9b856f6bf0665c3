// aihelm: one level of a factor in Helmert contrasts over s columns. With
// s = L - 1 for a factor of L levels, column j holds -1 for levels 1..j,
// j for level j + 1 and 0 above (the columns are orthogonal and sum to 0
// over a balanced set of levels). A value of 0 or a level below 1 codes
// nothing.
#include "design/design.hpp"

namespace tarvex {

void aihelm(Error_handler& errh, Design_mtx& d, std::int64_t k, std::int64_t s, double v, std::int64_t offset) {
  Frame frame(errh, "AIHELM");
  if (v == 0.0 || k < 1) return;
  if (k > 1) dmt_set_column(errh, d, static_cast<double>(k - 1) * v, k - 1, offset);
  if (k <= s) dmt_set_columns_real_wp_scalar(errh, d, -v, k, s, offset);
}

}  // namespace tarvex
