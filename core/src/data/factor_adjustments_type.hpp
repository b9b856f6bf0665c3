// Per-variable (or, after the user's column reorder, per-field) adjustments
// of supplied level codes: an offset added before mapping, an optional map
// from code to level number, and the owner (variable number, or the user's
// data column). A set is a value: copying copies every map.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Factor_adjust {
  double offset = 0.0;           // added to a supplied level code before mapping
  Array1<double> level_map;      // entry i: the level number code i stands for; not allocated: no map
  std::int64_t owner = 0;        // variable number, or the user column number after the reorder
};

// Copies offset and owner; when other has a map, this entry takes it over
// (other is left without one).
void fat_populate_from(Factor_adjust& self, Factor_adjust& other);

struct Factor_adjustments {
  bool initialised = false;
  Array1<Factor_adjust> adjust;  // counted from 1
  // True once the entries describe the fields read (one per field, owner =
  // the user's column) rather than the variables.
  bool per_field = false;
};

// Frame "FAMT_INITIALISE". n entries with offset 0, no map and owner = position,
// unless entries exist already (code -999 with n on allocation failure).
void famt_initialise(Factor_adjustments& set, Error_handler& errh, std::int64_t n);
// When other is initialised, this set takes over its entries; other is left empty.
void famt_populate_from(Factor_adjustments& set, Factor_adjustments& other);
// Releases every entry and map and marks the set uninitialised.
void famt_release(Factor_adjustments& set);

}  // namespace tarvex
