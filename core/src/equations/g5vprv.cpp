// g5vprv: merges s*c into one linked prediction row, inserting the keys it
// lacks. The scan position only moves forward, so a merge of n keys into a
// row of m entries costs O(n + m). Inserting before an entry moves that
// entry into the new element, so a row keeps its head element.
#include "equations/prediction_rows.hpp"

namespace tarvex {

using tylinklist::Linklist;

void g5vprv(Error_handler& errh, Array1<Linklist>& list, std::int64_t& used, std::int64_t& free_head, std::int64_t row,
            double s, const Prediction_row_input& in) {
  Frame frame(errh, "G5VPRV");
  std::int64_t p = row;
  for (std::int64_t j = 1; j <= in.n; ++j) {
    const double c = in.c(j);
    if (c == 0.0) continue;
    const std::int64_t e = in.e(j);
    if (list(p).key == 0) {
      list(p) = Linklist{.key = e, .next = 0, .value = s * c};
      continue;
    }
    while (e > list(p).key && list(p).next != 0) p = list(p).next;
    if (e == list(p).key) {
      list(p).value += c * s;
    } else if (e > list(p).key) {
      const std::int64_t h = tylinklist::take_element(errh, list, used, &free_head);
      if (errh.terminate) return;
      list(h) = Linklist{.key = e, .next = 0, .value = s * c};
      list(p).next = h;
      p = h;
    } else {
      const std::int64_t h = tylinklist::take_element(errh, list, used, &free_head);
      if (errh.terminate) return;
      list(h) = list(p);
      list(p) = Linklist{.key = e, .next = h, .value = s * c};
    }
  }
}

}  // namespace tarvex
