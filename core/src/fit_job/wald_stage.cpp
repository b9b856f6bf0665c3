// The end-of-fit Wald tests: the fit's view for the tests and the
// perturbed re-runs of the numerical derivatives.
#include "fit_job/wald_stage.hpp"

#include <algorithm>
#include <functional>

#include "fit_job/iteration_model.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"
#include "equations/g5vkam2.hpp"
#include "file_units.hpp"
#include "fit_job/stage_views.hpp"
#include "reports/aov_file.hpp"
#include "reports/g5vfcon.hpp"
#include "reports/wald_tests.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The iteration number that marks a re-run for derivatives.
constexpr i64 derivative_run = 2000;

// The fixed-effect block (equations 2..n) of the inverted dense block that
// an iteration leaves, in equation order.
void fixed_block(const Fit_state& s, i64 n, Array1<double>& out) {
  Array1<i64> position = Array1<i64>::sized(std::max<i64>(n, 1), 0);
  for (i64 e = 1; e <= n; ++e) position(e) = e;
  if (s.eqorder.allocated() && s.eqorder.ubound2() >= n)
    for (i64 p = 1; p <= n; ++p) {
      const i64 e = s.eqorder(2, p);
      if (e >= 1 && e <= n) position(e) = p;
    }
  for (i64 i = 2; i <= n; ++i)
    for (i64 j = 2; j <= i; ++j) {
      const i64 pi = position(i), pj = position(j);
      out(packed_lower(i, j)) = s.xsmd(pi >= pj ? packed_lower(pi, pj) : packed_lower(pj, pi));
    }
}

}  // namespace

void wald_stage(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const G5vitr_model& model) {
  Fit_state& s = core.fit_state;
  const i64 n = model.NEQD;
  if (n < 2 || !s.xsmd.allocated() || s.xsmd.size() < packed_size(n) || !s.sol.allocated()) return;
  // The fixed terms of the dense block, in equation order.
  i64 m = 0, end = 1;
  while (m < model.NFACT && end + model.RLEVEL(m + 1) <= n) {
    end += model.RLEVEL(m + 1);
    ++m;
  }
  if (m < 1) return;
  Array1<i64> sizes = Array1<i64>::sized(m, 0), numdf = Array1<i64>::sized(m, 0), ids = Array1<i64>::sized(m, 0);
  Array1<double> reductions = Array1<double>::sized(m, 0.0);
  Array1<std::string> names = Array1<std::string>::sized(m);
  for (i64 k = 1; k <= m; ++k) {
    sizes(k) = model.RLEVEL(k);
    numdf(k) = s.termdf(k);
    reductions(k) = s.termss(k);
    names(k) = model.term_names(k);
    ids(k) = core.terms.neword(k);
  }
  // Leaf classes of the factors: the data variables are the leading
  // factors read from single data fields.
  const Factor_tables& ft = core.factors;
  i64 data_variables = 0;
  while (data_variables < ft.nfact && ft.inter(1, data_variables + 1) >= 1 && ft.inter(2, data_variables + 1) == 0)
    ++data_variables;
  Array1<i64> leaf = Array1<i64>::sized(std::max<i64>(ft.nfact, 1), 0);
  for (i64 f = 1; f <= ft.nfact; ++f) leaf(f) = factor_leaf_class(ft.inter, f, data_variables);
  Array1<std::string> factor_names = Array1<std::string>::sized(std::max<i64>(ft.nfact, 1));
  for (i64 f = 1; f <= ft.nfact; ++f) factor_names(f) = std::string(without_trailing_blanks(ft.facnam.a(f)));
  Array1<double> bordered = Array1<double>::sized(packed_size(n), 0.0);
  fixed_block(s, n, bordered);
  bordered(1) = s.sigma2;
  for (i64 i = 2; i <= n; ++i) bordered(packed_lower(i, 1)) = s.sol(i);

  const Variance_structure_tables& vs = core.vstructs;
  // The denominator-DF route: algebraic derivatives are not formed by the
  // iteration, so a request for them is served by numerical derivatives.
  i64 method = core.ddf;
  const bool reduce = method >= 2;
  if (method >= 2) {
    eht_add(errh, "algebraic Denominator DF calculation is not available, numerical derivatives will be used",
            etype_notice);
    method = 1;
  }
  if (method < 1 || m < 2 || s.fault != 0) method = 0;
  const bool single_scale = vs.ntrt + vs.nsect < 3;
  const i64 scale = vs.nrsect.allocated() ? vs.nrsect(nrsect_variance, 1) : 0;
  Array1<double> winv = Array1<double>::sized(std::max<i64>(packed_size(s.nvp), 1), 0.0);
  for (i64 x = 1; x <= packed_size(s.nvp) && x <= s.ai.size(); ++x) winv(x) = s.ai(x);

  // One iteration on a copy of the fit state after `set` has changed the
  // variance parameters; the variance tables and the structure store are
  // restored after it.
  auto rerun = [&](Error_handler& e, const std::function<void(Array1<double>&)>& set, Fit_state& copy) {
    const Variance_structure_tables saved_vs = core.vstructs;
    const Structure_evaluation saved_ev = core.vsf;
    copy = core.fit_state;
    Array1<i64> aiopt = core.integer_options;
    Array1<double> aireal = core.real_options;
    set(core.vstructs.gammas);
    g5vitr(e, model, copy, aiopt, aireal, derivative_run);
    core.vstructs = saved_vs;
    core.vsf = saved_ev;
    return !e.terminate;
  };
  // The fixed-effect matrix with one parameter scaled (numerical derivatives).
  Perturbed_fixed_matrix perturbed = [&](Error_handler& e, i64 g, double factor, Array1<double>& out) {
    Fit_state copy;
    if (!rerun(e, [&](Array1<double>& gammas) { gammas(g) *= factor; }, copy)) return false;
    fixed_block(copy, n, out);
    return true;
  };
  // The same with several parameters set at once (the adjusted statistics).
  Fixed_matrix_with fixed_matrix_with = [&](Error_handler& e, const std::vector<i64>& index,
                                            const Array1<double>& values, Array1<double>& out) {
    Fit_state copy;
    auto set = [&](Array1<double>& gammas) {
      for (std::size_t k = 0; k < index.size(); ++k) gammas(index[k]) = values(static_cast<i64>(k) + 1);
    };
    if (!rerun(e, set, copy)) return false;
    fixed_block(copy, n, out);
    return true;
  };
  // The difference quotients (and the adjusted matrix) need the unperturbed
  // matrix at the same parameter values as the perturbed ones: the fit's
  // last update moved them after its equations were formed. The same run
  // gives the estimates at those values (the fit's own are from the
  // equations before that update). W stays the fit's: the run's W is taken
  // at its own residual variance (the profile value at the final ratios),
  // not at the reported one, and the denominator DF are sensitive to it
  // (0.14% in the residual variance moved a DenDF by 0.13).
  if ((method == 1 || (core.kadj >= 1 && s.fault == 0)) && s.nvp >= 1 && s.pmap(2, 1) >= 1) {
    Fit_state copy;
    if (!rerun(errh, [](Array1<double>&) {}, copy)) return;
    Array1<double> base = Array1<double>::sized(packed_size(n), 0.0);
    fixed_block(copy, n, base);
    for (i64 i = 2; i <= n; ++i)
      for (i64 j = 2; j <= i; ++j) bordered(packed_lower(i, j)) = base(packed_lower(i, j));
    if (copy.sol.allocated() && copy.sol.size() >= n)
      for (i64 i = 2; i <= n; ++i) bordered(packed_lower(i, 1)) = copy.sol(i);
  }

  const Fit_job_state& job = core.fit_job;
  const Wald_fit_inputs in{.KENWRD = method == 1 ? wald_ddf_numerical : wald_ddf_none,
                           .ddf_method = method,
                           .KENADJ = s.fault == 0 ? core.kadj : 0,
                           .reduce = reduce && method == 1,
                           .brief = 0,
                           .distribution = job.family_codes[0],
                           .link = job.link_codes[0],
                           .m = m,
                           .sizes = &sizes,
                           .NUMDF = &numdf,
                           .W = &reductions,
                           .names = &names,
                           .ids = &ids,
                           .bordered = &bordered,
                           .n = n,
                           .s = s.sigma2,
                           .residual_df = static_cast<double>(s.nu),
                           .theta = &vs.gammas,
                           .codes = &vs.gcon,
                           .pmap = &s.pmap,
                           .nvp = s.nvp,
                           .ngamma = vs.ngamma,
                           .ai_inverse = &winv,
                           .residual_scale = single_scale && scale >= 1 && vs.gcon(scale) != gcon_fixed ? scale : 0,
                           .perturbed = perturbed,
                           .types = &vs.gtype,
                           .fixed_matrix_with = fixed_matrix_with,
                           .conditional = core.fcon,
                           .factor_numbers = &ids,
                           .inter = &core.factors.inter,
                           .leaf = &leaf,
                           .numdf_table = s.numdf.allocated() && s.numdf.rows() >= m && s.numdf.columns() >= m
                                              ? &s.numdf
                                              : nullptr,
                           .fown = &core.residual.wald_blocks,
                           .factor_names = &factor_names,
                           .parameter_labels = core.parameter_labels.allocated() ? &core.parameter_labels : nullptr};
  // The analysis-of-variance file: its numerator-DF section.
  std::int32_t aov = 0;
  bool aov_open = false;
  if (comm.output_to_file) {
    const std::string file = restart_output_base(core) + ".aov";
    aov_open = fu_open_new_unit(aov, {.file = file, .status = "replace", .form = "formatted"}) == fu_ok;
    if (!aov_open) eht_add(errh, "could not open the analysis-of-variance file " + file, etype_warning);
  }
  i64 numdf_total = 0;
  for (i64 k = 1; k <= m; ++k) numdf_total += numdf(k);
  if (aov_open && numdf_total != 0 && in.numdf_table != nullptr && s.numdf(1, 1) != numdf_filling_marker)
    write_aov_numdf_section(aov, m, names, s.numdf);
  Wald_fit_results r;
  g5vaovcalc(errh, store, in, r);
  // The marginality pattern of the conditional tests follows the NumDF
  // section in the analysis-of-variance file.
  if (aov_open && !errh.terminate && in.conditional >= 1 && r.pattern.allocated()) {
    const Array1<i64>& fown = core.residual.wald_blocks;
    const bool own_tests = fown.allocated() && fown.size() >= 2 && fown(1) >= 2 && fown(2) >= 1;
    write_aov_pattern_section(aov, {.names = &names, .numdf = &numdf, .pattern = &r.pattern,
                                    .model_codes = &r.model_codes, .own_tests = own_tests,
                                    .numerical = in.KENWRD == wald_ddf_numerical && in.ngamma <= wald_max_parameters});
  }
  if (aov_open) fu_close(aov);
  if (errh.terminate) return;
  l_dump_wald(errh, store, in, r);
}

}  // namespace tarvex
