// The data store of one fit: the coded data rows, held in memory as a matrix
// (row r is column r, its values contiguous) or on a direct-access scratch
// file (record r is row r; 16 bytes per value of the row width, the values
// as 8-byte reals from the first byte). Rows are written 1, 2, 3, ... by the
// record loop and read back by number by every later pass, optionally
// recoding the level codes of sorted factors with the sorted-label table.
// In memory the matrix grows by doubling and is trimmed once reading ends.
// dst_initialise must run before first use. The scratch file is created in
// the job's scratch folder, holds no name once created, and goes when closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Data_store {
  Array2<double> row_data;          // (width, rows)
  std::int32_t scratch_unit = 0;    // -1 when there is none (after dst_initialise)
  std::int64_t nrow = 0;            // highest row written in core
  std::int64_t ncol = 0;            // widest row written in core
  bool in_core = false;
  std::int64_t scratch_width = 0;   // values per scratch record (record length / 16)
  std::vector<std::uint8_t> buffer; // work space of one scratch record
};

// Frame "DST_READ_ROW". values(1..n) = row r; then, when nrecode >= 2, factor
// columns whose FLLKEY row 3 is >= 0 are recoded through row 2 of `recode`.
void dst_read_row(Data_store& store, Error_handler& errh, const Array2<std::int64_t>& recode, double* values,
                  std::int64_t r, std::int64_t nfactor, const Array2<std::int64_t>& factors, std::int64_t nrecode,
                  std::int64_t n);
// Frame "DST_WRITE_ROW". Row r = values(1..n).
void dst_write_row(Data_store& store, Error_handler& errh, const double* values, std::int64_t r, std::int64_t n);
// Room for `rows` rows of `width` values in core, allocated once, when the
// store holds no rows yet: a reader that knows about how many records come
// spares the growth's copies. A hint only: false (nothing changed, no
// message) when the store is on the scratch file, already holds rows, or the
// size is refused; the rows then grow as they are written.
bool dst_reserve(Data_store& store, std::int64_t width, std::int64_t rows);
// Trims the matrix to ncol x nrow.
void dst_shrink_to_size(Data_store& store, Error_handler& errh);
// Closes the scratch file and returns to in-core mode; releases the rows unless keep.
void dst_reset(Data_store& store, std::optional<bool> keep = std::nullopt);
// Empties the bookkeeping; with both extents and in core, allocates the matrix.
void dst_initialise(Data_store& store, Error_handler& errh, std::optional<std::int64_t> nrow = std::nullopt,
                    std::optional<std::int64_t> ncol = std::nullopt, std::optional<bool> in_core = std::nullopt);
// Opens the scratch file for rows of `width` values in `folder` (the
// temporary folder when empty) and switches the store to it. False, with a
// terminating message naming the folder, when the file cannot be created.
bool dst_open_scratch(Data_store& store, Error_handler& errh, std::string_view folder, std::int64_t width);

}  // namespace tarvex
