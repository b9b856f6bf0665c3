// The sparse design rows of the data records, compressed by rows: for every
// record the (value, column) entries it contributes to the mixed-model
// equations, in the order they were added.
//
// Row r occupies entries row_start(r)+1 .. row_start(r+1) (the last row
// through nentries); the caller stores nentries into row_start(r) before
// adding row r. `values` and `columns` always hold at least nentries + 1
// elements so that finalising can write the end marker columns(nentries+1) = 0.
// Appending is amortised O(1) (growth rule of the array layer); set-up and
// shrink are exact. Allocation failures go to the handler (-999) and the
// appending operations then return without storing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Unused elements a shrink leaves alone.
inline constexpr std::int64_t dmt_default_slack = 1000;
inline constexpr std::int64_t dmt_default_capacity = 100;

struct Design_mtx {
  bool is_setup = false;
  bool is_finalised = false;
  std::int64_t nentries = 0;
  Array1<double> values;
  Array1<std::int64_t> columns;
  Array1<std::int64_t> row_start;
};

// Row r holds entries row_start(r) + 1 .. the next row's start; the last row
// ends at the entry count.
inline std::int64_t dmt_row_last(const Design_mtx& d, std::int64_t r) {
  return r < d.row_start.size() ? d.row_start(r + 1) : d.nentries;
}
inline void dmt_row_range(const Design_mtx& d, std::int64_t r, std::int64_t& first, std::int64_t& last) {
  first = d.row_start(r) + 1;
  last = dmt_row_last(d, r);
}

void dmt_set_columns_real_wp_scalar(Error_handler& errh, Design_mtx& d, double value, std::int64_t first,
                                    std::int64_t last, std::int64_t offset);
void dmt_set_column(Error_handler& errh, Design_mtx& d, double value, std::int64_t column, std::int64_t offset);
void dmt_resize_to(Error_handler& errh, Design_mtx& d, std::int64_t n, std::optional<bool> exact = std::nullopt);
void dmt_reserve(Error_handler& errh, Design_mtx& d, std::int64_t n);
void dmt_shrink(Error_handler& errh, Design_mtx& d, std::optional<std::int64_t> slack = std::nullopt);
void dmt_setup(Error_handler& errh, Design_mtx& d, std::int64_t n_rows,
               std::optional<std::int64_t> capacity = std::nullopt, std::optional<bool> force = std::nullopt);
void dmt_finalise(Design_mtx& d);
// The stored entries listed row by row on the debug channel; the title lines
// go to `unit`.
void dmt_dump(const Design_mtx& d, std::int32_t unit, std::optional<std::string> title = std::nullopt);
void dmt_set_columns_real_wp_1d(Error_handler& errh, Design_mtx& d, std::span<const double> vector,
                                std::int64_t offset);
void dmt_add_rows(Error_handler& errh, Design_mtx& d, std::int64_t n);

}  // namespace tarvex
