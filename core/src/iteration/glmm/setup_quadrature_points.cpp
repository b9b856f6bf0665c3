// Quadrature set-up: the checks, the appended group rows and the point set.
// The appended rows are counted against the design's own row table before
// anything is added, so a grouping term with an absurd level count is an
// error rather than an unbounded allocation.
#include "iteration/glmm/setup_quadrature_points.hpp"

#include <algorithm>

#include "numerics/quadrature.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 max_appended_rows = i64{1} << 31;

bool in_table(const Array1<i64>& t, i64 i) { return t.allocated() && i >= t.lbound() && i <= t.ubound(); }

}  // namespace

void setup_quadrature_points(Error_handler& errh, const Setup_quadrature_points_args& a) {
  Frame frame(errh, "SETUP_QUADRATURE_POINTS");
  // Whatever happens the three arrays are left allocated.
  struct Leave_allocated {
    const Setup_quadrature_points_args& a;
    ~Leave_allocated() {
      if (!a.points.allocated()) a.points = Array2<double>::sized(0, 0);
      if (!a.coefficients.allocated()) a.coefficients = Array2<double>::sized(0, 0);
      if (!a.weights.allocated()) a.weights = Array1<double>::sized(0);
    }
  } leave{a};

  const i64 expected = a.n * (a.n + 1) / 2;
  const bool term_ok = in_table(a.term_counts, a.quadrature_term) && a.term_counts(a.quadrature_term) == expected;
  if (!term_ok || a.n_traits >= 2) {
    const std::string name = a.quadrature_term >= a.term_names.lbound() && a.quadrature_term <= a.term_names.ubound()
                                 ? a.term_names(a.quadrature_term)
                                 : std::string();
    eht_add(errh, {.message = "unable to preform quadrature, " + name + " may not be correct for quadrature",
                   .etype = etype_error,
                   .terminate = true});
    eht_add(errh, "multivariate not permitted with quadrature", etype_continuation);
    return;
  }
  if (!in_table(a.term_counts, a.grouping_term) || a.n < 1 || a.n > 3 || a.s < 1) {
    eht_add(errh, {.message = "the quadrature grouping term or point count is not valid", .etype = etype_internal});
    return;
  }
  // The point count is refused before the rows sized by it are appended:
  // a count without a rule could otherwise ask for millions of rows first.
  {
    Frame rule_frame(errh, "QUINIT");
    if (!quinit_rule_available(errh, a.h)) return;
  }
  const i64 levels = a.term_counts(a.grouping_term);
  if (levels < 1 || levels > max_appended_rows / (a.s + 1)) {
    eht_add(errh, {.message = "the quadrature grouping term has " + to_string_integer_i8b(levels) +
                              " levels; it cannot take " + to_string_integer_i8b(a.s + 1) + " rows per level",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  if (a.n_records < 0 || a.n_records > a.design.row_start.size()) {
    eht_add(errh, {.message = "the quadrature set-up has fewer design rows than records", .etype = etype_internal});
    return;
  }

  // One row per level and point, and one more per level for the sums: each
  // holds the response and the n(n+1)/2 slots of the covariance factor.
  const i64 rows = levels * (a.s + 1);
  const i64 spare = a.design.row_start.size() - a.n_records;
  if (spare < rows) {
    dmt_add_rows(errh, a.design, rows - spare);
    if (errh.terminate) return;
  }
  for (i64 r = 1; r <= rows; ++r) {
    ++a.n_records;
    a.design.row_start(a.n_records) = a.design.nentries;
    dmt_set_columns_real_wp_scalar(errh, a.design, 0.0, 1, expected + 1, 0);
    if (errh.terminate) return;
  }
  if (a.design.columns.size() > a.design.nentries) a.design.columns(a.design.nentries + 1) = 0;

  a.points.deallocate();
  a.weights.deallocate();
  a.coefficients.deallocate();
  quinit(errh, {.nd = a.n,
                .ne = a.n_records,
                .loadings = a.coefficients,
                .ignored = 0,
                .values = a.design.values,
                .columns = a.design.columns,
                .rowstarts = a.design.row_start,
                .points = a.points,
                .weights = a.weights,
                .npoints = a.s,
                .qpoint = a.h});
}

}  // namespace tarvex
