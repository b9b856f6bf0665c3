// g5vscr_pair: the residual scores of an identity-by-structure section from
// one small matrix per section instead of the rows of R^-1 record by record.
// R = gamma_s (I_d1 (x) V2), so W'R^-1 W and its derivatives only meet
// C-inverse through B = sum_blocks X_b C^-1 X_b' (d2 x d2).
#include "iteration/scores/g5vscr_pair.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "iteration/scores/cinv_blocks_internal.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 code_fixed = 4;
constexpr i64 code_last_scored = 5;


bool usable(const Array2<i64>& eqorder, i64 c) { return c >= 2 && c <= eqorder.columns() && eqorder(1, c) >= 0; }

}  // namespace

bool g5vscr_scored(const G5vscr_args& a, i64 p) {
  const i64 c = p >= 1 && p <= a.codes->ubound() ? (*a.codes)(p) : 0;
  return c != code_fixed && c <= code_last_scored;
}

Section_work_sizes g5vscr_wrk_sizes_for_sect(i64 n, const Design_mtx& design, const Array2<i64>& eqorder, i64 o,
                                             i64 k) {
  Section_work_sizes out;
  i64 count = 0;
  for (i64 i = 1; i <= n; ++i) {
    if (k <= 1 || i % k == 1) count = 0;
    i64 first = 0, last = 0;
    dmt_row_range(design, o + i, first, last);
    // The response element first; a row with only that adds nothing.
    for (i64 e = first + 1; e <= last; ++e) {
      const i64 c = design.columns(e);
      if (!usable(eqorder, c)) continue;
      ++count;
      out.largest_equation = std::max(out.largest_equation, c);
    }
    out.largest_block = std::max(out.largest_block, count);
  }
  return out;
}

void g5vscc(Array1<double>& Ts, const Sparse_mtx_llist& rows, i64 last, i64& q, i64 c, double v) {
  while (q <= last && rows.IX(1, q) > c) ++q;
  if (q <= last && rows.IX(1, q) == c) Ts(q) += v;
}

bool g5vscr_pair_applies(const Array2<i64>& st, i64 m, i64 V) {
  if (m != 2 || V < 1 || V + 1 > st.columns()) return false;
  const i64 next = V + 1;
  // A known-matrix or doubled second structure keeps the record path.
  return identity_class(st(struc_class, V)) && st(struc_first, V) == 0 && st(struc_order, V) > st(struc_order, next) &&
         st(struc_order, next) >= 1 && st(struc_class, next) >= 0 && st(struc_formed, next) != struc_sing;
}

void g5vscr_pair(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscr_args& a,
                 i64 o, i64 ns, i64 gidx, i64 V) {
  Frame frame(errh, "G5VSCR_PAIR");
  const Array2<i64>& st = *src.struc;
  const Design_mtx& design = *a.design;
  const Array1<double>& gam = *a.GAMMAS;
  Array1<double>& U = *a.scores;
  const i64 K = V + 1, d2 = st(struc_order, K);
  auto add = [&](i64 p, double v) {
    const i64 j = p >= 1 && p <= a.NGAMMA ? (*a.param_map)(1, p) : 0;
    if (j >= 1 && j <= U.ubound()) U(j) += v;
  };
  auto tau = [&](i64 p) { return p >= 1 && p <= a.tau->ubound() ? (*a.tau)(p) : 0.0; };

  const Section_work_sizes sizes = g5vscr_wrk_sizes_for_sect(ns, design, *a.eqorder, o, d2);
  const i64 packed = d2 * (d2 + 1) / 2;
  Array1<double> B, Q;
  if (!B.try_allocate(1, packed, 0.0) || !Q.try_allocate(1, packed, 0.0)) {
    eht_add_alloc_fail(errh, std::max({sizes.largest_block, sizes.largest_equation, packed}));
    return;
  }
  const Array1<double>* weights = nullptr;
  if (a.record_weights != nullptr) {
    weights = a.record_weights;
    if (!weights->allocated() || weights->ubound() < o + ns) {
      eht_add(errh, Eht_add_args{.message = "weights shorter than the records of the section",
                                 .etype = etype_internal, .terminate = true, .iv = o + ns});
      return;
    }
  }

  // B(a, b) += v_a v_b x_a' C^-1 x_b over the records a >= b of each block.
  struct Element {
    i64 record = 0, column = 0;
    double value = 0.0;
  };
  std::vector<Element> block;
  block.reserve(static_cast<std::size_t>(std::max<i64>(sizes.largest_block, 1)));
  for (i64 b = 0; b * d2 < ns; ++b) {
    block.clear();
    for (i64 r = 1; r <= d2 && b * d2 + r <= ns; ++r) {
      const i64 rec = o + b * d2 + r;
      const double v = weights != nullptr ? (*weights)(rec) : 1.0;
      i64 first = 0, last = 0;
      dmt_row_range(design, rec, first, last);
      for (i64 e = first + 1; e <= last; ++e) {
        const i64 c = design.columns(e);
        if (usable(*a.eqorder, c) && c <= cinv.NEQ) block.push_back({.record = r, .column = c, .value = v * design.values(e)});
      }
    }
    for (const Element& x : block)
      for (const Element& y : block) {
        if (y.record > x.record) continue;
        // Pairs within one record are met twice (x, y) and (y, x) when the
        // columns differ; each off-diagonal pair of records once from each side.
        if (y.record == x.record && y.column > x.column) continue;
        const double c = cinv.at(x.column, y.column);
        const double weight = x.record == y.record && x.column != y.column ? 2.0 : 1.0;
        B(packed_lower(x.record, y.record)) += weight * x.value * y.value * c;
      }
  }

  // Q = V2^-1 B V2^-1 and t = tr(B V2^-1).
  double t = 0.0;
  if (!cinvb::g5vscm(errh, src, B, d2, K, cinvb::inverse_triple(src, K), Q, t)) return;
  const double gs = gam(gidx);
  if (g5vscr_scored(a, gidx)) add(gidx, 0.5 * (t / gs - static_cast<double>(ns)) / gs);
  if (st(struc_first, K) == 0) return;

  // The structure's parameters: ½ tr(dV2 Q)/gamma_s - ½ r tau with r the
  // blocks of the section (the residual degrees-of-freedom adjustment
  // counted as records). Q's diagonal is halved so that the sum over the
  // lower triangle is the half trace.
  const i64 r = (ns + std::max<i64>(a.df_adjust, 0)) / d2;
  for (i64 l = 1; l <= d2; ++l) Q(packed_lower(l, l)) *= 0.5;
  const double half_r = 0.5 * static_cast<double>(r);
  const i64 cls = st(struc_class, K), p0 = st(struc_first, K), np = st(struc_nparam, K);
  auto take = [&](i64 p, i64 O, double v) {
    if (O == 0 || g5vscr_scored(a, p)) add(p, v / gs - half_r * tau(p));
  };
  if (variance_class(cls).elements == Class_elements::packed_lower) {
    for (i64 l = 1; l <= std::min(packed, np); ++l) take(p0 + l - 1, l - 1, Q(l));
    return;
  }
  if (variance_class(cls).elements == Class_elements::diagonal) {
    for (i64 l = 1; l <= std::min(d2, np); ++l) take(p0 + l - 1, l - 1, Q(packed_lower(l, l)));
    return;
  }
  if (identity_class(cls)) {
    double s = 0.0;
    for (i64 l = 1; l <= d2; ++l) s += Q(packed_lower(l, l));
    take(p0, 0, s);
    return;
  }
  for (i64 O = 0; O < np; ++O) {
    const i64 p = p0 + O;
    const i64 sel = std::max<i64>(0, O + 1 - st(struc_nonscale, K));
    std::vector<cinvb::Row_list> D;
    if (!cinvb::serve_rows(errh, src, K, &(*src.gamdsc)(1, p), sel, D)) return;
    double v = 0.0;
    for (i64 w = 1; w <= d2; ++w)
      for (const auto& [c, d] : D[static_cast<std::size_t>(w - 1)])
        if (c <= w) v += d * Q(packed_lower(w, c));
    take(p, O, v);
  }
}

}  // namespace tarvex
