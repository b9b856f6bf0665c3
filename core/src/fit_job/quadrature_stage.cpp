// The quadrature stage of the fit job. The grouping variable is read from
// the data store once, so that every pass finds each record's group without
// reading the data again.
#include "fit_job/quadrature_stage.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "constants.hpp"
#include "iteration/glmm/setup_quadrature_points.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

void setup_quadrature_points(Error_handler& errh, Core_data& core) {
  core.quadrature = Quadrature_setup{};
  const Model_parse_settings& mp = core.model_parse;
  if (mp.quadrature_points <= 0) return;
  Frame frame(errh, "SETUP_QUADRATURE_POINTS");
  const Factor_tables& f = core.factors;
  const Term_table& t = core.terms;
  const std::int64_t grouping = mp.quadrature_factor;
  if (grouping < 1 || grouping > f.nfact || t.nfactp < 1) {
    eht_add(errh, {.message = "the quadrature grouping factor is not a factor of the job", .etype = etype_error,
                   .terminate = true});
    return;
  }
  // Per factor: the grouping factor's levels and the first term's columns.
  Array1<std::int64_t> counts = Array1<std::int64_t>::sized(f.nfact, 0);
  Array1<std::string> names = Array1<std::string>::sized(f.nfact);
  for (std::int64_t i = 1; i <= f.nfact; ++i) {
    counts(i) = f.flevel(i);
    names(i) = without_trailing_blanks(f.facnam.a(i));
  }
  const std::int64_t first_term = t.neword(1);
  Quadrature_setup& q = core.quadrature;
  q.n = mp.zcol;
  q.h = mp.nqp;
  q.s = mp.quadrature_points;
  Design_rows& rows = core.design_rows;
  const std::int64_t data_records = rows.n_rows;
  // Groups are runs of records, so there are never more of them than
  // records: the group rows are appended for at most that many, whatever
  // level count the host declared (a declared million levels would
  // otherwise append hundreds of millions of empty rows).
  const std::int64_t declared_levels = f.flevel(grouping);
  q.levels = std::min(declared_levels, std::max<std::int64_t>(data_records, 1));
  if (grouping != first_term) counts(grouping) = q.levels;
  // The grouping variable by record: the design rows of a univariate fit are
  // the stored data records, one each.
  const Fit_job_state& job = core.fit_job;
  if (job.ntrait == 1 && data_records != job.records_stored) {
    eht_add(errh, {.message = "quadrature needs one design row per data record: " +
                              to_string_integer_i8b(data_records) + " rows for " +
                              to_string_integer_i8b(job.records_stored) + " records",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  setup_quadrature_points(errh, {.grouping_term = grouping,
                                 .n = q.n,
                                 .s = q.s,
                                 .n_traits = job.ntrait,
                                 .quadrature_term = first_term,
                                 .term_counts = counts,
                                 .term_names = names,
                                 .design = rows.rows,
                                 .points = q.points,
                                 .n_records = rows.n_rows,
                                 .coefficients = q.coefficients,
                                 .weights = q.weights,
                                 .h = q.h});
  if (errh.terminate) return;
  q.data_records = data_records;

  // The appended rows weigh one each.
  if (rows.row_weights.allocated() && rows.row_weights.columns() < rows.n_rows) {
    Array2<double> grown;
    const std::int64_t by = std::max<std::int64_t>(rows.row_weights.rows(), 1);
    if (!grown.try_allocate(1, by, 1, rows.n_rows, 1.0)) {
      eht_add(errh, {.ecode = ehc_alloc_fail, .iv = by * rows.n_rows});
      return;
    }
    for (std::int64_t r = 1; r <= rows.row_weights.columns(); ++r)
      for (std::int64_t i = 1; i <= by; ++i) grown(i, r) = rows.row_weights(i, r);
    rows.row_weights = std::move(grown);
  }

  const std::int64_t field =
      core.data_fields.first_field.allocated() && grouping <= core.data_fields.first_field.ubound() &&
              core.data_fields.first_field(grouping) >= 1
          ? core.data_fields.first_field(grouping)
          : grouping;
  if (field > job.lbin) {
    eht_add(errh, {.message = "the quadrature grouping factor " + names(grouping) + " is not a data variable",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  if (!q.group.try_allocate(1, std::max<std::int64_t>(data_records, 1), 0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = data_records});
    return;
  }
  std::vector<double> buffer(static_cast<std::size_t>(std::max<std::int64_t>(job.lbin, 1)) + 1, 0.0);
  const Level_label_tables& labels = core.level_labels;
  std::unordered_map<std::int64_t, std::int64_t> last_record;  // level -> its last record so far
  for (std::int64_t r = 1; r <= data_records; ++r) {
    dst_read_row(core.data_store, errh, core.sorted_labels, buffer.data() + 1, r, labels.l, labels.fllkey,
                 labels.sort_requested, job.lbin);
    if (errh.terminate) return;
    const double v = buffer[static_cast<std::size_t>(field)];
    if (is_missing_value(v) || !(v >= 1.0) || v > static_cast<double>(declared_levels)) {
      eht_add(errh, {.message = "the quadrature grouping factor " + names(grouping) + " has no level in record " +
                                to_string_integer_i8b(r),
                     .etype = etype_error,
                     .terminate = true});
      return;
    }
    q.group(r) = std::llround(v);
    // A group is a run of records: a level met again after another level's
    // records would start a second group of the same level, and the fit
    // would integrate one random effect per run, not per level.
    if (r > 1 && q.group(r) != q.group(r - 1)) {
      if (const auto [at, added] = last_record.emplace(q.group(r), r); !added) {
        eht_add(errh, {.message = "the records are not sorted by the quadrature grouping factor " + names(grouping) +
                                  ": record " + to_string_integer_i8b(r) + " has level " +
                                  to_string_integer_i8b(q.group(r)) + ", whose records ended at record " +
                                  to_string_integer_i8b(at->second) + "; sort the records by " + names(grouping),
                       .etype = etype_error,
                       .terminate = true});
        return;
      }
    }
    last_record[q.group(r)] = r;
  }
}

}  // namespace tarvex
