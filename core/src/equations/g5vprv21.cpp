// g5vprv21: adds s*c into one row of the compressed prediction rows, whose
// keys the symbolic fill has already put in place. It never inserts, never
// allocates and writes only the values of its own row, so the absorption
// runs it for different rows on different threads.
#include "equations/prediction_rows.hpp"

namespace tarvex {

using tylinklist::Linklist;

std::int64_t g5vprv21(Array1<Linklist>& list, const Array1<std::int64_t>& starts, std::int64_t r, double s,
                      const Prediction_row_input& in) {
  std::int64_t p = starts(r);
  for (std::int64_t j = 1; j <= in.n; ++j) {
    const double c = in.c(j);
    if (c == 0.0) continue;
    const std::int64_t e = in.e(j);
    if (list(p).key == 0) return prediction_row_ended;
    while (e > list(p).key) {
      ++p;
      if (list(p).key == 0) return prediction_row_ended;
    }
    if (e < list(p).key) return prediction_row_key_missing;
    list(p).value += c * s;
  }
  return prediction_row_found;
}

}  // namespace tarvex
