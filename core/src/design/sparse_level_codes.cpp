// Level codes far sparser than their range. A factor whose records carry
// its level numbers themselves (`vt_integer_factor_1_to_n`, or a variate
// with a level count) would be laid out with every level up to its largest
// code, so that one record's value could size the fit: on 9 records the
// code 10^7 made 10^7 equations. Levels that no record, relationship matrix
// or prediction needs carry no information (a random effect's share of the
// likelihood cancels, a fixed one is aliased) and are not formed: the codes
// the records use are renumbered 1, 2, ... in code order (after the levels
// of a relationship matrix the factor is fitted with, which keep theirs),
// and the field becomes an integer factor labelled by its codes, so every
// table still names the codes. Nothing is renumbered when the codes are not
// far above their count (the bound of the declared level counts) or when
// anything else reads the levels: a structure over the factor (ar1, a
// spatial grid, whose missing plots keep their places), a function of its
// values, a pedigree, marker identities, a prediction of the factor, or a
// cross validation (whose refits must number the levels alike).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "design/aidsum_context.hpp"
#include "data/level_label_tables_type.hpp"
#include "data/ragged_column_type.hpp"

namespace tarvex {

namespace {

// What the factors of the model ask of the levels of field f read by the
// data variable k: whether any asks for the levels as numbers (so none may
// move), and the largest order of a relationship matrix fitted over them
// (its levels keep their numbers).
struct Level_readers {
  bool levels_fixed = false;
  std::int64_t matrix_levels = 0;
};

Level_readers level_readers(const Aidsum_context& c, std::int64_t k, std::int64_t f) {
  const Factor_tables& t = c.t();
  const Ainv_mtxs& known = c.core.fit_job.known_matrices;
  Level_readers r;
  for (std::int64_t j = 1; j <= t.nfact && !r.levels_fixed; ++j) {
    if (j == k) continue;
    const std::int64_t code = t.inter(inter_code, j);
    if (t.nlev(j) >= 1 && t.inter(inter_column, j) + 1 == f) {
      // A relationship matrix of a file or dataset over the field's codes:
      // its levels keep their numbers, the codes beyond it are the
      // identity's that extends it.
      const std::int64_t position = code == fcode_known_matrix ? t.inter(inter_argument, j) % 1000 + 1 : 0;
      if (code != fcode_known_matrix || t.inter(inter_argument, j) % 1000 < job_relationship_ids ||
          position > known.mused || position > known.m.ubound()) {
        r.levels_fixed = true;
      } else {
        r.matrix_levels = std::max(r.matrix_levels, known.m(position).nrow);
      }
      continue;
    }
    // Interactions (and the data variables) take the levels as they come;
    // any other factor that names k (a variance model such as ar1(k),
    // and(), a function of the factor) may need them all.
    if (code > 0) continue;
    for (std::int64_t row = inter_link; row <= inter_rows; ++row)
      if (t.inter(row, j) == k) r.levels_fixed = true;
  }
  return r;
}

bool roles_need_every_level(const Aidsum_context& c, std::int64_t k, std::int64_t f) {
  const Design_job& job = c.core.fit_job;
  if (job.left_out_records_predicted || job.kcv != 0 || job.pedigree_flag || job.pedigree_size > 0 || c.core.marker_data.ids > 0)
    return true;
  if (c.is_response_field(f) || c.is_weights_field(f) || c.is_offset_field(f)) return true;
  const std::string name = c.name(k);
  return std::find(job.predicted_names.begin(), job.predicted_names.end(), name) != job.predicted_names.end();
}

// The field's codes above `kept` in the stored records, ascending and
// distinct; false when a value is no whole level code (nothing is then
// renumbered).
bool codes_above(Error_handler& errh, const Aidsum_context& c, std::int64_t f, std::int64_t kept,
                 std::vector<std::int64_t>& codes) {
  const Design_view& core = c.core;
  const std::int64_t width = core.fit_job.lbin;
  const Level_label_tables& labels = core.level_labels;
  std::vector<double> row(static_cast<std::size_t>(width + 1), 0.0);
  for (std::int64_t r = 1; r <= c.n_records; ++r) {
    dst_read_row(core.data_store, errh, core.sorted_labels, row.data() + 1, r, 0, labels.fllkey, 0, width);
    if (errh.terminate) return false;
    const double v = row[static_cast<std::size_t>(f)];
    if (v == r_missing || v == 0.0) continue;
    if (!(v >= 1.0) || v != std::floor(v) || v > 9.0e15) return false;
    const auto code = static_cast<std::int64_t>(v);
    if (code > kept) codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return true;
}

// The field becomes an integer factor of the label table: level m is
// labelled by the code it stands for.
bool label_by_codes(Error_handler& errh, Aidsum_context& c, std::int64_t f, std::int64_t kept,
                    const std::vector<std::int64_t>& codes) {
  Level_label_tables& labels = c.core.level_labels;
  const std::int64_t col = labels.l + 1;
  // The label table has a column per variable and its closing column; a
  // variable that holds no labels leaves its column free.
  if (col > max_keyed_variables || !labels.fllkey.allocated() || col + 1 > labels.fllkey.ubound2() ||
      !labels.level_values.allocated() || col > labels.level_values.ubound() ||
      f > c.core.data_fields.fldfac.ubound())
    return false;
  Ragged_column& values = labels.level_values(col);
  values = Ragged_column{};
  std::int64_t index = 0;
  for (std::int64_t level = 1; level <= kept && !errh.terminate; ++level)
    rct_insert_integer_i8b_indx(values, errh, level, index, true);
  for (const std::int64_t code : codes) {
    if (errh.terminate) break;
    rct_insert_integer_i8b_indx(values, errh, code, index, true);
  }
  if (errh.terminate) return false;
  for (std::int64_t row = 1; row <= 5; ++row) labels.fllkey(row, col + 1) = labels.fllkey(row, col);
  labels.fllkey(1, col) = fllkey_integer_levels;
  labels.fllkey(2, col) = index;
  labels.fllkey(3, col) = -1;
  labels.fllkey(4, col) = f;
  labels.fllkey(5, col) = label_kind_integer;
  labels.l = col;
  c.core.data_fields.fldfac(f) = static_cast<std::int16_t>(col);
  return true;
}

// The stored records take the new level numbers; the field's summary its
// new extent.
bool renumber_records(Error_handler& errh, Aidsum_context& c, std::int64_t f, std::int64_t kept,
                      const std::vector<std::int64_t>& codes) {
  const Design_view& core = c.core;
  const std::int64_t width = core.fit_job.lbin;
  const Level_label_tables& labels = core.level_labels;
  std::vector<double> row(static_cast<std::size_t>(width + 1), 0.0);
  double low = 1e300;
  for (std::int64_t r = 1; r <= c.n_records; ++r) {
    dst_read_row(core.data_store, errh, core.sorted_labels, row.data() + 1, r, 0, labels.fllkey, 0, width);
    if (errh.terminate) return false;
    double& v = row[static_cast<std::size_t>(f)];
    if (v != r_missing && v > static_cast<double>(kept)) {
      const auto at = std::lower_bound(codes.begin(), codes.end(), static_cast<std::int64_t>(v));
      v = static_cast<double>(kept + 1 + (at - codes.begin()));
    }
    if (v != r_missing && v != 0.0) low = std::min(low, v);
    dst_write_row(core.data_store, errh, row.data() + 1, r, width);
    if (errh.terminate) return false;
  }
  Array2<double>& s = core.fit_job.column_summary;
  const auto top = static_cast<double>(kept + static_cast<std::int64_t>(codes.size()));
  if (f <= s.ubound2()) {
    s(1, f) = low;
    s(3, f) = top;
    s(5, f) = c.zeros(f) > 0 ? 0.0 : low;
    s(6, f) = top;
  }
  return true;
}

}  // namespace

bool compact_sparse_level_codes(Error_handler& errh, Aidsum_context& c, std::int64_t k, std::int64_t f,
                                std::int64_t& n) {
  const Factor_tables& t = c.t();
  // At most one level per record is used: unless the largest code is far
  // above the record count, it cannot be far above the codes used.
  if (c.key(f) != 0 || t.nlev(k) != 1 || n - c.n_records <= unused_levels_kept || n <= 2 * c.n_records) return true;
  if (roles_need_every_level(c, k, f)) return true;
  const Level_readers readers = level_readers(c, k, f);
  if (readers.levels_fixed) return true;
  const std::int64_t kept = std::min(readers.matrix_levels, n);
  std::vector<std::int64_t> codes;
  if (!codes_above(errh, c, f, kept, codes)) return !errh.terminate;
  const std::int64_t levels = kept + static_cast<std::int64_t>(codes.size());
  if (n - levels <= unused_levels_kept || n <= 2 * levels) return true;
  if (!label_by_codes(errh, c, f, kept, codes)) return !errh.terminate;
  if (!renumber_records(errh, c, f, kept, codes)) return false;
  eht_add(errh, {.message = c.name(k) + " has codes up to " + std::to_string(n) + " but its records use " +
                            std::to_string(codes.size()) + " of them" +
                            (kept > 0 ? " beyond the " + std::to_string(kept) + " levels of its relationship matrix"
                                      : std::string()) +
                            "; levels no record, relationship matrix or prediction needs are not formed: it is "
                            "fitted with " + std::to_string(levels) + " levels, labelled by their codes",
                 .etype = etype_note});
  n = levels;
  return true;
}

}  // namespace tarvex
