// Derivatives of the fixed-effect block with respect to the residual
// structures' parameters: the parameters listed per section and the
// section's equations through the derivative rows of its inverse.
#include "fit_job/wald_residual_derivatives.hpp"

#include <algorithm>
#include <optional>

#include "reports/wald_tests.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;

// The weight kinds of get_wt_info_uni below this one are sections served
// by rows of their inverse.
constexpr i64 kind_constant_weight = -1;
}  // namespace

// Appends entries section by section, then component by component. On false, `out` still holds the
// parameters of every section scanned, served or not, so a caller that needs full cover must drop
// the list; false also comes with errh.terminate set.
bool residual_structure_parameters(Error_handler& errh, const Variance_structure_tables& vs, const Ainv_mtxs& known,
                                   bool weighted, std::vector<Residual_structure_parameter>& out) {
  out.clear();
  if (!vs.nrsect.allocated()) return true;
  const i64 d = std::max<i64>(vs.nspat, 1);
  bool formed = true;
  for (i64 k = 1; k <= vs.nsect; ++k) {
    const i64 first = vs.nrsect(nrsect_first_structure, k);
    bool any = false, plain = true;
    for (i64 c = 1; c <= d; ++c) {
      // A section's d components sit in consecutive structures: first = 4 with d = 2 reads
      // structures 4 and 5.
      const i64 j = first + c - 1;
      const i64 np = vs.struc(struc_nparam, j), f = vs.struc(struc_first, j);
      // A doubled structure or an extended factor-analytic one is not served
      // as a plain inverse.
      if (vs.struc(struc_formed, j) == struc_sing || vs.struc(struc_class, j) == vclass_xfa) plain = false;
      // The test of `plain` comes before this skip, so a component without parameters can still
      // rule out its section.
      if (np <= 0 || f <= 0) continue;
      // The parameter index counts from 0 within the component: f = 7 and np = 2 list gammas 7 and
      // 8 as parameters 0 and 1.
      for (i64 o = 0; o < np; ++o) out.push_back({.section = k, .component = c, .parameter = o, .gamma = f + o});
      any = true;
    }
    // A section without parameters needs no derivative, so its class cannot turn the result false.
    if (!any) continue;
    if (!plain || weighted || vs.ntrt > 1) {
      formed = false;
      continue;
    }
    i64 kind = 0;
    double inverse_scale = 0.0, known_scale = 0.0;
    get_wt_info_uni(errh, Get_wt_info_uni_args{.d = d, .struc = vs.struc, .known = known,
                                               .j = first, .sigma = vs.gammas(vs.nrsect(nrsect_variance, k)),
                                               .gammas = vs.gammas, .kind = kind, .inverse_scale = inverse_scale,
                                               .known_inverse_scale = known_scale, .square = std::nullopt});
    if (errh.terminate) return false;
    // Kind -2 passes, -1 and 0 do not; the starting value 0 therefore counts as not served.
    if (kind >= kind_constant_weight) formed = false;
  }
  return formed;
}

// Adds to `pieces` without clearing it. The new pieces point into `dense` and `store`, so both
// must outlive them and keep their size.
bool residual_structure_pieces(Error_handler& errh, const G5vitr_model& model, const Fit_state& state,
                               const std::vector<Residual_structure_parameter>& parameters,
                               std::vector<Array1<double>>& dense, std::vector<Sparse_mtx_llist>& store,
                               std::vector<G5vkad_section>& pieces) {
  const Variance_structure_tables& vs = model.vs;
  // Sized once before the loop, since growing either vector later would move the elements already
  // pointed to.
  dense.assign(parameters.size(), Array1<double>{});
  store.assign(parameters.size(), Sparse_mtx_llist{});
  for (std::size_t x = 0; x < parameters.size(); ++x) {
    const Residual_structure_parameter& p = parameters[x];
    const i64 column = p.gamma <= state.pmap.ubound2() ? state.pmap(1, p.gamma) : 0;
    // A skipped parameter leaves its slot x empty, which keeps the slots aligned with
    // `parameters`.
    if (column < 1 || column > state.nvp || !wald_parameter_has_derivative(vs.gcon(p.gamma))) continue;
    if (!section_equations_alone(errh, model, state, p.section, dense[x], store[x],
                                 {.component = p.component, .parameter = p.parameter}))
      return false;
    pieces.push_back({.column = column, .dense = &dense[x], .store = &store[x], .variance = 1.0,
                      .structure_parameter = true});
  }
  return true;
}

}  // namespace tarvex
