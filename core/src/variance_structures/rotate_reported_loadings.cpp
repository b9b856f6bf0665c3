// rotate_reported_loadings: see rotate_reported_loadings.hpp.
#include "variance_structures/rotate_reported_loadings.hpp"

#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

void rotate_reported_loadings(Error_handler& errh, Variance_structure_tables& t) {
  using i64 = std::int64_t;
  for (i64 j = 1; j <= t.nstruc; ++j) {
    if (!variance_class(t.struc(struc_class, j)).factors_in_equations) continue;
    const i64 k = t.struc(struc_argument, j), f = t.struc(struc_first, j);
    const i64 n = t.struc(struc_order, j) - k;
    if (k < 2 || n < 1 || f < 1 || t.struc(struc_coord_set, j) < 1) continue;
    // The n parameters starting at f come before the loadings: with f = 10, n = 4 and k = 2 the
    // loadings fill gammas 14 to 21. A structure whose loadings would run past the parameter
    // tables is skipped.
    const i64 first_loading = f + n;
    if (first_loading + n * k - 1 > t.gammas.ubound() || first_loading > t.gcon.ubound()) continue;
    if (t.gcon(first_loading) == gcon_xfa_held) continue;
    g5vvxfar(errh, &t.gammas(first_loading), n, k);
    // Structures rotated before the failing one keep their rotated loadings.
    if (errh.terminate) return;
  }
}

}  // namespace tarvex
