// shift_mv_to_end: the mv term, which carries the missing-value equations
// of a multivariate model, goes to the end of the term lists right after
// the model parse. Only the first mv term found moves; the other terms keep
// their order, and the three lists that travel with NEWORD rotate with it.
#include <algorithm>

#include "model_parsing/data_field_rows.hpp"

namespace tarvex {

namespace {

template <class T>
void rotate_to_end(Array1<T>& list, std::int64_t from, std::int64_t last) {
  if (!list.allocated() || list.ubound() < last) return;
  auto first = list.begin() + (from - list.lbound());
  std::rotate(first, first + 1, list.begin() + (last - list.lbound()) + 1);
}

}  // namespace

void shift_mv_to_end(std::int64_t nfactp, const Array2<std::int64_t>& inter, Array1<std::int64_t>& neword,
                     Array1<std::int64_t>& submodels, Array1<std::int64_t>& noeff, Array1<double>& gammas) {
  if (nfactp <= 1) return;
  for (std::int64_t i = 1; i <= nfactp - 1; ++i) {
    const std::int64_t f = neword(i);
    if (f < 1 || f > inter.ubound2() || inter(inter_code, f) != fcode_missing_value_term) continue;
    rotate_to_end(neword, i, nfactp);
    rotate_to_end(submodels, i, nfactp);
    rotate_to_end(noeff, i, nfactp);
    rotate_to_end(gammas, i, nfactp);
    return;
  }
}

}  // namespace tarvex
