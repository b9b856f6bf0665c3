// g5vpra: set-up of the prediction absorption (offsets of the covariance
// vector, the factor-analytic rows, rows moved to elimination positions, the
// free chain) and the path for a single prediction, whose rows stay linked
// and take their fill through g5vprv. Several predictions go through
// l_g5pvra_npvals_gt_one (g5vpra_worker.cpp).
#include "equations/g5vpra.hpp"

#include <cmath>

#include "equations/g5vpra_internal.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace pra {

i64 take_element(State& s) { return tylinklist::take_element(s.errh, s.L, s.used, &s.free_head); }

// Hands the chained elements of row k to the free chain. The head is only cleared, never freed,
// because slots 1 to NEQ are the fixed heads of the rows; next is read before the element is
// overwritten.
void release_row(State& s, i64 k) {
  i64 q = s.L(k).next;
  while (q != 0) {
    const i64 next = s.L(q).next;
    s.L(q) = Linklist{.key = 0, .next = s.free_head, .value = 0.0};
    s.free_head = q;
    q = next;
  }
  s.L(k) = Linklist{};
}

// The sign of pairs(2, j) is the flag and its size is kept, so g5vpra can still take the first
// covariance index from it. Going through the absolute value makes repeated calls harmless.
void not_estimable(State& s, i64 j) { s.pairs(2, j) = -std::abs(s.pairs(2, j)); }

// Marks the failure in pairs(1, 1), replacing the offset held there, and maps the position back to
// its equation number for the message.
void bad_key(State& s, i64 position, i64 key) {
  if (s.a.npvals >= 1) s.pairs(1, 1) = prediction_bad_key;
  const i64 e = (*s.a.eqorder)(2, position);
  eht_add(s.errh, Eht_add_args{.message = "the prediction row of equation " + to_string_integer_i8b(e) +
                                          " names prediction " + to_string_integer_i8b(key) + " of only " +
                                          to_string_integer_i8b(s.a.npvals),
                               .etype = etype_internal, .iv = key});
}

}  // namespace pra

namespace {

using pra::i64;
using pra::Linklist;
using pra::State;

// A term code is the number of structures times this unit plus the index of the first one: 20003
// means two structures, 3 and 4.
constexpr i64 code_unit = 10000;

// Pointers are tested first because the size tests dereference them. used must be at least NEQ
// since the first NEQ elements are the row heads.
bool arrays_fit(const G5vpra_args& a) {
  if (!a.xsmd || !a.factor || !a.eqorder || !a.coltop || !a.dpiv || !a.rows || !a.used || !a.pairs || !a.values ||
      !a.cov)
    return false;
  const i64 neqd = std::max<i64>(a.NEQD, 1);
  return a.NEQ >= 1 && a.npvals >= 0 && a.cov_length >= 0 && a.rows->allocated() && a.rows->size() >= a.NEQ &&
         *a.used >= a.NEQ && *a.used <= a.rows->size() && a.dpiv->size() >= a.NEQ && a.coltop->size() >= a.NEQ &&
         a.eqorder->rows() >= 2 && a.eqorder->columns() >= a.NEQ && a.xsmd->size() >= packed_lower(std::min(neqd, a.NEQ), std::min(neqd, a.NEQ)) &&
         (a.npvals == 0 || (a.pairs->rows() >= 2 && a.pairs->columns() >= a.npvals)) &&
         a.values->size() >= a.npvals && a.cov->size() >= a.cov_length &&
         (a.threads >= 1);
}

// The rows of the extended factor-analytic terms whose specific equations
// were folded out.
void xfa_rows(State& s) {
  // Walks the terms with g as the first equation of the current one. Rows must still be in
  // equation order here, so this has to run before rows_to_positions.
  const G5vpra_args& a = s.a;
  if (!a.term_sizes || !a.term_codes || !a.struc || !a.GAMMAS) return;
  const Array2<i64>& st = *a.struc;
  i64 g = 1;
  for (i64 t = 1; t <= a.NFACT; ++t) {
    const i64 code = (*a.term_codes)(t);
    const i64 size = (*a.term_sizes)(t);
    if (code >= code_unit) {
      const i64 n = code / code_unit, first = code % code_unit;
      if (first < 1 || first + n - 1 > st.columns()) {
        eht_add(s.errh, Eht_add_args{.message = "a term names variance structures that do not exist",
                                     .etype = etype_internal, .iv = code});
        return;
      }
      i64 P = 1;
      for (i64 q = first; q < first + n; ++q) P *= st(struc_order, q);
      // P is the product of the orders, so P / order is the number of levels of the other
      // structures: orders 5 and 20 give 100 / 5 = 20. A factor structure that comes first of two
      // uses layout 1, one that comes last uses layout 2.
      if (n == 2 && variance_class(st(struc_class, first)).factors_in_equations) {
        const i64 order = st(struc_order, first), k = st(struc_argument, first), levels = order > 0 ? P / order : 0;
        g5vprb(s.errh, s.L, s.used,
               G5vprb_args{.B = g, .m = levels, .L = levels, .layout = 1, .nt = k, .weights = a.GAMMAS,
                           .first = st(struc_first, first), .nk = order - k});
      } else if (variance_class(st(struc_class, first + n - 1)).factors_in_equations) {
        const i64 l = first + n - 1, o = st(struc_order, l), k = st(struc_argument, l);
        g5vprb(s.errh, s.L, s.used,
               G5vprb_args{.B = g, .m = o > 0 ? P / o : 0, .L = o, .layout = 2, .nt = k, .weights = a.GAMMAS,
                           .first = st(struc_first, l), .nk = o - k});
      }
      if (s.errh.terminate) return;
    }
    // Advances for terms without a structure code too, otherwise later terms would start at the
    // wrong equation.
    g += size;
  }
}

// Head p takes the row of the equation at position p; the chains stay.
void rows_to_positions(State& s) {
  // Permutes the heads in place, one cycle at a time. Links are element indices outside the heads,
  // so moving a head carries its chain along without touching it.
  const Array2<i64>& eo = *s.a.eqorder;
  const i64 neq = s.a.NEQ;
  Array1<std::uint8_t> done;
  if (!done.try_allocate(1, neq, 0)) {
    eht_add_alloc_fail(s.errh, neq);
    return;
  }
  for (i64 p = std::max<i64>(s.a.NEQD, 1) + 1; p <= neq; ++p) {
    if (done(p) != 0 || eo(2, p) == p) continue;
    // The first head of the cycle is saved because the next step overwrites it. If 5 takes from 7,
    // 7 from 6 and 6 from 5, then slot 6 receives the saved head.
    const Linklist saved = s.L(p);
    i64 cur = p;
    for (i64 steps = 0;; ++steps) {
      const i64 next = eo(2, cur);
      // The step limit stops a walk that never comes back to p, as happens when two positions name
      // the same equation.
      if (next < 1 || next > neq || steps > neq) {
        eht_add(s.errh, Eht_add_args{.message = "ordering pairs do not form a permutation",
                                     .etype = etype_internal, .iv = cur});
        return;
      }
      done(cur) = 1;
      if (next == p) {
        s.L(cur) = saved;
        break;
      }
      s.L(cur) = s.L(next);
      cur = next;
    }
  }
}

// One prediction: the rows stay linked; the fill goes in through g5vprv.
void l_g5vpra_npvals_eq_one(State& s) {
  // Works from the last position down to 2: scale row k by dpiv(k), add its covariances, then pass
  // its fill to lower rows. The descending order matters, because a row must have received the
  // fill from the rows above its position before it is used. Position 1 is not eliminated; its
  // column feeds values instead.
  const G5vpra_args& a = s.a;
  const Array1<double>& dpiv = *a.dpiv;
  const Sparse_mtx_llist& f = *a.factor;
  const Array1<i64>& ct = *a.coltop;
  const Array1<double>& x = *a.xsmd;
  Array1<double>& values = *a.values;
  for (i64 k = a.NEQ; k >= 2; --k) {
    if (s.L(k).key == 0) continue;
    // A zero dpiv marks a singular equation. A prediction with a coefficient there above the
    // estimability level is flagged, and the row is dropped without fill.
    if (dpiv(k) == 0.0) {
      for (i64 q = k; q != 0; q = s.L(q).next) {
        if (std::fabs(s.L(q).value) <= pra::estimability_level) continue;
        const i64 j = s.L(q).key;
        if (j < 1 || j > a.npvals) return pra::bad_key(s, k, j);
        pra::not_estimable(s, j);
      }
      pra::release_row(s, k);
      continue;
    }
    // c and e keep a scaled copy while the linked row keeps its unscaled values; a value of 2 with
    // dpiv 0.5 gives c = 1.
    s.n = 0;
    for (i64 q = k; q != 0; q = s.L(q).next) {
      const i64 j = s.L(q).key;
      if (j < 1 || j > a.npvals || s.n >= s.c.size()) return pra::bad_key(s, k, j);
      ++s.n;
      s.e(s.n) = j;
      s.c(s.n) = s.L(q).value * dpiv(k);
    }
    // Needs both the scaled copy and the linked row, so the row may be released only afterwards.
    // The floor applies to covariances alone; small coefficients still enter values and the fill.
    for (i64 t = 1; t <= s.n; ++t)
      if (std::fabs(s.c(t)) >= pra::collect_floor)
        pra::add_covariances(s, s.e(t), s.c(t), k, [&](i64 q) { return s.L(q).next; });
    // Released before the fill, so its elements are already on the free chain handed to g5vprv.
    pra::release_row(s, k);
    const Prediction_row_input in{.c = s.c, .e = s.e, .n = s.n};
    if (k > a.NEQD) {
      // Row k of the sparse factor runs from diag to top, with the diagonal at diag. Column 1,
      // when present, is looked for at top; a zero index there means the row has nothing to pass
      // on.
      const i64 top = ct(k), diag = ct(k - 1) + 1;
      if (top < diag || f.IX(1, top) == 0) continue;
      if (f.IX(1, top) == 1)
        for (i64 t = 1; t <= s.n; ++t) values(s.e(t)) += s.c(t) * f.X(top);
      // Stops above diag so the diagonal is left out, and skips column 1, already added to values.
      for (i64 q = top; q > diag; --q) {
        const i64 r = f.IX(1, q);
        if (r < 2 || r >= k || f.X(q) == 0.0) continue;
        g5vprv(s.errh, s.L, s.used, s.free_head, r, -f.X(q), in);
        if (s.errh.terminate) return;
      }
    } else {
      // bk is the packed offset of row k: for k = 4 it is 6, so columns 1 to 3 are elements 7 to
      // 9.
      const i64 bk = packed_lower(k, 1) - 1;
      for (i64 t = 1; t <= s.n; ++t) values(s.e(t)) += s.c(t) * x(bk + 1);
      for (i64 r = 2; r < k; ++r) {
        if (x(bk + r) == 0.0) continue;
        g5vprv(s.errh, s.L, s.used, s.free_head, r, -x(bk + r), in);
        if (s.errh.terminate) return;
      }
    }
  }
}

}  // namespace

// Validates, lays out the covariance vector, prepares the rows and then runs the absorption. The
// preparation steps depend on their order, and each is followed by a terminate check because the
// next one relies on its result.
void g5vpra(Error_handler& errh, const G5vpra_args& a) {
  Frame frame(errh, "G5VPRA");
  if (!arrays_fit(a)) {
    eht_add(errh, Eht_add_args{.message = "the prediction rows do not fit the equations", .etype = etype_internal,
                               .iv = a.NEQ});
    return;
  }
  State s{.errh = errh, .a = a, .L = *a.rows, .used = *a.used, .pairs = *a.pairs};
  // Both results are cleared because the absorption adds to them.
  for (i64 j = 1; j <= a.npvals; ++j) (*a.values)(j) = 0.0;
  for (i64 i = 1; i <= a.cov_length; ++i) (*a.cov)(i) = 0.0;
  // Offsets: prediction j's covariances with i = g_j..j sit at offset(j) + i.
  i64 v = 0;
  // With first indices 1, 1 and 3 the offsets become 0, 1 and 1: prediction 2 fills elements 2 and
  // 3, prediction 3 only element 4, and v ends at 4. The absolute value ignores a flag left in the
  // sign.
  for (i64 j = 1; j <= a.npvals; ++j) {
    const i64 g = std::abs(s.pairs(2, j));
    s.pairs(1, j) = v - g + 1;
    v += (g >= 1 && g < j) ? j - g + 1 : 1;
  }
  if (v > a.cov_length) {
    eht_add(errh, Eht_add_args{.message = "the prediction variances need " + to_string_integer_i8b(v) +
                                          " values but have room for " + to_string_integer_i8b(a.cov_length),
                               .etype = etype_internal, .iv = v});
    return;
  }
  // At least one element, so the allocation is valid with no predictions.
  const i64 n_collect = std::max<i64>(a.npvals, 1);
  if (!s.c.try_allocate(1, n_collect, 0.0) || !s.e.try_allocate(1, n_collect, 0)) {
    eht_add_alloc_fail(errh, n_collect);
    return;
  }
  const Array1<i64>& ct = *a.coltop;
  // The factor-analytic rows are set up on request, or when the last sparse row has a zero index
  // at its top. The bounds on ct come first to protect the lookup.
  if (a.folded_specific || (a.NEQ > a.NEQD && ct(a.NEQ) >= 1 && ct(a.NEQ) <= a.factor->SIZE && a.factor->IX(1, ct(a.NEQ)) == 0)) {
    xfa_rows(s);
    if (errh.terminate) return;
  }
  rows_to_positions(s);
  if (errh.terminate) return;
  // The free chain starts from one element taken out of the row storage; the terminate check must
  // come before free_head is used as an index.
  s.free_head = pra::take_element(s);
  if (errh.terminate) return;
  s.L(s.free_head) = Linklist{};
  // Zero predictions also take the single path, where a row with a non-zero key is reported as a
  // bad key once it is collected.
  if (a.npvals <= 1) l_g5vpra_npvals_eq_one(s);
  else pra::l_g5pvra_npvals_gt_one(s);
}

}  // namespace tarvex
