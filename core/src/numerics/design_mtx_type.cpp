// Design rows: set-up, appending entries, growing rows, shrink and finalise
// (see design_mtx_type.hpp).
#include "design_mtx_type.hpp"

#include <cassert>
#include <algorithm>
#include <type_traits>
#include <vector>

#include "alloc_utils.hpp"
#include "debug_utilities.hpp"

namespace tarvex {

void dmt_resize_to(Error_handler& errh, Design_mtx& d, std::int64_t n, std::optional<bool> exact) {
  Frame frame(errh, "DMT_RESIZE_TO");
  const bool keep = d.values.allocated();
  reallocate_real_wp_1d(errh, d.values,
                        Realloc_1d_args<double>{.n = n + 1, .keep = keep, .exact = exact, .n_keep = d.nentries});
  if (errh.terminate) return;
  reallocate_integer_i8b_1d(errh, d.columns,
                            Realloc_1d_args<std::int64_t>{.n = n + 1, .keep = d.columns.allocated(), .exact = exact,
                                                          .n_keep = d.nentries});
}

void dmt_reserve(Error_handler& errh, Design_mtx& d, std::int64_t n) {
  dmt_resize_to(errh, d, d.nentries + n, false);
}

void dmt_set_column(Error_handler& errh, Design_mtx& d, double value, std::int64_t column, std::int64_t offset) {
  if (d.nentries + 1 >= d.values.size()) {
    dmt_resize_to(errh, d, d.nentries + 1, false);
    if (errh.terminate) return;
  }
  d.nentries += 1;
  d.values(d.nentries) = value;
  d.columns(d.nentries) = column + offset;
}

void dmt_set_columns_real_wp_scalar(Error_handler& errh, Design_mtx& d, double value, std::int64_t first,
                                    std::int64_t last, std::int64_t offset) {
  const std::int64_t count = last - first + 1;
  if (count <= 0) return;
  dmt_reserve(errh, d, count);
  if (errh.terminate) return;
  for (std::int64_t j = first; j <= last; ++j) {
    d.nentries += 1;
    d.values(d.nentries) = value;
    d.columns(d.nentries) = j + offset;
  }
}

void dmt_set_columns_real_wp_1d(Error_handler& errh, Design_mtx& d, std::span<const double> vector,
                                std::int64_t offset) {
  const std::int64_t count = static_cast<std::int64_t>(vector.size());
  if (count == 0) return;
  dmt_reserve(errh, d, count);
  if (errh.terminate) return;
  for (std::int64_t i = 1; i <= count; ++i) {
    d.nentries += 1;
    d.values(d.nentries) = vector[static_cast<std::size_t>(i - 1)];
    d.columns(d.nentries) = offset + i;
  }
}

void dmt_shrink(Error_handler& errh, Design_mtx& d, std::optional<std::int64_t> slack) {
  if (d.values.size() - d.nentries > slack.value_or(dmt_default_slack)) dmt_resize_to(errh, d, d.nentries, true);
}

void dmt_add_rows(Error_handler& errh, Design_mtx& d, std::int64_t n) {
  Frame frame(errh, "DMT_ADD_ROWS");
  if (d.is_setup && d.row_start.allocated()) {
    reallocate_integer_i8b_1d(errh, d.row_start,
                              Realloc_1d_args<std::int64_t>{.n = d.row_start.size() + n, .keep = true, .fill = 0});
  } else {
    reallocate_integer_i8b_1d(errh, d.row_start, Realloc_1d_args<std::int64_t>{.n = n, .fill = 0});
  }
}

void dmt_permute_rows(Error_handler& errh, Design_mtx& d, const Array1<std::int64_t>& order, std::int64_t group) {
  Frame frame(errh, "DMT_PERMUTE_ROWS");
  const std::int64_t groups = order.allocated() ? order.size() : 0;
  const std::int64_t rows = groups * group;
  const std::int64_t nrow = d.row_start.allocated() ? d.row_start.size() : 0;
  bool ok = group >= 1 && rows <= nrow;
  std::vector<char> seen(static_cast<std::size_t>(std::max<std::int64_t>(groups, 0)), 0);
  for (std::int64_t p = 1; ok && p <= groups; ++p) {
    const std::int64_t g = order(p);
    ok = g >= 1 && g <= groups && seen[static_cast<std::size_t>(g - 1)] == 0;
    if (ok) seen[static_cast<std::size_t>(g - 1)] = 1;
  }
  if (!ok) {
    eht_add(errh, Eht_add_args{.message = "row order is not a permutation of the design rows", .etype = etype_internal,
                               .iv = groups});
    return;
  }
  if (rows == 0) return;
  // Entries of row r: row_start(r)+1 .. row_start(r+1) (the last row through nentries).
  // (a row added but never filled holds start 0: the row before ends at nentries)
  const auto row_end = [&](std::int64_t r) {
    return r < nrow && d.row_start(r + 1) >= d.row_start(r) ? d.row_start(r + 1) : d.nentries;
  };
  Array1<double> values;
  Array1<std::int64_t> columns;
  Array1<std::int64_t> starts;
  if (!values.try_allocate(1, d.values.size(), 0.0) || !columns.try_allocate(1, d.columns.size(), 0) ||
      !starts.try_allocate(1, nrow, 0)) {
    eht_add_alloc_fail(errh, d.values.size());
    return;
  }
  std::int64_t k = 0;
  for (std::int64_t p = 1; p <= groups; ++p) {
    for (std::int64_t i = 1; i <= group; ++i) {
      const std::int64_t from = (order(p) - 1) * group + i;
      starts((p - 1) * group + i) = k;
      for (std::int64_t e = d.row_start(from) + 1; e <= row_end(from); ++e) {
        ++k;
        values(k) = d.values(e);
        columns(k) = d.columns(e);
      }
    }
  }
  // The rows after the groups and the end marker keep their places.
  for (std::int64_t r = rows + 1; r <= nrow; ++r) starts(r) = d.row_start(r);
  for (std::int64_t e = k + 1; e <= d.values.size(); ++e) values(e) = d.values(e);
  for (std::int64_t e = k + 1; e <= d.columns.size(); ++e) columns(e) = d.columns(e);
  d.values = std::move(values);
  d.columns = std::move(columns);
  d.row_start = std::move(starts);
}

void dmt_setup(Error_handler& errh, Design_mtx& d, std::int64_t n_rows, std::optional<std::int64_t> capacity,
               std::optional<bool> force) {
  Frame frame(errh, "DMT_SETUP");
  if (d.is_setup && !force.value_or(false)) return;
  d.is_setup = false;
  d.nentries = 0;
  d.values.deallocate();
  d.columns.deallocate();
  d.row_start.deallocate();
  dmt_add_rows(errh, d, n_rows);
  if (errh.terminate) return;
  dmt_resize_to(errh, d, capacity.value_or(dmt_default_capacity), true);
  if (errh.terminate) return;
  d.is_setup = true;
}

void dmt_finalise(Design_mtx& d) {
  // The set-up and every append keep room for the marker.
  assert(d.columns.allocated() && d.columns.size() >= d.nentries + 1);
  if (d.columns.allocated() && d.columns.size() >= d.nentries + 1) d.columns(d.nentries + 1) = 0;
  d.is_finalised = true;
}

void dmt_dump(const Design_mtx& d, std::int32_t unit, std::optional<std::string> title) {
  const std::optional<std::string_view> t = title ? std::optional<std::string_view>(*title) : std::nullopt;
  dump_title(t, Dump_title_args{.framed = true, .channel = unit});
  const auto span_of = [](const auto& a) {
    using T = std::remove_cvref_t<decltype(*a.data())>;
    return a.allocated() ? std::span<const T>(a.data(), static_cast<std::size_t>(a.size())) : std::span<const T>{};
  };
  const std::int64_t nrow = d.row_start.allocated() ? d.row_start.size() : 0;
  dump_ccs_matrix(nrow, d.nentries, span_of(d.values), span_of(d.columns), span_of(d.row_start),
                  Dump_ccs_matrix_args{.listing = true});
  dump_title(t, Dump_title_args{.framed = true, .closing = true, .channel = unit});
}

}  // namespace tarvex
