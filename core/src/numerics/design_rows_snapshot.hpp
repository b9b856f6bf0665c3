// A copy of some consecutive rows of a design, kept so that a later pass can
// tell, bit for bit, whether the rows it would read are still these: work
// formed from the rows alone may then be taken as it was kept instead of
// passing over the records again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "paged_vector.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

struct Design_rows_snapshot {
  // Lengths and columns in 32 bits (a design's columns are its equations),
  // compared with the design's as 64-bit values: the copy is a quarter
  // smaller and every comparison reads a quarter less.
  struct Rows {
    Paged_vector<std::int32_t> row_length;  // per row: its entries
    Paged_vector<std::int32_t> columns;     // the entries of the rows, row after row
    Paged_vector<double> values;
  };
  std::int64_t first_row = 0, n_rows = 0;
  // Never changed once made: two keepers of the same rows may hold one copy,
  // and a keeper that snapshots again makes a new one.
  std::shared_ptr<const Rows> rows;
};

// Copies rows first_row .. first_row + n_rows - 1 of `d` into `s`; false
// (and `s` empty) where a row lies outside the design's entries, or a
// column or a row's length does not fit in 32 bits.
bool dmt_snapshot_rows(const Design_mtx& d, std::int64_t first_row, std::int64_t n_rows, Design_rows_snapshot& s);

// As dmt_snapshot_rows, but where `other` (null: none) already holds those
// rows of `d` bit for bit, `s` shares its copy instead of making another.
bool dmt_snapshot_rows_sharing(const Design_mtx& d, std::int64_t first_row, std::int64_t n_rows,
                               const Design_rows_snapshot* other, Design_rows_snapshot& s);

// True when those rows of `d` are the snapshot's, bit for bit.
bool dmt_rows_as_snapshot(const Design_mtx& d, std::int64_t first_row, std::int64_t n_rows,
                          const Design_rows_snapshot& s);

}  // namespace tarvex
