// evaluate_at: see evaluate_at.hpp. The copies are taken in the order the
// fit's own iteration would see them, so that an evaluation at the fit's
// parameters repeats the fit's arithmetic exactly.
#include "iteration/evaluate_at.hpp"

#include "data/option_slots.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Whether `values` has the bounds of the table column it replaces.
template <class T>
bool same_bounds(const Array1<T>& values, const Array1<T>& column) {
  return values.allocated() && column.allocated() && values.lbound() == column.lbound() &&
         values.ubound() == column.ubound();
}

}  // namespace

bool evaluate_at(Error_handler& errh, const G5vitr_model& fit, const Model_point& fit_point, const Evaluate_at_args& a,
                 Evaluated_model& out) {
  const Variance_structure_tables& vs = fit_point.vs();
  if (a.state == nullptr || a.AIOPT == nullptr || a.AIREAL == nullptr ||
      (a.gammas != nullptr && !same_bounds(*a.gammas, vs.gammas)) ||
      (a.codes != nullptr && !same_bounds(*a.codes, vs.gcon))) {
    eht_add(errh, Eht_add_args{.message = "an evaluation needs the fit's state, its options and parameters in the "
                                          "bounds of its variance tables",
                               .etype = etype_internal, .terminate = true});
    return false;
  }
  out.vs = vs;
  out.ev = fit_point.ev();
  out.state = *a.state;
  // The fit's request, with the pass mode asked for.
  Evaluation_request request = a.state->request;
  if (a.pass_mode != evaluation_fit_pass_mode) request.pass_mode = a.pass_mode;
  if (a.gammas != nullptr) out.vs.gammas = *a.gammas;
  if (a.codes != nullptr) out.vs.gcon = *a.codes;
  out.result = g5vitr(errh, fit, Model_point(out.vs, out.ev), out.state, request, *a.AIOPT,
                      *a.AIREAL, a.iteration);
  out.state.request = request;
  out.state.request.pass_mode = out.result.pass_mode;
  return !errh.terminate;
}

}  // namespace tarvex
