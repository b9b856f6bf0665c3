// The column set of a result table: counts per value type and one
// description per column, column i being element i (from 1). The array may
// hold more records than ncol; records past ncol are empty.
//
// cit_resize grows the array to exactly the request, copying the records it
// keeps; an allocation failure is code -999 on the handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error_handler_type.hpp"
#include "individual_column_info_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Column_info {
  std::int64_t ncol = 0;
  std::int64_t nc_string = 0;
  std::int64_t nc_real = 0;
  std::int64_t nc_integer = 0;
  Array1<Individual_column_info> columns;
};

// Position of the first of columns 1..min(ncol, records) whose tag equals
// `tag` (case matters, trailing blanks do not); 0 when none.
std::int64_t cit_find_column(const Column_info& cinfo, std::string_view tag);
// Room for n columns; keeps the first ncopy records (default all).
void cit_resize(Column_info& cinfo, Error_handler& errh, std::int64_t n,
                std::optional<std::int64_t> ncopy = std::nullopt);
void cit_reset(Column_info& cinfo);
// Debug dump: the counts, then each column one level deeper.
void cit_dump(const Column_info& cinfo, std::optional<std::string_view> label = std::nullopt,
              std::optional<std::int64_t> indent = std::nullopt);
// Reads "ncols", the counts and the column objects of "columns". A column
// count beyond the column objects given, or a per-type count outside
// 0..ncols, is refused (code 3), so that no count read from JSON sizes an
// allocation on its own; the column set is then left empty (ncol 0).
// Frame "CIT_SET_FROM_JPTR".
void cit_set_from_jptr(Column_info& cinfo, Error_handler& errh, Json_context& ctx, const Json_value* node);
// The columns 1..n that have a description: n = ncol, cut to the records
// held (0 when none are), so loops over it never index a missing column.
std::int64_t cit_columns_described(const Column_info& cinfo);

// Adds "ncols", and with columns "ncols_real", "ncols_integer",
// "ncols_string" and the array "columns" of column objects, to the object
// `node`. Frame "CIT_ADD_TO_JPTR".
void cit_add_to_jptr(const Column_info& cinfo, Error_handler& errh, Json_context& ctx, Json_value* node,
                     std::optional<bool> full = std::nullopt);

}  // namespace tarvex
