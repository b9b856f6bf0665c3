// check_and_conformity: factors joined by and() must have the same size
// (their levels share one block of columns). A link is compared with the
// nearest earlier ordinary term of non-zero size; differing sizes are both
// raised to the larger with a warning, and every interaction built on a
// resized factor takes the new component sizes. Reads the term list;
// rewrites FLEVEL and interaction slots.
#include <algorithm>
#include <cmath>
#include <string>

#include "design/design.hpp"
#include "design/design_term_names.hpp"
#include "string_utilities.hpp"

namespace tarvex {

void check_and_conformity(Error_handler& errh, const Design_view& core) {
  Frame frame(errh, "CHECK_AND_CONFORMITY");
  Factor_tables& t = core.factors;
  const Term_table& terms = core.terms;
  const auto name = [&](std::int64_t f) { return trimmed_factor_name(t, f); };
  const auto valid = [&](std::int64_t f) { return f >= 1 && f <= t.nfact; };

  std::int64_t first = 1;
  while (first <= terms.nfactp && terms.neword(first) < 0) ++first;
  if (first > terms.nfactp) return;
  std::int64_t reference = first;
  bool resized = false;
  for (std::int64_t j = first + 1; j <= terms.nfactp; ++j) {
    const std::int64_t g = terms.neword(j);
    if (g <= 0 || !valid(g)) continue;
    if (t.inter(inter_code, g) != fcode_and) {
      reference = j;
      continue;
    }
    std::int64_t p = terms.neword(reference);
    if (!valid(p)) continue;
    while (t.flevel(p) != t.flevel(g) && t.flevel(p) == 0) {
      std::int64_t back = reference - 1;
      while (back >= 1 && (terms.neword(back) <= 0 || !valid(terms.neword(back)))) --back;
      if (back < 1) break;  // every earlier term has size 0: compare with the first one
      reference = back;
      p = terms.neword(reference);
    }
    if (t.flevel(p) != t.flevel(g)) {
      const std::int64_t larger = std::max(t.flevel(p), t.flevel(g));
      eht_add(errh, {.message = name(p) + " and " + name(g) + " have different sizes [" + std::to_string(t.flevel(p)) +
                                " and " + std::to_string(t.flevel(g)) + "]",
                     .etype = etype_warning});
      t.flevel(p) = larger;
      t.flevel(g) = larger;
      eht_add(errh, {.message = "they should be the same size with levels in the same order, both have been reset to " +
                                std::to_string(larger),
                     .etype = etype_continuation});
      resized = true;
    } else {
      eht_add(errh, {.message = "it is assumed that " + name(p) + " and " + name(g) +
                                " have the same levels in the same order",
                     .etype = etype_notice});
    }
  }
  if (!resized) return;
  for (std::int64_t k = 1; k <= t.nfact; ++k) {
    if (t.nlev(k) != 0 || t.inter(inter_left, k) <= 0 || t.inter(inter_right, k) <= 0) continue;
    const std::int64_t a = t.inter(inter_left, k);
    const std::int64_t b = t.inter(inter_right, k);
    if (!valid(a) || !valid(b)) continue;
    if (t.inter(inter_left_levels, k) == t.flevel(a) && t.inter(inter_right_levels, k) == t.flevel(b)) continue;
    t.inter(inter_left_levels, k) = t.flevel(a);
    t.inter(inter_right_levels, k) = t.flevel(b);
    t.flevel(k) = t.inter(inter_left_levels, k) * t.inter(inter_right_levels, k);
  }
}

}  // namespace tarvex
