// Cholesky and antedependence models: see ldl_models.hpp.
//
// Storage: one vector of four windows of n(n+1)/2 values, "dRi1", "Ri",
// "dR1", "R" in that order, so that the row server finds V^-1 (Cholesky) or
// V (antedependence) right after the window its derivative rows read.
//   Cholesky:        R = V, Ri = V^-1, dR1 = (L, D), dRi1 = (L^-1, D^-1)
//   antedependence:  R = V, Ri = V^-1, dR1 = factor of V (L, 1/Delta),
//                    dRi1 = (U', Delta)
// Parameter descriptors carry the packed position in the row code and -i
// (pivot of row i) or i (factor element in row i) in place of a scale.
#include <cmath>

#include "numerics/dense_inverse.hpp"
#include "numerics/g5vld7.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/ldl_models.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Single-precision constants widened.
constexpr double rescale_variance = 1.0199999809265137;
constexpr double rescale_covariance = 0.949999988079071;
constexpr double zero_start = 9.999999747378752e-05;
// The class value of the model's failure message may rise to this (13
// rescalings of the start matrix) before the model gives up.
constexpr i64 last_class_value = 123;

// Whether the band value b holds element (i, c), c < i, at zero.
bool chol_held(i64 b, i64 i, i64 c) { return b >= 1 ? i - c >= b : c >= -b; }
bool ante_held(i64 b, i64 i, i64 c) { return i - c >= b; }

struct Ldl_windows {
  i64 id_dri = 0, id_ri = 0, id_dr = 0, id_r = 0, pos = 0;
  i64 f_dri = 0, f_ri = 0, f_dr = 0, f_r = 0;
  double* at(Ainv_mtxs& w, i64 first) const { return w.m(pos).ainv.data() + first - 1; }
};

bool reserve(Error_handler& errh, Ainv_mtxs& work, i64 np, const char* label, Ldl_windows& x) {
  Setup_der_mtx_ids_contig_args w;
  w.windows[0] = {.size = np, .name = "dRi1", .out = {&x.id_dri, &x.pos, nullptr, &x.f_dri}};
  w.windows[1] = {.size = np, .name = "Ri", .out = {&x.id_ri, &x.pos, nullptr, &x.f_ri}};
  w.windows[2] = {.size = np, .name = "dR1", .out = {&x.id_dr, &x.pos, nullptr, &x.f_dr}};
  w.windows[3] = {.size = np, .name = "R", .out = {&x.id_r, &x.pos, nullptr, &x.f_r}};
  w.label = std::string(label);
  w.fill = 0.0;
  setup_der_mtx_ids_contig(errh, work, w);
  return !errh.terminate;
}

void copy_to(const Array1<double>& a, double* dst, i64 np) {
  for (i64 p = 1; p <= np; ++p) dst[p - 1] = a(p);
}

// A variance matrix factorised as L D L' (mode -98) or into U' and Delta of
// its inverse (mode -99); false when a pivot is singular or not positive.
bool factorise(Error_handler& errh, Array1<double>& w, i64 n, i64 mode) {
  double logdet = 0.0;
  Array1<i64> perm, order;
  i64 md = mode, rank = n, nneg = 0;
  g5vsmi(errh, G5vsmi_args{.a = w, .logdet = logdet, .perm = perm, .order = order, .mode = md, .n = rank,
                           .nneg = nneg});
  return !errh.terminate && md == 0 && nneg == 0 && rank == n;
}

// Descriptors of every parameter: free ones point at the factor windows
// with their packed position, fixed ones at nothing.
void parameter_descriptors(Model_context& m, i64 base, const Ldl_windows& w) {
  const i64 n = m.n;
  for (i64 i = 1; i <= n; ++i)
    for (i64 c = 1; c <= i; ++c) {
      const i64 p = packed_lower(i, c);
      const i64 q = m.f + p - 1;
      if (m.t.gcon(q) == gcon_fixed) {
        l_stlbri(m, q, {base + 1, m.oscale(), 0, base + 1, m.oscinv(), 0});
      } else {
        const i64 s = c == i ? -i : i;
        l_stlbri(m, q, {base + p, s, w.id_dr, base + p, s, -w.id_dri});
      }
    }
}

// Order 1 becomes an identity; a wrong parameter count is unusable.
i64 common_start(Model_context& m, i64 np) {
  if (m.n == 1) {
    m.t.struc(struc_class, m.j) = vclass_identity;
    return idks_again;
  }
  if (m.nonscale() != np) return idks_unusable;
  return idks_done;
}

}  // namespace

std::int64_t l_ldl_on_variance_scale(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j, np = packed_size(n);
  if (const i64 s = common_start(m, np); s != idks_done) return s;
  i64 class_value = vclass_chol * 10;
  Ldl_windows w;
  if (!reserve(errh, m.ev.work, np, "LDL on variance scale", w)) return idks_done;
  Array1<double> x;
  if (!x.try_allocate(1, np)) {
    model_alloc_failure(errh, np);
    return idks_done;
  }
  const i64 b = t.struc(struc_argument, j);
  auto q_of = [&](i64 i, i64 c) { return f + packed_lower(i, c) - 1; };
  if (m.a.iteration == 1) {
    for (;;) {
      for (i64 i = 1; i <= n; ++i) {
        for (i64 c = 1; c <= i; ++c) {
          const i64 q = q_of(i, c);
          if (c < i && chol_held(b, i, c)) t.gcon(q) = gcon_liable;
          t.gtype(q) = gtype_unknown;
          x(packed_lower(i, c)) = t.gammas(q);
        }
        if (t.gcon(q_of(i, i)) == gcon_unbounded) t.gcon(q_of(i, i)) = t.gcon(f);
      }
      if (t.struc(struc_fa_flag, j) != 0) break;
      // Start values are a variance matrix: its L D L' factors are the
      // parameters (the factors of V itself, so that the start is V).
      class_value += 1;
      if (factorise(errh, x, n, g5vsmi_mode_factor)) break;
      if (errh.terminate) return idks_done;
      if (class_value > last_class_value) return idks_unusable;
      eht_add(errh, "Rescale initial matrix for ANTE to make it PD", etype_notice);
      for (i64 i = 1; i <= n; ++i)
        for (i64 c = 1; c <= i; ++c) t.gammas(q_of(i, c)) *= c == i ? rescale_variance : rescale_covariance;
    }
    for (i64 p = 1; p <= np; ++p) {
      const i64 q = f + p - 1;
      if (t.gcon(q) == gcon_liable) {
        t.gcon(q) = gcon_fixed;
        x(p) = 0.0;
      } else if (x(p) == 0.0 && t.gcon(q) != gcon_fixed) {
        x(p) = zero_start;
      }
    }
  } else {
    for (i64 p = 1; p <= np; ++p) x(p) = t.gammas(f + p - 1);
  }
  for (i64 i = 1; i <= n; ++i) {
    const i64 qi = q_of(i, i);
    if (std::fabs(x(packed_lower(i, i))) < chol_small_pivot && t.gcon(qi) < gcon_fixed) {
      t.gcon(qi) = gcon_fixed;
      for (i64 r = i + 1; r <= n; ++r) {
        x(packed_lower(r, i)) = 0.0;
        t.gcon(q_of(r, i)) = gcon_fixed;
      }
    } else if (t.gcon(qi) == gcon_fixed || t.gcon(qi) > gcon_constrained) {
      for (i64 r = i + 1; r <= n; ++r) t.gcon(q_of(r, i)) = gcon_fixed;
    }
  }
  for (i64 p = 1; p <= np; ++p) t.gammas(f + p - 1) = x(p);
  copy_to(x, w.at(m.ev.work, w.f_dr), np);
  {
    Array1<double> v = x;
    g5vldl(v, n);
    copy_to(v, w.at(m.ev.work, w.f_r), np);
  }
  if (m.sing) {
    set_strdsc(m, {0, m.oscale(), w.id_dr, rowcode_dense, m.oscale(), w.id_r});
    parameter_descriptors(m, rowcode_chol, w);
    return idks_skip_post;
  }
  double logdet = 0.0;
  g5vldi(x, logdet, n);
  m.ev.strldt(j) = logdet;
  copy_to(x, w.at(m.ev.work, w.f_dri), np);
  g5vudu(x, n);
  copy_to(x, w.at(m.ev.work, w.f_ri), np);
  set_strdsc(m, {rowcode_dense, m.oscale(), w.id_r, rowcode_dense, m.oscinv(), w.id_ri});
  const double* dri = w.at(m.ev.work, w.f_dri);
  for (i64 i = 1; i <= n; ++i) m.ev.gamdld(q_of(i, i)) = dri[packed_lower(i, i) - 1];
  parameter_descriptors(m, rowcode_chol, w);
  return idks_done;
}

std::int64_t l_ldl_on_information_scale(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j, np = packed_size(n);
  if (const i64 s = common_start(m, np); s != idks_done) return s;
  Ldl_windows w;
  if (!reserve(errh, m.ev.work, np, "LDL on information scale", w)) return idks_done;
  Array1<double> x;
  if (!x.try_allocate(1, np)) {
    model_alloc_failure(errh, np);
    return idks_done;
  }
  const i64 b = t.struc(struc_argument, j);
  auto q_of = [&](i64 i, i64 c) { return f + packed_lower(i, c) - 1; };
  if (m.a.iteration == 1) {
    for (i64 i = 1; i <= n; ++i) {
      for (i64 c = 1; c <= i; ++c) {
        const i64 q = q_of(i, c);
        if (c < i && ante_held(b, i, c)) t.gcon(q) = gcon_fixed;
        t.gtype(q) = gtype_unknown;
        x(packed_lower(i, c)) = t.gammas(q);
      }
      t.gcon(q_of(i, i)) = t.gcon(f);
    }
    if (t.struc(struc_fa_flag, j) == 0) {
      // Start values are a variance matrix: U' and Delta of its inverse.
      if (!factorise(errh, x, n, g5vsmi_mode_factor_inverse)) return errh.terminate ? idks_done : idks_unusable;
    }
    for (i64 i = 1; i <= n; ++i) {
      if (x(packed_lower(i, i)) > ante_fixed_pivot) t.gcon(q_of(i, i)) = gcon_fixed;
      for (i64 c = 1; c < i; ++c)
        if (ante_held(b, i, c)) x(packed_lower(i, c)) = 0.0;
    }
    for (i64 p = 1; p <= np; ++p) t.gammas(f + p - 1) = x(p);
  } else {
    for (i64 i = 1; i <= n; ++i) {
      const i64 qi = q_of(i, i);
      if (t.gammas(qi) >= ante_pivot_cap && t.gcon(qi) < gcon_fixed) {
        t.gcon(qi) = gcon_constrained;
        t.gammas(qi) = ante_pivot_cap;
      }
    }
    for (i64 p = 1; p <= np; ++p) x(p) = t.gammas(f + p - 1);
  }
  copy_to(x, w.at(m.ev.work, w.f_dri), np);
  g5vudu(x, n);
  copy_to(x, w.at(m.ev.work, w.f_ri), np);
  double logdet = 0.0;
  i64 info = 0;
  smilm(errh, x, n, logdet, false, info);
  if (errh.terminate) return idks_done;
  if (info != 0) {
    eht_add(errh, Eht_add_args{.message = "failed to invert UDU' structure  (leading minor order=" +
                                          to_string_integer_i8b(info) + ")",
                               .etype = etype_error, .terminate = true});
    return idks_done;
  }
  m.ev.strldt(j) = -logdet;
  copy_to(x, w.at(m.ev.work, w.f_r), np);
  if (!factorise(errh, x, n, g5vsmi_mode_factor) && errh.terminate) return idks_done;
  copy_to(x, w.at(m.ev.work, w.f_dr), np);
  set_strdsc(m, {rowcode_dense, m.oscale(), w.id_r, rowcode_dense, m.oscinv(), w.id_ri});
  for (i64 i = 1; i <= n; ++i) m.ev.gamdld(q_of(i, i)) = -x(packed_lower(i, i));
  parameter_descriptors(m, rowcode_ante, w);
  return idks_done;
}

}  // namespace tarvex
