// A growable column of 8-byte integers (level values of an integer factor,
// sort indexes, per-level lists). The number of elements in use is kept by
// the owner; rct_size is the allocated length. Growth keeps the values and
// at least doubles; a failed growth is code -999 and leaves the column as it was.
#pragma once

#include <cstdint>
#include <optional>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Ragged_column {
  Array1<std::int64_t> values;  // lower bound 1
};

std::int32_t rct_size(const Ragged_column& column);

struct Rct_reserve_args {
  std::optional<bool> relative;   // default true: room for n more
  std::optional<bool> no_shrink;  // never shorten (growth never shortens anyway)
  std::optional<std::int64_t> keep;
};
// Frame "RCT_RESERVE". With r = max(n, 10): allocate r; or grow to length + r
// (relative, no keep), keep + r (relative with keep, when larger), r (not relative, when larger).
void rct_reserve(Ragged_column& column, Error_handler& errh, std::int64_t n, const Rct_reserve_args& args = {});

// index += 1 first when advance is true; then room for `index` and element index = value.
void rct_insert_integer_i8b_indx(Ragged_column& column, Error_handler& errh, std::int64_t value,
                                 std::int64_t& index, std::optional<bool> advance = std::nullopt);
void rct_insert_integer_i4b_indx(Ragged_column& column, Error_handler& errh, std::int64_t value,
                                 std::int32_t& index, std::optional<bool> advance = std::nullopt);

}  // namespace tarvex
