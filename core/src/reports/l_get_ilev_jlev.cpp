// l_get_ilev_jlev: where a parameter sits inside its variance structure, as
// the level indices its label shows (row and column of an unstructured
// matrix, level and factor of a factor-analytic one, the level of a
// diagonal). The lower-triangle walk is written in closed form.
#include "reports/varcomp_labels.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

void l_get_ilev_jlev(const Array2<std::int64_t>& struc, std::int64_t ii, std::int64_t s, std::int64_t& ilev,
                     std::int64_t& jlev) {
  const std::int64_t n = struc(struc_order, s);
  const std::int64_t p = struc(struc_nparam, s);
  const Class_labels layout = variance_class(struc(struc_class, s)).labels;
  if (layout == Class_labels::xfa_blocks) {
    const std::int64_t m = n - struc(struc_argument, s);
    if (m >= 1) {
      ilev = (ii - 1) / m;
      jlev = (ii - 1) % m + 1;
    }
  } else if (layout == Class_labels::factor_blocks) {
    if (n >= 1) {
      ilev = ii + n > p ? 0 : (ii - 1) / n + 1;
      jlev = ii == p - n + 1 ? 1 : (ii - 1) % n + 1;
    }
  } else if (layout == Class_labels::packed_lower) {
    std::int64_t i = 1;
    while (i * (i + 1) / 2 < ii) ++i;
    ilev = i;
    jlev = ii - i * (i - 1) / 2;
  } else if (layout == Class_labels::diagonal) {
    ilev = ii;
  } else if (p > n) {
    ilev = ii <= p - n ? ii : ii - (p - n);
  } else if (p > 1) {
    const std::int64_t k = ii - struc(struc_nonscale, s);
    ilev = k > 0 ? k : ii;
  }
}

}  // namespace tarvex
