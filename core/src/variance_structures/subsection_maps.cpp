// Section maps of structures with a subsection factor: the run of every
// level, read from the records. See subsection_maps.hpp for the contract.
#include "variance_structures/subsection_maps.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "data/data_store_type.hpp"
#include "numerics/ainv_mtx_type.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The function code of a variance function in the factor table.
constexpr i64 variance_function_code = -40;
// Level codes of a level that no record reached.
constexpr i64 level_unseen = -1;

std::string factor_name(const Factor_tables& f, i64 k) {
  if (k < 1 || k > f.nfact || k > f.facnam.a.ubound()) return "factor " + to_string_integer_i8b(k);
  return std::string(without_trailing_blanks(f.facnam.a(k)));
}

void refuse(Error_handler& errh, const std::string& message) {
  eht_add(errh, Eht_add_args{.message = message, .etype = etype_error, .terminate = true});
}

}  // namespace

void setup_subsection_maps(Error_handler& errh, Variance_structure_tables& t, const Setup_subsection_maps_args& a) {
  Frame frame(errh, "SETUP_SUBSECTION_MAPS");
  const i64 d = std::max<i64>(t.nspat, 1);
  for (i64 j = 1; j <= t.nstruc; ++j) {
    const i64 k = t.struc(struc_subsection, j);
    if (k == -1) t.struc(struc_subsection, j) = 0;
    if (k <= 0 || variance_class(t.struc(struc_class, j)).spatial_coordinates) continue;
    const i64 n = t.struc(struc_order, j);
    const std::string what = t.struc(struc_factor, j) >= 1 ? factor_name(a.factors, t.struc(struc_factor, j))
                                                           : "structure " + to_string_integer_i8b(j);
    const std::string by = factor_name(a.factors, k);
    if (k > a.n_data_fields || k > a.factors.nfact || a.records == nullptr) {
      refuse(errh, "the subsection of " + what + " must be a variable of the data, but " + by +
                       " is not: name a data variable whose values mark the subsections");
      return;
    }
    const i64 width = a.records->width;
    const i64 sub_column = a.factors.inter(inter_column, k) + 1;
    // The records that carry the structure's levels, and how a record
    // gives its level: by its position in a one-dimensional residual
    // section, else by the value of the structure's own data column.
    i64 first = 1, count = a.n_records, level_column = 0;
    const bool residual = j <= t.nsect * d;
    if (residual && d == 1) {
      const i64 s = j;  // one structure per section
      first = 1;
      for (i64 q = 1; q < s; ++q) first += t.nrsect(nrsect_size, q);
      count = t.nrsect(nrsect_size, s);
      if (count != n) {
        refuse(errh, "the residual structure of " + what + " has " + to_string_integer_i8b(n) + " levels but its section " +
                         to_string_integer_i8b(count) + " records: a subsection needs one level per record");
        return;
      }
    } else {
      level_column = t.struc(struc_setup_link, j);
      // Else the data column of the variance function's base factor.
      const i64 x = t.struc(struc_factor, j);
      if (level_column < 1 && x >= 1 && x <= a.factors.nfact &&
          a.factors.inter(inter_code, x) == variance_function_code) {
        const i64 base = a.factors.inter(inter_wrapped, x);
        if (base >= 1 && base <= a.n_data_fields) level_column = a.factors.inter(inter_column, base) + 1;
      }
      if (level_column < 1 || level_column > width) {
        refuse(errh, "the levels of " + what + " cannot be read from the data, so its subsection " + by +
                         " cannot be placed: give the subsection to a structure on a data variable");
        return;
      }
    }
    if (sub_column < 1 || sub_column > width || first < 1 || count < 0 || first - 1 + count > a.n_records) {
      refuse(errh, "the subsection " + by + " of " + what + " cannot be read from the data");
      return;
    }
    std::vector<i64> value(static_cast<std::size_t>(n + 1), level_unseen);
    std::vector<double> row(static_cast<std::size_t>(width + 1), 0.0);
    for (i64 i = 1; i <= count; ++i) {
      const i64 g = first + i - 1;
      i64 r = g;
      if (a.record_order != nullptr && a.record_order->allocated() && g <= a.record_order->ubound())
        r = (*a.record_order)(g);
      dst_read_row(a.records->store, errh, a.records->recode, row.data() + 1, r, a.records->nfactor,
                   a.records->factors, a.records->nrecode, width);
      if (errh.terminate) return;
      const double lv = level_column == 0 ? static_cast<double>(i) : row[static_cast<std::size_t>(level_column)];
      const double sv = row[static_cast<std::size_t>(sub_column)];
      if (!(std::fabs(lv) < 1e15) || !(std::fabs(sv) < 1e15)) continue;  // missing values place nothing
      const i64 level = static_cast<i64>(std::llround(lv));
      const i64 code = static_cast<i64>(std::llround(sv));
      if (level < 1 || level > n) continue;
      i64& v = value[static_cast<std::size_t>(level)];
      if (v != level_unseen && v != code) {
        refuse(errh, "level " + to_string_integer_i8b(level) + " of " + what + " has records in two subsections of " +
                         by + " (" + to_string_integer_i8b(v) + " and " + to_string_integer_i8b(code) +
                         "): each level must belong to one subsection");
        return;
      }
      v = code;
    }
    // Runs of equal values along the levels; a level that no record reached
    // stays in the run before it.
    const i64 p = amtxs_get_free_pos(errh, a.known);
    if (errh.terminate) return;
    Ainv_mtx& e = a.known.m(p);
    amtx_reset(e);
    if (!e.lainv.try_allocate(1, 2 * n, 0)) {
      eht_add_alloc_fail(errh, 2 * n);
      return;
    }
    e.storage_type = storage_section_map;
    e.nrow = n;
    e.name = "subsections of " + what;
    i64 run = 0, start = 1, last = level_unseen;
    for (i64 l = 1; l <= n; ++l) {
      const i64 v = value[static_cast<std::size_t>(l)];
      if (run == 0 || (v != level_unseen && v != last)) {
        ++run;
        start = l;
        if (v != level_unseen) last = v;
      }
      e.lainv(2 * l - 1) = run;
      e.lainv(2 * l) = start;
    }
    t.struc(struc_subsection, j) = -p;
  }
}

}  // namespace tarvex
