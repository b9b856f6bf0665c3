// crossvala, crossvalb and crossvalc: see cross_validation.hpp.
#include "reports/cross_validation.hpp"

#include <cmath>
#include <vector>

#include "constants.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// A data value as an integer level; values beyond any level read as 0.
i64 level_of(double v) { return std::fabs(v) < 9e15 ? static_cast<i64>(v) : 0; }

}  // namespace

void crossvala(Error_handler& errh, Kcv_state& s, const Crossvala_args& a) {
  Frame frame(errh, "CROSSVALA");
  // Setting kcv_factor to 0 is how cross validation is switched off: each of the three functions
  // tests it first and then does nothing.
  if (s.kcv_factor <= 0) return;
  if (a.cycle == 0) {
    if (s.fold_factor == 0 || a.cycle_setting == 0) {
      eht_add(errh, "kcv directive ignored because filter, exclude and cycle are not set", etype_warning);
      s.kcv_factor = 0;
    }
    return;
  }
  if (a.cycle != 1) {
    eht_add(errh, {.message = "unexpected value for ICYCLE", .etype = etype_internal, .iv = a.cycle});
    return;
  }
  const i64 n = std::max<i64>(s.levels, 0);
  // At least one row is allocated even for a factor without levels. The table starts out missing,
  // so a level whose fold is never left out can be recognised in crossvalc.
  if (!s.fold_map.try_allocate(1, std::max<i64>(n, 1), 1) || !s.kcv_table.try_allocate(1, std::max<i64>(n, 1), 1, 2, r_missing)) {
    eht_add_alloc_fail(errh, 2 * n);
    return;
  }
  if (a.kcv_values == nullptr || a.fold_values == nullptr) return;
  const i64 records = std::min(a.kcv_values->size(), a.fold_values->size());
  // The map starts at 1, which is also a real fold number, so a separate flag is needed to tell a
  // level already set by a record from one still at its default. Element 0 is unused.
  std::vector<bool> seen(static_cast<std::size_t>(n + 1), false);
  i64 errors = 0;
  for (i64 r = 1; r <= records; ++r) {
    const i64 l = level_of((*a.kcv_values)(r));
    if (l < 1 || l > n) continue;
    const i64 f = level_of((*a.fold_values)(r));
    if (!seen[static_cast<std::size_t>(l)]) {
      seen[static_cast<std::size_t>(l)] = true;
      s.fold_map(l) = f;
      continue;
    }
    // The first record of a level decides its fold; later records that disagree are reported but
    // do not change the map.
    if (s.fold_map(l) == f) continue;
    eht_add(errh, {.message = "invalid KCV mapping of " + s.kcv_name + " to " + s.fold_name + " at data record " +
                              std::to_string(r),
                   .etype = etype_error});
    eht_add(errh, {.message = "level " + std::to_string(l) + " was previously associated with fold " +
                              std::to_string(s.fold_map(l)) + " and now fold " + std::to_string(f),
                   .etype = etype_continuation});
    if (++errors == kcv_error_limit) {
      s.kcv_factor = 0;
      return;
    }
  }
}

void crossvalb(Kcv_state& s, const Array1<double>& solutions, std::int64_t cycle) {
  if (s.kcv_factor <= 0 || !s.kcv_table.allocated() || !s.fold_map.allocated()) return;
  const i64 n = std::min({s.levels, solutions.size(), s.fold_map.size()});
  for (i64 l = 1; l <= n; ++l) {
    // Cycles 1 to folds each fill column 1 for the levels of their own fold, and a later cycle
    // fills column 2 for all levels. With 5 folds, cycle 3 writes the levels mapped to fold 3 and
    // cycle 6 writes the all-data effects.
    if (s.folds < cycle) s.kcv_table(l, 2) = solutions(l);
    else if (s.fold_map(l) == cycle) s.kcv_table(l, 1) = solutions(l);
  }
}

void crossvalc(Error_handler& errh, Output_table& table, Kcv_state& s) {
  Frame frame(errh, "CROSSVALC");
  if (s.kcv_factor <= 0) return;
  const i64 n = std::max<i64>(s.levels, 0);
  // Cleared before the table is set up, so that cross validation is over even if a step below
  // fails.
  s.kcv_factor = 0;
  ott_setup(table, errh, tn_kcv, {.nrows = n});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_integer, "FACTOR1", {.name = s.kcv_name});
  ott_add_column(table, errh, ot_col_type_integer, "FACTOR2", {.name = s.fold_name});
  ott_add_column(table, errh, ot_col_type_real, "CVEFFECT", {.name = "CVeffect", .fmt = "f12.4"});
  ott_add_column(table, errh, ot_col_type_real, "STNDEFFECT", {.name = "StndEffect", .fmt = "f12.4"});
  if (errh.terminate || n < 1 || !s.kcv_table.allocated()) return;
  double N = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (i64 l = 1; l <= n; ++l) {
    const double x = s.kcv_table(l, 1), y = s.kcv_table(l, 2);
    // A level without a cross-validated effect gets no row. One that lacks only the all-data
    // effect gets a row, but is left out of the sums for the correlation.
    if (is_missing_value(x)) continue;
    ott_next_row(table, errh);
    if (errh.terminate) return;
    ott_set_integer_values(table, errh, l, s.fold_map(l));
    ott_set_real_values(table, errh, x, y);
    if (errh.terminate) return;
    if (is_missing_value(y)) continue;
    N += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  // Rows were skipped above, so the count is lowered to the rows actually filled before the table
  // is resized.
  table.nrows = table.irow;
  ott_resize(table, errh);
  if (errh.terminate) return;
  if (N > static_cast<double>(kcv_correlation_pairs)) {
    // Corrected sums of squares and products from the running totals: for x = 1, 2, 3, sx is 6 and
    // sxx is 14, so Sxx is 14 - 36/3 = 2.
    const double Sxx = sxx - sx * sx / N, Syy = syy - sy * sy / N, Sxy = sxy - sx * sy / N;
    // If either set of effects is practically constant, the correlation is undefined and the
    // division would fail, so no notice is given.
    if (Sxx * Syy > 1e-9) {
      const double r = Sxy / std::sqrt(Sxx * Syy);
      eht_add(errh, "k-fold Cross Validation for " + s.kcv_name + ", correlation: " + to_string_real_wp(r, "f7.4") +
                        " based on " + std::to_string(std::llround(N)) + " predicted values",
              etype_notice);
    }
  }
}

}  // namespace tarvex
