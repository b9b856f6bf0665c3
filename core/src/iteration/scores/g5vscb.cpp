// g5vscb: the condensed block of structure k of an n-structure term, the
// other structures weighted by the direct product of their inverses (rows
// from the row server). Unless k is unstructured, only the pattern of k's
// inverse rows is formed; the rest of B stays 0.
#include <vector>

#include "iteration/scores/cinv_blocks_internal.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

using cinvb::i64;

// Sums w(x, y) times C-inverse(e(a, x), e(b, y)) over all level tuples x, y of the other
// structures, into the packed lower triangle of B. On failure it returns with the error in errh,
// so callers test errh.terminate before using B.
void g5vscb(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, i64 k, i64 n, i64 first,
            i64 N, Array1<double>& B) {
  Frame frame(errh, "G5VSCB");
  const Array2<i64>& st = *src.struc;
  const i64 colk = first + k - 1;
  const i64 dk = st(struc_order, colk);
  if (!B.try_allocate(1, dk * (dk + 1) / 2, 0.0)) {
    eht_add_alloc_fail(errh, dk * (dk + 1) / 2);
    return;
  }
  std::vector<i64> dims;
  std::vector<std::vector<cinvb::Row_list>> rows(static_cast<std::size_t>(n));
  for (i64 j = 1; j <= n; ++j) {
    dims.push_back(st(struc_order, first + j - 1));
    // The order of k is still pushed, since the strides need it; its rows stay empty because
    // Product::row skips them.
    if (j == k) continue;
    if (!cinvb::serve_rows(errh, src, first + j - 1, cinvb::inverse_triple(src, first + j - 1), 0,
                           rows[static_cast<std::size_t>(j - 1)]))
      return;
  }
  // Pairs (a, b <= a) to form.
  std::vector<std::vector<i64>> pattern(static_cast<std::size_t>(dk));
  if (variance_class(st(struc_class, colk)).elements == Class_elements::packed_lower) {
    for (i64 a = 1; a <= dk; ++a)
      for (i64 b = 1; b <= a; ++b) pattern[static_cast<std::size_t>(a - 1)].push_back(b);
  } else {
    std::vector<cinvb::Row_list> own;
    // Only the columns of these rows are used, not their values.
    if (!cinvb::serve_rows(errh, src, colk, cinvb::inverse_triple(src, colk), 0, own)) return;
    for (i64 a = 1; a <= dk; ++a) {
      std::vector<char> seen(static_cast<std::size_t>(dk + 1), 0);
      // The diagonal pair is kept even where the inverse row has no entry for it.
      seen[static_cast<std::size_t>(a)] = 1;
      for (const auto& [b, v] : own[static_cast<std::size_t>(a - 1)])
        if (b <= a) seen[static_cast<std::size_t>(b)] = 1;
      for (i64 b = 1; b <= a; ++b)
        if (seen[static_cast<std::size_t>(b)]) pattern[static_cast<std::size_t>(a - 1)].push_back(b);
    }
  }
  const cinvb::Product prod(dims);
  const std::ptrdiff_t skip = static_cast<std::ptrdiff_t>(k - 1);
  // With orders 2, 3, 4 and k = 2 the strides are 12, 4, 1, so sk = 4; a = 3 at outer levels 2 and
  // 3 gives xoff = 14 and ea = N + 24.
  const i64 sk = prod.stride[static_cast<std::size_t>(k - 1)];
  std::vector<i64> t(static_cast<std::size_t>(n), 1);
  std::vector<std::pair<i64, double>> wrow;
  do {
    // Offsets in wrow leave k at its first level, so adding (b - 1) * sk moves to level b.
    prod.row(rows, t, skip, wrow);
    i64 xoff = 0;
    for (std::size_t j = 0; j < t.size(); ++j)
      if (static_cast<std::ptrdiff_t>(j) != skip) xoff += (t[j] - 1) * prod.stride[j];
    for (i64 a = 1; a <= dk; ++a) {
      const i64 ea = N + 2 + xoff + (a - 1) * sk;
      for (const auto& [yoff, w] : wrow)
        for (i64 b : pattern[static_cast<std::size_t>(a - 1)]) {
          const double c = cinv.at(ea, N + 2 + yoff + (b - 1) * sk);
          if (c != 0.0) B(packed_lower(a, b)) += w * c;
        }
    }
  } while (prod.next(t, skip));
}

}  // namespace tarvex
