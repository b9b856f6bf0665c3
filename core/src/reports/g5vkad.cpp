// Algebraic derivatives of the fixed-effect block: absorb the sparse
// equations through a generalised inverse of M, then cross each term's rows
// of M^-1 C_ZX with its G-inverse derivative (g5vkaxp), and each residual
// section's own equations with T = [I; -M^-1 C_ZX].
#include "reports/g5vkad.hpp"

#include <algorithm>
#include <vector>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "reports/dendf.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;

// A derivative kept for the base of column 0: H (rows off+1..off+k of the
// sparse equations, nd x k), D, and for an unstructured piece J.
struct Kept {
  i64 column = 0;
  double gamma = 0.0;
  i64 off = 0;
  i64 k = 0;
  Array1<double> H, D, J;
  const G5vkad_piece* piece = nullptr;  // none for a section
  const G5vkad_section* section = nullptr;  // a section's variance or structure parameter
};
}

bool g5vkad_absorb(Error_handler& errh, const G5vkad_args& a, G5vkad_absorbed& out) {
  const i64 nd = a.NEQD, nz = a.NEQ - a.NEQD;
  const Array1<double>& C = *a.equations;
  Array1<double>& M = out.M;
  Array1<double>& R = out.R;
  M.deallocate();
  R.deallocate();
  if (!M.try_allocate(1, std::max<i64>(packed_size(nz), 1), 0.0) || !R.try_allocate(1, std::max<i64>(nz * nd, 1), 0.0)) {
    eht_add_alloc_fail(errh, std::max(packed_size(nz), nz * nd));
    return false;
  }
  if (nz <= 0) return true;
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
    if (errh.terminate) return false;
  }
  if (info != 0) {
    Array1<i64> perm, order;
    i64 mode = g5vsmi_mode_full, order_n = nz, nneg = 0;
    g5vsmi(errh, G5vsmi_args{.a = M, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = order_n,
                             .nneg = nneg});
    if (errh.terminate) return false;
  }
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
  return true;
}

namespace {
// The base of column 0 from the residual structures' parameters without
// sparse equations: only the first part of Q remains, within a section.
void structure_base(const G5vkad_args& a, i64 len) {
  const i64 nd = a.NEQD;
  auto w_of = [&](i64 i, i64 j) { return i >= j ? (*a.W)(packed_lower(i, j)) : (*a.W)(packed_lower(j, i)); };
  Array1<double> Q(1, std::max<i64>(len, 1), 0.0);
  for (const G5vkad_section& st : *a.sections)
    for (const G5vkad_section& su : *a.sections) {
      if (!st.structure_parameter && !su.structure_parameter) continue;
      if (st.column < 1 || su.column < 1 || st.column > a.ncolumns || su.column > a.ncolumns) continue;
      if (st.section < 1 || st.section != su.section) continue;
      const double w = w_of(st.column, su.column);
      if (w == 0.0) continue;
      if (st.structure_parameter && su.structure_parameter) {
        if (st.inverse_rows == nullptr || su.derivative_rows == nullptr) continue;
        g5vkaxp(Q, *st.inverse_rows, *su.derivative_rows, nd, st.records);
        for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) += w * Q(e);
      } else {
        const G5vkad_section& parameter = st.structure_parameter ? st : su;
        const G5vkad_section& variance = st.structure_parameter ? su : st;
        if (parameter.inverse_rows == nullptr || variance.variance <= 0.0) continue;
        for (i64 r = 2; r <= nd; ++r)
          for (i64 c = 2; c <= r; ++c)
            (*a.DOTD)(packed_lower(r, c), 0) += w * (*parameter.dense)(packed_lower(r, c)) / variance.variance;
      }
    }
}
}  // namespace

void g5vkad(Error_handler& errh, const G5vkad_args& a) {
  Frame frame(errh, "G5VKAD");
  const i64 nd = a.NEQD, nz = a.NEQ - a.NEQD;
  const i64 len = packed_size(nd);
  if (!a.DOTD->try_allocate(1, std::max<i64>(len, 1), 0, a.ncolumns, 0.0)) {
    eht_add_alloc_fail(errh, len * (a.ncolumns + 1));
    return;
  }
  if (nd <= 1) return;
  // Without sparse equations a section's derivative is its own dense block.
  if (nz <= 0) {
    if (a.sections == nullptr) return;
    for (const G5vkad_section& sec : *a.sections) {
      if (sec.column < 0 || sec.column > a.ncolumns || sec.variance <= 0.0) continue;
      for (i64 r = 2; r <= nd; ++r)
        for (i64 c = 2; c <= r; ++c) {
          const double d = (*sec.dense)(packed_lower(r, c)) / sec.variance;
          (*a.DOTD)(packed_lower(r, c), sec.column) += d;
          if (a.W != nullptr && sec.column >= 1 && !sec.structure_parameter)
            (*a.DOTD)(packed_lower(r, c), 0) +=
                (*a.W)(packed_lower(sec.column, sec.column)) * d / sec.variance;
        }
    }
    if (a.W != nullptr) structure_base(a, len);
    return;
  }
  G5vkad_absorbed own;
  const G5vkad_absorbed* absorbed = a.absorbed;
  if (absorbed == nullptr) {
    if (!g5vkad_absorb(errh, a, own)) return;
    absorbed = &own;
  }
  const Array1<double>& M = absorbed->M;
  const Array1<double>& R = absorbed->R;
  auto m_inv = [&](i64 i, i64 j) { return i >= j ? M(packed_lower(i, j)) : M(packed_lower(j, i)); };
  // Per piece: H_t = -Gd R_t (nd x k) and its D_t, kept for the base.
  std::vector<Kept> kept;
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
    if (a.W != nullptr && (p.gamma != 0.0 || p.level_map != nullptr)) {
      Kept t{.column = p.column, .gamma = p.gamma, .off = off, .k = k, .H = std::move(St), .D = std::move(Q),
             .piece = &p};
      // J = (A (x) I) R_t for the crossed first term of an unstructured term.
      if (p.level_map != nullptr) {
        t.J = Array1<double>(1, nd * k, 0.0);
        const i64 levels = std::max<i64>(p.levels, 1), stride = std::max<i64>(p.stride, 1);
        for (i64 e = 1; e <= k; ++e) {
          const i64 level = ((e - 1) / stride) % levels;
          for (i64 l = 0; l < levels; ++l) {
            const double v = (*p.level_map)(l * levels + level + 1);
            if (v == 0.0) continue;
            const i64 f = e + (l - level) * stride;
            for (i64 c = 2; c <= nd; ++c) t.J((e - 1) * nd + c) += v * Rt((f - 1) * nd + c);
          }
        }
      }
      kept.push_back(std::move(t));
    }
  }
  // Residual sections: C_k T from the section's own equations, then
  // D_k = T' C_k T / s_k and H_k = -(C_k T)_Z / s_k.
  if (a.sections != nullptr)
    for (const G5vkad_section& sec : *a.sections) {
      if (sec.column < 0 || sec.column > a.ncolumns || sec.variance <= 0.0) continue;
      Array1<double> CX, CZ, Q;
      if (!CX.try_allocate(1, nd * nd, 0.0) || !CZ.try_allocate(1, nz * nd, 0.0) ||
          !Q.try_allocate(1, std::max<i64>(len, 1), 0.0)) {
        eht_add_alloc_fail(errh, nz * nd + nd * nd);
        return;
      }
      const Array1<double>& dense = *sec.dense;
      for (i64 r = 1; r <= nd; ++r)
        for (i64 c = 1; c <= r; ++c) CX((r - 1) * nd + c) = CX((c - 1) * nd + r) = dense(packed_lower(r, c));
      const Sparse_mtx_llist& st = *sec.store;
      for (i64 i = 1; i <= nz; ++i) {
        i64 k = i;
        if (st.IX(2, k) == -1) continue;  // untouched row
        const double* ri = &R((i - 1) * nd + 1);
        for (;;) {
          const i64 c = st.IX(1, k);
          const double v = st.X(k);
          if (c >= 1 && c <= nd) {
            CZ((i - 1) * nd + c) += v;
            double* x = &CX((c - 1) * nd + 1);
            for (i64 e = 1; e < nd; ++e) x[e] -= v * ri[e];
          } else if (c > nd && c - nd <= i) {
            const i64 j = c - nd;
            const double* rj = &R((j - 1) * nd + 1);
            double* zi = &CZ((i - 1) * nd + 1);
            for (i64 e = 1; e < nd; ++e) zi[e] -= v * rj[e];
            if (j != i) {
              double* zj = &CZ((j - 1) * nd + 1);
              for (i64 e = 1; e < nd; ++e) zj[e] -= v * ri[e];
            }
          }
          const i64 next = st.IX(2, k);
          if (next <= 0) break;
          k = next;
        }
      }
      g5vkaxp(Q, R, CZ, nd, nz);
      for (i64 r = 2; r <= nd; ++r)
        for (i64 c = 2; c <= r; ++c) {
          const i64 e = packed_lower(r, c);
          Q(e) = (CX((r - 1) * nd + c) - Q(e)) / sec.variance;
        }
      for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, sec.column) += Q(e);
      if (a.W != nullptr && (!sec.structure_parameter || sec.inverse_rows != nullptr)) {
        for (i64 e = 1; e <= nz * nd; ++e) CZ(e) = -CZ(e) / sec.variance;
        kept.push_back(Kept{.column = sec.column, .gamma = sec.variance, .off = 0, .k = nz, .H = std::move(CZ),
                            .D = std::move(Q), .section = &sec});
      }
    }
  if (a.W == nullptr) return;
  auto w_of = [&](i64 i, i64 j) { return i >= j ? (*a.W)(packed_lower(i, j)) : (*a.W)(packed_lower(j, i)); };
  Array1<double> Q(1, std::max<i64>(len, 1), 0.0);
  for (std::size_t t = 0; t < kept.size(); ++t)
    for (std::size_t u = 0; u < kept.size(); ++u) {
      const Kept& pt = kept[t];
      const Kept& pu = kept[u];
      if (pt.column < 1 || pu.column < 1) continue;
      const double w = w_of(pt.column, pu.column);
      if (w == 0.0) continue;
      const bool one_term = pt.piece != nullptr && pu.piece != nullptr && pt.piece->first == pu.piece->first;
      const bool structure = (pt.section != nullptr && pt.section->structure_parameter) ||
                             (pu.section != nullptr && pu.section->structure_parameter);
      if (structure) {
        // The first part of Q within one residual section.
        const G5vkad_section* st = pt.section;
        const G5vkad_section* su = pu.section;
        if (st != nullptr && su != nullptr && st->section >= 1 && st->section == su->section) {
          if (st->structure_parameter && su->structure_parameter) {
            g5vkaxp(Q, *st->inverse_rows, *su->derivative_rows, nd, st->records);
            for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) += w * Q(e);
          } else {
            const Kept& parameter = st->structure_parameter ? pt : pu;
            const Kept& variance = st->structure_parameter ? pu : pt;
            for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) += w * parameter.D(e) / variance.gamma;
          }
        }
      } else if (one_term && pu.piece->level_map != nullptr) {
        g5vkaxp(Q, pt.H, pu.J, nd, pt.k);
        for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) += w * Q(e);
      } else if (t == u) {
        for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) += w * pt.D(e) / pt.gamma;
      }
      // Y = H_u (M^-1)_ut as nd x k_t, then H_t Y' over the lower triangle.
      const i64 kt = pt.k, ku = pu.k;
      const i64 ot = pt.off, ou = pu.off;
      Array1<double> Y;
      if (!Y.try_allocate(1, nd * kt, 0.0)) {
        eht_add_alloc_fail(errh, nd * kt);
        return;
      }
      for (i64 l = 1; l <= kt; ++l)
        for (i64 m = 1; m <= ku; ++m) {
          const double g = m_inv(ot + l, ou + m);
          if (g == 0.0) continue;
          for (i64 c = 2; c <= nd; ++c) Y((l - 1) * nd + c) += g * pu.H((m - 1) * nd + c);
        }
      g5vkaxp(Q, pt.H, Y, nd, kt);
      for (i64 e = 1; e <= len; ++e) (*a.DOTD)(e, 0) -= w * Q(e);
    }
}

}  // namespace tarvex
