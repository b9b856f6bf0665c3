// The sections of an explicit residual model: level counts that depend on
// the number of records, then per section its variance parameter, its
// structures and its size, with the consistency checks between sections.
#include <cmath>

#include "file_units.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/default_residual.hpp"
#include "variance_structures/have_rcov.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Level-count placeholders.
constexpr i64 levels_records = -5;
constexpr i64 levels_per_record = -9;
constexpr i64 type_derived = -40;
constexpr i64 distribution_multinomial = 9;

// True for -9, -18, -27 and so on: a count still waiting for the number of records, where -9
// stands for one level per record and -18 for two.
bool negative_multiple_of_9(i64 v) { return v < 0 && v % 9 == 0; }

std::string factor_name(const Factor_tables& f, i64 x) {
  return x >= 1 && x <= f.nfact ? std::string(without_trailing_blanks(f.facnam.a(x))) : std::string();
}

// Replaces the placeholder level counts by counts based on nrec. Settling a factor also settles
// the later factors whose counts depend on it, so one pass from the last factor to the first is
// made.
void settle_level_counts(Factor_tables& f, i64 nrec) {
  for (i64 i = f.nfact; i >= 1; --i) {
    if (f.flevel(i) == levels_records && f.inter(inter_code, i) == levels_records) {
      f.flevel(i) = nrec;
      for (i64 j = i + 1; j <= f.nfact; ++j)
        if (f.flevel(j) == levels_records) f.flevel(j) = nrec;
    } else if (f.flevel(i) == levels_per_record &&
               (f.inter(inter_code, i) == levels_per_record || f.inter(inter_code, i) == type_derived)) {
      f.flevel(i) = nrec;
      // A derived factor passes the count on to the factor it wraps, whatever count that one held.
      if (f.inter(inter_code, i) == type_derived && f.inter(inter_wrapped, i) >= 1 &&
          f.inter(inter_wrapped, i) <= f.nfact)
        f.flevel(f.inter(inter_wrapped, i)) = nrec;
      for (i64 j = i + 1; j <= f.nfact; ++j) {
        // Counts that are already real are left alone; only placeholders are worked out again from
        // their two sides.
        if (!negative_multiple_of_9(f.flevel(j))) continue;
        if (f.inter(inter_left, j) == i) {
          f.inter(inter_left_levels, j) = nrec;
        } else if (f.inter(inter_right, j) == i) {
          f.inter(inter_right_levels, j) = nrec;
        } else if (negative_multiple_of_9(f.inter(inter_left_levels, j))) {
          // The division comes first and is exact: a side of -18 with 100 records becomes 18 / 9 *
          // 100 = 200.
          f.inter(inter_left_levels, j) = -f.inter(inter_left_levels, j) / 9 * nrec;
        } else if (negative_multiple_of_9(f.inter(inter_right_levels, j))) {
          f.inter(inter_right_levels, j) = -f.inter(inter_right_levels, j) / 9 * nrec;
        }
        // If one side is still a placeholder the product stays a negative multiple of 9, such as
        // 100 * -9 = -900, so a later turn of the outer loop can still settle it.
        f.flevel(j) = f.inter(inter_left_levels, j) * f.inter(inter_right_levels, j);
        for (i64 k = j + 1; k <= f.nfact; ++k)
          if (f.inter(inter_code, k) == type_derived && f.inter(inter_structure_code, k) == j)
            f.flevel(k) = f.flevel(j);
      }
    }
  }
}

}  // namespace

// Settles the level counts, then for each section appends a variance parameter and has setstr form
// the section's structures behind it. The first section decides the number of structures per
// section and the fields that later sections are checked against. The sum of the section sizes
// goes back in implied_data_values for the caller to compare.
void setrcov(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t, const Setrcov_args& a) {
  Frame frame(errh, "SETRCOV");
  Factor_tables& fac = ctx.factors;
  a.implied_data_values = 0;
  settle_level_counts(fac, a.n_records);
  const i64 nsect = t.nsect;
  if (a.terms.size() < nsect) {
    eht_add(errh, Eht_add_args{.message = "residual terms missing for some sections", .etype = etype_internal,
                               .iv = nsect});
    return;
  }
  vst_grow_parameters(errh, t, nsect);
  if (errh.terminate) return;
  const double v1 = ctx.v.size() >= 1 ? ctx.v(1) : 1.0;
  i64 d = 1;
  Residual_fields model = a.fields;
  for (i64 k = 1; k <= nsect; ++k) {
    // Sections hold equal runs of structures: with d = 2, section 3 starts at structure 5. For k =
    // 1 the product is zero, so d need not be known yet.
    t.nrsect(nrsect_first_structure, k) = (k - 1) * d + 1;
    t.nrsect(nrsect_size, k) = a.n_data_values;
    t.ngamma += 1;
    const i64 q = t.ngamma;
    t.nrsect(nrsect_variance, k) = q;
    double value = a.initial_residual_variance > 0.0 ? a.initial_residual_variance : f_0_35 * v1;
    // With a single section, or a distribution code above 1, the starting value is 1 whatever the
    // caller gave. A residual_scale of 1 then overrides this and fixes the parameter.
    if (nsect == 1 || ctx.distribution > 1) value = 1.0;
    t.gammas(q) = value;
    t.gcon(q) = gcon_positive;
    if (ctx.residual_scale == 1) {
      t.gammas(q) = a.residual_scale_value;
      t.gcon(q) = gcon_fixed;
    }
    const i64 term = a.terms(k);
    i64 next = t.nrsect(nrsect_first_structure, k), formed = 0, without = 0;
    Residual_fields got;
    // Taken after the section's own variance parameter is counted, so the message at the end of
    // the loop appears only when setstr added parameters of its own.
    const i64 before = t.ngamma;
    setstr(errh, ctx, t,
           {.term_factor = term, .term_position = 0, .residual = &got, .next_column = next, .formed = formed,
            .components_without_variance = without});
    if (errh.terminate) return;
    const i64 j1 = t.nrsect(nrsect_first_structure, k);
    // The first structure becomes one of weights after setstr has formed it. The second must be
    // stored as a packed lower triangle, and its starting values are set to zero.
    if (ctx.distribution == distribution_multinomial) {
      t.struc(struc_class, j1) = vclass_weights;
      if (formed >= 2) {
        const i64 j2 = j1 + 1;
        if (variance_class(t.struc(struc_class, j2)).elements != Class_elements::packed_lower)
          eht_add(errh, "For multinomial write \"residual units.mthr(Trait)\"", etype_error);
        const i64 f2 = t.struc(struc_first, j2);
        for (i64 p = f2; p >= 1 && p < f2 + t.struc(struc_nparam, j2); ++p) t.gammas(p) = 0.0;
      }
    }
    if (k == 1) {
      d = formed;
      t.nspat = d;
      Residual_fields r = got;
      // With three structures over several responses in one section, the fields move one place on:
      // the first is cleared, and got's section and row fill the next two.
      if (d == 3 && nsect == 1 && a.responses_per_record > 1) r = {0, got.section, got.row};
      // Fields the caller supplied win; the first section fills only those left at zero.
      if (model.section == 0) model.section = r.section;
      if (model.row == 0) model.row = r.row;
      if (model.column == 0) model.column = r.column;
    } else {
      const std::string name = factor_name(fac, term);
      if (formed != d) eht_add(errh, "R structures inconsistent: " + name, etype_error);
      // The fields of data variables carry their factor numbers, so the
      // names come from the factor table.
      auto confusion = [&](const char* what, i64 mine, i64 theirs) {
        // A section that names no factor for a field agrees with any choice.
        if (theirs != 0 && theirs != mine)
          eht_add(errh, std::string(what) + factor_name(fac, mine) + " != " + factor_name(fac, theirs), etype_error);
      };
      confusion("!SECTION confusion: ", model.section, got.section);
      confusion("!ROWFAC confusion: ", model.row, got.row);
      confusion("!COLFAC confusion: ", model.column, got.column);
    }
    // Replaces the provisional size set at the top of the loop. It relies on settle_level_counts
    // having run, since the term's count may have been a placeholder; a term outside the factor
    // table counts as 0.
    t.nrsect(nrsect_size, k) = term >= 1 && term <= fac.nfact ? fac.flevel(term) : 0;
    a.implied_data_values += t.nrsect(nrsect_size, k);
    if (t.ngamma > before && ctx.comm.output_to_file && ctx.res_unit) {
      std::string name = factor_name(fac, term);
      fu_write_formatted(*ctx.res_unit, "(2x, a32, ' [', i3, ':', i3, '] initialized.')", {name, q, t.ngamma});
    }
  }
  a.d = d;
  a.fields = model;
  // Here the scale is held by fixing the first section's variance parameter, and the size of the
  // variance moves into the second structure when that is a variance matrix. Changing the code to
  // 1 makes later users of the context see a fixed scale.
  if (ctx.residual_scale == 2) {
    ctx.residual_scale = 1;
    t.gcon(t.nrsect(nrsect_variance, 1)) = gcon_fixed;
    if (d == 2 && variance_class(t.struc(struc_class, 2)).variance_matrix) {
      const i64 f2 = t.struc(struc_first, 2), p2 = t.struc(struc_nparam, 2);
      // A first parameter of exactly 1 is taken as a matrix still on the unit scale; other
      // starting values are kept.
      if (f2 >= 1 && t.gammas(f2) == 1.0) {
        const bool us_of_traits = t.struc(struc_order, 2) == a.responses_per_record &&
                                  variance_class(t.struc(struc_class, 2)).elements == Class_elements::packed_lower;
        for (i64 p = 0; p < p2; ++p) {
          if (us_of_traits) {
            // Element p + 1 of v starts parameter p + 1, so v must follow the same packed order as
            // the matrix; parameters beyond the end of v start at 0.
            t.gammas(f2 + p) = f_0_35 * (p + 1 <= ctx.v.size() ? ctx.v(p + 1) : 0.0);
          } else {
            t.gammas(f2 + p) *= f_0_35 * v1;
          }
        }
      }
    }
  }
}

}  // namespace tarvex
