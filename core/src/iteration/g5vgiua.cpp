// g5vgiua: the rows of K enter the lists of their equations' elimination
// positions (single-parameter terms: 1/(gamma s) on the diagonal; structured
// terms: rows served by g5vxxr with divisor s), then every position from
// the last down hands its list, times minus the factor's column over the
// pivot, to the positions it eliminates into and takes s x^2 / pivot off
// column 3 of each key. Reciprocal pivots come from dpiv, so a singular
// position (0) neither passes its list on nor subtracts. Released nodes go
// to the pool's free chain, which new nodes take first.
#include "iteration/g5vgiua.hpp"

#include <algorithm>

#include "equations/g5vxxr.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Term codes up to this are the number of the term's single parameter.
constexpr i64 single_parameter_limit = 10000;

struct Lists {
  Wv_pool& pool;
  i64 heads;  // nodes 1..heads are the list heads

  i64 fresh() {
    if (pool.free_head >= 1 && pool.nwvfr > 0) {
      const i64 n = pool.free_head;
      pool.free_head = pool.node(n).next;
      --pool.nwvfr;
      return n;
    }
    if (pool.lx >= pool.mx) return 0;
    return ++pool.lx;
  }

  // l_addgi: adds v at key k of list `head`, walking from the cursor when it
  // is a node past the heads whose key is at most k; the cursor is left on
  // the node that received v. False when the pool had no node left.
  bool add(i64 head, i64& cursor, i64 k, double v) {
    Array1<Wv_triplet>& node = pool.node;
    i64 c = cursor > heads && cursor <= pool.lx && node(cursor).key <= k ? cursor : head;
    if (node(c).key == 0) {
      node(c) = Wv_triplet{.key = k, .next = 0, .value = v};
      cursor = c;
      return true;
    }
    if (node(c).key > k) {  // only the head can lie beyond k
      const i64 n = fresh();
      if (n == 0) return false;
      node(n) = node(c);
      node(c) = Wv_triplet{.key = k, .next = n, .value = v};
      cursor = c;
      return true;
    }
    while (node(c).key != k && node(c).next != 0 && node(node(c).next).key <= k) c = node(c).next;
    if (node(c).key == k) {
      node(c).value += v;
      cursor = c;
      return true;
    }
    const i64 n = fresh();
    if (n == 0) return false;
    node(n) = Wv_triplet{.key = k, .next = node(c).next, .value = v};
    node(c).next = n;
    cursor = n;
    return true;
  }

  // Reads list `head` into (keys, values) and releases its nodes.
  i64 take(i64 head, Array1<i64>& keys, Array1<double>& values) {
    Array1<Wv_triplet>& node = pool.node;
    i64 n = 0;
    for (i64 c = head; c != 0;) {
      const i64 next = node(c).next;
      keys(++n) = node(c).key;
      values(n) = node(c).value;
      if (c != head) {
        node(c) = Wv_triplet{.key = 0, .next = pool.free_head, .value = 0.0};
        pool.free_head = c;
        ++pool.nwvfr;
      }
      c = next;
    }
    node(head) = Wv_triplet{};
    return n;
  }
};

bool room_for(Error_handler& errh, Wv_pool& pool, i64 entries) {
  if (pool.lx + entries <= pool.mx) return true;
  growll(errh, pool, pool.mx + 2 * entries + 100);
  return !errh.terminate;
}

void lost_node(Error_handler& errh) {
  eht_add(errh, Eht_add_args{.message = "outlier statistics found the node pool full after growing it",
                             .etype = etype_internal, .terminate = true});
}

}  // namespace

void g5vgiua(Error_handler& errh, const G5vgiua_args& a) {
  Frame frame(errh, "G5VGIUA");
  const i64 neq = a.NEQ;
  Array1<i64> pos, keys;
  Array1<double> vals;
  if (!pos.try_allocate(1, std::max<i64>(neq, 1), 0) || !keys.try_allocate(1, std::max<i64>(neq, 1), 0) ||
      !vals.try_allocate(1, std::max<i64>(neq, 1), 0.0)) {
    eht_add_alloc_fail(errh, neq);
    return;
  }
  if (a.AIOPT51 < 3) return;
  Array2<double>& sol = a.solutions;
  if (sol.rows() < neq || sol.columns() < 3 || a.eqorder.columns() < neq || a.dpiv.size() < neq ||
      a.coltop.size() < neq || a.term_sizes.size() < a.NFACT || a.TYFACT.size() < a.NFACT) {
    eht_add(errh, Eht_add_args{.message = "outlier statistics called with inconsistent arguments",
                               .etype = etype_internal, .terminate = true, .iv = neq});
    return;
  }
  for (i64 j = 1; j <= neq; ++j) sol(j, 2) = sol(j, 3) = 0.0;
  if (a.pool.mx < neq + 1) {
    growll(errh, a.pool, neq + 1 + std::max<i64>(neq, 100));
    if (errh.terminate) return;
  }
  wv_pool_start_lists(a.pool, neq);
  Lists lists{.pool = a.pool, .heads = neq};
  for (i64 i = 1; i <= neq; ++i) {
    const i64 e = a.eqorder(2, i);
    if (e >= 1 && e <= neq) pos(e) = i;
  }
  for (i64 e = 1; e <= neq; ++e)
    if (pos(e) < 1) {
      eht_add(errh, Eht_add_args{.message = "ordering pairs do not form a permutation", .etype = etype_internal,
                                 .terminate = true, .iv = e});
      return;
    }

  // Step 3: the rows of K.
  i64 L0 = 1;
  for (i64 t = 1; t <= a.NFACT; ++t) {
    const i64 code = a.TYFACT(t);
    i64 count = a.term_sizes(t);
    for (i64 u = t + 1; u <= a.NFACT && a.TYFACT(u) < 0; ++u) count += a.term_sizes(u);
    const i64 mark = a.marks.size() >= t ? a.marks(t) : 0;
    const bool takes_part = code > 0 && (mark <= 0 || mark == a.pass_mark) && L0 + count <= neq;
    if (!takes_part) {
      L0 += a.term_sizes(t);
      continue;
    }
    if (code <= single_parameter_limit) {
      const double d = code <= a.GAMMAS.ubound() ? a.GAMMAS(code) * a.s : 0.0;
      if (d != 0.0) {
        if (!room_for(errh, a.pool, count)) return;
        for (i64 r = 1; r <= count; ++r) {
          const i64 j = L0 + r;
          sol(j, 2) = sol(j, 1) / d;
          sol(j, 3) = 1.0 / d;
          i64 cursor = 0;
          if (!lists.add(pos(j), cursor, j, 1.0 / d)) return lost_node(errh);
        }
      }
    } else {
      const i64 n = code / single_parameter_limit, first = code % single_parameter_limit;
      i64 prod = 1, maxd = 1;
      for (i64 k = first; k < first + n; ++k) {
        prod *= a.struc(struc_order, k);
        maxd = std::max(maxd, a.struc(struc_order, k));
      }
      if (prod != count) {
        eht_add(errh, Eht_add_args{.message = "outlier statistics: the structures' orders do not match the "
                                              "term's equations",
                                   .etype = etype_internal, .terminate = true, .iv = t});
        return;
      }
      Array1<double> v(1, std::max<i64>(count, 1), 0.0), v2(1, maxd, 0.0);
      Array1<i64> cols(1, count + maxd + 1, 0), cursor_rows(1, maxd + 1, 0);
      for (i64 r = 1; r <= count; ++r) {
        const i64 j = L0 + r;
        i64 listed = 0;
        g5vxxr(errh, G5vxxr_args{.r = r, .m = n, .struc = a.struc, .first = first, .v = v, .cols = cols,
                                 .count = listed, .work = a.work, .s = a.s, .special = 0, .o = 0,
                                 .gamdsc = a.gamdsc, .strdsc = a.strdsc, .scale = nullptr, .t = 0, .known = a.known,
                                 .cursor = cursor_rows, .v2 = v2});
        if (errh.terminate) return;
        sol(j, 3) = v(r);
        if (a.pool.lx + listed > a.pool.mx) {
          eht_add(errh, "Out of memory calculating outlier statistics.", etype_notice);
          eht_add(errh, "Increase workspace to get outlier statistics.", etype_continuation);
          a.AIOPT51 = 1;
          return;
        }
        i64 cursor = 0;
        for (i64 l = 1; l <= listed; ++l) {
          const i64 c = cols(l);
          if (c < 1 || c > count) continue;
          sol(j, 2) += v(c) * sol(L0 + c, 1);
          if (!lists.add(pos(j), cursor, L0 + c, v(c))) return lost_node(errh);
        }
      }
    }
    L0 += a.term_sizes(t);
  }

  // Step 4: elimination through the factor.
  for (i64 I = neq; I >= 2; --I) {
    if (a.pool.node(I).key == 0) continue;
    const i64 e = a.eqorder(2, I);
    if (e < 1 || e > neq || a.eqorder(1, e) < 0) continue;
    const double f = a.dpiv(I);
    if (f == 0.0) continue;
    const i64 n = lists.take(I, keys, vals);
    auto pass_on = [&](i64 q, double l) {
      if (!room_for(errh, a.pool, n)) return false;
      i64 cursor = 0;
      for (i64 x = 1; x <= n; ++x)
        if (!lists.add(q, cursor, keys(x), -vals(x) * l * f)) {
          lost_node(errh);
          return false;
        }
      return true;
    };
    if (I > a.NEQD) {
      for (i64 k = a.coltop(I); k >= a.coltop(I - 1) + 2; --k) {
        const i64 q = a.factor.IX(1, k);
        const double l = a.factor.X(k);
        if (q < 2 || q >= I || l == 0.0) continue;
        if (!pass_on(q, l)) return;
      }
    } else {
      const i64 base = packed_lower(I, 1) - 1;
      for (i64 k = 2; k < I; ++k) {
        const double l = a.xsmd(base + k);
        if (l != 0.0 && !pass_on(k, l)) return;
      }
    }
    for (i64 x = 1; x <= n; ++x) sol(keys(x), 3) -= a.s * vals(x) * vals(x) * f;
  }
}

}  // namespace tarvex
