// Row operations of the equation store: initialisation, the add rule, the
// diagonal search, copying a row into compressed-reverse form, reading it
// back, the record linear predictor, the overwrite by binary search used to
// scatter values into a kept pattern, and the reorder of a vector by a
// position map. All run on the caller's thread and keep nothing.
#include "equations/equation_store.hpp"

#include <algorithm>
#include <cmath>

namespace tarvex {

namespace {
using i64 = std::int64_t;
}

void eqs_init_store(Error_handler& errh, Sparse_mtx_llist& store, i64 neq, i64 neqd, i64 remembered) {
  Frame frame(errh, "EQS_INIT_STORE");
  const i64 nsparse = neq - neqd;
  if (store.kind == sm_unknown) store.kind = sm_linked_list;
  spmt_reserve(errh, store, std::max(remembered, nsparse), Spmt_reserve_args{.add = false});
  if (errh.terminate) return;
  store.LX = nsparse;
  for (i64 r = 1; r <= nsparse; ++r) {
    store.IX(1, r) = 1;
    store.IX(2, r) = eqs_untouched;
    store.X(r) = 0.0;
  }
}

void eqs_add_general(Error_handler& errh, Array1<double>& xsmd, Sparse_mtx_llist& store, i64 neqd, i64 i, i64 j,
                     double v, i64& cursor) {
  if (i <= neqd) {
    xsmd(packed_lower(i, j)) += v;
    return;
  }
  const i64 r = i - neqd;
  if (store.IX(2, r) == eqs_untouched) {
    g5vlld(errh, store, r, i, 0.0);
    if (errh.terminate) return;
  }
  if (cursor < 1) cursor = r;
  g5vlli(errh, store, cursor, j, v);
}

void eqs_add(Error_handler& errh, Array1<double>& xsmd, Sparse_mtx_llist& store, i64 neqd, i64 i, i64 j,
             double v) {
  i64 cursor = 0;
  eqs_add(errh, xsmd, store, neqd, i, j, v, cursor);
}

i64 g5vxii(i64 j, const Sparse_mtx_llist& store, i64 neqd) {
  i64 k = j - neqd;
  if (store.IX(2, k) < 0) return 0;
  while (store.IX(1, k) < j) k = store.IX(2, k);
  return k;
}

double g5vxil(Error_handler& errh, const Sparse_mtx_llist& store, Sparse_mtx_llist& target, i64 a, i64& count) {
  Frame frame(errh, "G5VXIL");
  count = 0;
  if (a <= 0) return 0.0;
  i64 n = 1;
  for (i64 k = a; store.IX(2, k) > 0; k = store.IX(2, k)) ++n;
  spmt_reserve(errh, target, n, Spmt_reserve_args{.kind = sm_compressed_reverse});
  if (errh.terminate) return 0.0;
  double last = 0.0;
  i64 slot = 0;
  for (i64 k = a;; k = store.IX(2, k)) {
    spmt_fast_add_compressed_rev(target, store.IX(1, k), store.X(k), slot);
    last = store.X(k);
    if (store.IX(2, k) <= 0) break;
  }
  count = n;
  return last;
}

double g5vxij(Error_handler& errh, const Sparse_mtx_llist& matrix, i64& cursor, i64 c) {
  i64 k = cursor;
  while (matrix.IX(1, k) < c) {
    if (k <= 1) {
      eht_add(errh, Eht_add_args{.message = "representation of sparse matrix not as expected",
                                 .etype = etype_internal,
                                 .routine = "G5VXIJ"});
      return 0.0;
    }
    --k;
  }
  if (matrix.IX(1, k) != c) return 0.0;
  cursor = k - 1;
  return matrix.X(k);
}

double g5vybr(const Array1<double>& values, const Array1<i64>& columns, const Array1<double>& b, i64 neq, i64 s) {
  double sum = 0.0;
  for (i64 k = s + 1; k <= columns.ubound(); ++k) {
    const i64 c = columns(k);
    if (c <= 1 || c > neq) break;
    sum += values(k) * b(c);
  }
  return sum;
}

void putxij(Error_handler& errh, i64 c, double v, const i64* keys, double* values, i64 n) {
  i64 lo = 0;
  i64 hi = n;
  while (hi >= lo) {
    const i64 mid = (lo + hi) / 2;
    const i64 key = keys[2 * mid];
    if (key < c) {
      lo = mid + 1;
    } else if (key > c) {
      hi = mid - 1;
    } else {
      values[mid] = v;
      return;
    }
  }
  // A large negative value lost is as wrong as a large positive one: both
  // are reported (only values near zero are dropped silently).
  if (std::fabs(v) > putxij_quiet_drop) {
    eht_add(errh, Eht_add_args{.message = "some small C cells were treated as zero to increase sparsity",
                               .etype = etype_warning,
                               .routine = "PUTXIJ",
                               .no_duplicates = true});
  }
}

void g5vxxi(Error_handler& errh, Array1<double>& v, i64 n, const Array2<i64>& map) {
  if (n <= 1) return;
  Array1<double> copy;
  if (!copy.try_allocate(2, n)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n, .routine = "G5VXXI"});
    return;
  }
  for (i64 k = 2; k <= n; ++k) copy(k) = v(k);
  for (i64 k = 2; k <= n; ++k) v(map(2, k)) = copy(k);
}

}  // namespace tarvex
