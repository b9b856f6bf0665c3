// Evaluation of an OWN structure from the matrices its user's program gave
// back (the structure's known-matrix entry, kind 7000 + structure): G and
// its derivatives as a diagonal or a full packed matrix, or, with a negative
// mode, V^-1 and the derivatives of V^-1 (stored negated on reading). Forms
// "R" = V and "Ri" = V^-1, for every parameter "dR1" = dV/dtheta and
// "dRi" = V^-1 (dV/dtheta) V^-1, log|V| and trace(V^-1 dV/dtheta). A
// singular matrix is reported as a failure (status 160), not an error.
#include <cmath>
#include <string>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/own_models.hpp"
#include "variance_structures/packed_products.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// With this kind a block holds only the n diagonal values; otherwise it is a packed triangle, so n
// = 4 gives 4 values against 10.
constexpr i64 storage_diag = 8;

}  // namespace

// Takes the first entry whose kind and order match the structure and whose header holds both the
// matrix kind and the mode. A failed evaluation returns idks_unusable without raising an error,
// and idks_done means that no entry matched.
std::int64_t l_own(Error_handler& errh, Model_context& m) {
  for (i64 p = 1; p <= m.known.mused; ++p) {
    const Ainv_mtx& e = m.known.m(p);
    if (e.storage_type != own_entry_kind + m.j || e.nrow != m.n || e.lainv.size() < 2) continue;
    bool failed = false;
    g5vown(errh, m, G5vown_args{.values = e.ainv, .kind = e.lainv(1), .mode = e.lainv(2), .failed = failed});
    if (errh.terminate) return idks_stop;
    return failed ? idks_unusable : idks_done_explicit;
  }
  return idks_done;
}

// The values are read as npar + 1 consecutive blocks of s values: block 0 is the matrix, block p
// its derivative for parameter p. When the inversion fails, the return comes before the log
// determinant, the descriptors and the traces are set.
void g5vown(Error_handler& errh, Model_context& m, const G5vown_args& a) {
  Variance_structure_tables& t = m.t;
  Structure_evaluation& ev = m.ev;
  const i64 n = m.n, f = m.f, j = m.j;
  const i64 npar = t.struc(struc_nparam, j);
  const bool diagonal = a.kind == storage_diag;
  const i64 s = diagonal ? n : n * (n + 1) / 2;
  a.failed = false;
  // For example, a full matrix with n = 3 and two parameters needs 3 * 6 = 18 values.
  if (a.values.size() < (npar + 1) * s) {
    eht_add(errh, Eht_add_args{.message = "OWN matrices missing", .etype = etype_internal});
    return;
  }
  const double* block = a.values.data();
  // Blocks count from 0 and elements from 1: with s = 6, G(1, 1) reads block[6].
  auto G = [&](i64 m_, i64 q) { return block[m_ * s + q - 1]; };
  // A diagonal matrix counts as an inverse only for mode -2, a full one for every negative mode.
  const bool inverse_given = diagonal ? a.mode == -2 : a.mode < 0;
  const std::string label = diagonal ? "diagonal OWN" : inverse_given ? "unstructured OWN inverse" : "unstructured OWN";
  const i64 sc = m.oscale(), si = m.oscinv();
  const i64 row_code = diagonal ? rowcode_diagonal : rowcode_dense;
  Model_windows w;
  if (!reserve_windows(errh, ev.work, {{"R", s}, {"Ri", s}}, label.c_str(), w)) return;
  double* R = w.at(ev.work, 0);
  double* Ri = w.at(ev.work, 1);
  if (diagonal) {
    double ld = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      const double g = G(0, i);
      if (inverse_given) {
        Ri[i - 1] = g;
        R[i - 1] = g != 0.0 ? 1.0 / g : 0.0;
      } else {
        R[i - 1] = g;
        Ri[i - 1] = g != 0.0 ? 1.0 / g : 0.0;
      }
      if (g != 0.0) ld += std::log(std::fabs(g));
    }
    // The sum is the log determinant of the matrix given, so its sign turns when that matrix is
    // V^-1.
    ev.strldt(j) = inverse_given ? -ld : ld;
  } else {
    // g5vsmi overwrites its argument with the inverse, so it works on a copy while the window
    // keeps the matrix as given.
    Array1<double> copy = Array1<double>::sized(s, 0.0);
    for (i64 q = 1; q <= s; ++q) {
      copy(q) = G(0, q);
      (inverse_given ? Ri : R)[q - 1] = G(0, q);
    }
    Array1<i64> perm, order;
    i64 mode = g5vsmi_mode_full, rank = n, nneg = 0;
    double ld = 0.0;
    g5vsmi(errh, G5vsmi_args{.a = copy, .logdet = ld, .perm = perm, .order = order, .mode = mode, .n = rank,
                             .nneg = nneg});
    if (errh.terminate) return;
    // A positive mode on return marks a matrix that could not be inverted.
    if (mode > 0) {
      a.failed = true;
      return;
    }
    for (i64 q = 1; q <= s; ++q) (inverse_given ? R : Ri)[q - 1] = copy(q);
    ev.strldt(j) = inverse_given ? -ld : ld;
  }
  set_strdsc(m, {row_code, sc, w.id[0], row_code, si, w.id[1]});
  Array1<double> vr, vri, work;
  if (!diagonal) {
    vr = Array1<double>::sized(s, 0.0);
    vri = Array1<double>::sized(s, 0.0);
    work = Array1<double>::sized(n * n, 0.0);
    for (i64 q = 1; q <= s; ++q) {
      vr(q) = R[q - 1];
      vri(q) = Ri[q - 1];
    }
  }
  for (i64 p = 1; p <= npar; ++p) {
    Model_windows d;
    const std::string dl = label + " " + std::to_string(p);
    if (!reserve_windows(errh, ev.work, {{"dR1", s}, {"dRi", s}}, dl.c_str(), d)) return;
    double* dR = d.at(ev.work, 0);
    double* dRi = d.at(ev.work, 1);
    // R and Ri may have moved when the store grew.
    R = w.at(ev.work, 0);
    Ri = w.at(ev.work, 1);
    double trace = 0.0;
    if (diagonal) {
      for (i64 i = 1; i <= n; ++i) {
        const double mp = G(p, i);
        if (inverse_given) {
          dRi[i - 1] = mp;
          // No minus sign is needed because mp is already negated: V = 2 with d(V^-1) = -0.25 is
          // held as 0.25, giving dV = 2 * 2 * 0.25 = 1.
          dR[i - 1] = R[i - 1] * R[i - 1] * mp;
        } else {
          dR[i - 1] = mp;
          dRi[i - 1] = Ri[i - 1] * Ri[i - 1] * mp;
        }
        trace += Ri[i - 1] * dR[i - 1];
      }
    } else {
      Array1<double> mp = Array1<double>::sized(s, 0.0), out = Array1<double>::sized(s, 0.0);
      for (i64 q = 1; q <= s; ++q) mp(q) = G(p, q);
      if (inverse_given) {
        // The fixed code is written to the shared structure tables, so it outlasts this
        // evaluation.
        if (t.gammas(f + p - 1) == 0.0) t.gcon(f + p - 1) = gcon_fixed;
        g5vvaa(out, vr, mp, work, n);
        // With dV = V M V, trace(V^-1 dV) reduces to trace(V M), so the given matrix serves
        // directly and dV is not needed for it.
        trace = g5vvtr(vr, mp, n);
        for (i64 q = 1; q <= s; ++q) {
          dRi[q - 1] = mp(q);
          dR[q - 1] = out(q);
        }
      } else {
        g5vvaa(out, vri, mp, work, n);
        trace = g5vvtr(vri, mp, n);
        for (i64 q = 1; q <= s; ++q) {
          dR[q - 1] = mp(q);
          dRi[q - 1] = out(q);
        }
      }
    }
    ev.gamdld(f + p - 1) = trace;
    l_stlbri(m, f + p - 1, {row_code, sc, d.id[0], row_code, si, d.id[1]});
  }
}

}  // namespace tarvex
