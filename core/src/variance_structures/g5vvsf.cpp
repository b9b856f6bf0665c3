// Per-iteration evaluation of the variance structures: see g5vvsf.hpp.
//
// Conventions: for a structure the forward side of its descriptor is V and
// the inverse side V^-1; for a parameter theta the forward side is dV/dtheta
// and the inverse side V^-1 (dV/dtheta) V^-1 (the negated derivative of the
// inverse). GAMDLD holds trace(V^-1 dV/dtheta).
#include "variance_structures/g5vvsf.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "model_description/tarvex_syntax_subset.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/g5vld7.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/own_models.hpp"
#include "variance_structures/packed_products.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/ldl_models.hpp"
#include "variance_structures/structure_models.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The class message: an error that ends the fit, value class + 1000.
void class_message(Error_handler& errh, i64 c) {
  const char* text = c > 25                                 ? "Failed absorbing C matrix"
                     : variance_class(c).correlation_matrix ? "Correlation structure is not positive definite"
                                                            : "Variance structure is not positive definite";
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_error, .terminate = true, .iv = c + 1000});
}

// Every known matrix a structure can name: the registered ones and the
// weights at position 1. Keyed by store position throughout.
std::vector<i64> named_known_positions(const Ainv_mtxs& known) {
  const i64 npos = known.mused;
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(std::max<i64>(npos, 0) + 1), 0);
  std::vector<i64> positions;
  if (npos >= 1 && known.m(1).is_wts) {
    positions.push_back(1);
    seen[1] = 1;
  }
  for (i64 k = 1; k <= known.nainv; ++k) {
    const i64 p = known.ainv_pos(k);
    if (p >= 1 && p <= npos && !seen[static_cast<std::size_t>(p)]) {
      positions.push_back(p);
      seen[static_cast<std::size_t>(p)] = 1;
    }
  }
  return positions;
}

// How a known matrix holds its log-determinant: its plain storage kind, the
// number of leading values before the matrix's own, and whether the stored
// log-determinant is the leading block's last value (kinds 13..19) or the
// entry's own. False for an entry that has none.
struct Logdet_place {
  i64 kind = 0;
  i64 first = 0;
  bool lead = false;
};
bool logdet_place(const Ainv_mtx& e, Logdet_place& at) {
  const i64 n = e.nrow;
  if (n <= 0) return false;
  i64 kind = e.storage_type;
  const bool lead = amtx_has_leading_block(kind);
  if (kind == 20) return false;  // a section map with a leading block
  if (lead) kind -= 10;
  if (kind == 10) return false;
  if (lead && e.ainv.size() < n) return false;
  at = {kind, lead ? n : 0, lead};
  return true;
}
double stored_logdet(const Ainv_mtx& e, const Logdet_place& at) { return at.lead ? e.ainv(e.nrow) : e.ldet; }

// A sparse known matrix's stored log-determinant is taken as it stands
// when it is a plausible one.
bool sparse_logdet_usable(double s, i64 n) { return std::fabs(s) < 5.0 * static_cast<double>(n) && s != gamma_missing; }
// A dense one is formed on the first iteration when none is stored.
bool dense_logdet_wanted(double s, const G5vvsf_args& a) { return a.iteration == 1 && (s == 0.0 || s == gamma_missing); }

// Log-determinant of a sparse known matrix (held inverted: the negated
// log-determinant of what is held), with the notices of its pivots.
bool sparse_logdet(Error_handler& errh, const Ainv_mtx& e, const Logdet_place& at, double& out) {
  const i64 n = e.nrow;
  double ld = 0.0;
  i64 nsing = 0, nneg = 0;
  g5vld7(errh, G5vld7_args{.n = n, .values = e.ainv.data() + at.first, .row_starts = e.lainv.data(),
                           .columns = e.lainv.data() + n, .logdet = ld, .n_singular = nsing, .n_negative = nneg});
  if (errh.terminate) return false;
  if (nsing > e.size2) eht_add(errh, "GIV matrix not positive definite: Singular pivots ", etype_notice);
  if (nneg >= 1) eht_add(errh, "GIV matrix not positive definite: Negative pivots ", etype_notice);
  out = -ld;
  return true;
}

// The same of a dense known matrix.
bool dense_logdet(Error_handler& errh, const Ainv_mtx& e, const Logdet_place& at, double& out) {
  double ld = 0.0;
  i64 nsing = 0;
  g5vvsd9(errh, e.nrow, e.ainv.data() + at.first, ld, nsing);
  if (errh.terminate) return false;
  if (nsing > e.size2) eht_add(errh, "GIV matrix not positive definite: Singular pivots ", etype_notice);
  out = -ld;
  return true;
}

// The same of a diagonal known matrix.
double diagonal_logdet(const Ainv_mtx& e, const Logdet_place& at) {
  double sum = 0.0;
  for (i64 i = 1; i <= e.nrow; ++i) {
    const double d = e.ainv(at.first + i);
    if (d != 0.0) sum += std::log(std::fabs(d));
  }
  return -sum;
}

// The known matrices' log-determinants of this evaluation (AINLDT), each
// from the one the matrix holds where it holds one, formed here otherwise
// (the store is the model's and is not written).
void known_matrix_logdets(Error_handler& errh, const Communication& comm, const Ainv_mtxs& known,
                          Structure_evaluation& ev, const G5vvsf_args& a) {
  const i64 npos = known.mused;
  if (!ev.ainldt.allocated() || ev.ainldt.size() < npos) {
    Array1<double> b;
    if (!b.try_allocate(1, std::max<i64>(npos, 0), 0.0)) {
      model_alloc_failure(errh, npos);
      return;
    }
    if (ev.ainldt.allocated())
      for (i64 i = 1; i <= ev.ainldt.size(); ++i) b(i) = ev.ainldt(i);
    ev.ainldt = std::move(b);
  }
  if (a.iteration == 1) ev.ainldt.fill(0.0);
  for (const i64 p : named_known_positions(known)) {
    const Ainv_mtx& e = known.m(p);
    Logdet_place at;
    if (!logdet_place(e, at)) continue;
    const i64 n = e.nrow;
    const double s = stored_logdet(e, at);
    if (s != 0.0 && s == ev.ainldt(p)) continue;
    ev.ainldt(p) = 0.0;
    if (at.kind == storage_sparse) {
      if (sparse_logdet_usable(s, n)) {
        ev.ainldt(p) = s;
        continue;
      }
      double ld = 0.0;
      if (!sparse_logdet(errh, e, at, ld)) return;
      ev.ainldt(p) = ld;
    } else if (at.kind == storage_dense) {
      if (dense_logdet_wanted(s, a)) {
        if (n <= vsf_dense_logdet_limit) {
          double ld = 0.0;
          if (!dense_logdet(errh, e, at, ld)) return;
          ev.ainldt(p) = ld;
        } else {
          eht_add(errh, "Log|G| of GRM is unknown and omitted from the LogL, use " +
                            alt_directive_text(comm, "LDET") + " to specify its value of force its calculation",
                  etype_warning);
        }
      } else {
        ev.ainldt(p) = s;
      }
    } else if (at.kind == storage_diagonal) {
      ev.ainldt(p) = diagonal_logdet(e, at);
    } else if (at.kind == storage_tridiagonal) {
      double sum = 0.0;
      for (i64 i = 1; i <= n; ++i) {
        const double d = e.ainv(at.first + 2 * i - 1) - s * s;
        if (std::fabs(d) > 1e-12) sum += std::log(std::fabs(d));
      }
      ev.ainldt(p) = -sum;
    } else if (at.kind == 6) {
      eht_add(errh, Eht_add_args{.message = "unhandled type with value 6", .etype = etype_internal});
      return;
    }
  }
}

// The log-determinants the known matrices keep once formed: those the
// first evaluation forms, formed by the same arithmetic and stored.
void form_known_logdets(Error_handler& errh, Ainv_mtxs& known, const G5vvsf_args& a) {
  for (const i64 p : named_known_positions(known)) {
    Ainv_mtx& e = known.m(p);
    Logdet_place at;
    if (!logdet_place(e, at)) continue;
    double& stored = at.lead ? e.ainv(e.nrow) : e.ldet;
    if (at.kind == storage_sparse) {
      if (sparse_logdet_usable(stored, e.nrow)) continue;
      // Formed on a handler of its own: a failure is left to the evaluation,
      // which meets it again and reports it. A value the evaluation does
      // not take as given is kept all the same, so that only the first
      // evaluation of the fit forms it again, with its notices (later ones
      // find it formed); a plausible one brings its notices from here.
      Error_handler own;
      own.debug_level = errh.debug_level;
      est_copy(errh.stack, own.stack);
      double ld = 0.0;
      if (!sparse_logdet(own, e, at, ld) || own.terminate) continue;
      if (sparse_logdet_usable(ld, e.nrow)) eht_append(errh, own);
      stored = ld;
    } else if (at.kind == storage_dense) {
      if (!dense_logdet_wanted(stored, a) || e.nrow > vsf_dense_logdet_limit) continue;
      double ld = 0.0;
      if (!dense_logdet(errh, e, at, ld)) return;
      stored = ld;
    } else if (at.kind == storage_diagonal) {
      if (p != 1 && a.tvuv == 1) stored = diagonal_logdet(e, at);
    }
  }
}

// The block tables of the spatial structures' entries: each on the entry
// the evaluation of its structure takes (the first of the structure's kind
// and order that describes it).
void form_spatial_layouts(Error_handler& errh, const Variance_structure_tables& t, Ainv_mtxs& known) {
  for (i64 j = 1; j <= t.nstruc; ++j) {
    if (t.struc(struc_sharing, j) == struc_repeats_earlier) continue;
    const i64 c = t.struc(struc_class, j);
    const i64 f = t.struc(struc_first, j);
    if (f <= 0 || variance_class(c).evaluate != l_spatial) continue;
    const i64 n = t.struc(struc_formed, j) == struc_sing ? t.struc(struc_order, j) / 2 : t.struc(struc_order, j);
    for (i64 p = 1; p <= known.mused; ++p) {
      Ainv_mtx& e = known.m(p);
      if (e.storage_type != storage_spatial + j || e.nrow != n) continue;
      if (e.lainv.size() < power_header_length) continue;
      const i64 d = std::clamp<i64>(e.lainv(power_header_ncoord), 1, 2);
      if (e.ainv.size() < n * d) continue;
      if (!form_power_layout(errh, e, n)) return;
      break;
    }
  }
}

// Writes a six-integer descriptor into a column of STRDSC or GAMDSC.
void put_dsc(Array2<i64>& d, i64 row0, i64 col, const i64* v) {
  for (i64 e = 0; e < 6; ++e) d(row0 + e, col) = v[e];
}

// Identity and scaled known matrices (class <= 0).
i64 identity_or_known(Error_handler& errh, Model_context& st, i64 j, i64 n, i64 p, i64 c, i64 f, double gamma) {
  Variance_structure_tables& t = st.t;
  Structure_evaluation& ev = st.ev;
  if (p >= 2 || gamma == 0.0) return idks_unusable;
  i64 d[6] = {};
  g5vva0(errh, d, ev.work, gamma, 1.0 / gamma);
  if (errh.terminate) return idks_done;
  put_dsc(ev.strdsc, 1 + strdsc_row_offset, j, d);
  if (f >= 1) {
    i64 g[6] = {};
    g5vva0(errh, g, ev.work, 1.0, 1.0 / (gamma * gamma));
    if (errh.terminate) return idks_done;
    put_dsc(ev.gamdsc, 1, f, g);
    double dld = 1.0 / gamma;
    if (identity_class(c)) {
      dld = static_cast<double>(n) / gamma;
    } else if (variance_class(c).record_weights) {
      dld = st.a.weighting_switch >= 1 ? static_cast<double>(st.a.weighting_switch + n) / gamma
                                       : st.a.weight_total / gamma;
    }
    ev.gamdld(f) = dld;
    t.gtype(f) = st.vtype;
  }
  if (identity_class(c)) {
    ev.strldt(j) = static_cast<double>(n) * std::log(std::fabs(gamma));
  } else {
    const i64 q = -c;
    const double ainldt = q <= ev.ainldt.size() ? ev.ainldt(q) : 0.0;
    const i64 allowed = q <= st.known.mused ? st.known.m(q).size2 : 0;
    ev.strldt(j) = ainldt + static_cast<double>(n - allowed) * std::log(std::fabs(gamma));
  }
  return idks_done;
}

// One-value scale entries ("OSCALE" v, "OSCINV" 1/v) or diagonal ones of
// order n; the identifiers are written to both scale slots of STRDSC(j).
bool scale_entries(Error_handler& errh, Model_context& st, i64 j, i64 n, const double* sd, bool common) {
  Ainv_mtxs& w = st.ev.work;
  i64 ids = 0, posv = 0, firsts = 0, idi = 0, posi = 0, firsti = 0;
  const i64 order = common ? 1 : n;
  setup_der_mtx_id(errh, w, {.order = order, .out = {&ids, &posv, nullptr, &firsts}, .name = "OSCALE"});
  if (errh.terminate) return false;
  setup_der_mtx_id(errh, w, {.order = order, .out = {&idi, &posi, nullptr, &firsti}, .name = "OSCINV"});
  if (errh.terminate) return false;
  for (i64 i = 1; i <= order; ++i) {
    w.m(posv).ainv(firsts + i - 1) = sd[i - 1];
    w.m(posi).ainv(firsti + i - 1) = 1.0 / sd[i - 1];
  }
  st.ev.strdsc(dsc_scale + strdsc_row_offset, j) = common ? -ids : ids;
  st.ev.strdsc(dsc_inverse_scale + strdsc_row_offset, j) = common ? -idi : idi;
  return true;
}

// First-order autoregression: the Toeplitz first row of C and its
// derivative, the band of C^-1 and the band of the negated derivative of
// C^-1, block-diagonal over the subsections when the structure has them.
i64 autoregressive_order1(Error_handler& errh, Model_context& st, i64 j, i64 n, i64 f) {
  Variance_structure_tables& t = st.t;
  Structure_evaluation& ev = st.ev;
  t.gtype(f) = gtype_correlation;
  double rho = t.gammas(f);
  const double bound = st.a.ar1_bound;
  if (std::fabs(rho) >= bound) {
    rho = std::copysign(bound, rho);
    t.gammas(f) = rho;
    t.gcon(f) = gcon_boundary;
  }
  if (t.struc(struc_nparam, j) == 2 && t.gcon(f + 1) == gcon_boundary) t.gcon(f) = gcon_boundary;
  const bool correlation_form = t.struc(struc_argument, j) == 1;
  i64 segments = 1;

  i64 id_dri1 = 0, id_ri = 0, id_dr1 = 0, id_r = 0, pos = 0, first_dri = 0, first_ri = 0, first_dr = 0,
      first_r = 0, dummy = 0;
  Setup_der_mtx_ids_contig_args w;
  w.windows[0] = {.size = std::max<i64>(n - 1, 1), .name = "dRi1", .out = {&id_dri1, &pos, nullptr, &first_dri}};
  w.windows[1] = {.size = n, .name = "dRi2", .out = {&dummy}};
  w.windows[2] = {.size = std::max<i64>(n - 1, 1), .name = "Ri", .out = {&id_ri, &pos, nullptr, &first_ri}};
  w.windows[3] = {.size = n, .name = "Ri2", .out = {&dummy}};
  w.windows[4] = {.size = n, .name = "dR1", .out = {&id_dr1, &pos, nullptr, &first_dr}};
  w.windows[5] = {.size = n, .name = "R", .out = {&id_r, &pos, nullptr, &first_r}};
  w.label = "AR1";
  setup_der_mtx_ids_contig(errh, ev.work, w);
  if (errh.terminate) return idks_done;
  Array1<double>& v = ev.work.m(pos).ainv;
  // Views: the first row (R, dR1) and the bands (diagonal then off-diagonal).
  auto r_ = [&](i64 i) -> double& { return v(first_r + i - 1); };
  auto dr = [&](i64 i) -> double& { return v(first_dr + i - 1); };
  auto diag = [&](i64 i) -> double& { return v(first_ri + i - 1); };
  auto off = [&](i64 i) -> double& { return v(first_ri + n + i - 1); };  // between i and i + 1
  auto ddiag = [&](i64 i) -> double& { return v(first_dri + i - 1); };
  auto doff = [&](i64 i) -> double& { return v(first_dri + n + i - 1); };

  const double one_minus = 1.0 - rho * rho;
  double a = one_minus, x = -2.0 * rho;
  double ri1 = 0.0, dri1 = 0.0;
  if (correlation_form) {
    r_(1) = 1.0;
    dr(1) = 0.0;
    ri1 = 1.0 / a;
    dri1 = -2.0 * rho / (a * a);
  } else {
    r_(1) = 1.0 / one_minus;
    dr(1) = 2.0 * rho * r_(1) * r_(1);
    ri1 = 1.0;
    dri1 = 0.0;
    x = 0.0;
    a = 1.0;
  }
  diag(1) = ri1;
  ddiag(1) = dri1;
  // Subsection codes: the first of each pair of the known matrix's index vector.
  const Array1<i64>* codes = nullptr;
  const i64 map = -t.struc(struc_subsection, j);
  if (map >= 1 && map <= st.known.mused && st.known.m(map).lainv.size() >= 2 * n) codes = &st.known.m(map).lainv;
  auto code_of = [&](i64 i) { return (*codes)(2 * i - 1); };
  for (i64 i = 2; i <= n; ++i) {
    r_(i) = rho * r_(i - 1);
    dr(i) = rho * dr(i - 1) + r_(i - 1);
    diag(i) = (1.0 + rho * rho) * ri1;
    off(i - 1) = -rho * ri1;
    ddiag(i) = -(2.0 * rho - x * diag(i)) / a;
    doff(i - 1) = (1.0 + x * off(i - 1)) / a;
    if (std::fabs(r_(i)) <= 1e-20) r_(i) = 0.0;
    if (std::fabs(dr(i)) <= 1e-20) dr(i) = 0.0;
    // The first row stays the plain lag row: the row server reads it by lag
    // within a subsection, so every segment sees rho^lag.
    if (codes && code_of(i) != code_of(i - 1)) {
      ++segments;
      off(i - 1) = 0.0;
      doff(i - 1) = 0.0;
      diag(i - 1) = diag(i) = ri1;
      ddiag(i - 1) = ddiag(i) = dri1;
    }
  }
  diag(n) = ri1;
  ddiag(n) = dri1;
  if (n <= 1 || segments > n / 2)
    eht_add(errh, "possible subsection error: Check order of data", etype_warning);
  const i64 sc = ev.strdsc(dsc_scale + strdsc_row_offset, j);
  const i64 si = ev.strdsc(dsc_inverse_scale + strdsc_row_offset, j);
  const i64 sd[6] = {rowcode_toeplitz, sc, id_r, rowcode_band1, si, id_ri};
  put_dsc(ev.strdsc, 1 + strdsc_row_offset, j, sd);
  const i64 pd[6] = {rowcode_toeplitz, sc, id_dr1, rowcode_band1, si, id_dri1};
  put_dsc(ev.gamdsc, 1, f, pd);
  const double k = static_cast<double>(segments);
  const double log_one_minus = std::log(std::fabs(one_minus));
  ev.strldt(j) = correlation_form ? static_cast<double>(n) * std::log(std::fabs(a)) - k * log_one_minus
                                  : -k * log_one_minus;
  ev.gamdld(f) = static_cast<double>(n) * x / a + 2.0 * k * rho / one_minus;
  return idks_done;
}

// Third-order autoregression: Yule-Walker first row and its derivatives,
// the inverse by Cholesky, and the bands of the inverse and of the negated
// derivatives of the inverse.
i64 autoregressive_order3(Error_handler& errh, Model_context& st, i64 j, i64 n, i64 f) {
  Variance_structure_tables& t = st.t;
  Structure_evaluation& ev = st.ev;
  if (n <= 3) {
    // Too few levels: evaluated again as order 1 with the first coefficient.
    t.struc(struc_nparam, j) = 1;
    return idks_again;
  }
  for (i64 m = 0; m < 3; ++m) t.gtype(f + m) = gtype_correlation;
  const double phi[3] = {t.gammas(f), t.gammas(f + 1), t.gammas(f + 2)};
  const i64 nb = std::max<i64>(4 * n - 6, 1), nr = std::max<i64>(n, 3);
  Model_windows w;
  if (!reserve_windows(errh, ev.work,
                       {{"dRi3", nb}, {"dRi2", nb}, {"dRi1", nb}, {"Ri", nb}, {"dR3", nr}, {"dR2", nr}, {"dR1", nr},
                        {"R", nr}},
                       "AR3", w))
    return idks_done;
  double* r_ = w.at(ev.work, 7);
  double* const dr[3] = {w.at(ev.work, 6), w.at(ev.work, 5), w.at(ev.work, 4)};
  ar3_first_row(phi, n, r_, dr);
  Array1<double> ci, out;
  if (!ci.try_allocate(1, n * (n + 1) / 2) || !out.try_allocate(1, n * (n + 1) / 2)) {
    model_alloc_failure(errh, n * (n + 1) / 2);
    return idks_done;
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= i; ++k) ci(packed_lower(i, k)) = r_[i - k];
  double logdet = 0.0;
  i64 info = 0;
  smilm(errh, ci, n, logdet, false, info);
  if (errh.terminate) return idks_done;
  if (info != 0) {
    failed_to_invert(errh, "AR3", info, etype_error);
    return idks_done;
  }
  ev.strldt(j) = logdet;
  l_g5vvp7(ci.data(), n, w.at(ev.work, 3));
  for (i64 m = 0; m < 3; ++m) {
    double trace = 0.0;
    if (!l_g5vvsa(errh, dr[m], ci.data(), n, trace, out)) return idks_done;
    ev.gamdld(f + m) = trace;
    l_g5vvp7(out.data(), n, w.at(ev.work, static_cast<std::size_t>(2 - m)));
  }
  const i64 sc = st.oscale(), si = st.oscinv();
  set_strdsc(st, {rowcode_toeplitz, sc, w.id[7], rowcode_band3, si, w.id[3]});
  for (i64 m = 0; m < 3; ++m)
    l_stlbri(st, f + m,
             {rowcode_toeplitz, sc, w.id[static_cast<std::size_t>(6 - m)], rowcode_band3, si,
              w.id[static_cast<std::size_t>(2 - m)]});
  return idks_done;
}

}  // namespace

std::int64_t l_identity_or_known(Error_handler& errh, Model_context& m) {
  return identity_or_known(errh, m, m.j, m.n, m.p, m.c, m.f, m.gamma);
}

// Orders 1 to 3; another order ends the fit.
std::int64_t l_autoregressive(Error_handler& errh, Model_context& m) {
  const i64 k_model = m.nonscale();
  if (k_model == 1) return autoregressive_order1(errh, m, m.j, m.n, m.f);
  if (k_model == 2) return l_ar2(errh, m);
  if (k_model == 3) return autoregressive_order3(errh, m, m.j, m.n, m.f);
  class_message(errh, m.c);
  return idks_stop;
}

std::int64_t l_moving_average(Error_handler& errh, Model_context& m) {
  return m.nonscale() == 1 ? l_ma1(errh, m) : l_ma2_or_arma(errh, m);
}

// Orders 1 and 2. A structure of one level is evaluated again as the
// identity; another order is an error, not a silent end.
std::int64_t l_simultaneous_autoregressive(Error_handler& errh, Model_context& m) {
  const i64 k_model = m.nonscale();
  if (k_model == 1) return l_sar1(errh, m);
  if (k_model == 2) return l_sar2(errh, m);
  if (m.n == 1 && m.pass == 0) {
    m.t.struc(struc_class, m.j) = vclass_identity;
    return idks_again;
  }
  class_message(errh, m.c);
  return idks_stop;
}

// No matrices from the user's program: the structure cannot be evaluated.
std::int64_t l_own_structure(Error_handler& errh, Model_context& m) {
  const i64 status = l_own(errh, m);
  return status == idks_done && !errh.terminate ? idks_unusable : status;
}

namespace {

// Models that keep the parameters of a structure held doubled as V itself.
bool holds_itself_doubled(i64 c) { return variance_class(c).holds_itself_doubled; }

// A structure held doubled (SING) stands for G* = [[V, I], [I, 0]] over
// twice its h levels, whose inverse [[0, I], [I, -V]] is linear in V: the
// equations take V itself, so no inverse of V is needed and V may be
// singular. Diagonal, unstructured and Cholesky models hold their
// parameters that way themselves. For every other class the model has
// described V, its scales and its derivatives at order h as for a plain
// structure; here V is formed from those rows and becomes the inverse side
// of the structure (the row server builds G*^-1 from it), and since
// |G*| = 1 and tr(G*^-1 dG*) = 0 the structure adds no log-determinant and
// its parameters no trace terms. The parameters keep their derivative rows
// dV/dtheta at order h.
bool hold_doubled(Error_handler& errh, Model_context& st, i64 j, i64 h) {
  Variance_structure_tables& t = st.t;
  Structure_evaluation& ev = st.ev;
  std::array<i64, struc_rows> column{};
  for (i64 r = 1; r <= struc_rows; ++r) column[static_cast<std::size_t>(r - 1)] = t.struc(r, j);
  column[struc_formed - 1] = 1;  // rows of V itself, order h
  const i64 forward[3] = {ev.strdsc(dsc_row_code + strdsc_row_offset, j),
                          ev.strdsc(dsc_scale + strdsc_row_offset, j),
                          ev.strdsc(dsc_matrix + strdsc_row_offset, j)};
  Array1<double> v, row;
  Array1<i64> cols, cursor;
  if (!v.try_allocate(1, packed_size(h), 0.0) || !row.try_allocate(1, h, 0.0) || !cols.try_allocate(1, h + 1, 0) ||
      !cursor.try_allocate(1, h + 1, 0)) {
    model_alloc_failure(errh, packed_size(h));
    return false;
  }
  for (i64 r = 1; r <= h; ++r) {
    i64 count = 0, index = r - 1;
    g5vvrw(errh, G5vvrw_args{.row = row, .cols = cols, .count = count, .index = index, .n = h, .triple = forward,
                             .struc = column.data(), .work = ev.work, .b = 0, .vclass = t.struc(struc_class, j),
                             .known = st.known, .cursor = cursor});
    if (errh.terminate) return false;
    for (i64 k = 1; k <= count; ++k)
      if (cols(k) <= r) v(packed_lower(r, cols(k))) = row(cols(k));
  }
  Model_windows w;
  if (!reserve_windows(errh, ev.work, {{"R", packed_size(h)}}, "Held doubled", w)) return false;
  std::copy(v.data(), v.data() + packed_size(h), w.at(ev.work, 0));
  ev.strdsc(dsc_inverse_row_code + strdsc_row_offset, j) = rowcode_dense;
  ev.strdsc(dsc_inverse_scale + strdsc_row_offset, j) = 0;
  ev.strdsc(dsc_inverse_matrix + strdsc_row_offset, j) = w.id[0];
  ev.strldt(j) = 0.0;
  const i64 f = t.struc(struc_first, j);
  for (i64 q = f; f >= 1 && q <= f + t.struc(struc_nparam, j) - 1; ++q) ev.gamdld(q) = 0.0;
  const i64 common = t.struc(struc_common_variance, j);
  if (common >= 1) ev.gamdld(common) = 0.0;
  return true;
}

}  // namespace

void g5vva0(Error_handler& errh, std::int64_t* descriptor, Ainv_mtxs& work, double v, double w) {
  Frame frame(errh, "G5VVA0");
  i64 id_w = 0, pos_w = 0, first_w = 0, id_v = 0, pos_v = 0, first_v = 0;
  Setup_der_mtx_ids_contig_args a;
  a.windows[0] = {.size = 1, .name = "VAL2", .out = {&id_w, &pos_w, nullptr, &first_w}};
  a.windows[1] = {.size = 1, .name = "VAL", .out = {&id_v, &pos_v, nullptr, &first_v}};
  setup_der_mtx_ids_contig(errh, work, a);
  if (errh.terminate) return;
  work.m(pos_w).ainv(first_w) = w;
  work.m(pos_v).ainv(first_v) = v;
  const i64 d[6] = {0, 0, id_v, 0, 0, id_w};
  for (int e = 0; e < 6; ++e) descriptor[e] = d[e];
}

void g5vvsd9(Error_handler& errh, std::int64_t n, const double* packed, double& logdet, std::int64_t& n_singular) {
  Frame frame(errh, "G5VVSD9");
  n_singular = g5vsmi_mode_factor;
  const i64 size = n * (n + 1) / 2;
  Array1<double> copy;
  if (!copy.try_allocate(1, size)) {
    model_alloc_failure(errh, std::max(n, size));
    return;
  }
  for (i64 k = 1; k <= size; ++k) copy(k) = packed[k - 1];
  Array1<i64> perm, order;
  i64 rank = n, nneg = 0;
  g5vsmi(errh, G5vsmi_args{.a = copy, .logdet = logdet, .perm = perm, .order = order, .mode = n_singular,
                           .n = rank, .nneg = nneg});
  if (errh.terminate) return;
  const i64 nonpositive = nneg >= 0 ? nneg : -1 - nneg;
  if (nonpositive > 0)
    eht_add(errh, Eht_add_args{.message = "GIV matrix not positive definite: Negative pivots ",
                               .etype = etype_warning,
                               .no_duplicates = true});
}

void form_known_matrix_memos(Error_handler& errh, const Variance_structure_tables& t, Ainv_mtxs& known,
                             const G5vvsf_args& args) {
  Frame frame(errh, "G5VVSF");
  form_known_logdets(errh, known, args);
  if (errh.terminate) return;
  form_spatial_layouts(errh, t, known);
}

void g5vvsf(Error_handler& errh, const Communication& comm, Variance_structure_tables& t, const Ainv_mtxs& known,
            Structure_evaluation& ev, const G5vvsf_args& args) {
  amtxs_empty(errh, ev.work);
  Frame frame(errh, "G5VVSF");
  const i64 nstruc = t.nstruc;
  const i64 ngamma = t.ngamma;
  // The outputs are rebuilt at every evaluation.
  if (!ev.strdsc.try_allocate(7, 12, 1, nstruc, 0) || !ev.gamdsc.try_allocate(1, 6, 1, ngamma, 0) ||
      !ev.gamdld.try_allocate(1, ngamma, 0.0) || !ev.strldt.try_allocate(1, nstruc, 0.0)) {
    model_alloc_failure(errh, std::max(nstruc, ngamma));
    return;
  }
  ev.n_repairs = 0;
  ev.zeroed_variance = 0;
  ev.folded_nugget = 0;
  ev.folded_share = 0.0;
  Model_context st{.comm = comm, .t = t, .known = known, .ev = ev, .a = args};
  st.vtype = (args.n_traits == 1 && args.tvuv < 2) ? gtype_gamma : gtype_variance;

  known_matrix_logdets(errh, comm, known, ev, args);
  if (errh.terminate) return;

  for (i64 i = 1; i <= ngamma; ++i) {
    if (t.gcon(i) > 11) t.gcon(i) %= 10;
    if (args.iteration == args.release_iteration && t.gcon(i) == gcon_held) t.gcon(i) = gcon_positive;
  }

  for (i64 j = 1; j <= nstruc; ++j) {
    if (t.struc(struc_sharing, j) == struc_repeats_earlier) {
      i64 k = j - 1;
      for (; k >= 1; --k) {
        if (t.struc(struc_first, k) == t.struc(struc_first, j) && t.struc(struc_order, k) == t.struc(struc_order, j) &&
            t.struc(struc_class, k) == t.struc(struc_class, j))
          break;
      }
      if (k < 1) {
        class_message(errh, t.struc(struc_class, j));
        return;
      }
      for (i64 r = struc_nonscale; r <= struc_kept; ++r) t.struc(r, j) = t.struc(r, k);
      for (i64 r = 7; r <= 12; ++r) ev.strdsc(r, j) = ev.strdsc(r, k);
      ev.strldt(j) = ev.strldt(k);
      continue;
    }
    for (int pass = 0;; ++pass) {
      i64 n = t.struc(struc_order, j);
      const i64 p = t.struc(struc_nparam, j);
      i64 c = t.struc(struc_class, j);
      t.struc(struc_setup_link, j) = 0;
      if (t.struc(struc_formed, j) == struc_sing) {
        n /= 2;
      } else {
        t.struc(struc_formed, j) = 1;
      }
      const i64 f = t.struc(struc_first, j);
      if (n <= 0) {
        class_message(errh, c);
        return;
      }
      double gamma = 1.0;
      if (f <= 0) {
        if (!known_matrix_class(c)) c = vclass_identity;
      } else {
        gamma = t.gammas(f);
      }
      for (i64 r = 7; r <= 12; ++r) ev.strdsc(r, j) = 0;
      t.struc(struc_nonscale, j) = p;
      const i64 common = t.struc(struc_common_variance, j);
      // A general correlation without variances has n(n-1)/2 parameters,
      // which may exceed n although none of them is a variance.
      const bool correlations_only = variance_class(c).correlation_parameters && p == n * (n - 1) / 2;
      if (common >= 1 && !variance_class(c).host_model) {
        t.struc(struc_nonscale, j) = p - 1;
        const i64 q = f + p - 1;
        if (t.gammas(q) < vsf_variance_floor) {
          t.gammas(q) = vsf_variance_floor;
          t.gcon(q) = gcon_positive;
        }
        const double v = t.gammas(q);
        if (!scale_entries(errh, st, j, n, &v, true)) return;
        if (q == f) gamma = t.gammas(f);
      } else if (p > n && served_class(c) && !variance_class(c).variance_matrix && !variance_class(c).host_model &&
                 !correlations_only) {
        if (variance_class(c).correlation_parameters) {
          if (p != n + 1 && p != 2 * n - 1 && p != n * (n + 1) / 2) {
            // An error that ends the fit: the remaining structures are not evaluated.
            eht_add(errh, Eht_add_args{.message = "size of structure seems wrong, nrow = " + to_string_integer_i8b(n) +
                                                  ", gammas count = " + to_string_integer_i8b(p),
                                       .etype = etype_error,
                                       .terminate = true});
            return;
          }
        }
        t.struc(struc_nonscale, j) = p - n;
        std::vector<double> sd(static_cast<std::size_t>(n));
        for (i64 i = 1; i <= n; ++i) {
          const i64 q = f + p - n + i - 1;
          if (t.gammas(q) < vsf_variance_floor) {
            t.gammas(q) = vsf_variance_floor;
            t.gcon(q) = gcon_positive;
          }
          sd[static_cast<std::size_t>(i - 1)] = std::sqrt(t.gammas(q));
        }
        if (!scale_entries(errh, st, j, n, sd.data(), false)) return;
      }
      i64 status = idks_done;
      st.j = j;
      st.n = n;
      st.f = f;
      st.sing = t.struc(struc_formed, j) == struc_sing;
      st.c = c;
      st.p = p;
      st.gamma = gamma;
      st.pass = pass;
      const Variance_class& model = variance_class(c);
      if (model.evaluate == nullptr) {
        class_message(errh, c);
        return;
      }
      status = model.evaluate(errh, st);
      if (errh.terminate) return;
      if (status == idks_again) continue;
      if (status == idks_stop) return;
      if (status == idks_unusable) {
        class_message(errh, c);
        return;
      }
      if (status != idks_done && status != idks_done_explicit && status != idks_skip_post) {
        eht_add(errh, Eht_add_args{.message = "unexpected value for idks, idks=" + to_string_integer_i8b(status),
                                   .etype = etype_internal});
        return;
      }
      if (status == idks_skip_post) break;
      const i64 k = t.struc(struc_nonscale, j);
      // An identity or known matrix whose only parameter is its common
      // variance has been scaled by it already; a second pass would count
      // its log-determinant twice and replace the parameter's descriptor.
      const bool scaled_by_own_parameter = !served_class(c) && p == 1 && common == f;
      if (scaled_by_own_parameter) {
        break;
      } else if (common >= 1 && !variance_class(c).host_model) {
        for (i64 r = 1; r <= 6; ++r) ev.gamdsc(r, common) = ev.strdsc(r + strdsc_row_offset, j);
        ev.gamdld(common) = static_cast<double>(n) / t.gammas(common);
        ev.strldt(j) += static_cast<double>(n) * std::log(std::fabs(t.gammas(common)));
      } else if (f >= 1) {
        // The factor-analytic models settle their parameter count on the first iteration.
        const i64 p_now = t.struc(struc_nparam, j);
        for (i64 r = f + k; r <= f + p_now - 1; ++r) {
          for (i64 e = 1; e <= 6; ++e) ev.gamdsc(e, r) = ev.strdsc(e + strdsc_row_offset, j);
          ev.gamdld(r) = 1.0 / t.gammas(r);
          ev.strldt(j) += std::log(std::fabs(t.gammas(r)));
        }
      }
      break;
    }
    if (t.struc(struc_formed, j) == struc_sing && !holds_itself_doubled(t.struc(struc_class, j)) &&
        !hold_doubled(errh, st, j, t.struc(struc_order, j) / 2))
      return;
  }
}

}  // namespace tarvex
