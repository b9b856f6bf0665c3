// The solutions table: see solution_table.hpp.
#include "reports/solution_table.hpp"

#include <cmath>
#include <span>

#include "model_description/tarvex_syntax_subset.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
// Builds the table of fitted effects, one row per equation. l_aidrpt_slnform_dump lays out the
// columns, then walks the blocks with a running equation number; new_aidsln turns a block's
// equations into labels and numbers, and new_csvsln stores one row. The order in which columns are
// added and the order in which a row's values are set must stay in step. The walk gives up once
// the shared error handler asks to terminate.
constexpr i64 justify_left = 1;
}  // namespace

void new_csvsln(Error_handler& errh, const Communication& comm, std::string_view label, std::string_view level,
                double effect, double se, double gi, double column3, bool extra, Output_table& table) {
  Frame frame(errh, "NEW_CSVSLN");
  ott_next_row(table, errh);
  if (errh.terminate) return;
  // The level goes in only when sa_like is set, the same condition under which the LVL column is
  // added.
  if (comm.sa_like) {
    ott_set_string_values(table, errh, without_trailing_blanks(label), without_trailing_blanks(level));
  } else {
    ott_set_string_values(table, errh, without_trailing_blanks(label));
  }
  ott_set_real_values(table, errh, effect, se);
  // A column3 of zero or less gives a statistic of 0, which avoids a division by zero or the root
  // of a negative number; gi 3 with column3 4 gives 3 / 2 = 1.5.
  if (extra) ott_set_real_values(table, errh, gi, column3 > 0.0 ? gi / std::sqrt(column3) : 0.0);
}

void new_aidsln(Error_handler& errh, const Communication& comm, const New_aidsln_args& a, Output_table& table) {
  Frame frame(errh, "AIDSLN");
  for (i64 j = 1; j <= a.count; ++j) {
    const i64 level = a.level_offset + j;
    const i64 e = a.first_equation + j - 1;
    // Equations count from 1, and soln and se are checked separately because either may be the
    // shorter.
    if (e < 1 || e > a.soln.rows() || e > a.se.size()) {
      eht_add(errh, Eht_add_args{.message = "solution table: equation beyond the solutions", .etype = etype_internal,
                                 .terminate = true, .iv = e});
      return;
    }
    const std::string level_label = a.block.level_label ? a.block.level_label(level) : std::to_string(level);
    const std::string label = combine_term_and_level_labels(comm, a.block.name, without_trailing_blanks(level_label),
                                                            a.block.size);
    // Columns 2 and 3 are read only when extra is set, so a one-column soln is enough otherwise.
    new_csvsln(errh, comm, label, level_label, a.soln(e, 1), a.se(e) * a.se_scale,
               a.extra ? a.soln(e, 2) : 0.0, a.extra ? a.soln(e, 3) : 0.0, a.extra, table);
    if (errh.terminate) return;
  }
}

void l_aidrpt_slnform_dump(Error_handler& errh, const Communication& comm, const Slnform_dump_args& a,
                           Output_table& table) {
  ott_reset(table);
  // The AOM statistic reads a third column: two columns are as short as one.
  if (a.columns > 1 && a.soln.columns() < std::max<i64>(a.columns, 3)) {
    eht_add(errh, Eht_add_args{.message = "expected the second dimension of SOLN array to be at least " +
                                          std::to_string(std::max<i64>(a.columns, 3)) +
                                          ", size = " + std::to_string(a.soln.columns()),
                               .etype = etype_internal});
    return;
  }
  const bool extra = a.columns > 1;
  // An upper bound: blocks skipped below for their submodel are counted too, so fewer rows may be
  // added before the ott_resize at the end.
  i64 rows = 0;
  for (const Solution_block& b : a.blocks) rows += std::max<i64>(b.size, 0);
  ott_setup(table, errh, tn_sln, {.nrows = rows});
  ott_add_column(table, errh, ot_col_type_string, "LABEL", {.name = "Model_Term", .justify = justify_left});
  if (comm.sa_like) ott_add_column(table, errh, ot_col_type_string, "LVL", {.name = "Level", .justify = justify_left});
  ott_add_column(table, errh, ot_col_type_real, "EFFECT", {.name = "Effect", .fmt = "G12.4"});
  ott_add_column(table, errh, ot_col_type_real, "SE", {.name = "seEffect", .fmt = "G12.4"});
  if (extra) {
    ott_add_column(table, errh, ot_col_type_real, "GI", {.name = "GiEffect", .fmt = "G12.4"});
    ott_add_column(table, errh, ot_col_type_real, "AOM", {.name = "AOMstat", .fmt = "G12.4"});
  }
  if (errh.terminate) return;
  i64 e = a.first_equation;
  i64 t = 0;
  i64 last_spline = 0;
  for (const Solution_block& b : a.blocks) {
    ++t;
    if (b.size < 1) continue;
    // A block with submodel 0 or less is never skipped, whichever submodel is current.
    const bool other_submodel = !a.all_submodels && b.submodel > 0 && b.submodel != a.current_submodel;
    if (!other_submodel) {
      // The range test comes first because the span takes b.size consecutive elements from soln(e,
      // 1), relying on one column's rows lying next to each other.
      if (comm.output_to_file && a.side != nullptr && e >= 1 && e + b.size - 1 <= a.soln.rows()) {
        solution_side_reports(errh, *a.side, b, t,
                              std::span<const double>(&a.soln(e, 1), static_cast<std::size_t>(b.size)));
        if (errh.terminate) return;
      }
      new_aidsln(errh, comm,
                 {.block = b, .count = b.size, .level_offset = 0, .first_equation = e, .soln = a.soln, .se = a.se,
                  .se_scale = a.se_scale, .extra = extra},
                 table);
      if (errh.terminate) return;
      if (comm.output_to_file && a.side != nullptr && e >= 1 && e + b.size - 1 <= a.soln.rows()) {
        fitted_spline_listing(errh, *a.side, b,
                              std::span<const double>(&a.soln(e, 1), static_cast<std::size_t>(b.size)),
                              last_spline);
        if (errh.terminate) return;
      }
    }
    // Also advanced for a skipped submodel, since its equations still occupy rows of soln: blocks
    // of 3 and 5 starting at 1 put the next block at 9.
    e += b.size;
  }
  ott_resize(table, errh);
}

}  // namespace tarvex
