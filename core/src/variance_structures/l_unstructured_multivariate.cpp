// Unstructured variance model (class 9): V packed from its n(n+1)/2
// parameters, its (generalised) inverse, log|V| and the trace terms of the
// elementary derivatives. A V that is not positive definite is inflated on
// the first iteration, stepped back halfway towards the previous iterate
// later on, or accepted, by the rules below; a SING structure holds V itself
// and forms no inverse. For a multivariate residual with missing traits the
// inverse of each missing-value pattern's sub-matrix is stored as well.
#include <cmath>
#include <vector>

#include "fortran_format.hpp"
#include "model_description/tarvex_syntax_subset.hpp"
#include "numerics/blocked_inverse.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/g5vvev.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {

const double start_covariance_factor = static_cast<double>(1e-5f);
const double small_variance = static_cast<double>(0.001f);
const double inflation = static_cast<double>(1.1f);
constexpr double raised_variance = 0.5;
constexpr i64 max_step_backs = 10;
constexpr i64 late_iteration = 2001;
// Inflation rounds on the first iteration before the matrix is given up:
// 1.1^1000 outgrows any finite covariance, so only a non-finite value gets
// here, which must not loop for ever.
constexpr i64 max_inflations = 1000;
// Pattern records: the structure's number times this, plus the record count.
constexpr i64 pattern_structure_unit = 100000000;

// The multivariate-residual branch: one inverse per missing-value pattern.
i64 pattern_branch(Error_handler& errh, Model_context& m, i64 np) {
  Variance_structure_tables& t = m.t;
  Array2<i64>& pat = *m.a.patterns;
  const i64 n = m.n, f = m.f, j = m.j;
  i64 mine = 0;
  for (i64 r = 1; r <= m.a.n_patterns; ++r)
    if (pat(2, r) / pattern_structure_unit == j) ++mine;
  if (mine == 0) return idks_skip_post;
  for (i64 q = f; q < f + np; ++q) m.ev.gamdld(q) = 0.0;
  if (t.gcon(f) == gcon_positive) {
    Array1<double> v = Array1<double>::sized(np);
    for (i64 q = 1; q <= np; ++q) v(q) = t.gammas(f + q - 1);
    g5vvus(errh, v, n, 0, 0, 0.99, m.ev.n_repairs);
    for (i64 q = 1; q <= np; ++q) t.gammas(f + q - 1) = v(q);
  }
  m.ev.strldt(j) = 0.0;
  const bool weighted = !(m.a.weighting_switch2 < 1 || m.a.weighting_switch == 0);
  const double c = m.a.weights_adjustment;
  i64 last_id = 0;
  for (i64 r = 1; r <= m.a.n_patterns; ++r) {
    if (pat(2, r) / pattern_structure_unit != j) continue;
    const double count = static_cast<double>(pat(2, r) % pattern_structure_unit);
    i64 id = 0, pos = 0, first = 0;
    setup_der_mtx_id(errh, m.ev.work, {.order = np, .out = {&id, &pos, nullptr, &first}});
    if (errh.terminate) return idks_done;
    // Trait k is present when its binary digit (trait 1 the most significant) is 1.
    Array1<double> p = Array1<double>::sized(np);
    i64 absent = 0;
    auto present = [&](i64 k) { return ((pat(1, r) >> (n - k)) & 1) == 1; };
    for (i64 k = 1; k <= n; ++k) absent += present(k) ? 0 : 1;
    for (i64 a = 1; a <= n; ++a)
      for (i64 b = 1; b <= a; ++b)
        p(packed_lower(a, b)) = present(a) && present(b) ? t.gammas(f + packed_lower(a, b) - 1) : 0.0;
    double ld = 0.0;
    Array1<i64> perm, order;
    i64 mode = g5vsmi_mode_full, rank = n, nneg = 0;
    g5vsmi(errh, G5vsmi_args{.a = p, .logdet = ld, .perm = perm, .order = order, .mode = mode, .n = rank,
                             .nneg = nneg});
    if (errh.terminate) return idks_done;
    const i64 s = mode;
    const double w = m.a.pattern_weights && r <= m.a.pattern_weights->size() ? (*m.a.pattern_weights)(r) : 0.0;
    if (!weighted) {
      m.ev.strldt(j) += ld * count;
    } else {
      if (s == 0) m.ev.strldt(j) += ld * c;
      m.ev.strldt(j) += ld * w;
      if (s > 0 && c != 0.0)
        eht_add(errh, Eht_add_args{.message = " You must use " + alt_directive_text(m.comm, "TVUV") + " with " +
                                              alt_directive_text(m.comm, "ADJWTS"),
                                   .etype = etype_error,
                                   .terminate = true});
    }
    if (s != absent) return idks_unusable;
    for (i64 q = 1; q <= np; ++q) {
      double add = weighted ? 2.0 * w * p(q) + (s == 0 ? 2.0 * c * p(q) : 0.0) : 2.0 * count * p(q);
      m.ev.gamdld(f + q - 1) += add;
    }
    double* store = m.ev.work.m(pos).ainv.data() + first - 1;
    for (i64 q = 1; q <= np; ++q) store[q - 1] = p(q);
    pat(3, r) = rowcode_dense;
    pat(4, r) = 0;
    pat(5, r) = id;
    last_id = id;
  }
  for (i64 i = 1; i <= n; ++i) m.ev.gamdld(f + packed_lower(i, i) - 1) *= 0.5;
  set_strdsc(m, {0, m.oscale(), mine + 1, rowcode_dense, m.oscinv(), last_id});
  return idks_done;
}

}  // namespace

std::int64_t l_unstructured_multivariate(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j, it = m.a.iteration;
  const i64 np = n * (n + 1) / 2;
  if (t.struc(struc_nparam, j) != np) return idks_unusable;
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work, {{"Ri", np}, {"R", np}}, "Unstructured Multivariate", w)) return idks_done;
  auto theta = [&](i64 q) -> double& { return t.gammas(f + q - 1); };
  auto code = [&](i64 q) -> i64& { return t.gcon(f + q - 1); };
  auto diag = [](i64 i) { return packed_lower(i, i); };
  if (it == 1) {
    for (i64 i = 1; i <= n; ++i) {
      for (i64 k = 1; k < i; ++k) t.gtype(f + packed_lower(i, k) - 1) = gtype_covariance;
      if (m.sing && code(diag(i)) == gcon_liable) {
        for (i64 k = 1; k <= i; ++k) {
          code(packed_lower(i, k)) = gcon_fixed;
          theta(packed_lower(i, k)) = 0.0;
        }
      }
      for (i64 k = 1; k < i; ++k) {
        const i64 q = packed_lower(i, k);
        if (code(q) == gcon_liable) {
          code(q) = gcon_fixed;
          theta(q) = 0.0;
        } else if (code(q) < gcon_fixed && theta(q) == 0.0) {
          theta(q) = theta(diag(i)) * start_covariance_factor;
        }
      }
      t.gtype(f + diag(i) - 1) = m.vtype;
    }
  }
  const i64 sc = m.oscale(), si = m.oscinv();
  if (m.sing) {
    for (i64 i = 1; i <= n; ++i) {
      if (code(diag(i)) != gcon_boundary) continue;
      for (i64 k = 1; k <= i; ++k) {
        theta(packed_lower(i, k)) = 0.0;
        code(packed_lower(i, k)) = gcon_fixed;
      }
      for (i64 l = i + 1; l <= n; ++l) {
        theta(packed_lower(l, i)) = 0.0;
        code(packed_lower(l, i)) = gcon_fixed;
      }
    }
    double* ri = w.at(m.ev.work, 0);
    for (i64 q = 1; q <= np; ++q) ri[q - 1] = theta(q);
    // Each element's derivative is the elementary matrix on both sides: the
    // working variates of a structure held doubled read dV from it.
    for (i64 q = 1; q <= np; ++q)
      l_stlbri(m, f + q - 1, {rowcode_us_derivative + q, sc, 0, rowcode_us_derivative + q, si, 0});
    set_strdsc(m, {0, sc, w.id[1], rowcode_dense, si, w.id[0]});
    return idks_skip_post;
  }
  // A level whose variance is fixed, or held at its bound, at 0 has no
  // effects: its covariances are 0 as well, and the matrix is singular in
  // exactly its rows. Those rows are left out of the inverse (the iteration
  // keeps the level's equations out of the assembly) instead of being
  // inflated or stepped back, which would move a fixed variance.
  std::vector<std::uint8_t> held(static_cast<std::size_t>(n + 1), 0);
  i64 n_held = 0;
  for (i64 i = 1; i <= n; ++i) {
    if (theta(diag(i)) != 0.0 || (code(diag(i)) != gcon_fixed && code(diag(i)) != gcon_boundary)) continue;
    held[static_cast<std::size_t>(i)] = 1;
    ++n_held;
    for (i64 l = 1; l <= n; ++l) {
      if (l == i) continue;
      const i64 q = packed_lower(std::max(i, l), std::min(i, l));
      theta(q) = 0.0;
      code(q) = gcon_fixed;
    }
  }
  Array1<double> wk = Array1<double>::sized(np);
  Array1<i64> list;
  const Array1<double>* prev = m.a.previous_gammas;
  i64 a = 0, inflations = 0;
  bool accepted_npd = false;
  for (;;) {
    double* r = w.at(m.ev.work, 1);
    for (i64 q = 1; q <= np; ++q) wk(q) = r[q - 1] = theta(q);
    double logdet = 0.0;
    i64 s = 0, g = 0;
    g5vsmige1(errh, G5vsmige1_args{.a = wk, .logdet = logdet, .list = list, .nzero = s, .n = n, .nneg = g});
    if (errh.terminate) return idks_done;
    m.ev.strldt(j) = logdet;
    if (s + g == 0) break;
    if (g == 0 && s == n_held) {
      bool only_held = list.allocated() && list.size() >= s;
      for (i64 r = 1; only_held && r <= s; ++r)
        only_held = list(r) >= 1 && list(r) <= n && held[static_cast<std::size_t>(list(r))] == 1;
      if (only_held) break;
    }
    bool step_back = false;
    if (it == 1) {
      eht_add(errh, "US matrix is not positive definite!", etype_warning);
      std::vector<Fortran_value> first3;
      for (i64 q = 1; q <= std::min<i64>(3, np); ++q) first3.emplace_back(theta(q));
      eht_add(errh,
              "Modified NPD matrix in structure " + to_string_integer_i8b(j) + " begins: " + fformat("(3G12.3)", first3),
              etype_continuation);
      if (s > 0 || code(1) == gcon_positive) {
        if (++inflations > max_inflations) return idks_unusable;
        for (i64 i = 1; i <= n; ++i) {
          double& v = theta(diag(i));
          if (v <= small_variance) v = raised_variance;
          v *= inflation;
        }
        continue;
      }
      accepted_npd = true;
      break;
    }
    if (it >= late_iteration && s > 0) return idks_unusable;
    if (code(1) < gcon_unbounded) {
      step_back = true;
    } else if (a == 1) {
      accepted_npd = true;
    } else if (a == 0 && (it == 2 || it == 3)) {
      step_back = true;
    } else if (s > 0) {
      return idks_unusable;
    } else {
      accepted_npd = true;
    }
    if (!step_back) break;
    for (i64 q = 1; q <= np; ++q) {
      const double old = prev != nullptr && f + q - 1 <= prev->size() ? (*prev)(f + q - 1) : theta(q);
      theta(q) = (old + theta(q)) * 0.5;
    }
    std::string text = "NonPosDef US matrix modified";
    if (!m.comm.sa_like) text += " at iteration " + to_string_integer_i8b(it);
    eht_add(errh, text, etype_notice);
    ++a;
    if (errh.terminate || a >= max_step_backs) return idks_unusable;
    if (t.struc(struc_coord_set, j) > 2)
      for (i64 q = 1; q <= np; ++q) code(q) = gcon_boundary;
  }
  if (accepted_npd) t.struc(struc_coord_set, j) += a;
  for (i64 q = 1; q <= np; ++q) t.gtype(f + q - 1) = gtype_covariance;
  for (i64 i = 1; i <= n; ++i) t.gtype(f + diag(i) - 1) = m.vtype;
  double* ri = w.at(m.ev.work, 0);
  for (i64 q = 1; q <= np; ++q) {
    m.ev.gamdld(f + q - 1) = static_cast<double>((t.gtype(f + q - 1) + 1) / 2) * wk(q);
    if (code(q) <= 0) code(q) = gcon_positive;
    l_stlbri(m, f + q - 1, {rowcode_us_derivative + q, sc, 0, rowcode_us_derivative + q, si, w.id[0]});
    ri[q - 1] = wk(q);
  }
  set_strdsc(m, {rowcode_dense, sc, w.id[1], rowcode_dense, si, w.id[0]});
  if (m.a.n_traits == n && m.a.n_patterns > 0 && m.a.patterns != nullptr) return pattern_branch(errh, m, np);
  if (j <= m.a.n_adjusted && m.a.weights_adjustment != 0.0) {
    if (m.a.tvuv < 2) {
      const double w1 = m.a.pattern_weights && m.a.pattern_weights->size() >= 1 ? (*m.a.pattern_weights)(1) : 0.0;
      const double first_order = static_cast<double>(t.struc(struc_order, 1));
      const double factor = (w1 / static_cast<double>(n) + m.a.weights_adjustment) / first_order;
      m.ev.strldt(j) *= factor;
      for (i64 q = f; q < f + np; ++q) m.ev.gamdld(q) *= factor;
    } else {
      eht_add(errh, Eht_add_args{.message = " You may not use " + alt_directive_text(m.comm, "ADJUST") + " with " +
                                            alt_directive_text(m.comm, "TVUV"),
                                 .etype = etype_error,
                                 .terminate = true});
    }
  }
  return idks_done;
}

}  // namespace tarvex
