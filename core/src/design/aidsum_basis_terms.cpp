// The first pass of the term set-up: the terms whose columns are a basis
// formed from the records (spl, fac, pol, leg, bis) and the covariate
// tables of mbf and mdz terms, whose records are matched to table rows. Each gets its basis
// from the spline or bisquare coder, a place in the known-matrix store and
// a row of the covariate-basis register, and its settled size; the sizes
// of the later interactions and and() links that are built on it follow.
// Terms on the same variable that look alike are pointed out. The basis of
// polynomial and spline terms is listed on the residual-check file when
// output goes to files. False when a terminating error ended the pass.
#include <array>
#include <string>

#include "design/aidsum_context.hpp"
#include "design/bisquare.hpp"
#include "design/spline.hpp"
#include "file_units.hpp"
#include "genomic/genomic.hpp"

namespace tarvex {

namespace {

constexpr std::int64_t code_bisquare = -31;
constexpr std::int64_t code_mbf = -24;
constexpr std::int64_t code_mdz = -34;
constexpr std::int64_t code_plain = 1;
constexpr std::int64_t run_indicator = 1;  // a fit started by a process call
constexpr std::int64_t max_listing_run = 2;
constexpr std::int64_t level_row_of_caller = -1;  // the record's basis row is the caller's level

bool is_basis_code(std::int64_t code) {
  return code == basis_code_spline || code == basis_code_distinct || code == basis_code_polynomial ||
         code == basis_code_legendre || code == code_bisquare || code == code_mdz || code == code_mbf;
}

bool valid_factor(const Factor_tables& t, std::int64_t f) { return f >= 1 && f <= t.nfact; }

// The record rows of a covariate table are matched through the genomic
// stage's view of the same records.
Genomic_view genomic_view(const Design_view& core) {
  return {.brief = core.brief,
          .factors = core.factors,
          .fit_job = {.lbin = core.fit_job.lbin,
                      .ntrait = core.fit_job.ntrait,
                      .records_stored = core.fit_job.records_stored,
                      .pedigree_size = core.fit_job.pedigree_size,
                      .known_matrices = core.fit_job.known_matrices},
          .level_labels = core.level_labels,
          .data_store = core.data_store,
          .sorted_labels = core.sorted_labels,
          .design_rows = core.design_rows,
          .marker_data = core.marker_data};
}

std::int64_t t_code(Aidsum_context& c, std::int64_t k) { return c.t().inter(inter_code, k); }

}  // namespace

namespace {

// The basis of a term on the residual-check file.
void list_basis(std::int32_t unit, const std::string& name, std::int64_t code, const Array1<double>& v,
                std::int64_t n_points, std::int64_t n_variables, std::int64_t columns) {
  const std::int64_t n = n_points;
  if (code == basis_code_distinct && columns < 1) {
    fu_write_list(unit, {"Variate coded as factor " + name});
    const std::int64_t count = std::min<std::int64_t>(n_variables * n, v.allocated() ? v.size() : 0);
    if (count < 1) return;
    const double tail = count >= 2 ? v(count - 1) + v(count) : v(count);
    std::vector<Fortran_value> items;
    for (std::int64_t i = 1; i <= count; ++i) items.emplace_back(v(i));
    fu_write_formatted(unit, tail > 199.0 ? "(1x, 12f10.1)" : "(1x, f15.5, 11f10.5)", items);
    return;
  }
  if (code == basis_code_polynomial || code == basis_code_legendre) {
    fu_write_list(unit, {name, std::string(" has "), columns, std::string(" levels")});
  } else {
    fu_write_formatted(unit, "(2A,i0,a)", {name, std::string(" has "), columns,
                                           std::string(" levels.  Z matrix standardized for scale.")});
  }
  if (run_indicator >= max_listing_run) return;
  for (std::int64_t u = 1; u <= n; ++u) {
    std::vector<Fortran_value> items{v(u)};
    for (std::int64_t j = 1; j <= columns; ++j)
      items.emplace_back(code == basis_code_spline ? v(n + (u - 1) * columns + j) : v(u + j * n));
    fu_write_formatted(unit, "(1x, f15.5, 11f10.5)", items);
  }
}

// Later terms formed from k take its settled size.
void propagate_size(Factor_tables& t, std::int64_t k) {
  for (std::int64_t j = k + 1; j <= t.nfact; ++j) {
    if (t.nlev(j) != 0) continue;
    if (t.inter(inter_code, j) == fcode_and) {
      if (valid_factor(t, t.inter(inter_base, j))) t.flevel(j) = t.flevel(t.inter(inter_base, j));
      continue;
    }
    if (t.inter(inter_left, j) < 1) continue;
    const std::int64_t a = t.inter(inter_left, j), b = t.inter(inter_right, j);
    if (valid_factor(t, a) && valid_factor(t, b) &&
        t.flevel(j) == t.inter(inter_left_levels, j) * t.inter(inter_right_levels, j)) {
      t.inter(inter_left_levels, j) = t.flevel(a);
      t.inter(inter_right_levels, j) = t.flevel(b);
      t.flevel(j) = t.inter(inter_left_levels, j) * t.inter(inter_right_levels, j);
    } else if (b == k) {
      if (t.inter(inter_left_levels, j) > 0) {
        t.inter(inter_right_levels, j) = t.flevel(k);
        t.flevel(j) = t.inter(inter_left_levels, j) * t.inter(inter_right_levels, j);
      } else if (t.inter(inter_left_levels, j) < 0 && t.flevel(j) == t.inter(inter_right_levels, j)) {
        t.inter(inter_right_levels, j) = t.flevel(k);
        t.flevel(j) = t.flevel(k);
      }
    }
  }
}

// An mdz() term: a sparse covariate table read by the MBF stage, whose
// register row its link row names. Every record's key value is matched to a
// row of the table (the nearest row when it has no equal key); the rows go
// into the first entries of the table's index vector, where the design
// rows read them. The size becomes the table's column count and its
// argument row the table's row count. False when a terminating error ended the pass.
// A dense table (an mbf() term, kind -24) is matched the same way without
// the nearest row: an unmatched key codes nothing. Its index vector holds
// only the record rows.
bool set_up_mdz(Error_handler& errh, Aidsum_context& c, std::int64_t k, const std::string& name) {
  const bool dense = t_code(c, k) == code_mbf;
  Factor_tables& t = c.t();
  Design_rows& dr = c.core.design_rows;
  Ainv_mtxs& store = c.core.fit_job.known_matrices;
  const std::int64_t row = t.inter(inter_link, k);
  std::int64_t p = 0;
  if (row >= 1 && row <= dr.n_bases && dr.basis_register.allocated() && row <= dr.basis_register.ubound2())
    p = dr.basis_register(1, row);
  if (p < 1 || p > store.mused || p > store.m.ubound() || store.m(p).storage_type != storage_mbf ||
      !store.m(p).ainv.allocated()) {
    eht_add(errh, {.message = name + " must be predefined with MBF qualifier", .etype = etype_error, .terminate = true});
    return false;
  }
  dr.basis_register(3, row) = -999;
  Ainv_mtx& table = store.m(p);
  const std::int64_t keys = table.nrow;
  Array1<std::int64_t> rows;
  const std::int64_t unmatched = mbf_sbf_zed(
      errh, c.comm, genomic_view(c.core),
      {.key_column = t.inter(inter_column, k) + 1, .keys = &table.ainv, .n_keys = keys, .nearest = !dense}, rows);
  if (errh.terminate || unmatched < 0) return false;
  if (unmatched > 0 && c.core.missing_values == 0) {
    eht_add(errh, {.message = "use mvinclude or mvremove to handle missing KEY in MBF definition " + name,
                   .etype = etype_error,
                   .terminate = true});
    return false;
  }
  const std::int64_t records = c.n_records;
  if (dense) {
    Array1<std::int64_t> index;
    if (!index.try_allocate(1, std::max<std::int64_t>(records, 1), 0)) {
      eht_add(errh, {.ecode = -999, .iv = records});
      return false;
    }
    for (std::int64_t r = 1; r <= std::min(records, rows.ubound()); ++r) index(r) = rows(r);
    table.lainv = std::move(index);
    t.flevel(k) = t.inter(inter_argument, k);
    t.inter(inter_argument, k) = keys;
    return true;
  }
  // The record rows take the free head of the index vector; a table whose
  // head is shorter than the records is laid out again with a longer head.
  const std::int64_t head = static_cast<std::int64_t>(table.ainv(keys + 1));
  if (records > head) {
    const std::int64_t tail = table.lainv.ubound() - head;
    Array1<std::int64_t> grown;
    if (!grown.try_allocate(1, records + tail, 0)) {
      eht_add(errh, {.ecode = -999, .iv = records + tail});
      return false;
    }
    for (std::int64_t i = 1; i <= tail; ++i) grown(records + i) = table.lainv(head + i);
    table.lainv = std::move(grown);
    table.ainv(keys + 1) = static_cast<double>(records);
  }
  for (std::int64_t r = 1; r <= records; ++r) table.lainv(r) = rows(r);
  t.flevel(k) = t.inter(inter_argument, k);
  t.inter(inter_argument, k) = keys;
  return true;
}

}  // namespace

bool aidsum_basis_terms(Error_handler& errh, Aidsum_context& c) {
  Factor_tables& t = c.t();
  const Design_view& core = c.core;
  Design_rows& dr = core.design_rows;
  Ainv_mtxs& store = core.fit_job.known_matrices;
  dr.bisquare_knots.assign(static_cast<std::size_t>(t.nfact + 1), Bisquare_knot_record{});
  std::int64_t prediction_mode = core.gkrige >= 1 ? core.gkrige : -1;
  const std::optional<std::int32_t> res = c.comm.output_to_file ? std::optional<std::int32_t>(unit_res) : std::nullopt;
  const std::optional<std::int32_t> listing =
      c.comm.output_to_file ? std::optional<std::int32_t>(unit_listing) : std::nullopt;

  for (std::int64_t k = 1; k <= t.nfact; ++k) {
    const std::int64_t code = t.inter(inter_code, k);
    if (!is_basis_code(code) || t.flevel(k) != code) continue;
    std::int64_t column = 0;
    if (t.nlev(k) != 0) {
      column = t.inter(inter_column, k) + 1;
    } else if (t.inter(inter_column, k) <= -2) {
      const std::int64_t j = -(t.inter(inter_column, k) + 1);
      if (!valid_factor(t, j)) continue;
      column = -t.flevel(j);
    } else {
      continue;
    }
    const std::string name = c.name(k);
    if (code == code_mdz || code == code_mbf) {
      if (!set_up_mdz(errh, c, k, name)) return false;
      propagate_size(t, k);
      continue;
    }
    std::int64_t companion = k;
    for (std::int64_t j = 1; j < k; ++j) {
      if (t.inter(inter_column, j) != t.inter(inter_column, k)) continue;
      if (t.inter(inter_code, j) == code)
        eht_add(errh, {.message = "model term " + c.name(j) + " is not the same term as " + name +
                                  " but appears to be similar, check whether they were meant to be the same term",
                       .etype = etype_notice});
      if (t.inter(inter_code, j) == code_plain && t.nlev(j) == 1 && t.inter(inter_argument, j) >= 1) companion = j;
    }

    if (code == code_bisquare) {
      bisquare(errh, {.name = name,
                      .intervals = t.inter(inter_link, k),
                      .x_column = t.inter(inter_column, k) + 1,
                      .y_column = t.inter(inter_argument, k),
                      .summary = &core.fit_job.column_summary,
                      .res_unit = res,
                      .total = &t.flevel(k),
                      .knots = &dr.bisquare_knots[static_cast<std::size_t>(k)]});
      if (errh.terminate) return false;
      propagate_size(t, k);
      continue;
    }

    const std::int64_t p = amtxs_get_free_pos(errh, store);
    if (errh.terminate) return false;
    Ainv_mtx& entry = store.m(p);
    entry.ainv.deallocate();
    const std::int64_t before4 = t.inter(inter_argument, k);
    std::int64_t n_variables = code == basis_code_distinct ? (before4 >= 1 ? 2 : std::max<std::int64_t>(1, 1 + before4)) : 1;
    std::int64_t y_column = 0;
    if (n_variables == 2) y_column = valid_factor(t, before4) ? t.inter(inter_column, before4) + 1 : before4;
    Inter_row term = inter_row(t, k);
    Inter_row comp = inter_row(t, companion);
    // The second variable of a two-variable term carries its own prediction values.
    Inter_row second{};
    const bool second_listed = n_variables == 2 && valid_factor(t, before4) &&
                               t.inter(inter_code, before4) == code_plain && t.nlev(before4) == 1 &&
                               t.inter(inter_argument, before4) >= 1;
    if (second_listed) second = inter_row(t, before4);
    Array1<std::int64_t> map;
    std::int64_t columns = 0, points = 0;
    const std::int64_t requested =
        dr.spline_settings.requested_points > 0 ? dr.spline_settings.requested_points : core.ppoints;
    spline(errh, {.name = name,
                  .code = code,
                  .x_column = column,
                  .y_column = y_column,
                  .n_records = c.n_records,
                  .default_knots = core.knots,
                  .requested_points = requested,
                  .settings = &dr.spline_settings,
                  .store = &store,
                  .data = {.store = &core.data_store,
                           .recode = &core.sorted_labels,
                           .n_label_keyed = core.level_labels.l,
                           .fllkey = &core.level_labels.fllkey,
                           .sort_requested = core.level_labels.sort_requested,
                           .n_fields = core.fit_job.lbin},
                  .res_unit = res,
                  .listing_unit = listing,
                  .n_variables = &n_variables,
                  .term = &term,
                  .companion = &comp,
                  .second_prediction = second_listed ? &second : nullptr,
                  .prediction_mode = &prediction_mode,
                  .record_map = &map,
                  .values = &entry.ainv,
                  .n_columns = &columns,
                  .n_points = &points});
    if (companion != k) set_inter_row(t, companion, comp);
    set_inter_row(t, k, term);
    if (errh.terminate) return false;
    entry.storage_type = storage_spline;
    entry.nrow = t.inter(inter_argument, k);
    if (code == basis_code_distinct) {
      t.flevel(k) = points;
      if (before4 >= 1) t.inter(inter_column, k) += 1000 * before4;
    } else if (columns < 1) {
      eht_add(errh, {.message = "insufficient spline points for " + name, .etype = etype_error, .terminate = true});
      return false;
    } else {
      t.flevel(k) = columns;
    }
    t.nlev(k) = 0;
    const std::int64_t start = n_variables * t.inter(inter_argument, k);
    const std::int64_t row = aidsum_register_basis(errh, dr, p, start, start + columns * t.inter(inter_argument, k));
    if (errh.terminate) return false;
    t.inter(inter_link, k) = row;
    if (column < 0) {
      // A basis over the levels of a factor (the traits): every record reads
      // the row of the level it is coded at, which the design rows supply.
      if (!entry.lainv.try_allocate(1, std::max<std::int64_t>(c.n_records, 1), level_row_of_caller)) {
        eht_add(errh, {.ecode = -999, .iv = c.n_records});
        return false;
      }
    } else {
      entry.lainv = std::move(map);
    }
    if (res) list_basis(*res, name, code, entry.ainv, points, n_variables, columns);
    propagate_size(t, k);
  }
  return true;
}

}  // namespace tarvex
