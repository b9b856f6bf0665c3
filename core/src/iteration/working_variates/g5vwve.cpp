// g5vwve: see g5vwvg.hpp. The removed equations take their solutions from
// the factors of their level (all folds first, since an assembled row may
// name another removed equation), then Z_e' P y from their assembled rows.
#include "iteration/working_variates/g5vwvg.hpp"

#include <algorithm>

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool inside(i64 e, i64 neq) { return e >= 1 && e <= neq; }

}  // namespace

void g5vwve(Error_handler& errh, const std::vector<Xfa_fold>& folds, const Array1<double>& gammas,
            Array1<double>& solutions, i64 neq, Array1<double>& folded_py) {
  Frame frame(errh, "G5VWVE");
  auto bad = [&](i64 value) {
    eht_add(errh, Eht_add_args{.message = "folded extended factor-analytic equations not set up as expected",
                               .etype = etype_internal, .terminate = true, .iv = value});
  };
  if (!folded_py.try_allocate(1, std::max<i64>(neq, 1), 0.0)) {
    eht_add_alloc_fail(errh, neq);
    return;
  }
  for (const Xfa_fold& f : folds) {
    if (f.first < gammas.lbound() || f.loading(f.variables, f.factors) > gammas.ubound()) return bad(f.first);
    for (const Xfa_removed_equation& r : f.removed) {
      if (!inside(r.equation, neq) || !inside(f.equation(f.order, r.level), neq)) return bad(r.equation);
      double u = 0.0;
      for (i64 l = 1; l <= f.factors; ++l)
        u += gammas(f.loading(r.variable, l)) * solutions(f.equation(f.variables + l, r.level));
      solutions(r.equation) = u;
    }
  }
  for (const Xfa_fold& f : folds)
    for (const Xfa_removed_equation& r : f.removed) {
      double v = r.rhs - r.diagonal * solutions(r.equation);
      for (const auto& [w, c] : r.coefficients) {
        if (!inside(w, neq)) return bad(w);
        v -= c * solutions(w);
      }
      folded_py(r.equation) = v;
    }
}

}  // namespace tarvex
