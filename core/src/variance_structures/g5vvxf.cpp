// Extended factor-analytic model (class 15, order N = n + k): the k latent
// factors are extra levels of the term, R = [[L L' + Psi, L], [L', I]] with
// the closed-form inverse [[Psi^-1, -Psi^-1 L], [-L' Psi^-1, I + L' Psi^-1 L]]
// (a zero psi contributes 0 in place of 1/psi) and log|R| = sum log|psi| over
// the non-zero psi. Before the matrices: the start-up of the specific
// variances, the staged fit of the loadings (codes 11 held, 4 fixed, 1 free,
// driven by the schedule the iteration keeps), the zeroing of collapsed
// specific variances and the rotation of the loadings to principal axes.
// Also the rotation itself (g5vvxfar) and start values from an unstructured
// matrix (us2xfa). Errors end the evaluation (terminate flag).
#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/packed_storage.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/g5vvev.hpp"
#include "variance_structures/g5vvrw.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double zero_psi = 1e-12;
constexpr double start_collapse = 1e-6;
const double small_dlogl = static_cast<double>(0.01f);
const double tiny_dlogl = static_cast<double>(0.001f);
const double restart_psi = static_cast<double>(2e-5f);
constexpr double collapse_marked = 1e-4;
constexpr double collapse = 1e-5;
constexpr double settled = 0.001;
// The iteration number of the re-runs that take derivatives at given
// parameters (the Wald statistics' perturbed and absorption-only passes):
// the loadings are never rotated there, and the convergence step, which
// would average the parameters with those of the fit's last iteration, is
// passed over, so the equations are formed at the parameters given.
constexpr i64 derivative_run_iteration = 2000;
constexpr const char* msg_rotation = "XFA model fitted with rotation";
constexpr const char* msg_held = " XFA model: lower loadings initially held fixed";
constexpr const char* msg_two = "XFA model: updating 2 loading vectors each iteration";

void not_positive_definite(Error_handler& errh, i64 site) {
  eht_add(errh, Eht_add_args{.message = "Variance structure is not positive definite", .etype = etype_error,
                             .terminate = true, .iv = xfa_error_value, .location = site});
}

// A specific variance at exactly 0 has its equations folded into the
// factors' (its effects are the loadings times the factor effects), and in
// that form its score is not formed: a 0 that the fit set could never be
// left again, although the maximum often lies inside (an early step of the
// update easily goes through the bound). So a specific variance that the
// fit estimates as positive is never set to 0 by the fit: the update's own
// rules shrink it towards its bound and hold it there once it cannot be
// told from 0, where its equations stay in place and its score still tells
// whether the bound binds. A 0 given by the user (held or fixed) keeps the
// folded form; so does an unbounded one, which is not on a bound at 0.
bool fit_keeps_specific_variance(i64 code) {
  // The update marks a parameter whose step it modified by adding 50.
  const i64 c = code > 50 && code < 60 ? code - 50 : code;
  return c == gcon_positive || c == gcon_liable || c == gcon_boundary || c == gcon_held;
}

struct Xfa {
  Model_context& m;
  Xfa_schedule& s;
  i64 n, k, f;
  double& theta(i64 p) { return m.t.gammas(f + p - 1); }
  i64& code(i64 p) { return m.t.gcon(f + p - 1); }
  // Positions: psi_i at i, lambda(i, r) at r n + i.
  i64 lam(i64 i, i64 r) const { return r * n + i; }
  i64 mark(i64 p) const {
    const i64 q = f + p - 1;
    return s.marks && q <= s.marks->ubound() ? (*s.marks)(q) : 0;
  }
  void set_mark(i64 p, i64 v) {
    const i64 q = f + p - 1;
    if (s.marks && q <= s.marks->ubound()) (*s.marks)(q) = v;
  }
  bool held(i64 p) { return code(p) == gcon_xfa_held; }
  void triangle(i64 c) {
    for (i64 r = 1; r < k; ++r)
      for (i64 i = 1; i <= r; ++i) code(lam(i, r)) = c;
  }
  void vector_codes(i64 r, i64 c, bool skip_fixed) {
    for (i64 i = 1; i <= n; ++i)
      if (!skip_fixed || code(lam(i, r)) != gcon_fixed) code(lam(i, r)) = c;
  }
  void damp(i64 by) {
    if (s.damping > 0) s.damping += by;
  }
  void note(Error_handler& errh, const char* text) { eht_add(errh, text, etype_note); }
};

}  // namespace

std::int64_t l_reduced_rank_xfa(Error_handler& errh, Model_context& m) {
  if (m.n == 1) {
    m.t.struc(struc_class, m.j) = vclass_identity;
    return idks_again;
  }
  return g5vvxf(errh, m);
}

std::int64_t g5vvxf(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  Structure_evaluation& ev = m.ev;
  const i64 N = m.n, j = m.j, f = m.f, it = m.a.iteration;
  const i64 k = t.struc(struc_argument, j);
  const i64 n = N - k;
  Xfa_schedule local;
  Xfa x{m, m.a.xfa ? *m.a.xfa : local, n, k, f};
  Xfa_schedule& s = x.s;
  if (t.struc(struc_nonscale, j) == 1) {
    not_positive_definite(errh, 1);
    return idks_done;
  }
  if (k < 1 || n < 1 || (it == 1 && N < 2)) {
    not_positive_definite(errh, 2);
    return idks_done;
  }
  if (t.struc(struc_nparam, j) != n * (k + 1)) {
    not_positive_definite(errh, 3);
    return idks_done;
  }
  i64& S = t.struc(struc_coord_set, j);  // the staging flag
  bool rotate = false;
  bool skip_to_collapse = false;
  if (it == 1) {
    double big = 1.0;
    for (i64 i = 1; i <= n; ++i) big = std::max(big, std::fabs(x.theta(i)));
    for (i64 i = 1; i <= n; ++i) {
      if (x.code(i) == gcon_liable) {
        x.theta(i) = 0.0;
        x.code(i) = gcon_fixed;
      } else if (!m.a.keep_diagonal_variances && x.code(i) <= gcon_unbounded &&
                 std::fabs(x.theta(i)) < start_collapse * big) {
        x.theta(i) = 0.0;
        x.code(i) = gcon_fixed;
      }
      if (x.theta(i) == 0.0) x.code(i) = gcon_fixed;
    }
    bool any_liable = false;
    i64 top = 0;
    for (i64 r = 1; r <= k; ++r)
      for (i64 i = 1; i <= n; ++i) {
        any_liable = any_liable || x.code(x.lam(i, r)) == gcon_liable;
        top = std::max(top, x.code(x.lam(i, r)));
      }
    if (k <= 1 || any_liable || top == gcon_fixed) {
      for (i64 p = n + 1; p <= n * (k + 1); ++p)
        if (x.code(p) == gcon_liable) {
          x.theta(p) = 0.0;
          x.code(p) = gcon_fixed;
        }
      for (i64 p = 1; p <= n * (k + 1); ++p)
        if (x.theta(p) == 0.0) x.code(p) = gcon_fixed;
    } else if (s.stage > 2 * k + 5) {
      S = 1;
      x.damp(5);
      x.note(errh, msg_held);
      for (i64 r = 1; r < k; ++r) x.vector_codes(r, gcon_xfa_held, false);
    } else {
      S = 1;
      x.triangle(gcon_fixed);
      x.damp(5);
      x.note(errh, msg_rotation);
      rotate = true;
    }
    for (i64 i = 1; i <= n; ++i) t.gtype(f + i - 1) = gtype_variance;
    for (i64 p = n + 1; p <= n * (k + 1); ++p) t.gtype(f + p - 1) = gtype_loading;
  } else if (S >= 1) {
    rotate = it != derivative_run_iteration && k > 1;
    auto ends = [&](i64& a, i64& b, i64& e) {
      a = std::max<i64>(s.stage - 2 * k, 5);
      b = 2 * k + 4 + n / 30;
      e = std::min(a, b);
    };
    i64 a = 0, b = 0, e = 0;
    ends(a, b, e);
    bool step43 = false;
    if (std::fabs(s.dlogl) >= 1.0) {
      while (it == e && s.stage > 5 && s.dlogl > 1.0 && a < b) {
        ++s.stage;
        ends(a, b, e);
      }
      if (it == e && s.stage > 5) {
        x.damp(10);
        if (k == 1) {
          rotate = false;
        } else {
          x.note(errh, msg_rotation);
          if (k == 2) {
            x.code(x.lam(1, 1)) = gcon_fixed;
            for (i64 i = 2; i <= n; ++i) x.code(x.lam(i, 1)) = gcon_positive;
          } else {
            x.note(errh, msg_two);
            x.triangle(gcon_fixed);
          }
        }
      } else {
        step43 = true;
      }
    } else if (s.stage > 5) {
      if (k > 1) {
        s.stage = 0;
        s.dlogl = 1.0;
        x.damp(10);
        x.note(errh, msg_rotation);
        for (i64 r = 1; r < k; ++r) x.vector_codes(r, gcon_positive, false);
        x.triangle(gcon_fixed);
      } else {
        if (it == e) x.damp(10);
        rotate = false;
        if (it == 2) skip_to_collapse = true;
      }
    } else {
      step43 = true;
    }
    if (step43) {
      if (it <= e) {
        if (!x.held(x.lam(n, 1)) && k > 1) x.triangle(gcon_fixed);
      } else if (k > 2 && (x.held(x.lam(n, 1)) || x.held(x.lam(n, 2)))) {
        const i64 mm = it % (k - 1);
        for (i64 i = 1; i <= n; ++i)
          if (x.code(x.lam(i, 1 + mm)) != gcon_fixed) x.code(x.lam(i, 1 + mm)) = gcon_xfa_held;
        const i64 next = 2 + mm == k ? 1 : 2 + mm;
        for (i64 i = 1; i <= n; ++i)
          if (x.code(x.lam(i, next)) != gcon_fixed) x.code(x.lam(i, next)) = gcon_positive;
      }
    }
  }
  // Convergence step: later iterations, never the second.
  bool skip_step6 = false;
  if (it > 2 && it != derivative_run_iteration && !skip_to_collapse) {
    const i64 t_before = s.stage;
    if (it == s.stage && s.stage > 5 && s.dlogl > 1.0) ++s.stage;
    if (it <= t_before || s.dlogl < small_dlogl) {
      // A specific variance shrinking towards 0 (code Z) is left to the
      // update's step rules, not set to 0 here: see fit_keeps_specific_variance.
      const Array1<double>* prev = m.a.previous_gammas;
      auto previous = [&](i64 p) {
        const i64 q = f + p - 1;
        return prev && q <= prev->ubound() ? (*prev)(q) : x.theta(p);
      };
      i64 h = 0, cnt = 0;
      double d = 0.0;
      for (i64 p = n + 1; p <= n * (k + 1); ++p) {
        if (x.held(p)) {
          ++h;
          continue;
        }
        const double l = x.theta(p);
        if (l * l <= 1e-6) continue;
        const double lp = previous(p);
        ++cnt;
        d += (l - lp) * (l - lp) / (lp * lp + l * l);
      }
      if (cnt > 0) {
        d /= static_cast<double>(cnt);
        if (h == 0) {
          if (s.dlogl < tiny_dlogl && d < small_dlogl)
            for (i64 p = 1; p <= n * (k + 1); ++p) x.theta(p) = 0.5 * (x.theta(p) + previous(p));
        } else if (d < settled && it > s.stage / 3) {
          for (i64 q = f; q <= t.ngamma; ++q)
            if (t.gcon(q) == gcon_xfa_held && t.gtype(q) == gtype_loading) t.gcon(q) = gcon_positive;
          x.note(errh, msg_rotation);
          s.stage = 1;
          s.dlogl = 1.0;
          x.damp(5);
          skip_step6 = true;
        }
      }
    }
  }
  if (!skip_step6 && !skip_to_collapse && s.stage == 0 && k >= 2 &&
      (x.held(x.lam(1, 1)) || x.held(x.lam(n, k - 1)))) {
    for (i64 p = n + 1; p <= n * (k + 1); ++p)
      if (x.held(p)) x.code(p) = gcon_positive;
  }
  // Collapsed specific variances. One that the fit estimates as positive is
  // not set to 0 (see fit_keeps_specific_variance): the update holds it at
  // its bound at the size below which it would be.
  if (s.q <= 1) {
    for (i64 i = 1; i <= n; ++i) {
      double si = x.theta(i) + x.theta(x.lam(i, 1)) * x.theta(x.lam(i, 1));
      if (k > 1) si += x.theta(x.lam(i, 2)) * x.theta(x.lam(i, 2));
      const double psi = std::fabs(x.theta(i));
      if (fit_keeps_specific_variance(x.code(i))) continue;
      if (x.mark(i) > 0 && t.gtype(f + i - 1) == gtype_variance) {
        if (psi < collapse_marked * si) {
          x.theta(i) = 0.0;
          x.set_mark(i, 0);
          x.code(i) = gcon_boundary;
          ev.zeroed_variance = 1;
        }
      } else if (x.code(i) == gcon_boundary && x.theta(i) != 0.0) {
        if (psi < collapse * si) {
          x.theta(i) = 0.0;
          ev.zeroed_variance = 1;
        }
      } else if (x.code(i) <= gcon_unbounded) {
        if (psi < collapse * si) {
          x.theta(i) = 0.0;
          x.code(i) = gcon_held;
          ev.zeroed_variance = 1;
        }
      }
    }
  } else {
    for (i64 i = 1; i <= n; ++i)
      if (x.theta(i) == 0.0 && x.code(i) > gcon_singular) {
        x.theta(i) = restart_psi;
        x.code(i) = gcon_positive;
        ev.zeroed_variance = 1;
      }
  }
  if (rotate && !x.held(x.lam(1, 1))) {
    g5vvxfar(errh, &x.theta(x.lam(1, 1)), n, k);
    if (errh.terminate) return idks_done;
  }

  // The matrices.
  const i64 size = N * (N + 1) / 2;
  Model_windows w;
  if (!reserve_windows(errh, ev.work, {{"R", size}, {"Ri", size}}, "Reduced Rank XFA", w)) return idks_done;
  double* R = w.at(ev.work, 0);
  double* Ri = w.at(ev.work, 1);
  for (i64 q = 0; q < size; ++q) R[q] = Ri[q] = 0.0;
  auto at = [](double* v, i64 a, i64 b) -> double& { return v[(a >= b ? packed_lower(a, b) : packed_lower(b, a)) - 1]; };
  for (i64 r = 1; r <= k; ++r) {
    for (i64 i = 1; i <= n; ++i) {
      const double li = x.theta(x.lam(i, r));
      for (i64 c = 1; c <= i; ++c) at(R, i, c) += li * x.theta(x.lam(c, r));
      at(R, n + r, i) = li;
    }
    at(R, n + r, n + r) = 1.0;
  }
  for (i64 i = 1; i <= n; ++i) at(R, i, i) += x.theta(i);
  for (i64 p = 1; p <= n * (k + 1); ++p) ev.gamdld(f + p - 1) = 0.0;
  double logdet = 0.0;
  i64 zeros = 0;
  for (i64 i = 1; i <= n; ++i) {
    const double psi = x.theta(i);
    if (std::fabs(psi) <= zero_psi) ++zeros;
    if (psi == 0.0) continue;
    at(Ri, i, i) = 1.0 / psi;
    ev.gamdld(f + i - 1) = 1.0 / psi;
    logdet += std::log(std::fabs(psi));
    for (i64 r = 1; r <= k; ++r) {
      const double lr = x.theta(x.lam(i, r));
      at(Ri, n + r, i) = -lr / psi;
      for (i64 c = 1; c <= r; ++c) at(Ri, n + r, n + c) += lr * x.theta(x.lam(i, c)) / psi;
    }
  }
  for (i64 r = 1; r <= k; ++r) at(Ri, n + r, n + r) += 1.0;
  ev.strldt(j) = logdet;
  t.struc(struc_setup_link, j) = zeros;
  ev.strdsc(dsc_scale + strdsc_row_offset, j) = 0;
  ev.strdsc(dsc_inverse_scale + strdsc_row_offset, j) = 0;
  set_strdsc(m, {rowcode_dense, 0, w.id[0], rowcode_dense, 0, w.id[1]});
  for (i64 p = 1; p <= n; ++p) {
    if (std::fabs(x.theta(p)) > zero_psi) {
      l_stlbri(m, f + p - 1, {rowcode_diag_derivative + p, 0, 0, rowcode_xfa + p, n, -w.id[1]});
    } else {
      l_stlbri(m, f + p - 1, {rowcode_zero, 0, 0, rowcode_zero, 0, 0});
    }
  }
  for (i64 r = 1; r <= k; ++r)
    for (i64 i = 1; i <= n; ++i) {
      const i64 p = x.lam(i, r);
      if (x.code(p) == gcon_fixed) {
        l_stlbri(m, f + p - 1, {rowcode_zero, 0, 0, rowcode_zero, 0, 0});
      } else {
        const i64 wn = x.theta(i) != 0.0 ? n : -n;
        l_stlbri(m, f + p - 1, {rowcode_xfa + p, wn, w.id[0], rowcode_xfa + p, wn, -w.id[1]});
      }
    }
  return idks_done;
}

void g5vvxfar(Error_handler& errh, double* loadings, std::int64_t n, std::int64_t k) {
  auto L = [&](i64 i, i64 r) -> double& { return loadings[(r - 1) * n + (i - 1)]; };
  Array1<double> a = Array1<double>::sized(k * k, 0.0), values = Array1<double>::sized(k, 0.0),
                 scaled = Array1<double>::sized(k * k, 0.0);
  for (i64 r = 1; r <= k; ++r)
    for (i64 c = 1; c <= k; ++c) {
      double v = 0.0;
      for (i64 i = 1; i <= n; ++i) v += L(i, r) * L(i, c);
      a((c - 1) * k + r) = v;
    }
  i64 status = 0;
  g5vvev(errh, G5vvev_args{.n = k, .ld = k, .k = k, .a = a, .values = values, .scaled = scaled, .status = status});
  if (errh.terminate || status > 0) return;
  auto U = [&](i64 row, i64 col) -> double& { return a((col - 1) * k + row); };
  auto top_row = [&](i64 col) {
    i64 best = 1;
    for (i64 row = 2; row <= k; ++row)
      if (std::fabs(U(row, col)) > std::fabs(U(best, col))) best = row;
    return best;
  };
  for (i64 r = 1; r <= k; ++r) {
    i64 c = r;
    while (c <= k && top_row(c) != r) ++c;
    if (c > k) {
      eht_add(errh, "Failed to rotate XFA loadings", etype_error);
      return;
    }
    if (c != r)
      for (i64 row = 1; row <= k; ++row) std::swap(U(row, r), U(row, c));
    if (U(r, r) < 0.0)
      for (i64 row = 1; row <= k; ++row) U(row, r) = -U(row, r);
  }
  std::vector<double> tmp(static_cast<std::size_t>(k));
  for (i64 i = 1; i <= n; ++i) {
    for (i64 c = 1; c <= k; ++c) {
      double v = 0.0;
      for (i64 r = 1; r <= k; ++r) v += L(i, r) * U(r, c);
      tmp[static_cast<std::size_t>(c - 1)] = v;
    }
    for (i64 c = 1; c <= k; ++c) L(i, c) = tmp[static_cast<std::size_t>(c - 1)];
  }
}

void us2xfa(Error_handler& errh, const double* packed, std::int64_t n, double* xfa, std::int64_t k) {
  constexpr i64 largest = 20;
  if (n > largest || n < 1 || k < 1) return;
  const i64 kv = std::min(n, k);
  Array1<double> a = Array1<double>::sized(n * n, 0.0), values = Array1<double>::sized(n, 0.0),
                 scaled = Array1<double>::sized(n * kv, 0.0);
  auto C = [&](i64 x, i64 y) { return x >= y ? packed[packed_lower(x, y) - 1] : packed[packed_lower(y, x) - 1]; };
  for (i64 x = 1; x <= n; ++x)
    for (i64 y = 1; y <= n; ++y) a((y - 1) * n + x) = C(x, y) + (x == y ? 1.0 : 0.0);
  i64 status = 0;
  g5vvev(errh, G5vvev_args{.n = n, .ld = n, .k = kv, .a = a, .values = values, .scaled = scaled, .status = status});
  if (errh.terminate || status > 0) return;
  for (i64 r = 1; r <= kv; ++r) {
    // A negative eigenvalue of C has no real loading vector: that factor gets none.
    const double lambda = std::max(values(r) - 1.0, 0.0);
    double ss = 0.0;
    for (i64 i = 1; i <= n; ++i) ss += scaled((r - 1) * n + i) * scaled((r - 1) * n + i);
    if (ss <= 1e-8) continue;
    const double scale = std::sqrt(lambda / ss);
    for (i64 i = 1; i <= n; ++i) xfa[r * n + i - 1] = scaled((r - 1) * n + i) * scale;
  }
  for (i64 i = 1; i <= n; ++i) {
    double v = C(i, i);
    for (i64 r = 1; r <= k; ++r) v -= xfa[r * n + i - 1] * xfa[r * n + i - 1];
    xfa[i - 1] = v;
  }
}

}  // namespace tarvex
