// Variance-structure tables: growth and the renumbering of stored parameter
// positions (see structure_tables_type.hpp).
#include "variance_structures/structure_tables_type.hpp"

#include <algorithm>

#include "alloc_utils.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Grows one vector to exactly n entries and copies the old ones across by index from 1. The new
// storage is complete before `a` is replaced, so a failed allocation leaves the old vector as it
// was; a vector already long enough is not touched.
template <class T>
bool grow_keep(Error_handler& errh, Array1<T>& a, i64 n) {
  if (a.allocated() && a.size() >= n) return true;
  Array1<T> b;
  if (!b.try_allocate(1, n)) {
    eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  if (a.allocated())
    for (i64 i = 1; i <= a.size(); ++i) b(i) = a(i);
  a = std::move(b);
  return true;
}

}  // namespace

void vst_grow_struc(Error_handler& errh, Variance_structure_tables& t, std::int64_t columns) {
  // An unallocated table counts as -1 columns, so even a request for 0 columns allocates one.
  const i64 have = t.struc.allocated() ? t.struc.columns() : -1;
  if (have >= columns) return;
  // At least doubling keeps repeated one-column requests cheap: 8 columns with 9 wanted become 16,
  // while an unallocated table with 3 wanted gets 3.
  const i64 n = std::max(columns, std::max<i64>(2 * have, 0));
  Array2<i64> b;
  if (!b.try_allocate(1, struc_rows, 1, n)) {
    eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = struc_rows * n});
    return;
  }
  for (i64 j = 1; j <= std::max<i64>(have, 0); ++j)
    for (i64 i = 1; i <= struc_rows; ++i) b(i, j) = t.struc(i, j);
  t.struc = std::move(b);
}

void l_reallocate_gamma_stuff(Error_handler& errh, Variance_structure_tables& t) {
  vst_grow_parameters(errh, t, 0);
}

void vst_grow_parameters(Error_handler& errh, Variance_structure_tables& t, std::int64_t n) {
  const i64 m = t.ngamma + n;
  if (!grow_keep(errh, t.gammas, m + 1)) return;
  if (!grow_keep(errh, t.glink, m + 1)) return;
  if (!grow_keep(errh, t.gcon, m)) return;
  if (!grow_keep(errh, t.ggroup, m)) return;
  grow_keep(errh, t.gtype, m);
}

namespace {

template <class F>
void for_each_stored_position(Variance_structure_tables& t, F&& f) {
  // Visits every slot that holds a parameter position, once each and by reference, so the callback
  // can rewrite it in place. Zero means no position and is skipped.
  for (i64 j = 1; j <= t.nstruc && t.struc.allocated() && j <= t.struc.columns(); ++j) {
    if (t.struc(struc_first, j) >= 1) f(t.struc(struc_first, j));
    if (t.struc(struc_common_variance, j) >= 1) f(t.struc(struc_common_variance, j));
  }
  for (i64 s = 1; s <= t.nsect && t.nrsect.allocated(); ++s)
    if (t.nrsect(nrsect_variance, s) >= 1) f(t.nrsect(nrsect_variance, s));
  for (i64 i = 1; i <= t.glink.size(); ++i) {
    if (t.glink(i) >= 1) {
      f(t.glink(i));
    } else if (t.glink(i) < 0) {
      // A member of the variance-component model links to minus its first parameter.
      i64 p = -t.glink(i);
      // The callback sees the positive position and the sign is put back afterwards, so callers
      // need not handle negative links.
      f(p);
      t.glink(i) = -p;
    }
  }
  for (i64 i = 1; i <= t.tyfact.size(); ++i)
    if (t.tyfact(i) >= 1 && t.tyfact(i) < tyfact_structure_unit) f(t.tyfact(i));
}

}  // namespace

void vst_insert_parameter(Error_handler& errh, Variance_structure_tables& t, std::int64_t q) {
  vst_grow_parameters(errh, t, 1);
  if (errh.terminate) return;
  // GMCON grows first, so that a failure leaves every vector as it was.
  Array1<double> scales;
  const bool with_scales = t.gmcon.allocated() && q <= t.gmcon.size() + 1;
  if (with_scales) {
    if (!scales.try_allocate(1, t.gmcon.size() + 1)) {
      eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = t.gmcon.size() + 1});
      return;
    }
    for (i64 i = 1; i <= t.gmcon.size(); ++i) scales(i < q ? i : i + 1) = t.gmcon(i);
    scales(q) = 0.0;
  }
  const i64 last = t.ngamma;
  // Running downwards reads each entry before it is overwritten: with 5 parameters and q = 3,
  // entries 5, 4, 3 go to 6, 5, 4.
  for (i64 i = last; i >= q; --i) {
    t.gammas(i + 1) = t.gammas(i);
    t.gtype(i + 1) = t.gtype(i);
    t.gcon(i + 1) = t.gcon(i);
    t.glink(i + 1) = t.glink(i);
    t.ggroup(i + 1) = t.ggroup(i);
  }
  t.gammas(q) = 0.0;
  t.gtype(q) = 0;
  t.gcon(q) = 0;
  t.glink(q) = 0;
  t.ggroup(q) = 0;
  if (with_scales) t.gmcon = std::move(scales);
  t.ngamma = last + 1;
  // Renumbering follows the shift, so the link values are already in their new slots; the new zero
  // link at q is passed over.
  for_each_stored_position(t, [q](i64& p) {
    if (p >= q) p += 1;
  });
}


void vst_move_positions(Variance_structure_tables& t, std::int64_t from, std::int64_t count, std::int64_t to) {
  if (from == to || count <= 0) return;
  // With from = 7, count = 3 and to = 4, a stored 8 becomes 5 and a stored 10 stays.
  for_each_stored_position(t, [&](i64& p) {
    if (p >= from && p < from + count) p += to - from;
  });
}

void vst_close_gap(Variance_structure_tables& t, std::int64_t v, std::int64_t w) {
  if (w <= 0) return;
  // With v = 4 and w = 2, a stored 6 becomes 4 and a stored 3 stays.
  for_each_stored_position(t, [&](i64& p) { p = vst_after_removal(p, v, w); });
}

}  // namespace tarvex
