// g5vprb: before the prediction rows are absorbed, the rows of an extended
// factor-analytic term's specific levels whose specific variance is exactly
// 0 (their equations were folded into the factors) are added, weighted by
// the loadings, into the rows of the factors at the same level, and then
// keep their keys with zero values.
#include "equations/prediction_rows.hpp"

#include <algorithm>

namespace tarvex {

using tylinklist::Linklist;

void g5vprb(Error_handler& errh, Array1<Linklist>& list, std::int64_t& used, const G5vprb_args& a) {
  Frame frame(errh, "G5VPRB");
  if (a.nt <= 0 || a.nk <= 0) return;
  const bool variable_major = a.layout == 1;
  const std::int64_t levels = variable_major ? a.L : a.m;
  if (levels <= 0) return;
  const auto row_of = [&](std::int64_t variable, std::int64_t level) {
    return variable_major ? a.B + (variable - 1) * a.L + level : a.B + (level - 1) * a.L + variable;
  };
  const Array1<double>& W = *a.weights;
  const auto weight = [&](std::int64_t k, std::int64_t j) { return W(a.first + j * a.nk + k - 1); };
  const std::int64_t last_row = std::max(row_of(a.nk + a.nt, levels), row_of(a.nk + a.nt, 1));
  if (a.B < 0 || last_row > std::min(used, list.ubound()) || a.first < W.lbound() ||
      a.first + (a.nt + 1) * a.nk - 1 > W.ubound()) {
    eht_add(errh, Eht_add_args{.message = "prediction rows of a factor-analytic term lie outside the list",
                               .etype = etype_internal, .iv = last_row});
    return;
  }
  const auto take = [&] { return tylinklist::take_element(errh, list, used); };
  for (std::int64_t k = 1; k <= a.nk; ++k) {
    if (weight(k, 0) != 0.0) continue;
    for (std::int64_t i = 1; i <= levels; ++i) {
      const std::int64_t src = row_of(k, i);
      if (list(src).key == 0) continue;
      for (std::int64_t j = 1; j <= a.nt; ++j) {
        const double w = weight(k, j);
        std::int64_t p = row_of(a.nk + j, i);
        for (std::int64_t q = src; q != 0; q = list(q).next) {
          const std::int64_t key = list(q).key;
          const double v = list(q).value * w;
          if (j == a.nt) list(q).value = 0.0;
          if (list(p).key == 0) {
            list(p) = Linklist{.key = key, .next = 0, .value = v};
            continue;
          }
          while (key > list(p).key && list(p).next != 0) p = list(p).next;
          if (key == list(p).key) {
            list(p).value += v;
          } else if (key > list(p).key) {
            const std::int64_t h = take();
            if (errh.terminate) return;
            list(h) = Linklist{.key = key, .next = 0, .value = v};
            list(p).next = h;
            p = h;
          } else {
            const std::int64_t h = take();
            if (errh.terminate) return;
            list(h) = list(p);
            list(p) = Linklist{.key = key, .next = h, .value = v};
          }
        }
      }
    }
  }
}

}  // namespace tarvex
