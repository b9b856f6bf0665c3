// Completing a spatial grid while data are read: every record's section,
// row and column are packed into one key (section * 1e6 + row * 1e3 +
// column); when the data end each section's rectangle is checked and one
// record is inserted per empty cell, with missing variates, level 1 for
// factors and the cell's section, row and column. Grid state: -1 off,
// 0 collecting keys, positive the record count of the completed grid.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int64_t fillgrid_note = -1;      // note the record just read
inline constexpr std::int64_t fillgrid_complete = -2;  // data ended: complete the grid
inline constexpr std::int64_t fillgrid_next = 0;       // produce the next inserted record

struct Fillgrid_args {
  // in
  std::int64_t records_read = 0;  // records so far, the current one included
  std::int64_t mode = fillgrid_note;
  std::int64_t row_width = 0;     // fields 1..row_width of an inserted record are set
  const Array1<std::int64_t>* flevel = nullptr;  // level counts by field position
  std::int64_t row_column = 0;
  std::int64_t column_column = 0;
  std::int64_t section_column = 0;  // 0: position 0, which holds 1
};

// Frame "FILLGRID". Returns produced: 1 when a record was put in the row (or,
// in mode -1, an invalid position was found), else 0.
std::int64_t fillgrid(Error_handler& errh, Array1<std::int64_t>& keys, Array1<double>& row, std::int64_t& grid_state,
                      const Fillgrid_args& args);

}  // namespace tarvex
