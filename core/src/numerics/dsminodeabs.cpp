// Dense supernode: p (accepted by the caller) and the positions below it that
// pass the pivot test are eliminated left-looking into a panel of at most 80
// rows (panel column c holds the updated row of the c-th pivot), then rows
// 1..bound receive the whole panel's update A -= P D P' with BLAS: the short
// leading rows in pairs (adjacent packed rows form one i x 2 block), the
// rest in blocks of a rows (10, 20 or 80 by the size). Every target row is
// written by one thread with the same arithmetic on any team size, so the
// result does not depend on the thread count. Work: the panel (80 x p), per
// thread an update buffer (p x a).
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "numerics/blas_lapack.hpp"
#include "numerics/dense_supernode.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Leading rows at least this many before the block update runs on threads.
constexpr i64 threaded_rows = 200;

bool reserve(Error_handler& errh, Array1<double>& v, i64 size) {
  if (v.try_allocate(1, std::max<i64>(size, 1), 0.0)) return true;
  eht_add_alloc_fail(errh, size);
  return false;
}

struct Panel {
  const double* p = nullptr;  // rows 1..p-1 of each column, leading dimension ld
  i64 ld = 0;
  i64 width = 0;
  const double* r = nullptr;  // reciprocal pivots of the columns
};

// Rows i and i+1 (adjacent packed rows, one i x 2 block with leading
// dimension i) lose their panel update; buf holds 2 x width values.
void pair_update(double* a, const Panel& pn, i64 i, double* buf) {
  for (i64 c = 0; c < pn.width; ++c) {
    buf[c] = pn.p[c * pn.ld + i - 1] * pn.r[c];
    buf[pn.width + c] = pn.p[c * pn.ld + i] * pn.r[c];
  }
  blas_dgemm('N', 'N', i, 2, pn.width, -1.0, pn.p, pn.ld, buf, pn.width, 1.0, packed_row(a, i), i);
  double s = 0.0;
  for (i64 c = 0; c < pn.width; ++c) s += pn.p[c * pn.ld + i] * buf[pn.width + c];
  packed_row(a, i + 1)[i] -= s;
}

// Rows b0..b0+nb-1 lose their panel update: one product with the rows before
// the block into upd ((b0-1) x nb), one dgemv per row inside the block.
void block_update(double* a, const Panel& pn, i64 b0, i64 nb, double* scaled, double* upd) {
  for (i64 c = 0; c < pn.width; ++c)
    for (i64 k = 0; k < nb; ++k) scaled[k + c * nb] = pn.p[c * pn.ld + b0 - 1 + k] * pn.r[c];
  blas_dgemm('N', 'T', b0 - 1, nb, pn.width, 1.0, pn.p, pn.ld, scaled, nb, 0.0, upd, b0 - 1);
  for (i64 k = 0; k < nb; ++k) {
    double* row = packed_row(a, b0 + k);
    const double* u = upd + k * (b0 - 1);
    for (i64 j = 0; j < b0 - 1; ++j) row[j] -= u[j];
    blas_dgemv('N', k + 1, pn.width, -1.0, pn.p + (b0 - 1), pn.ld, scaled + k, nb, 1.0, row + (b0 - 1), 1);
  }
}

}  // namespace

i64 dense_update_block(i64 p) {
  if (p <= 9999) return 10;
  if (p <= 24999) return 20;
  return 80;
}

void dsminodeabs(Error_handler& errh, const Dsminodeabs_args& g) {
  Frame frame(errh, "DSMINODEABS");
  const i64 p = g.p;
  Array1<double>& am = *g.a;
  Array1<double>& dpiv = *g.dpiv;
  if (p < 1 || am.size() < packed_size(p) || dpiv.size() < p || g.lowest < 1) {
    eht_add(errh, Eht_add_args{.message = "dense supernode called with inconsistent arguments",
                               .etype = etype_internal, .terminate = true, .iv = p});
    return;
  }
  if (!blas_int_fits(p * dense_run_max)) {
    blas_int unused = 0;
    blas_narrow(errh, p * dense_run_max, unused, "of the dense supernode panel");
    return;
  }
  double* a = am.data();
  const i64 ld = std::max<i64>(p - 1, 1);
  Array1<double> panel, r, e;
  if (!reserve(errh, panel, dense_run_max * std::max<i64>(p, dense_run_max))) return;
  if (!reserve(errh, r, dense_run_max) || !reserve(errh, e, dense_run_max)) return;

  // Column 0 is row p, as the caller left it.
  std::copy(packed_row(a, p), packed_row(a, p) + (p - 1), panel.data());
  r.data()[0] = g.rp;
  i64 width = 1;
  i64 J = p - 1;
  for (; J >= g.lowest && width < dense_run_max; --J) {
    double* rowj = packed_row(a, J);
    double s = 0.0;
    for (i64 c = 0; c < width; ++c) {
      const double v = panel.data()[c * ld + J - 1];
      e.data()[c] = v * r.data()[c];
      s += e.data()[c] * v;
    }
    const double d = rowj[J - 1] - s;
    if (g.eqorder != nullptr) {
      const i64 eq = (*g.eqorder)(2, J);
      const i64 term = eq >= 1 && eq <= g.eqorder->columns() ? (*g.eqorder)(1, eq) : 0;
      if (d < dpiv(J) || term < 0) break;
    } else if (std::fabs(d) < dpiv(J)) {
      break;
    }
    rowj[J - 1] = d;
    *g.logdet += std::log(std::fabs(d));
    if (d < 0.0) *g.nneg += 1;
    r.data()[width] = 1.0 / d;
    dpiv(J) = 1.0 / d;
    blas_dgemv('N', J - 1, width, -1.0, panel.data(), ld, e.data(), 1, 1.0, rowj, 1);
    std::copy(rowj, rowj + (J - 1), panel.data() + width * ld);
    ++width;
  }
  const i64 bound = std::max<i64>(J, g.lowest - 1);
  *g.bound = bound;
  if (bound < 1) return;

  const Panel pn{.p = panel.data(), .ld = ld, .width = width, .r = r.data()};
  const i64 blk = dense_update_block(p);
  const i64 nlead = std::min(bound, bound % blk + blk);  // rows done in pairs (and row 1 alone)
  const i64 first_pair = nlead % 2 == 1 ? 2 : 1;
  if (first_pair == 2) {
    double s = 0.0;
    for (i64 c = 0; c < width; ++c) s += panel.data()[c * ld] * panel.data()[c * ld] * r.data()[c];
    a[0] -= s;
  }
  const i64 npairs = (nlead - first_pair + 1) / 2;
  const i64 nblocks = (bound - nlead) / blk;
  const int team = static_cast<int>(std::max<i64>(1, g.threads));
  const bool threaded = team > 1 && bound >= threaded_rows;
  bool failed = false;
#pragma omp parallel num_threads(team) if (threaded)
  {
    Array1<double> buf, scaled, upd;
    const bool ok = buf.try_allocate(1, 2 * width, 0.0) && scaled.try_allocate(1, blk * width, 0.0) &&
                    upd.try_allocate(1, std::max<i64>(bound, 1) * blk, 0.0);
    if (!ok) {
#pragma omp atomic write
      failed = true;
    }
#pragma omp barrier
    if (!failed) {
#pragma omp for schedule(static)
      for (i64 k = 0; k < npairs; ++k) pair_update(a, pn, first_pair + 2 * k, buf.data());
#pragma omp for schedule(static, 1)
      for (i64 b = 0; b < nblocks; ++b) block_update(a, pn, nlead + 1 + b * blk, blk, scaled.data(), upd.data());
    }
  }
  if (failed) eht_add_alloc_fail(errh, std::max<i64>(bound, 1) * blk);
}

}  // namespace tarvex
