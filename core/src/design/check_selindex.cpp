// check_selindex: a selection index (the job's gindex coefficients) must fit
// its term: on a term formed from two factors, the coefficient count must be
// a whole multiple of the smaller component size (the fit stops otherwise);
// an index naming anything else is ignored with a notice. A job without an
// index (fewer than two elements) is passed over. An index that named its
// term takes the model's factor of that name.
#include <algorithm>
#include <cmath>
#include <string>

#include "design/design.hpp"
#include "design/design_term_names.hpp"
#include "model_description/term_names.hpp"

namespace tarvex {

void check_selindex(Error_handler& errh, const Array1<double>& gindex, const Factor_tables& factors,
                    const Term_table& terms) {
  Frame frame(errh, "CHECK_SELINDEX");
  if (gindex.size() < 2) return;
  const double n_real = gindex(gindex.lbound());
  const double t_real = gindex(gindex.lbound() + 1);
  if (!(std::abs(n_real) < 9e18) || !(std::abs(t_real) < 9e18)) return;
  const auto n = static_cast<std::int64_t>(n_real);
  const auto t = static_cast<std::int64_t>(t_real);
  if (t < 1 || t > factors.nfact) return;
  const std::string name = trimmed_factor_name(factors, t);
  bool in_model = false;
  for (std::int64_t i = 1; i <= terms.nfactp; ++i) in_model = in_model || terms.neword(i) == t;
  if (in_model && factors.nlev(t) == 0) {
    const std::int64_t m = std::min(factors.inter(inter_left_levels, t), factors.inter(inter_right_levels, t));
    const bool passes = m == 0 ? n == 0 : n % m == 0;
    if (!passes) {
      eht_add(errh, {.message = "the gindex coefficients (" + std::to_string(n) + ") for " + name +
                                " must be a multiple of " + std::to_string(m),
                     .etype = etype_error,
                     .terminate = true});
    }
    return;
  }
  eht_add(errh, {.message = "gindex ignored as " + name + " is not in the model.", .etype = etype_notice});
}

void check_selindex(Error_handler& errh, const Design_view& core) {
  // A term named in the index is the model's factor of that name, now that
  // the model has made it.
  Array1<double>& gindex = core.design_rows.gindex;
  if (!core.design_rows.gindex_term.empty() && gindex.size() >= 2) {
    const std::int64_t f = get_factor_id(core.factors.nfact, core.factors.facnam, core.design_rows.gindex_term);
    if (f > 0) gindex(gindex.lbound() + 1) = static_cast<double>(f);
    // A name that made no factor when the option was read (A:B) and names
    // none of the model's is not in the model either.
    if (f == 0 && gindex(gindex.lbound() + 1) < 1.0) {
      eht_add(errh, {.message = "gindex ignored as " + core.design_rows.gindex_term + " is not in the model.",
                     .etype = etype_notice});
      return;
    }
  }
  check_selindex(errh, gindex, core.factors, core.terms);
}

}  // namespace tarvex
