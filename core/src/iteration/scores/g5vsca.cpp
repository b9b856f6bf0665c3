// g5vsca: for a structure with one parameter, Delta = ½ tr(D C-inverse) over
// the term's equations, D the direct product in which structure k gives the
// parameter's derivative-of-inverse rows and every other structure its
// inverse rows: Delta = sum over levels i of (sum_{j<i} D(i, j) C(e_i, e_j)
// + ½ D(i, i) C(e_i, e_i)).
#include <vector>

#include "iteration/scores/cinv_blocks_internal.hpp"

namespace tarvex {

using cinvb::i64;

double g5vsca(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, i64 k, i64 n, i64 first,
              i64 N, i64 param, i64 selector) {
  Frame frame(errh, "G5VSCA");
  const Array2<i64>& st = *src.struc;
  std::vector<i64> dims;
  std::vector<std::vector<cinvb::Row_list>> rows(static_cast<std::size_t>(n));
  for (i64 j = 1; j <= n; ++j) {
    const i64 col = first + j - 1;
    dims.push_back(st(struc_order, col));
    const bool own = j == k;
    const i64* triple = own ? &(*src.gamdsc)(4, param) : cinvb::inverse_triple(src, col);
    if (!cinvb::serve_rows(errh, src, col, triple, own ? selector : 0, rows[static_cast<std::size_t>(j - 1)]))
      return 0.0;
  }
  const cinvb::Product prod(dims);
  std::vector<i64> t(static_cast<std::size_t>(n), 1);
  std::vector<std::pair<i64, double>> drow;
  double delta = 0.0;
  i64 i = 0;
  do {
    prod.row(rows, t, -1, drow);
    const i64 ei = N + 2 + i;
    for (const auto& [j, dij] : drow) {
      if (j > i) continue;
      const double c = cinv.at(ei, N + 2 + j);
      delta += j == i ? 0.5 * dij * c : dij * c;
    }
    ++i;
  } while (prod.next(t, -1));
  return delta;
}

}  // namespace tarvex
