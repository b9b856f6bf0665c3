// Sorted level labels and key ranks. reordd gives, for every label set that
// asks for sorting, its levels in ascending label (or integer level value)
// order and the rank of each level; the data store's row reader recodes
// level codes with it. keynkey ranks a vector of integer keys, returning the
// identity without sorting when the keys are already in order.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "data/level_label_tables_type.hpp"

namespace tarvex {

// Frame "REORDD". sorted: 2 x (sum of FLLKEY row 2) table; row 1 at offset+k
// is the k-th level in order, row 2 at offset+j the rank of level j.
// FLLKEY row 3 of a sorted set becomes its offset; tables.sort_requested the
// number of columns filled.
void reordd(Error_handler& errh, Array2<std::int64_t>& sorted, Level_label_tables& tables);

// ranks(i) = rank of keys(i) among keys(1..n), 1 for the smallest.
void keynkey(const Array1<std::int64_t>& keys, Array1<std::int64_t>& ranks, std::int64_t n);

}  // namespace tarvex
