// Marker effects at the end of a fit: finds the model term on the G-inverse
// formed from the markers, takes its BLUPs, its variance and its block of
// C-inverse, and hands them to the marker-effect routines.
#include "fit_job/marker_effects_stage.hpp"

#include <algorithm>

#include "fit_job/fit_report.hpp"
#include "fit_job/marker_weighting_stage.hpp"
#include "genomic/gblupeffects.hpp"
#include "text_output.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
}  // namespace

// Adds up the sizes of the terms passed, starting from 1, so that on a match e is the equation
// before the term's first and solution i of the term sits at e + i. With term sizes 3 and 10, the
// second term gets first_equation 4 and its solutions are 5 to 14. The first matching term wins.
Marker_term find_marker_term(const Core_data& core, i64 position) {
  Marker_term out;
  const Variance_structure_tables& vs = core.vstructs;
  i64 e = 1;
  for (i64 t = 1; t <= core.terms.nfactp; ++t) {
    const i64 j = vs.tyfact.allocated() && t <= vs.tyfact.ubound() ? vs.tyfact(t) - tyfact_structure_unit : 0;
    if (j >= 1 && j <= vs.nstruc && vs.struc(struc_class, j) == -position) {
      const i64 g = vs.struc(struc_first, j);
      // A parameter index outside gammas returns the result still empty, so callers see term 0 and
      // act as if the model had no such term.
      if (g < 1 || g > vs.gammas.ubound()) return out;
      out.term = t;
      out.structure = j;
      out.parameter = g;
      out.first_equation = e;
      out.variance = vs.gammas(g) * core.fit_state.sigma2;
      return out;
    }
    e += core.layout.term_sizes(t);
  }
  return out;
}

void marker_effects_stage(Error_handler& errh, Core_data& core, const std::string& file_root, bool result_files) {
  Marker_data& md = core.marker_data;
  if (!md.read || md.matrix_position < 1) return;
  Frame frame(errh, "MARKER_EFFECTS_STAGE");
  const Ainv_mtxs& store = core.fit_job.known_matrices;
  const i64 p = md.matrix_position;
  const Marker_term mt = find_marker_term(core, p);
  const i64 n = md.ids;
  // Solutions are paired with the marker ids by position, so a term with another number of
  // equations is handled like an absent one.
  if (mt.term == 0 || p > store.mused || core.layout.term_sizes(mt.term) != n) {
    md.method = -1;
    md.mdfoffset = 0;
    return;
  }
  marker_term_found(core, mt);
  const Array1<double>& ginv = store.m(p).ainv;
  const Fit_state& s = core.fit_state;
  // The copy below reads up to index first_equation + n, so a shorter solution vector ends the
  // stage here.
  if (!s.sol.allocated() || s.sol.ubound() < mt.first_equation + n) return;
  Array1<double> u = Array1<double>::sized(n, 0.0);
  for (i64 i = 1; i <= n; ++i) u(i) = s.sol(mt.first_equation + i);
  gblupeffects(errh, md, {.ginv = &ginv, .blups = &u, .sigma2 = mt.variance, .res_unit = unit_res});
  if (errh.terminate) return;
  Array1<double> se;
  Array2<double> c;
  if (md.pev >= 1 && c_inverse_block(core, mt.first_equation, n, c)) {
    // The block is relative to the residual scale; sigma2 brings it to the scale of mt.variance,
    // which already contains that factor.
    for (i64 j = 1; j <= n; ++j)
      for (i64 i = 1; i <= n; ++i) c(i, j) *= s.sigma2;
    gbluppev(errh, md, {.ginv = &ginv, .c = &c, .sigma2 = mt.variance, .se = &se});
    if (errh.terminate) return;
  } else {
    // Without the inverse (or when not asked for) the errors are written as 0.
    if (md.pev >= 1)
      eht_add(errh, {.message = "standard errors of the marker effects are written as 0: the fit left no inverse "
                                "of its equations for the marker term",
                     .etype = etype_notice});
    // At least one element, so the report gets an allocated array even with no markers.
    se = Array1<double>::sized(std::max<i64>(md.markers, 1), 0.0);
  }
  gblupreport(errh, md, se, report_file_name(file_root, "mef", 0), unit_res, !result_files);
}

}  // namespace tarvex
