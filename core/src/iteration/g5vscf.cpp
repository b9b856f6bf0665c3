// g5vscf: the condensed block of a structure k crossed with one other
// structure (an identity with weight w, a known matrix read by its storage
// kind, or a variance structure whose inverse rows come from the row
// server); B(a, b) = sum over the other's levels x, y of W(x, y) times
// C-inverse(e(a, x), e(b, y)), zero C-inverse elements skipped.
#include <algorithm>
#include <vector>

#include "iteration/cinv_blocks_internal.hpp"
#include "variance_structures/packed_products.hpp"

namespace tarvex {

using cinvb::i64;
using cinvb::Row_list;

namespace {

// Rows of a known matrix by its storage kind (diagonal, packed dense lower,
// sparse rows), both halves of the symmetric matrix listed.
bool known_rows(Error_handler& errh, const Ainv_mtx& e, std::vector<Row_list>& out) {
  const Amtx_layout layout = amtx_layout(e);
  const i64 n = e.nrow;
  out.assign(static_cast<std::size_t>(n), {});
  if (layout.kind == storage_diagonal) {
    for (i64 x = 1; x <= n; ++x) out[static_cast<std::size_t>(x - 1)].emplace_back(x, e.ainv(layout.first + x));
  } else if (layout.kind == storage_dense) {
    for (i64 x = 1; x <= n; ++x)
      for (i64 y = 1; y <= x; ++y) {
        const double v = e.ainv(layout.first + packed_lower(x, y));
        if (v == 0.0) continue;
        out[static_cast<std::size_t>(x - 1)].emplace_back(y, v);
        if (y != x) out[static_cast<std::size_t>(y - 1)].emplace_back(x, v);
      }
  } else if (layout.kind == storage_sparse) {
    // Full rows (both halves) from the shared sparse-row reader, rows in order.
    Array1<double> row(1, n, 0.0);
    Array1<i64> cols(1, n + 1, 0);
    Array1<i64> cursor(1, n + 1, 0);
    for (i64 x = 1; x <= n; ++x) {
      i64 count = 0;
      g5vvar(errh, G5vvar_args{.row = row, .cols = cols, .count = count, .s = 1.0, .r = x, .n = n,
                               .matrix = {e.ainv.data() + layout.first, e.lainv.data(), e.lainv.data() + n},
                               .lower_only = 0, .cursor = cursor});
      if (errh.terminate) return false;
      for (i64 t = 1; t <= count; ++t)
        if (row(cols(t)) != 0.0) out[static_cast<std::size_t>(x - 1)].emplace_back(cols(t), row(cols(t)));
    }
  } else {
    eht_add(errh, "unknown storage type when forming G scores", etype_internal);
    return false;
  }
  return true;
}

}  // namespace

void g5vscf(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscf_args& a,
            Array1<double>& B) {
  Frame frame(errh, "G5VSCF");
  const i64 dk = a.outer * a.inner;
  if (!B.try_allocate(1, dk * (dk + 1) / 2, 0.0)) {
    eht_add_alloc_fail(errh, dk * (dk + 1) / 2);
    return;
  }
  const i64 dother = a.d_other;
  auto eq = [&](i64 lev_k, i64 x) {
    const i64 ao = a.outer > 1 ? lev_k : 1, ai = a.outer > 1 ? 1 : lev_k;
    return a.N + 1 + (ao - 1) * dother * a.inner + (x - 1) * a.inner + ai;
  };
  std::vector<Row_list> W;
  if (a.other_class < 0) {
    const i64 pos = -a.other_class;
    if (pos > src.known->mused) {
      eht_add(errh, "unknown storage type when forming G scores", etype_internal);
      return;
    }
    const Ainv_mtx& K = src.known->m(pos);
    if (K.nrow > dother) {
      eht_add(errh, Eht_add_args{.message = "GRM/NRM matrix does not match structure dimension!", .etype = etype_error,
                                 .terminate = true});
      return;
    }
    if (!known_rows(errh, K, W)) return;
  } else if (a.other_class == 0) {
    W.assign(static_cast<std::size_t>(dother), {});
    for (i64 x = 1; x <= dother; ++x) W[static_cast<std::size_t>(x - 1)].emplace_back(x, a.w);
  } else if (!cinvb::serve_rows(errh, src, a.other_column, cinvb::inverse_triple(src, a.other_column), 0, W)) {
    return;
  }
  for (i64 x = 1; x <= static_cast<i64>(W.size()); ++x)
    for (const auto& [y, wxy] : W[static_cast<std::size_t>(x - 1)])
      for (i64 p = 1; p <= dk; ++p)
        for (i64 q = 1; q <= p; ++q) {
          const double c = cinv.at(eq(p, x), eq(q, y));
          if (c != 0.0) B(packed_lower(p, q)) += wxy * c;
        }
}

}  // namespace tarvex
