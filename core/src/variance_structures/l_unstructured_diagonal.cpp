// Diagonal variance model (class 8): V = diag(sigma_i^2) and its inverse as
// diagonal entries, log|V| and the trace terms, with one elementary
// derivative per level built by the row server. A level whose variance is
// zero drops out (its inverse is the missing code); a bounded variance that
// collapses by a factor above ten between iterations is set to zero. A SING
// structure holds its parameters as the inverse itself.
#include <cmath>

#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

std::int64_t l_unstructured_diagonal(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j;
  if (t.struc(struc_nparam, j) != n) return idks_unusable;
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work, {{"Ri", n}, {"R", n}}, "Unstructured Diagonal", w)) return idks_done;
  double* ri = w.at(m.ev.work, 0);
  double* r = w.at(m.ev.work, 1);
  const i64 sc = m.oscale();
  const Array1<double>* prev = m.a.previous_gammas;
  for (i64 i = 1; i <= n; ++i) {
    const i64 q = f + i - 1;
    l_stlbri(m, q, {rowcode_diag_derivative + i, sc, 0, rowcode_diag_derivative + i, sc, w.id[0]});
    if (m.sing) {
      if (t.gcon(q) == gcon_liable) {
        t.gcon(q) = gcon_fixed;
        t.gammas(q) = 0.0;
      }
      ri[i - 1] = t.gammas(q);
      continue;
    }
    double v = t.gammas(q);
    if (m.a.iteration == 1) {
      if (v == 0.0) t.gcon(q) = gcon_fixed;
    } else if (t.gcon(q) == gcon_boundary && !m.a.keep_diagonal_variances && v > 0.0 && prev != nullptr &&
               q <= prev->size() && 10.0 * v < (*prev)(q)) {
      t.gammas(q) = 0.0;
      v = 0.0;
      m.ev.zeroed_variance = 1;
      std::string text = "Element of DIAG structure set to 0.0";
      if (!m.comm.sa_like) text += " at iteration " + to_string_integer_i8b(m.a.iteration);
      eht_add(errh, text, etype_notice);
    }
    if (v == 0.0) {
      m.ev.gamdld(q) = 0.0;
      r[i - 1] = 0.0;
      ri[i - 1] = gamma_missing;
    } else {
      m.ev.strldt(j) += std::log(std::fabs(v));
      m.ev.gamdld(q) = 1.0 / v;
      r[i - 1] = v;
      ri[i - 1] = 1.0 / v;
    }
  }
  set_strdsc(m, {rowcode_diagonal, sc, w.id[1], rowcode_diagonal, sc, w.id[0]});
  return idks_done;
}

}  // namespace tarvex
