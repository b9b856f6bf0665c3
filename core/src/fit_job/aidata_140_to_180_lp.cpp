// The record loop over a record source (host dataset, binary file, text
// file): the loop asks the source for each record and does the same steps
// for every format; the source's coding says which checks its values need.
// Integer level values are found through a hash index per label column (the
// same levels a backward scan of the values finds, in constant time), so
// large factors do not make reading quadratic.
#include "aidata_140_to_180_lp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "data/aidtrn.hpp"
#include "data/aipstr.hpp"
#include "data/host_record_reader.hpp"
#include "constants.hpp"
#include "model_description/model_json_predicates.hpp"
#include "reports/data_reading_report.hpp"
#include "data/data_store_type.hpp"
#include "file_units.hpp"
#include "data/fillgrid.hpp"
#include "json/info_consts.hpp"
#include "model_description/factor_tables.hpp"
#include "pedigree/pdcode.hpp"
#include "text_record_reader.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::size_t echo_line_limit = 1000;
constexpr double max_level_number = 2147483647.0;
// The largest magnitude whose square is a finite double (sqrt(DBL_MAX), rounded down).
constexpr double max_squarable_value = 1.3407807929942596e154;

// A value as a message shows it: whole numbers plainly, others to ten digits.
std::string value_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == std::trunc(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<std::int64_t>(x));
  char b[32];
  std::snprintf(b, sizeof b, "%.10g", x);
  return b;
}

std::string echo_number(double x) {
  const double v = static_cast<double>(static_cast<float>(x));
  const double m = std::fabs(v);
  char b[64];
  if (m >= 0.1 && m < 1e9) {
    const int digits = m >= 1.0 ? static_cast<int>(std::floor(std::log10(m))) + 1 : 0;
    std::snprintf(b, sizeof b, "%.*f", std::max(0, 9 - digits), v);
    std::string s = b;
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  }
  std::snprintf(b, sizeof b, "%.8E", v);
  return b;
}

struct Loop {
  Error_handler& errh;
  Core_data& core;
  Record_reader& source;
  const Record_reader_coding coding;  // the source's, read once
  const Record_loop_args& a;
  Record_loop_counts& counts;
  Fit_job_state& fj;
  std::int64_t lbin;
  std::int64_t lread;
  Array1<double> row;
  Array1<std::int64_t> seqcnt;
  Array1<std::int64_t> grid_keys;
  std::vector<std::int64_t> field_adjust;  // per field: adjustment entry, 0 none
  std::vector<std::unordered_map<std::int64_t, std::int64_t>> level_index;
  std::vector<std::int64_t> field_variable;   // per field: the variable it belongs to
  std::vector<std::uint8_t> level_number;     // per field: a factor whose values are level numbers 1..n
  std::int64_t unknown_identifiers = 0;
  Record_count count;                    // unknown_identifier_errors: records reported unreadable
  std::int64_t records_of_all_data = 0;  // the records so far that the fit on all data stored
  bool stats_allocated = false;

  Loop(Error_handler& e, Core_data& c, Record_reader& s, const Record_loop_args& args, Record_loop_counts& n)
      : errh(e), core(c), source(s), coding(s.coding()), a(args), counts(n), fj(c.fit_job), lbin(c.fit_job.lbin),
        lread(c.data_fields.lread) {}

  bool setup();
  using Read = Record_read;
  Read read_record();
  void save_as_read();
  void write_row(std::int64_t n, bool double_precision);
  Read code_record();
  bool recode_row();
  bool check_host_values();
  bool check_level_numbers();
  bool check_transformed();
  bool check_magnitudes();
  std::string field_name(std::int64_t f) const;
  void refuse(const std::string& message);
  void statistics();
  bool left_out();
  bool keep_record(std::int64_t status);
  void echo();
};

bool Loop::setup() {
  std::int64_t w = std::max(lbin, lread);
  const Transformation_program& p = core.transformations;
  for (std::int64_t k = 1; k <= p.ntrn; ++k) w = std::max(w, p.trnfld(k));
  if (!row.try_allocate(0, w, r_missing)) {
    eht_add(errh, {.ecode = -999, .iv = w});
    return false;
  }
  row(0) = 1.0;
  seqcnt.allocate(1, std::max<std::int64_t>(w, 1), 0);

  // Adjustment entry of each field: per field after the user's column
  // reorder, else the entry of the variable that owns the field.
  const Factor_adjustments& adj = core.factor_adjustments;
  field_adjust.assign(static_cast<std::size_t>(lread + 1), 0);
  if (adj.initialised) {
    const auto& first = core.data_fields.first_field;
    for (std::int64_t i = 1; i <= lread; ++i) {
      std::int64_t e = 0;
      if (adj.per_field) {
        e = i;
      } else {
        for (std::int64_t j = first.lbound(); j <= first.ubound(); ++j)
          if (first(j) <= i) e = j;
      }
      if (e >= 1 && e <= adj.adjust.ubound()) field_adjust[std::size_t(i)] = e;
    }
  }

  Level_label_tables& ll = core.level_labels;
  if (!ll.level_values.allocated()) ll.level_values.allocate(1, std::max(ll.l, lread));
  level_index.resize(static_cast<std::size_t>(ll.l + 1));
  for (std::int64_t c = 1; c <= ll.l && c <= ll.level_values.ubound(); ++c) {
    if (ll.fllkey(5, c) != label_kind_integer) continue;
    const auto& v = ll.level_values(c).values;
    const std::int64_t n = std::min<std::int64_t>(ll.fllkey(2, c), v.allocated() ? v.size() : 0);
    for (std::int64_t k = 1; k <= n; ++k) level_index[std::size_t(c)][v(k)] = k;
  }
  // Which variable owns each field, and which fields hold level numbers.
  const auto& first = core.data_fields.first_field;
  const auto& fldfac = core.data_fields.fldfac;
  const Factor_tables& factors = core.factors;
  field_variable.assign(static_cast<std::size_t>(lbin + 1), 0);
  level_number.assign(static_cast<std::size_t>(lbin + 1), 0);
  for (std::int64_t j = first.lbound(); j <= first.ubound(); ++j) {
    const std::int64_t width = j <= factors.nlev.ubound() ? std::max<std::int64_t>(factors.nlev(j), 1) : 1;
    if (first(j) < 1) continue;
    // The fields of a group share the key of its first field.
    const bool unkeyed = first(j) > fldfac.ubound() || fldfac(first(j)) == 0;
    const bool factor = j <= factors.flevel.ubound() && factors.flevel(j) >= 2 * width;
    for (std::int64_t f = first(j); f < first(j) + width && f <= lbin; ++f) {
      field_variable[std::size_t(f)] = j;
      level_number[std::size_t(f)] = factor && unkeyed;
    }
  }

  return source.start(errh, {.fields = lread, .adjustments = &adj, .field_adjust = &field_adjust});
}

// Offsets and level maps of supplied level codes; NaN becomes missing.
bool Loop::recode_row() {
  const Factor_adjustments& adj = core.factor_adjustments;
  for (std::int64_t i = 1; i <= lread; ++i) {
    double& x = row(i);
    if (std::isnan(x)) x = r_missing;
    const std::int64_t e = field_adjust[std::size_t(i)];
    if (e == 0 || x == r_missing) continue;
    const Factor_adjust& f = adj.adjust(e);
    const double v = x;
    x = f.offset + v;
    if (f.level_map.allocated()) {
      const std::int64_t n = f.level_map.size();
      const double k = std::round(x);
      if (!(k >= 1.0 && k <= double(n))) {
        eht_add(errh, {.message = "factor value of " + std::to_string(std::llround(std::clamp(v, -9e18, 9e18))) +
                                  " was supplied, was expecting a value between " +
                                  std::to_string(std::llround(1.0 - f.offset)) + " and " +
                                  std::to_string(std::llround(double(n) - f.offset)),
                       .etype = 4, .terminate = true});
        return false;
      }
      x = f.level_map(static_cast<std::int64_t>(k));
    }
  }
  return true;
}

// One saved record: the first n fields in double or single precision.
void Loop::write_row(std::int64_t n, bool double_precision) {
  Fu_record_builder b;
  for (std::int64_t i = 1; i <= n; ++i) {
    if (double_precision) {
      b.put_f64(row(i));
    } else {
      const float f = static_cast<float>(row(i));
      std::int32_t bits;
      std::memcpy(&bits, &f, 4);
      b.put_i32(bits);
    }
  }
  fu_write_record(a.save_unit, b.bytes());
}

void Loop::save_as_read() {
  if (a.save_mode != -1 && a.save_mode != 1) return;
  write_row(lread, a.save_mode == -1);
}

// A source whose parser coded the levels hands over level numbers, which
// are only range-checked; other sources hand over values, which are checked
// and coded here.
Loop::Read Loop::read_record() {
  count.records_read = fj.records_read;
  const Read r = source.next(errh, row, count);
  if (r != Read::record) return r;
  if (coding.adjusts_codes && !recode_row()) return Read::stop;
  if (!coding.levels_coded) {
    if (!check_host_values()) return Read::stop;
    return code_record();
  }
  if (!check_level_numbers()) return Read::stop;
  save_as_read();
  return Read::record;
}

// A level number beyond any level count (1e19, say) would wrap when the
// levels are counted and recode the whole factor.
bool Loop::check_level_numbers() {
  for (std::int64_t i = 1; i <= lread && i < std::int64_t(level_number.size()); ++i) {
    const double x = row(i);
    if (!level_number[std::size_t(i)] || x == r_missing || std::fabs(x) <= max_level_number) continue;
    refuse("the level " + value_text(x) + " of the factor " + field_name(i) + " in record " +
           std::to_string(fj.records_read + 1) + " (data field " + std::to_string(i) +
           ") is outside the range of level numbers, 1 to " + value_text(max_level_number));
    return false;
  }
  return true;
}

// Level codes of binary and host records, where labels cannot be read.
// Integer factors are always coded through their level lists (their codes
// are values, not level numbers); pedigree identifiers, and the refusal of
// label-keyed fields, only when the data file asks for recoding.
Loop::Read Loop::code_record() {
  const auto& fldfac = core.data_fields.fldfac;
  Level_label_tables& ll = core.level_labels;
  for (std::int64_t j = 1; j <= lbin && j <= fldfac.ubound(); ++j) {
    const std::int64_t c = fldfac(j);
    if (c == 0 || c < -1000) continue;
    const std::int64_t key = c > 1000 ? c % 1000 : c;
    const bool integer_key = key > 0 && key <= ll.l && ll.fllkey(5, key) == label_kind_integer;
    if (a.recode <= 0 && !integer_key) continue;
    double& x = row(j);
    if (c == -1) {
      if (x == r_missing) continue;
      bool isnew = false;
      const std::int64_t unknown_before = unknown_identifiers;
      const std::int64_t code = pdcode(errh, x, core.identifiers, isnew, unknown_identifiers);
      if (errh.terminate) return Read::stop;
      if (!isnew && unknown_identifiers == unknown_before) {
        x = static_cast<double>(code);
        continue;
      }
      eht_add(errh, {.message = "invalid pedigree identifier " + to_string_real_wp(x, std::nullopt, true) +
                                " in data field " + std::to_string(j) + ", data record " +
                                std::to_string(fj.records_read + 1),
                     .etype = 4, .terminate = true});
      return Read::stop;
    }
    if (c < 0) continue;
    const std::int64_t cc = key;
    if (cc > ll.l) continue;
    if (integer_key) {
      if (x == r_missing) continue;  // a missing level stays missing
      if (!(x > -2147483649.0 && x < 2147483648.0)) {
        eht_add(errh, {.message = "the level value " + to_string_real_wp(x, std::nullopt, true) + " in data field " +
                                  std::to_string(j) + ", data record " + std::to_string(fj.records_read + 1) +
                                  " is outside the range of a 4-byte integer",
                       .etype = 4, .terminate = true});
        return Read::stop;
      }
      if (x != std::trunc(x)) {
        refuse("the code " + value_text(x) + " of the factor " + field_name(j) + " in record " +
               std::to_string(fj.records_read + 1) + " is not a whole number");
        return Read::stop;
      }
      const std::int64_t v = static_cast<std::int32_t>(x);
      auto& index = level_index[std::size_t(cc)];
      auto it = index.find(v);
      if (it != index.end()) {
        x = static_cast<double>(it->second);
        continue;
      }
      std::int64_t at = ll.fllkey(2, cc) + 1;
      rct_insert_integer_i8b_indx(ll.level_values(cc), errh, v, at);
      if (errh.terminate) return Read::stop;
      ll.fllkey(2, cc) = at;
      index.emplace(v, at);
      x = static_cast<double>(at);
    } else {
      const std::int64_t answer = report_data_reading_errors_and_warnings(
          errh, core.factors, ll,
          {.locator = error_locator(j, 1), .records_read = fj.records_read, .lbin = lbin, .row = &row,
           .fldfac = &fldfac, .record_limit = a.record_limit, .unknown_identifier_errors = &count.unknown_identifier_errors});
      if (answer == answer_skip_record) return Read::skip;
      if (answer == answer_end_of_data) return Read::end;
      if (errh.terminate) return Read::stop;
    }
  }
  return Read::record;
}

std::string Loop::field_name(std::int64_t f) const {
  const std::int64_t j = f >= 1 && f < std::int64_t(field_variable.size()) ? field_variable[std::size_t(f)] : 0;
  const auto& names = core.factors.facnam.a;
  if (j < 1 || j > names.ubound()) return "field " + std::to_string(f);
  std::string name(without_surrounding_blanks(names(j)));
  const auto& first = core.data_fields.first_field;
  if (j <= core.factors.nlev.ubound() && core.factors.nlev(j) > 1)
    name += "[" + std::to_string(f - first(j) + 1) + "]";
  return name;
}

void Loop::refuse(const std::string& message) { eht_add(errh, {.message = message, .etype = 4, .terminate = true}); }

// Values of binary and host records as read (host values after their level
// offsets and maps): every value is a finite number or missing (NaN is the
// host's missing value, already turned into it), and a factor whose values
// are level numbers holds whole numbers from 1 up.
bool Loop::check_host_values() {
  const std::int64_t record = fj.records_read + 1;
  for (std::int64_t i = 1; i <= lread; ++i) {
    const double x = row(i);
    if (x == r_missing) continue;
    if (!std::isfinite(x)) {
      refuse("the value " + value_text(x) + " of " + field_name(i) + " in record " + std::to_string(record) +
             " (data field " + std::to_string(i) + ") is not a finite number");
      return false;
    }
    if (i < std::int64_t(level_number.size()) && level_number[std::size_t(i)] &&
        !(x >= 1.0 && x == std::trunc(x) && x <= max_level_number)) {
      const std::int64_t j = field_variable[std::size_t(i)];
      const std::int64_t width = std::max<std::int64_t>(core.factors.nlev(j), 1);
      refuse("the level " + value_text(x) + " of the factor " + field_name(i) + " in record " +
             std::to_string(record) + " is not a level number from 1 to " +
             std::to_string(core.factors.flevel(j) / width));
      return false;
    }
  }
  return true;
}

// A transformation outside its domain (an arc sine of a value above its
// bound, say) must not hand the fit a NaN.
bool Loop::check_transformed() {
  for (std::int64_t i = 1; i <= lbin; ++i) {
    const double x = row(i);
    if (std::isfinite(x)) continue;
    refuse("the value " + value_text(x) + " of " + field_name(i) + " in record " + std::to_string(fj.records_read) +
           " (data field " + std::to_string(i) + ") is not a finite number after the data transformations");
    return false;
  }
  return true;
}

// Sums of squares and cross-products of the equations, and the squares of
// residuals, must stay finite: a value whose square overflows is refused as
// an infinite one is, before it can turn the fit's figures into Inf or NaN.
bool Loop::check_magnitudes() {
  for (std::int64_t i = 1; i <= lbin; ++i) {
    const double x = row(i);
    if (x == r_missing || !std::isfinite(x) || std::fabs(x) <= max_squarable_value) continue;
    refuse("the value " + value_text(x) + " of " + field_name(i) + " in record " + std::to_string(fj.records_read) +
           " (data field " + std::to_string(i) + ") is too large: its square overflows; values up to " +
           value_text(max_squarable_value) + " in magnitude are accepted (rescale the variable)");
    return false;
  }
  return true;
}

void Loop::statistics() {
  if (!stats_allocated) {
    fj.column_summary = Array2<double>::sized(6, lbin);
    fj.missing_counts = Array1<std::int64_t>::sized(lbin);
    fj.zero_counts = Array1<std::int64_t>::sized(lbin);
    for (std::int64_t i = 1; i <= lbin; ++i) {
      const double v = row(i);
      fj.column_summary(1, i) = fj.column_summary(5, i) = std::max(v, 1e24);
      fj.column_summary(3, i) = fj.column_summary(6, i) = std::min(v, -1e24);
    }
    stats_allocated = true;
  }
  Array2<double>& s = fj.column_summary;
  for (std::int64_t i = 1; i <= lbin; ++i) {
    const double v = row(i);
    if (v == r_missing) {
      ++fj.missing_counts(i);
      continue;
    }
    if (v == 0.0) {
      ++fj.zero_counts(i);
    } else {
      s(1, i) = std::min(s(1, i), v);
      s(3, i) = std::max(s(3, i), v);
    }
    s(2, i) += v;
    s(4, i) += v * v;
    s(5, i) = std::min(s(5, i), v);
    s(6, i) = std::max(s(6, i), v);
  }
}

void Loop::echo() {
  for (const std::string& line : aidprt_lines(errh, core, row, a.echo_first, a.echo_last))
    fu_write_text(a.echo_unit, line);
}

// A record that passed the filter and the missing-response rule is stored
// unless its weight is 0 (as tested below): such a record of the fit on all
// data is left out when that fit gave it the fold left out.
bool Loop::left_out() {
  if (a.left_out_fold <= 0 || a.stored_record_folds == nullptr) return false;
  if (fj.ncol > 0 && fj.ncol <= row.ubound() && row(fj.ncol) == 0.0 && fj.mvterm == 0) return false;
  const Array1<std::int64_t>& folds = *a.stored_record_folds;
  ++records_of_all_data;
  return records_of_all_data <= folds.ubound() && folds(records_of_all_data) == a.left_out_fold;
}

// Steps from the transformed save to the echo; false ends the loop.
bool Loop::keep_record(std::int64_t status) {
  if (a.save_mode == -2 || a.save_mode == 3) write_row(lbin, a.save_mode == -2);
  if (status < 0) {
    eht_add(errh, {.message = "issue reading the data file", .etype = 4, .terminate = true, .id = 1});
    return false;
  }
  if (status == 0) return true;
  const bool text_passed = source.passed_text_filter();
  if (a.filter_field > 0 && a.select_value != filter_text_passed && !text_passed) {
    if (a.filter_text_length > 0) return true;
    const double value = row(a.filter_field);
    bool drop;
    if (value == r_missing) {
      // A missing filter value passes only a filter that keeps every record.
      drop = !(a.exclude_value == 0.0 && a.select_value < 0.0);
    } else {
      const double t = std::trunc(std::clamp(value, -2147483648.0, 2147483647.0));
      if (a.exclude_value != 0.0) {
        drop = t == 0.0 || t == std::trunc(a.exclude_value);
      } else if (a.select_value == 0.0) {
        drop = t == 0.0;
      } else if (a.select_value > 0.0) {
        drop = t != std::trunc(a.select_value);
      } else {
        drop = false;
      }
    }
    if (drop) return true;
  }
  if (fj.nycol >= 0 && fj.nycol <= row.ubound() && row(fj.nycol) == r_missing) {
    ++counts.missing_responses;
    if (fj.mvterm == 0) return true;
    if (fj.mvterm == -1) {
      bool all = true;
      for (std::int64_t t = 2; t <= fj.ntrait && fj.trait_column_map.allocated() && t <= fj.trait_column_map.ubound(); ++t) {
        const std::int64_t f = fj.trait_column_map(t);
        if (f >= 0 && f <= row.ubound() && row(f) != r_missing) all = false;
      }
      if (fj.ntrait < 2 || all) {
        ++counts.all_traits_missing;
        return true;
      }
    }
  }
  // A negative weight is no variance scale: it is taken as zero before
  // anything reads it (the record then goes as a zero-weight record does),
  // and the count is reported with the fit's closing warning. A column of
  // binomial totals is no weight: the fit refuses a negative total.
  const bool totals = core.model_parse.total_factor[0] != 0;
  if (!totals && fj.ncol > 0 && fj.ncol <= row.ubound() && row(fj.ncol) < 0.0 && row(fj.ncol) != r_missing) {
    row(fj.ncol) = 0.0;
    ++counts.negative_weights;
  }
  if (left_out()) return true;
  statistics();
  if (fj.ncol > 0 && fj.ncol <= row.ubound()) {
    counts.weight_value = row(fj.ncol);
    if (counts.weight_value == 0.0 && fj.mvterm == 0) {
      ++counts.zero_weights;
      return true;
    }
  }
  ++fj.records_stored;
  fj.stored_from.push_back(fj.records_read);
  dst_write_row(core.data_store, errh, &row(1), fj.records_stored, lbin);
  if (errh.terminate) return false;
  ++counts.records_kept;
  if (a.echo_unit != 0) echo();
  return !errh.terminate;
}

}  // namespace

std::vector<std::string> aidprt_lines(Error_handler& errh, const Core_data& core, const Array1<double>& row,
                                      std::int64_t first, std::int64_t last) {
  Frame frame(errh, "AIDRPT");
  const auto& fldfac = core.data_fields.fldfac;
  const Level_label_tables& ll = core.level_labels;
  std::vector<std::string> lines;
  std::string line;
  for (std::int64_t f = std::max<std::int64_t>(first, 1); f <= last && f <= row.ubound(); ++f) {
    const double x = row(f);
    std::string item;
    const std::int64_t c = f <= fldfac.ubound() ? fldfac(f) : 0;
    if (x == r_missing) {
      item = "*";
    } else if (x == 0.0) {
      item = "0";
    } else if ((c > 0 || c < -1000) && std::abs(c) % 1000 <= ll.l) {
      const std::int64_t k = std::abs(c) % 1000;
      const std::int64_t level = static_cast<std::int64_t>(std::clamp(x, -1e15, 1e15));
      if (ll.fllkey(5, k) == label_kind_text) {
        const std::int64_t at = ll.fllkey(1, k) + level;
        item = at >= 1 && at <= ll.fctrll.ubound() ? std::string(without_surrounding_blanks(ll.fctrll(at))) : "*";
      } else if (ll.fllkey(5, k) == label_kind_integer) {
        const auto& v = ll.level_values(k).values;
        item = level >= 1 && v.allocated() && level <= v.ubound() ? std::to_string(v(level)) : "*";
      } else {
        eht_add(errh, {.message = "Unknown label_type", .etype = 999, .iv = ll.fllkey(5, k)});
        return {};
      }
    } else if (c == -1) {
      const Identifier_directory& d = core.identifiers;
      const std::int64_t code = static_cast<std::int64_t>(std::clamp(x, -1e15, 1e15));
      if (d.kind == identifier_kind_integer && code >= 1 && code <= d.nid) {
        item = std::to_string(d.idir(code));
      } else {
        const Aipstr_result r = aipstr(d.idir, code, d.kind, d.nid, d.maxid);
        item = std::string(without_surrounding_blanks(r.text.substr(0, std::size_t(r.length))));
      }
    } else {
      item = echo_number(x);
    }
    item += ",";
    if (line.size() + item.size() > echo_line_limit) {
      eht_add(errh, {.message = "Long record written to .tvp file written over multiple lines", .etype = 2,
                     .no_duplicates = true});
      lines.push_back(std::string(without_trailing_blanks(line)));
      line.clear();
    }
    line += item;
  }
  if (!line.empty() && line.back() == ',') line.pop_back();
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void aidata_140_to_180_lp(Error_handler& errh, Core_data& core, const Record_loop_args& args,
                          Record_loop_counts& counts) {
  if (!args.data_from_file) {
    Host_record_reader source(core.datasets);
    record_loop(errh, core, source, args, counts);
  } else if (args.binary_kind != 0) {
    Binary_record_reader source(args.data_unit, args.data_file_name, args.binary_kind);
    record_loop(errh, core, source, args, counts);
  } else {
    Text_record_reader source(core, args);
    record_loop(errh, core, source, args, counts);
  }
}

void record_loop(Error_handler& errh, Core_data& core, Record_reader& source, const Record_loop_args& args,
                 Record_loop_counts& counts) {
  Frame frame(errh, "L_140_160_170_180_LP");
  counts = Record_loop_counts{};
  counts.grid_state = args.grid_state;
  Fit_job_state& fj = core.fit_job;
  fj.records_read = 0;
  fj.records_stored = 0;
  fj.stored_from.clear();
  Loop loop(errh, core, source, args, counts);
  const auto close = [&] {
    source.close(errh);
    dst_shrink_to_size(core.data_store, errh);
  };
  if (!loop.setup()) return close();
  std::int64_t& grid = counts.grid_state;
  const Fillgrid_args grid_args{.row_width = fj.lbin, .flevel = &core.factors.flevel,
                                .row_column = args.row_column, .column_column = args.column_column,
                                .section_column = args.section_column};
  const auto fill = [&](std::int64_t mode) {
    Fillgrid_args g = grid_args;
    g.records_read = fj.records_read;
    g.mode = mode;
    return fillgrid(errh, loop.grid_keys, loop.row, grid, g);
  };
  bool inserted = false;
  bool finished = false;
  while (!finished && !errh.terminate) {
    if (!inserted) {
      if (args.record_limit > 0 && fj.records_read == args.record_limit) break;
      if (grid > 0) {
        if (fj.records_read < grid && fill(fillgrid_next) == 1) {
          inserted = true;
        } else {
          finished = true;
          continue;
        }
      }
    }
    std::int64_t status = 1;
    if (inserted) {
      ++fj.records_read;
      inserted = false;
    } else {
      const Loop::Read r = loop.read_record();
      if (r == Loop::Read::stop) return close();
      if (r == Loop::Read::skip) continue;
      if (r == Loop::Read::end) {
        if (grid == 0) {
          for (std::int64_t i = 1; i <= fj.lbin; ++i) loop.row(i) = r_missing;
          inserted = fill(fillgrid_complete) == 1;
          if (inserted) continue;
        }
        break;
      }
      ++fj.records_read;
      if (grid <= 0) {
        if (core.transformations.ntrn > 0) {
          status = aidtrn(errh, loop.row, core.transformations, core.random_number_generators,
                          {.record_number = fj.records_read, .invalid_operations = &counts.invalid_operations,
                           .seqcnt = &loop.seqcnt});
          if (!errh.terminate && !loop.check_transformed()) return close();
        }
        if (grid == 0 && fill(fillgrid_note) == 1) grid = -1;
      }
      if (!errh.terminate && !loop.check_magnitudes()) return close();
    }
    if (!loop.keep_record(status)) return close();
    if (grid >= 1 && fj.records_read < grid) inserted = fill(fillgrid_next) == 1;
  }
  if (errh.terminate) return close();
  // The fit reports the records whose negative weight was taken as zero.
  fj.negative_weights = counts.negative_weights;
  source.finish(errh);
  if (loop.count.unknown_identifier_errors > 0) {
    eht_add(errh, {.message = "issue reading the data file", .etype = 4, .terminate = true, .id = 2});
  } else {
    const Record_reader_summary read = source.summary();
    l_report_data_information(errh, core.factors, core.level_labels,
                              {.records_stored = fj.records_stored, .records_read = fj.records_read,
                               .line_number_now = source.line_number(),
                               .line_number_start = read.line_number_start,
                               .multi_line_count = read.multi_line_count,
                               .padded_records = read.padded_records,
                               .surplus_records = read.surplus_records,
                               .binary_kind = read.binary_kind,
                               .ntrn = core.transformations.ntrn, .missing_responses = counts.missing_responses,
                               .all_traits_missing = counts.all_traits_missing, .mvterm = fj.mvterm,
                               .filter_field = args.filter_field, .filter_text_length = args.filter_text_length,
                               .filter_text = args.filter_text, .filter_text_excludes = args.filter_text_excludes,
                               .exclude_value = args.exclude_value, .select_value = args.select_value,
                               .invalid_operations = counts.invalid_operations, .csv = read.csv,
                               .missing_response_prohibited = args.missing_response_prohibited,
                               .records_kept = counts.records_kept, .fldfac = &core.data_fields.fldfac,
                               .zero_totals = fj.family_codes[0] == family_binomial &&
                                                      core.model_parse.total_factor[0] != 0
                                                  ? counts.zero_weights
                                                  : 0});
  }
  close();
}

}  // namespace tarvex
