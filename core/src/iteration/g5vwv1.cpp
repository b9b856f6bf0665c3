// g5vwv1: one record with a scalar R^-1 = r. q (the record's own entries)
// gains the G-side working variates of its equations; then AI += r q q' on
// the lower triangle and absorption row e += z_e r q for each equation e that
// takes part in the factorisation: into e's list, or into the dense rows of
// the pass (wv_dense_flush turns those into the lists afterwards, with the
// same sums and the same nodes).
#include <cmath>

#include "iteration/g5vwvx.hpp"

#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool short_work(Error_handler& errh, const G5vwv1_args& a) {
  const Array1<double>& b = a.b;
  if (b.lbound() == 1 && b.ubound() >= a.nvp) return false;
  eht_add(errh, {.message = "record work vector shorter than the parameters", .etype = etype_internal, .iv = a.nvp});
  return true;
}

// q += G-side rows of the record's equations, b = r q, AI += q b'.
void record_products(const G5vwv1_args& a, i64 first, i64 last) {
  for (i64 k = first; k <= last; ++k) {
    const i64 e = a.design.columns(k);
    if (e <= 1 || e > a.g_pool.lx || a.g_pool.node(e).key == 0) continue;
    const double z = a.design.values(k);
    for (i64 c = e; c != 0; c = a.g_pool.node(c).next) a.q(a.g_pool.node(c).key) += z * a.g_pool.node(c).value;
  }
  Array1<double>& b = a.b;
  for (i64 i = 1; i <= a.nvp; ++i) b(i) = a.r * a.q(i);
  for (i64 j = 1; j <= a.nvp; ++j) {
    if (a.q(j) == 0.0) continue;
    for (i64 i = 1; i <= j; ++i) a.ai(packed_lower(j, i)) += a.q(j) * b(i);
  }
}

}  // namespace

void g5vwv1(Error_handler& errh, const G5vwv1_args& a) {
  const i64 first = a.design.row_start(a.record) + 1;
  const i64 last = a.record < a.design.row_start.size() ? a.design.row_start(a.record + 1) : a.design.nentries;
  if (a.dense != nullptr) {
    // Once per record: the frame is entered only where a message is made.
    if (a.b.lbound() != 1 || a.b.ubound() < a.nvp) {
      Frame frame(errh, "G5VWV1");
      short_work(errh, a);
      return;
    }
    record_products(a, first, last);
    const double* b = a.b.data();
    const i64 n = a.nvp;
    for (i64 k = first; k <= last; ++k) {
      const i64 e = a.design.columns(k);
      if (e <= 1 || a.eqorder(1, e) < 0) continue;
      const double s = a.design.values(k);
      if (std::abs(s) < wv_tiny) continue;
      double* v = &a.dense->value(1, e);
      std::uint8_t* h = &a.dense->held(1, e);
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
