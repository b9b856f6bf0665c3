// g5vscf: the condensed block of a structure k crossed with one other
// structure (an identity with weight w, a known matrix read by its storage
// kind, or a variance structure whose inverse rows come from the row
// server); B(a, b) = sum over the other's levels x, y of W(x, y) times
// C-inverse(e(a, x), e(b, y)), zero C-inverse elements skipped.
#include <algorithm>
#include <new>
#include <vector>

#include "alloc_failure.hpp"
#include "iteration/scores/cinv_blocks_internal.hpp"
#include "iteration/work_team.hpp"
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

// The sparse rows of a known matrix as g5vvar reads them (row r from
// row_starts[r-1] + 1, columns ascending, ending with its diagonal), checked
// once so that the entries of every row can be walked on their own: each row
// lies before the next one, within the stored arrays. The entries below
// the diagonal are also listed column by column (rows ascending), as
// g5vvar's cursor lists them: column x at upper_first[x] .. upper_first[x+1]-1.
struct Known_sparse {
  const double* values = nullptr;
  const i64* row_starts = nullptr;
  const i64* columns = nullptr;
  i64 n = 0;
  std::vector<i64> diagonal;  // 1..n: position of row r's diagonal
  std::vector<i64> upper_first;
  // The place in that list of the entry at each position (slot[q]), and the
  // values in the order of the list, so that the sum reads the entries of
  // the upper half one after the other.
  std::vector<i64> slot;
  std::vector<double> upper_values;

  i64 first(i64 r) const { return row_starts[r - 1] + 1; }
};

// False (nothing read out of bounds) when the rows are not so laid out; the
// caller then reads the rows through g5vvar. Throws std::bad_alloc.
bool known_sparse(const Ainv_mtx& e, Known_sparse& k) {
  const Amtx_layout layout = amtx_layout(e);
  const i64 n = e.nrow;
  if (n < 1 || e.lainv.size() < n || e.ainv.size() < layout.first) return false;
  const i64 entries = std::min(e.lainv.size() - n, e.ainv.size() - layout.first);
  k = Known_sparse{.values = e.ainv.data() + layout.first, .row_starts = e.lainv.data(),
                   .columns = e.lainv.data() + n, .n = n};
  k.diagonal.assign(static_cast<std::size_t>(n + 1), 0);
  k.upper_first.assign(static_cast<std::size_t>(n + 2), 0);
  i64 end = 0;  // last position of the rows before
  for (i64 r = 1; r <= n; ++r) {
    const i64 q0 = k.first(r);
    if (q0 <= end) return false;
    i64 prev = 0;
    for (i64 q = q0;; ++q) {
      if (q > entries) return false;
      const i64 c = k.columns[q - 1];
      if (c <= prev || c > r) return false;
      if (c == r) {
        end = q;
        break;
      }
      ++k.upper_first[static_cast<std::size_t>(c) + 1];
      prev = c;
    }
    k.diagonal[static_cast<std::size_t>(r)] = end;
  }
  for (i64 x = 1; x <= n; ++x) k.upper_first[static_cast<std::size_t>(x) + 1] += k.upper_first[static_cast<std::size_t>(x)];
  k.upper_values.resize(static_cast<std::size_t>(k.upper_first[static_cast<std::size_t>(n) + 1]));
  k.slot.assign(static_cast<std::size_t>(end + 1), 0);
  std::vector<i64> next(k.upper_first.begin(), k.upper_first.end() - 1);
  for (i64 r = 1; r <= n; ++r)
    for (i64 q = k.first(r); q < k.diagonal[static_cast<std::size_t>(r)]; ++q) {
      const i64 t = next[static_cast<std::size_t>(k.columns[q - 1])]++;
      k.upper_values[static_cast<std::size_t>(t)] = k.values[q - 1];
      k.slot[static_cast<std::size_t>(q)] = t;
    }
  return true;
}

// C-inverse elements (i, j) of row i for falling j, found in a sparse row by
// a cursor that only moves on (the row's columns fall as the position
// rises); j above i, or i in the dense block, go through the view.
struct Row_seek {
  const Cinv_view& cinv;
  i64 i = 0, q = 0, qend = -1;

  Row_seek(const Cinv_view& c, i64 row) : cinv(c), i(row) {
    if (i > cinv.NEQD) {
      q = (*cinv.last)(i - 1) + 1;
      qend = (*cinv.last)(i);
    }
  }
  double at(i64 j) {
    if (i <= cinv.NEQD || j > i) return cinv.at(i, j);
    const Spmt_rows_view ix = spmt_rows_view(*cinv.rows);  // slot t's column at ix(t)
    q = spmt_seek_row_below(ix, q, qend, j);
    return q <= qend && ix(q) == j ? cinv.rows->X(q) : 0.0;
  }
};

// g5vscf's sum against a known matrix in sparse rows, each C-inverse element
// found once: first for every stored entry (x, y), y <= x, the elements
// C(e(a, x), e(b, y)) of all a, b, then the sum in the order of the full rows
// of the known matrix (row x: its stored entries, then those below the
// diagonal of column x), each (x, y) with y > x taking the elements found
// for (y, x). Both halves are summed in the order the full rows give them, so
// B is the same to the last bit as summed from the rows one at a time.
// Throws std::bad_alloc.
// Rows of the known matrix are independent in the first step, which runs
// on a member of up to `threads` per `chunk` elements found (see work_team);
// the sum is taken on one.
template <class Eq>
void known_sparse_block(const Cinv_view& cinv, const Known_sparse& k, i64 dk, const Eq& eq, i64 threads,
                        double chunk, Array1<double>& B) {
  const std::size_t d2 = static_cast<std::size_t>(dk * dk);
  const auto at = [](i64 i) { return static_cast<std::size_t>(i); };
  const i64 total = k.diagonal[at(k.n)];
  std::vector<double> c(at(total) * d2, 0.0);  // position t's (a, b) at (t-1) d2 + (a-1) dk + b-1
  std::vector<double> cu(k.upper_values.size() * d2, 0.0);  // the same of list place t at t d2 + ...
  const i64 team = work_team(static_cast<double>(total) * static_cast<double>(dk * dk), chunk, threads);
#pragma omp parallel for schedule(static, 1024) num_threads(team) if (team > 1)
  for (i64 x = 1; x <= k.n; ++x) {
    const i64 q0 = k.first(x), qd = k.diagonal[at(x)];
    for (i64 a = 1; a <= dk; ++a) {
      for (i64 b = 1; b <= dk; ++b) {
        Row_seek row(cinv, eq(a, x));
        const std::size_t ab = at((a - 1) * dk + b - 1);
        for (i64 q = qd; q >= q0; --q) {
          const double v = row.at(eq(b, k.columns[q - 1]));
          c[at(q - 1) * d2 + ab] = v;
          if (q < qd) cu[at(k.slot[at(q)]) * d2 + ab] = v;
        }
      }
    }
  }
  const auto add = [&](double w, const double* cq, bool transposed) {
    if (w == 0.0) return;
    for (i64 a = 1; a <= dk; ++a)
      for (i64 b = 1; b <= a; ++b) {
        const double v = transposed ? cq[(b - 1) * dk + a - 1] : cq[(a - 1) * dk + b - 1];
        if (v != 0.0) B(packed_lower(a, b)) += w * v;
      }
  };
  for (i64 x = 1; x <= k.n; ++x) {
    for (i64 q = k.first(x); q <= k.diagonal[at(x)]; ++q) add(k.values[q - 1], &c[at(q - 1) * d2], false);
    for (i64 t = k.upper_first[at(x)]; t < k.upper_first[at(x) + 1]; ++t)
      add(k.upper_values[at(t)], &cu[at(t) * d2], true);
  }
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
    if (amtx_layout(K).kind == storage_sparse) {
      bool served = false;
      if (!eht_try_alloc(errh, K.nnz, [&] {
            Known_sparse ks;
            if (!known_sparse(K, ks)) return;
            known_sparse_block(cinv, ks, dk, eq, std::max<i64>(a.threads, 1), std::max(a.team_elements, 1.0), B);
            served = true;
          }))
        return;
      if (served) return;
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
