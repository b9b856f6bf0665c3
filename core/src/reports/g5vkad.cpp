// Algebraic derivatives of the fixed-effect block: absorb the sparse
// equations through a generalised inverse of M, then cross each term's rows
// of M^-1 C_ZX with its G-inverse derivative (g5vkaxp).
#include "reports/g5vkad.hpp"

#include <algorithm>
#include <vector>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "reports/dendf.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
}

void g5vkad(Error_handler& errh, const G5vkad_args& a) {
  Frame frame(errh, "G5VKAD");
  const i64 nd = a.NEQD, nz = a.NEQ - a.NEQD;
  const i64 len = packed_size(nd);
  if (!a.DOTD->try_allocate(1, std::max<i64>(len, 1), 0, a.ncolumns, 0.0)) {
    eht_add_alloc_fail(errh, len * (a.ncolumns + 1));
    return;
  }
  if (nz <= 0 || nd <= 1) return;
  const Array1<double>& C = *a.equations;
  Array1<double> M;
  Array1<double> R;  // M^-1 C_ZX: nz x nd, row by row (column 1 unused)
  if (!M.try_allocate(1, packed_size(nz), 0.0) || !R.try_allocate(1, nz * nd, 0.0)) {
    eht_add_alloc_fail(errh, std::max(packed_size(nz), nz * nd));
    return;
  }
  for (i64 i = 1; i <= nz; ++i)
    for (i64 j = 1; j <= i; ++j) M(packed_lower(i, j)) = C(packed_lower(nd + i, nd + j));
  for (const G5vkad_block& b : *a.ginv)
    for (i64 i = 1; i <= b.size; ++i)
      for (i64 j = 1; j <= i; ++j)
        M(packed_lower(b.first - nd + i - 1, b.first - nd + j - 1)) += (*b.values)(packed_lower(i, j));
  // M is positive definite unless an equation is empty (removed) or a
  // sparse fixed term is aliased: the Cholesky inverse serves the first
  // case, the pivoted generalised inverse (singular pivots skipped) the
  // others, both giving the same inverse on the regular equations.
  bool regular = true;
  for (i64 i = 1; i <= nz && regular; ++i) regular = M(packed_lower(i, i)) != 0.0;
  i64 info = 1;
  double logdet = 0.0;
  if (regular) {
    smilm(errh, M, nz, logdet, false, info);
    if (errh.terminate) return;
  }
  if (info != 0) {
    Array1<i64> perm, order;
    i64 mode = g5vsmi_mode_full, order_n = nz, nneg = 0;
    g5vsmi(errh, G5vsmi_args{.a = M, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = order_n,
                             .nneg = nneg});
    if (errh.terminate) return;
  }
  auto m_inv = [&](i64 i, i64 j) { return i >= j ? M(packed_lower(i, j)) : M(packed_lower(j, i)); };
  // R = M^-1 C_ZX, one pass over the packed inverse: row i of R gathers
  // M^-1(i, k) times row k of C_ZX (the packed rows nd+k of C, columns 2..nd).
  for (i64 i = 1; i <= nz; ++i) {
    double* ri = &R((i - 1) * nd + 1);
    const double* ci = &C(packed_lower(nd + i, 1));
    for (i64 k = 1; k <= i; ++k) {
      const double v = M(packed_lower(i, k));
      if (v == 0.0) continue;
      const double* ck = &C(packed_lower(nd + k, 1));
      double* rk = &R((k - 1) * nd + 1);
      for (i64 c = 1; c < nd; ++c) ri[c] += v * ck[c];
      if (k != i)
        for (i64 c = 1; c < nd; ++c) rk[c] += v * ci[c];
    }
  }
  // Per piece: H_t = -Gd R_t (nd x k) and its D_t, kept for the base.
  std::vector<Array1<double>> H, D;
  std::vector<const G5vkad_piece*> kept;
  for (const G5vkad_piece& p : *a.pieces) {
    const i64 k = p.size;
    if (k <= 0 || p.column < 0 || p.column > a.ncolumns) continue;
    // Rt: the term's rows as nd x k (column l = equation l of the term);
    // St = -Gd applied to them.
    Array1<double> Rt(1, nd * k, 0.0), St(1, nd * k, 0.0), Q(1, std::max<i64>(len, 1), 0.0);
    const i64 off = p.first - nd - 1;
    for (i64 l = 1; l <= k; ++l)
      for (i64 c = 2; c <= nd; ++c) Rt((l - 1) * nd + c) = R((off + l - 1) * nd + c);
    for (i64 l = 1; l <= k; ++l)
      for (i64 m = 1; m <= k; ++m) {
        const double g = l >= m ? (*p.dGinv)(packed_lower(l, m)) : (*p.dGinv)(packed_lower(m, l));
        if (g == 0.0) continue;
        for (i64 c = 2; c <= nd; ++c) St((l - 1) * nd + c) -= g * Rt((m - 1) * nd + c);
      }
    g5vkaxp(Q, Rt, St, nd, k);
    for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, p.column) += Q(e);
    if (a.W != nullptr && p.gamma != 0.0) {
      H.push_back(std::move(St));
      D.push_back(std::move(Q));
      kept.push_back(&p);
    }
  }
  if (a.W == nullptr) return;
  auto w_of = [&](i64 i, i64 j) { return i >= j ? (*a.W)(packed_lower(i, j)) : (*a.W)(packed_lower(j, i)); };
  Array1<double> Q(1, std::max<i64>(len, 1), 0.0);
  for (std::size_t t = 0; t < kept.size(); ++t)
    for (std::size_t u = 0; u < kept.size(); ++u) {
      const G5vkad_piece& pt = *kept[t];
      const G5vkad_piece& pu = *kept[u];
      if (pt.column < 1 || pu.column < 1) continue;
      const double w = w_of(pt.column, pu.column);
      if (w == 0.0) continue;
      if (t == u)
        for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) += w * D[t](e) / pt.gamma;
      // Y = H_u (M^-1)_ut as nd x k_t, then H_t Y' over the lower triangle.
      const i64 kt = pt.size, ku = pu.size;
      const i64 ot = pt.first - nd - 1, ou = pu.first - nd - 1;
      Array1<double> Y(1, nd * kt, 0.0);
      for (i64 l = 1; l <= kt; ++l)
        for (i64 m = 1; m <= ku; ++m) {
          const double g = m_inv(ot + l, ou + m);
          if (g == 0.0) continue;
          for (i64 c = 2; c <= nd; ++c) Y((l - 1) * nd + c) += g * H[u]((m - 1) * nd + c);
        }
      g5vkaxp(Q, H[t], Y, nd, kt);
      for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) -= w * Q(e);
    }
}

}  // namespace tarvex
