// aircinv and airhat: see c_inverse_export.hpp. The block of aircinv is the
// equations K..E of one term, or every equation after the dense part; its
// rows are read column by column (a stored row of the lower triangle is a
// column of the upper one) from the first stored row index to the diagonal.
#include "reports/c_inverse_export.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "iteration/work_team.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "repeat_table.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Numbers of the block's equations as the tables show them: from 1 within
// the block, or with renumbering from 1 over the equations of the terms that
// are kept (0 for an equation left out).
struct Block_numbers {
  i64 K = 0, E = 0;
  std::vector<i64> number;  // by equation - K
  i64 of(i64 e) const { return e < K || e > E ? 0 : number[static_cast<std::size_t>(e - K)]; }
};

bool valid_args(const Aircinv_args& a) {
  return a.inverse != nullptr && a.inverse->rows != nullptr && a.inverse->last != nullptr &&
         a.term_sizes != nullptr && a.term_names != nullptr && a.term_sizes->size() >= a.nfact &&
         a.term_names->size() >= a.nfact && (a.excluded == nullptr || a.excluded->size() >= a.nfact);
}

}  // namespace

void aircinv(Error_handler& errh, Output_table_store& store, const Aircinv_args& a) {
  Frame frame(errh, "AIRCINV");
  if (!valid_args(a)) {
    eht_add(errh, {.message = "C-inverse export called without its inverse or term tables", .etype = etype_internal});
    return;
  }
  const Cinv_view& c = *a.inverse;
  const i64 neq = c.NEQ, neqd = c.NEQD;
  // First equation of every term (entry nfact + 1: one past the last).
  std::vector<i64> first(static_cast<std::size_t>(a.nfact + 2), 2);
  for (i64 t = 1; t <= a.nfact; ++t)
    first[static_cast<std::size_t>(t + 1)] = first[static_cast<std::size_t>(t)] + (*a.term_sizes)(t);
  if (first[static_cast<std::size_t>(a.nfact + 1)] - 1 > neq) {
    eht_add(errh, {.message = "C-inverse export: the terms hold more equations than the inverse",
                   .etype = etype_internal, .iv = neq});
    return;
  }
  const auto excluded = [&](i64 t) { return a.excluded != nullptr && (*a.excluded)(t) != 0; };

  Block_numbers b;
  if (a.term == cinv_all_random_terms) {
    b.K = neqd + 1;
    b.E = neq;
  } else {
    if (a.term < 1 || a.term > a.nfact) return;
    b.K = first[static_cast<std::size_t>(a.term)];
    b.E = first[static_cast<std::size_t>(a.term + 1)] - 1;
    if (b.K <= neqd) return;
  }
  if (b.E < b.K) return;
  b.number.assign(static_cast<std::size_t>(b.E - b.K + 1), 0);
  {
    i64 next = 0;
    for (i64 t = 1; t <= a.nfact; ++t) {
      const i64 lo = std::max(first[static_cast<std::size_t>(t)], b.K);
      const i64 hi = std::min(first[static_cast<std::size_t>(t + 1)] - 1, b.E);
      for (i64 e = lo; e <= hi; ++e)
        b.number[static_cast<std::size_t>(e - b.K)] = a.renumber ? (excluded(t) ? 0 : ++next) : e - b.K + 1;
    }
  }

  // The stored elements of the block's columns.
  const Array1<i64>& last = *c.last;
  i64 stored = 0;
  for (i64 h = b.K; h <= b.E; ++h) stored += last(h) - last(h - 1);

  // "TABLE_CINV_INFO": the terms whose first equation lies in the block.
  i64 info_id = 0;
  otst_register_table(store, errh, info_id);
  if (errh.terminate || info_id == 0) return;
  std::vector<i64> info_terms;
  for (i64 t = 1; t <= a.nfact; ++t) {
    const i64 f = first[static_cast<std::size_t>(t)];
    if (f >= b.K && f <= b.E && (*a.term_sizes)(t) > 0 && !excluded(t)) info_terms.push_back(t);
  }
  {
    Output_table& info = store.table(info_id);
    ott_setup(info, errh, tn_cinv_info, {.nrows = static_cast<i64>(info_terms.size())});
    if (errh.terminate) return;
    ott_add_column(info, errh, ot_col_type_integer, "START");
    if (errh.terminate) return;
    ott_add_column(info, errh, ot_col_type_integer, "END");
    if (errh.terminate) return;
    ott_add_column(info, errh, ot_col_type_string, "LABELS");
    if (errh.terminate) return;
    ott_add_column(info, errh, ot_col_type_integer, "IDS");
    if (errh.terminate) return;
    for (const i64 t : info_terms) {
      const i64 lo = first[static_cast<std::size_t>(t)];
      const i64 hi = std::min(first[static_cast<std::size_t>(t + 1)] - 1, b.E);
      ott_next_row(info, errh);
      if (errh.terminate) return;
      ott_set_integer_values(info, errh, b.of(lo), b.of(hi), t);
      ott_set_string_values(info, errh, without_trailing_blanks((*a.term_names)(t)));
      if (errh.terminate) return;
    }
  }

  // "TABLE_CINV": column h of the block, its stored rows g >= K from the
  // smallest to the diagonal.
  i64 cinv_id = 0;
  otst_register_table(store, errh, cinv_id);
  if (errh.terminate || cinv_id == 0) return;
  Output_table& table = store.table(cinv_id);
  ott_setup(table, errh, tn_cinv, {.nrows = std::max<i64>(stored, 0)});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_integer, "ROWID", {.fmt = "i6"});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_integer, "COLID", {.fmt = "i6"});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_real, "VALUES", {.fmt = "g18.9"});
  if (errh.terminate) return;
  const bool all_random = a.term == cinv_all_random_terms;
  for (i64 h = b.K; h <= b.E; ++h) {
    const i64 nh = b.of(h);
    if (nh == 0) continue;
    for (i64 q = last(h); q > last(h - 1); --q) {
      const i64 g = c.rows->IX(1, q);
      const i64 ng = b.of(g);
      if (ng == 0) continue;
      const double v = c.rows->X(q);
      if (all_random && v == 0.0) continue;
      ott_next_row(table, errh);
      if (errh.terminate) return;
      ott_set_integer_values(table, errh, nh, ng);
      ott_set_real_values(table, errh, v * a.scale);
      if (errh.terminate) return;
    }
  }
  table.nrows = table.irow;
  ott_resize(table, errh);
  if (errh.terminate) return;

  if (!a.write_file) return;
  const std::string_view root = a.file_root;
  const std::string name = std::string(root.substr(0, root.find(' '))) + ".cii";
  std::int32_t unit = 0;
  if (fu_open_new_unit(unit, {.file = name, .status = "unknown", .action = "write"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + name + " for output", .etype = etype_error, .terminate = true});
    return;
  }
  const Output_table& info = store.table(info_id);
  for (i64 r = 1; r <= info.nrows; ++r) {
    eht_add(errh, {.message = "equations " + std::to_string(ott_integer_entry(info, 1, r)) + " to " +
                              std::to_string(ott_integer_entry(info, 2, r)) + " in the " + name +
                              " file pertain to " + *ott_string_entry(info, 1, r),
                   .etype = etype_notice});
  }
  ott_pretty_print(store.table(cinv_id), errh, {.unit = unit});
  fu_close(unit);
}

namespace {

// Records whose rows name the same equations in the same order (the records
// of one herd) read the same elements of C-inverse for their couplings: the
// elements met for the first such row are kept, in the order the leverage's
// sum takes them, and read again for the others. The rows are found by a
// hash of their equations in a table kept at most half full; where few rows
// repeat it is no longer asked after its first rows.
class Coupling_elements {
 public:
  bool worth_asking() const { return rows_.worth_asking(); }
  // The row's elements, read from C-inverse when its equations are new.
  const double* of(const Cinv_view& c, const std::vector<std::pair<i64, double>>& row) {
    std::uint64_t key = Repeat_table<Kept_row>::key_start(row.size());
    for (const auto& [h, x] : row) key = Repeat_table<Kept_row>::key_step(key, static_cast<std::uint64_t>(h));
    const Kept_row* same = rows_.find(key, [&](const Kept_row& k) {
      if (k.n != row.size()) return false;
      for (std::size_t j = 0; j < row.size(); ++j)
        if (equations_[k.equations + j] != row[j].first) return false;
      return true;
    });
    if (same != nullptr) return elements_.data() + same->elements;
    const Kept_row kept{.n = row.size(), .equations = equations_.size(), .elements = elements_.size()};
    for (std::size_t j = 0; j < row.size(); ++j) {
      const i64 h = row[j].first;
      equations_.push_back(h);
      elements_.push_back(c.at(h, h));
      for (std::size_t i = 0; i < j; ++i) elements_.push_back(c.at(h, row[i].first));
    }
    rows_.insert(key, kept);
    return elements_.data() + kept.elements;
  }

 private:
  struct Kept_row {
    std::size_t n = 0;  // the row's equations
    std::size_t equations = 0, elements = 0;
  };
  Repeat_table<Kept_row> rows_;
  std::vector<i64> equations_;
  std::vector<double> elements_;
};

// Record r's leverage into a.leverage / a.missing; `row` is the caller's work
// (the entries of the row that count: equation, coefficient) and `kept` the
// caller's elements of earlier rows. False when the row names an equation
// beyond the inverse or the pivot marks.
bool record_leverage(const Airhat_args& a, i64 r, std::vector<std::pair<i64, double>>& row, Coupling_elements& kept) {
  const Cinv_view& c = *a.inverse;
  const Array1<double>& x = *a.values;
  const Array1<i64>& col = *a.columns;
  const i64 end_all = std::min(x.size(), col.size());
  i64 p = (*a.row_start)(r) + 1;
  if (p < 1 || p > end_all) return true;
  if (is_missing_value(x(p))) {
    (*a.leverage)(r) = leverage_missing;
    (*a.missing)(r) = leverage_missing;
    return true;
  }
  row.clear();
  for (++p; p <= end_all && col(p) >= 2; ++p) {
    const i64 h = col(p);
    if (h > c.NEQ || h > a.pivot->size()) return false;
    if ((*a.pivot)(h) == 0) continue;
    row.emplace_back(h, x(p));
  }
  if (!a.form) return true;
  double sum = 0.0;
  if (!row.empty() && kept.worth_asking()) {
    const double* element = kept.of(c, row);
    for (std::size_t j = 0; j < row.size(); ++j) {
      const double xh = row[j].second;
      sum += xh * xh * *element++;
      for (std::size_t i = 0; i < j; ++i) sum += 2.0 * xh * row[i].second * *element++;
    }
  } else {
    for (std::size_t j = 0; j < row.size(); ++j) {
      const auto [h, xh] = row[j];
      sum += xh * xh * c.at(h, h);
      for (std::size_t i = 0; i < j; ++i) sum += 2.0 * xh * row[i].second * c.at(h, row[i].first);
    }
  }
  (*a.leverage)(r) = sum * a.scale;
  return true;
}

// The first equation of record r's row beyond the inverse or the pivot marks.
i64 first_foreign_equation(const Airhat_args& a, i64 r) {
  const Array1<double>& x = *a.values;
  const Array1<i64>& col = *a.columns;
  const i64 end_all = std::min(x.size(), col.size());
  for (i64 p = (*a.row_start)(r) + 2; p <= end_all && col(p) >= 2; ++p)
    if (col(p) > a.inverse->NEQ || col(p) > a.pivot->size()) return col(p);
  return 0;
}

// The leverages' work in halving steps: each record's couplings of two
// equations (its mean entries beyond the response, taken pairwise) search a
// sparse row of the inverse of its mean length.
double leverage_steps(const Airhat_args& a) {
  const Cinv_view& c = *a.inverse;
  if (a.n_records < 1 || c.last == nullptr || c.last->size() < 1) return 0.0;
  const double stored = static_cast<double>((*c.last)(c.last->ubound()));
  const double rows = static_cast<double>(std::max<i64>(c.NEQ - c.NEQD, 1));
  const double steps = 1.0 + static_cast<double>(std::bit_width(static_cast<std::uint64_t>(stored / rows)));
  const double entries = static_cast<double>(std::min(a.values->size(), a.columns->size())) /
                             static_cast<double>(a.n_records) - 1.0;
  return static_cast<double>(a.n_records) * std::max(entries * (entries - 1.0) / 2.0, 0.0) * steps;
}

}  // namespace

void airhat(Error_handler& errh, const Airhat_args& a) {
  Frame frame(errh, "AIRHAT");
  if (a.values == nullptr || a.columns == nullptr || a.row_start == nullptr || a.pivot == nullptr ||
      a.inverse == nullptr || a.leverage == nullptr || a.missing == nullptr || a.n_records < 0 ||
      a.row_start->size() < a.n_records) {
    eht_add(errh, {.message = "record leverages called without their design rows or inverse",
                   .etype = etype_internal});
    return;
  }
  const i64 n = std::max<i64>(a.n_records, 1);
  if (!a.leverage->try_allocate(1, n, 0.0) || !a.missing->try_allocate(1, n, 0.0)) {
    eht_add_alloc_fail(errh, 2 * n);
    return;
  }
  // Every record's leverage is its own: the team shares out the records and
  // the values do not depend on its size. A row naming an equation beyond
  // the inverse is reported for the first such record.
  const int team = static_cast<int>(work_team(leverage_steps(a), static_cast<double>(std::max<i64>(a.team_steps, 1)),
                                              a.threads));
  i64 foreign = a.n_records + 1;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    std::vector<std::pair<i64, double>> row;
    Coupling_elements kept;
    i64 own_foreign = a.n_records + 1;
#pragma omp for schedule(static)
    for (i64 r = 1; r <= a.n_records; ++r) {
      if (r > own_foreign) continue;
      if (!record_leverage(a, r, row, kept)) own_foreign = r;
    }
#pragma omp critical(airhat_foreign)
    foreign = std::min(foreign, own_foreign);
  }
  if (foreign <= a.n_records) {
    eht_add(errh, {.message = "unexpected value for LC", .etype = etype_internal, .terminate = true,
                   .iv = first_foreign_equation(a, foreign), .routine = "AIRHAT"});
  }
}

}  // namespace tarvex
