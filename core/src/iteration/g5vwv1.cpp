// g5vwv1: one record with a scalar R^-1 = r. q (the record's own entries)
// gains the G-side working variates of its equations; then AI += r q q' on
// the lower triangle and absorption row e += z_e r q for each equation e that
// takes part in the factorisation: into e's list, or into the dense rows of
// the pass (wv_dense_flush turns those into the lists afterwards, with the
// same sums and the same nodes).
#include <algorithm>
#include <cmath>

#include "iteration/g5vwvx.hpp"

#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;


// q += G-side rows of the record's equations, b = r q, AI += q b'.
void record_products(const G5vwv1_args& a, i64 first, i64 last) {
  // The row, the pool's nodes (lower bound 1, nodes 1..lx) and q through
  // their storage.
  if (first <= last && a.g_pool.lx >= 1 && a.g_pool.node.lbound() == 1 && a.g_pool.node.size() >= a.g_pool.lx) {
    const i64* cols = &a.design.columns(first);
    const double* vals = &a.design.values(first);
    const Wv_triplet* node = a.g_pool.node.data();
    const i64 lx = a.g_pool.lx;
    double* q = a.q.data();
    for (i64 k = 0; k <= last - first; ++k) {
      const i64 e = cols[k];
      if (e <= 1 || e > lx || node[e - 1].key == 0) continue;
      const double z = vals[k];
      for (i64 c = e; c != 0; c = node[c - 1].next) q[node[c - 1].key - 1] += z * node[c - 1].value;
    }
  } else {
    for (i64 k = first; k <= last; ++k) {
      const i64 e = a.design.columns(k);
      if (e <= 1 || e > a.g_pool.lx || a.g_pool.node(e).key == 0) continue;
      const double z = a.design.values(k);
      for (i64 c = e; c != 0; c = a.g_pool.node(c).next) a.q(a.g_pool.node(c).key) += z * a.g_pool.node(c).value;
    }
  }
  // Once per record: q, b and the packed AI matrix through their own
  // storage (sizes checked by the caller), element k at [k - 1].
  const i64 n = a.nvp;
  const double r = a.r;
  const double* q = a.q.data();
  double* b = a.b.data();
  double* ai = a.ai.data();
  for (i64 i = 0; i < n; ++i) b[i] = r * q[i];
  for (i64 j = 0; j < n; ++j) {
    const double qj = q[j];
    if (qj == 0.0) continue;
    double* row = ai + (packed_lower(j + 1, 1) - 1);
    for (i64 i = 0; i <= j; ++i) row[i] += qj * b[i];
  }
}

// The arrays record_products reads as plain storage: lower bounds 1 and room
// for nvp parameters (the AI matrix packed over them).
bool short_record_arrays(const G5vwv1_args& a) {
  return a.b.lbound() != 1 || a.b.ubound() < a.nvp || a.q.lbound() != 1 || a.q.ubound() < a.nvp ||
         a.ai.lbound() != 1 || a.ai.ubound() < packed_size(a.nvp);
}

bool short_work(Error_handler& errh, const G5vwv1_args& a) {
  if (!short_record_arrays(a)) return false;
  eht_add(errh, {.message = "record work vector shorter than the parameters", .etype = etype_internal, .iv = a.nvp});
  return true;
}

}  // namespace

void g5vwv1(Error_handler& errh, const G5vwv1_args& a) {
  const i64 first = a.design.row_start(a.record) + 1;
  const i64 last = dmt_row_last(a.design, a.record);
  if (a.dense != nullptr) {
    // Once per record: the frame is entered only where a message is made.
    if (short_record_arrays(a)) {
      Frame frame(errh, "G5VWV1");
      short_work(errh, a);
      return;
    }
    record_products(a, first, last);
    const double* b = a.b.data();
    const i64 n = a.nvp;
    // The table's columns (nvp long, lower bounds 1: wv_dense_prepare) and
    // the ordering pairs read through their storage, their shapes taken
    // once: the held marks are bytes, and a store through a byte pointer
    // would have every array's shape read again per entry.
    Wv_dense_rows& dense = *a.dense;
    double* value = dense.value.data();
    std::uint8_t* held = dense.held.data();
    const Array2<i64>& order = a.eqorder;
    const i64* pairs = order.data();
    const i64 order_rows = order.rows(), order_first = order.lbound1(), order_lbound2 = order.lbound2();
    if (dense.value.rows() != n || dense.held.rows() != n || dense.value.lbound1() != 1 ||
        dense.value.lbound2() != 1 || dense.held.lbound1() != 1 || dense.held.lbound2() != 1) [[unlikely]] {
      Frame frame(errh, "G5VWV1");
      eht_add(errh, {.message = "absorption rows not shaped for the parameters", .etype = etype_internal, .iv = n});
      return;
    }
    const i64 n_eq = std::min({dense.value.columns(), dense.held.columns(), order.ubound2()});
    if (first > last) return;
    const i64* cols = &a.design.columns(first);
    const double* vals = &a.design.values(first);
    for (i64 k = 0; k <= last - first; ++k) {
      const i64 e = cols[k];
      if (e <= 1 || e > n_eq || pairs[(e - order_lbound2) * order_rows + (1 - order_first)] < 0) continue;
      const double s = vals[k];
      if (std::abs(s) < wv_tiny) continue;
      double* v = value + (e - 1) * n;
      std::uint8_t* h = held + (e - 1) * n;
      for (i64 i = 0; i < n; ++i) {
        const double t = s * b[i];
        if (std::abs(t) <= wv_tiny) continue;
        v[i] += t;
        h[i] = 1;
      }
    }
    return;
  }
  Frame frame(errh, "G5VWV1");
  if (short_work(errh, a)) return;
  record_products(a, first, last);
  for (i64 k = first; k <= last; ++k) {
    const i64 e = a.design.columns(k);
    if (e <= 1 || a.eqorder(1, e) < 0) continue;
    g5vwvv(errh, a.abs_pool, e, a.design.values(k), a.b, a.nvp);
    if (errh.terminate) return;
    if (a.abs_pool.nwvfr < 0) {
      eht_add(errh, {.message = "something wrong with workspace", .etype = etype_internal, .iv = 6});
      return;
    }
  }
}

}  // namespace tarvex
