// The level labels of the solutions table: see solution_labels.hpp.
#include "reports/solution_labels.hpp"

#include <cmath>

#include "numerics/ainv_mtx_type.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Interactions nest one component at a time; a term of more components
// than this is no term a user can write, and the walk stops there rather
// than loop on tables that name themselves.
constexpr i64 most_components = 64;
constexpr i64 label_width = 64;

bool valid(const Factor_tables& t, i64 f) {
  return f >= 1 && f <= t.nfact && t.inter.allocated() && f <= t.inter.ubound2() && f <= t.flevel.ubound() &&
         f <= t.nlev.ubound();
}

// The coordinates of point `level` of a fac() term, from its basis entry:
// the points first, one or two values each, in the order of the term's levels.
std::string point_label(const Term_level_labels& tb, i64 f, i64 level) {
  const Factor_tables& t = tb.levels.t;
  const Array2<i64>* reg = tb.basis_register;
  const i64 row = t.inter(inter_link, f);
  if (reg == nullptr || !reg->allocated() || row < 1 || row > reg->ubound2()) return std::to_string(level);
  const i64 q = (*reg)(1, row), start = (*reg)(2, row);
  const Ainv_mtxs& known = tb.levels.known;
  if (!known.m.allocated() || q < known.m.lbound() || q > known.m.ubound()) return std::to_string(level);
  const Ainv_mtx& e = known.m(q);
  const i64 points = e.nrow;
  if (e.storage_type != storage_spline || points < 1 || level > points || start % points != 0 ||
      !e.ainv.allocated())
    return std::to_string(level);
  const i64 dims = start / points;
  if (dims < 1 || dims > 2 || e.ainv.size() < dims * points) return std::to_string(level);
  std::string out;
  for (i64 d = 1; d <= dims; ++d) {
    if (d > 1) out += tb.interaction_symbol;
    out += number_label(e.ainv(e.ainv.lbound() + dims * (level - 1) + d - 1));
  }
  return out;
}

std::string label_of(const Term_level_labels& tb, i64 f, i64 level, i64& budget) {
  const Factor_tables& t = tb.levels.t;
  if (!valid(t, f) || --budget < 0) return std::to_string(level);
  const i64 code = t.inter(inter_code, f);
  if (code == fcode_variance_model && valid(t, t.inter(inter_wrapped, f))) {
    // A factor-analytic model adds its latent factors after the factor's
    // own levels.
    const i64 own = t.flevel(t.inter(inter_wrapped, f));
    if (own >= 1 && level > own && level <= t.flevel(f)) return "Factor_" + std::to_string(level - own);
    return label_of(tb, t.inter(inter_wrapped, f), level, budget);
  }
  if (code > 0 && t.nlev(f) == 0) {
    // at(a, k):r takes one level of a and the levels of r; at(a, k)
    // alone is one column, a's level k.
    if (t.inter(inter_left_levels, f) < 0) {
      if (valid(t, t.inter(inter_right, f))) return label_of(tb, t.inter(inter_right, f), level, budget);
      return label_of(tb, code, -t.inter(inter_left_levels, f), budget);
    }
    const i64 r = t.inter(inter_right, f);
    if (!valid(t, code) || !valid(t, r)) return std::to_string(level);
    const i64 nr = std::max<i64>(t.flevel(r), 1);
    return label_of(tb, code, (level - 1) / nr + 1, budget) + tb.interaction_symbol +
           label_of(tb, r, (level - 1) % nr + 1, budget);
  }
  if (code == fcode_trait && t.nlev(f) < 1 && level >= 1 && level <= static_cast<i64>(tb.responses.size()))
    return tb.responses[static_cast<std::size_t>(level - 1)];
  if (code == fac_factor_type) return point_label(tb, f, level);
  if (code == fcode_at) {
    // A sat() factor counts its levels from entry 4 of its row.
    return std::string(
        without_surrounding_blanks(flname(label_width, f, level + t.inter(inter_argument, f) - 1, tb.levels)));
  }
  if (t.nlev(f) >= 1 || code == fcode_subset || code == fcode_group || code == fcode_fam || code == fcode_known_matrix ||
      has_level_labels(f, tb.levels))
    return std::string(without_surrounding_blanks(flname(label_width, f, level, tb.levels)));
  return std::to_string(level);
}

}  // namespace

std::string number_label(double v) {
  const double d = std::round(v);
  if (std::fabs(v) < 1e15 && std::fabs(v - d) < 1e-5) return std::to_string(static_cast<i64>(d));
  return std::string(without_surrounding_blanks(to_string_real_wp(v, "G15.8", true)));
}

std::string term_level_label(const Term_level_labels& tables, std::int64_t f, std::int64_t level) {
  i64 budget = most_components;
  std::string label = label_of(tables, f, level, budget);
  // A walk that ran out of components shows the level's number alone.
  return budget < 0 ? std::to_string(level) : label;
}

}  // namespace tarvex
