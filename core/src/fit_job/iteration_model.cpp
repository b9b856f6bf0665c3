// The iteration's view of the fit object.
#include "iteration_model.hpp"

#include <algorithm>

#include "string_utilities.hpp"

namespace tarvex {

// Turns the tables in Core_data into the forms that the iteration and the reports read; nothing
// here changes the fit. The term names come first, since the model refers to the caller's array,
// and aiwork_stage then hands model and point together to the driver. The remaining two functions
// answer lookups: whether a term was fitted, and where elimination put an equation.
Array1<std::string> model_term_names(const Core_data& core) {
  const std::int64_t n = core.terms.nfactp;
  // With no terms one empty name remains, so loops over terms must also stop at nfactp.
  Array1<std::string> names = Array1<std::string>::sized(std::max<std::int64_t>(n, 1));
  for (std::int64_t l = 1; l <= n; ++l)
    names(l) = without_trailing_blanks(core.factors.facnam.a(core.terms.neword(l)));
  return names;
}

bool term_outside_fit(const Core_data& core, std::int64_t l) {
  const Array1<std::int64_t>& submodel = core.terms.submds;
  // A term beyond the submodel list counts as fitted.
  return core.impute == 0 && submodel.allocated() && l >= submodel.lbound() && l <= submodel.ubound() &&
         submodel(l) > 0;
}

Array1<std::int64_t> dense_block_positions(const Fit_state& s, std::int64_t n) {
  Array1<std::int64_t> position = Array1<std::int64_t>::sized(std::max<std::int64_t>(n, 1), 0);
  // Equation order is the fallback when no order covering n equations is stored.
  for (std::int64_t e = 1; e <= n; ++e) position(e) = e;
  if (s.eqorder.allocated() && s.eqorder.ubound2() >= n)
    for (std::int64_t p = 1; p <= n; ++p) {
      // Inverts the permutation: row 2 holding 3, 1, 2 gives positions 2, 3, 1.
      const std::int64_t e = s.eqorder(2, p);
      if (e >= 1 && e <= n) position(e) = p;
    }
  return position;
}

G5vitr_model iteration_model(Core_data& core, const Communication& comm, const Array1<std::string>& term_names) {
  const std::int64_t records = core.design_rows.n_rows;
  // NEQD is at least 1, so aiwork_stage's fixed_equations, NEQD - 1, cannot go negative.
  return G5vitr_model{.comm = comm,
                      .timing = core.timing_store,
                      .known = core.fit_job.known_matrices,
                      .design = core.design_rows.rows,
                      .RLEVEL = core.layout.term_sizes,
                      .term_names = term_names,
                      .file_root = core.fit_job.base_name,
                      .submodels = core.terms.submds.allocated() ? &core.terms.submds : nullptr,
                      .NEQ = core.layout.equation_count,
                      .NEQD = std::max<std::int64_t>(core.layout.dense_end, 1),
                      .NFACT = core.terms.nfactp,
                      .n_records = records,
                      .vsf = {.n_traits = std::max<std::int64_t>(core.vstructs.ntrt, 1),
                              .weight_total = static_cast<double>(records)},
                      // Imputation passes order their own equations.
                      .kept_order = core.impute <= 0 && core.restart.stored_eqorder.allocated()
                                        ? &core.restart.stored_eqorder
                                        : nullptr};
}

Model_point iteration_point(Core_data& core) {
  return Model_point(core.vstructs, core.vsf);
}

}  // namespace tarvex
