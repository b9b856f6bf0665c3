// Correlation models (class 5): uniform (one correlation, closed forms),
// banded (one correlation per lag, a Toeplitz matrix) and general (one per
// pair of levels), chosen by the number of correlation parameters. The
// banded and general forms are inverted by Cholesky; the derivative of C
// with respect to a band or an element is left to the row server, which
// builds its rows and those of C^-1 dC C^-1 from the stored inverse. A
// general correlation that is not positive definite is shrunk towards the
// identity (at most ten times), with a warning each time.
#include <cmath>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {

// Attempts at inverting a general correlation before it is given up.
constexpr int cor_inversion_attempts = 11;

// A level whose own variance the update has held at its bound leaves its
// correlations with the other levels without information: they drift until
// the matrix cannot be inverted. The fit then ends, and says which level
// and what to change, rather than only that the matrix failed.
void name_levels_held_at_zero(Error_handler& errh, const Model_context& m) {
  const Variance_structure_tables& t = m.t;
  const i64 n = m.n, k = m.nonscale();
  if (t.struc(struc_nparam, m.j) != k + n) return;
  for (i64 i = 1; i <= n; ++i) {
    const i64 q = m.f + k + i - 1;
    if (t.gcon(q) != gcon_boundary) continue;
    eht_add(errh, "the variance of level " + to_string_integer_i8b(i) + " of a general correlation structure of order " +
                      to_string_integer_i8b(n) + " is held at its bound 0, so its correlations with the other levels " +
                      "are not determined; fix them (constraint F) or fit that level without correlations",
            etype_warning);
  }
}

i64 uniform(Error_handler& errh, Model_context& m) {
  const i64 n = m.n, f = m.f;
  m.t.gtype(f) = gtype_correlation;
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work,
                       {{nullptr, n}, {nullptr, n}, {nullptr, n}, {nullptr, n}, {"Ri", n * (n + 1) / 2}},
                       "Uniform", w))
    return idks_done;
  Ainv_mtxs& work = m.ev.work;
  double* dci = w.at(work, 0);
  double* dc = w.at(work, 1);
  double* ci = w.at(work, 2);
  double* c = w.at(work, 3);
  const i64 sc = m.oscale(), si = m.oscinv();
  set_strdsc(m, {rowcode_toeplitz, sc, w.id[3], rowcode_toeplitz, si, w.id[2]});
  l_stlbri(m, f, {rowcode_toeplitz, sc, w.id[1], rowcode_toeplitz, si, w.id[0]});
  double rho = m.t.gammas(f);
  if (std::fabs(1.0 - std::fabs(rho)) < 1e-4) rho = std::copysign(0.999, rho);
  const double dn = static_cast<double>(n);
  const double big_m = 1.0 / (1.0 - rho);
  const double o = rho / ((1.0 + (dn - 1.0) * rho) * (1.0 - rho));
  const double a = big_m * big_m - (dn - 1.0) * o * (2.0 * big_m - dn * o);
  c[0] = 1.0;
  dc[0] = 0.0;
  ci[0] = big_m - o;
  dci[0] = a - big_m * big_m;
  for (i64 i = 1; i < n; ++i) {
    c[i] = rho;
    dc[i] = 1.0;
    ci[i] = -o;
    dci[i] = a;
  }
  m.ev.gamdld(f) = dn * (dn - 1.0) * (-o);
  m.ev.strldt(m.j) = (dn - 1.0) * std::log(std::fabs(1.0 - rho)) + std::log(std::fabs(1.0 + (dn - 1.0) * rho));
  return idks_done_explicit;
}

// Inverts the packed window ri in place; on success writes the parameter
// descriptors and trace terms and the structure's inverse triple.
bool invert_and_describe(Error_handler& errh, Model_context& m, const Model_windows& w, bool banded, i64& minor) {
  const i64 n = m.n, f = m.f;
  double* ri = w.at(m.ev.work, 1);
  double logdet = 0.0;
  i64 info = 0;
  smilm(errh, ri, 1, n, logdet, false, info);
  if (errh.terminate) return false;
  if (info != 0) {
    minor = info;
    return false;
  }
  m.ev.strldt(m.j) = logdet;
  const i64 sc = m.oscale(), si = m.oscinv();
  auto at = [&](i64 a, i64 b) { return ri[packed_lower(a, b) - 1]; };
  if (banded) {
    for (i64 b = 1; b <= n - 1; ++b) {
      l_stlbri(m, f + b - 1, {rowcode_band_derivative + b, sc, 0, rowcode_band_derivative + b, si, w.id[1]});
      double s = 0.0;
      for (i64 i = 1; i + b <= n; ++i) s += at(i + b, i);
      m.ev.gamdld(f + b - 1) = 2.0 * s;
    }
  } else {
    i64 q = f;
    for (i64 i = 2; i <= n; ++i)
      for (i64 k = 1; k < i; ++k, ++q) {
        const i64 pos = packed_lower(i, k);
        l_stlbri(m, q, {rowcode_us_derivative + pos, sc, 0, rowcode_us_derivative + pos, si, w.id[1]});
        m.ev.gamdld(q) = 2.0 * at(i, k);
      }
  }
  m.ev.strdsc(dsc_inverse_row_code + strdsc_row_offset, m.j) = rowcode_dense;
  m.ev.strdsc(dsc_inverse_scale + strdsc_row_offset, m.j) = si;
  m.ev.strdsc(dsc_inverse_matrix + strdsc_row_offset, m.j) = w.id[1];
  return true;
}

i64 banded(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f;
  const i64 np = n * (n + 1) / 2;
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work, {{"R", n + 1}, {"Ri", np}}, "Banded", w)) return idks_done;
  double* r = w.at(m.ev.work, 0);
  double* ri = w.at(m.ev.work, 1);
  set_strdsc(m, {rowcode_toeplitz, m.oscale(), w.id[0], 0, m.oscinv(), 0});
  r[0] = 1.0;
  if (t.gammas(f) == 0.0) t.gammas(f) = static_cast<double>(0.1f);
  for (i64 b = 1; b <= n - 1; ++b) {
    const i64 q = f + b - 1;
    if (t.gcon(q) == gcon_liable) {
      t.gcon(q) = gcon_fixed;
      t.gammas(q) = 0.0;
    } else if (t.gammas(q) == 0.0) {
      t.gcon(q) = gcon_fixed;
    }
    t.gtype(q) = gtype_correlation;
    r[b] = t.gammas(q);
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= i; ++k) ri[packed_lower(i, k) - 1] = r[i - k];
  i64 minor = 0;
  if (invert_and_describe(errh, m, w, true, minor)) return idks_done;
  if (errh.terminate) return idks_done;
  failed_to_invert(errh, "CORR", minor, etype_warning);
  return idks_unusable;
}

i64 general(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f;
  const i64 np = n * (n + 1) / 2;
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work, {{"R", np}, {"Ri", np}}, "General Correlation", w)) return idks_done;
  double* r = w.at(m.ev.work, 0);
  double* ri = w.at(m.ev.work, 1);
  set_strdsc(m, {rowcode_dense, m.oscale(), w.id[0], 0, m.oscinv(), 0});
  i64 q = f;
  for (i64 i = 1; i <= n; ++i) {
    r[packed_lower(i, i) - 1] = 1.0;
    for (i64 k = 1; k < i; ++k, ++q) {
      if (m.a.iteration == 1) {
        if (t.gcon(q) == gcon_liable) {
          t.gcon(q) = gcon_fixed;
          t.gammas(q) = 0.0;
        } else if (t.gammas(q) == 0.0 && t.gcon(q) < gcon_fixed) {
          t.gammas(q) = static_cast<double>(0.01f);
        }
        t.gtype(q) = gtype_correlation;
      }
      r[packed_lower(i, k) - 1] = t.gammas(q);
    }
  }
  for (i64 k = 0; k < np; ++k) ri[k] = r[k];
  for (int attempt = 1;; ++attempt) {
    i64 minor = 0;
    if (invert_and_describe(errh, m, w, false, minor)) return idks_done;
    if (errh.terminate) return idks_done;
    failed_to_invert(errh, "CORR", minor, etype_warning);
    std::string text = "Negative Definite CORG structure modified";
    if (!m.comm.sa_like) text += " at iteration " + to_string_integer_i8b(m.a.iteration);
    text += ", model may not coverge to best solution";
    eht_add(errh, text, etype_warning);
    if (attempt >= cor_inversion_attempts) {
      name_levels_held_at_zero(errh, m);
      return idks_unusable;
    }
    q = f;
    for (i64 i = 1; i <= n; ++i) {
      r[packed_lower(i, i) - 1] = ri[packed_lower(i, i) - 1] = 1.0;
      for (i64 k = 1; k < i; ++k, ++q) {
        double& e = r[packed_lower(i, k) - 1];
        e *= static_cast<double>(0.99f);
        if (e > 1.0) return idks_unusable;
        ri[packed_lower(i, k) - 1] = e;
        t.gammas(q) = e;
      }
    }
  }
}

}  // namespace

std::int64_t l_uniform_banded_or_general_correlation(Error_handler& errh, Model_context& m) {
  const i64 n = m.n, k = m.nonscale();
  if (k == n * (n - 1) / 2) return general(errh, m);
  if (k == n - 1) return banded(errh, m);
  if (k == 1) return uniform(errh, m);
  return idks_unusable;
}

}  // namespace tarvex
