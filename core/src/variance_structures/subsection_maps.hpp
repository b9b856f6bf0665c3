// Subsection maps: a structure given a "subsection" factor (an AR1 over the
// records of several subjects, say) is evaluated block by block, one block
// per run of equal values of that factor along the structure's levels. The
// set-up leaves the factor's number in row 9 of the structure; this step
// reads the records, gives every level the run it falls in, keeps the runs in
// a section map of the known-matrix store (kind 10: per level the pair (run,
// first level of the run)) and points row 9 at it as minus its position,
// which is where the evaluation and the row server look for it.
//
// Levels of a one-dimensional residual are the records of its section in
// their (sorted) order; levels of any other structure are the values of its
// own data column. A structure whose levels cannot be read from the data, or
// one level falling in two runs, is an error that names the structure and
// the factor.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/sortrcov.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Storage kind of a section map in the known-matrix store.
inline constexpr std::int64_t storage_section_map = 10;

struct Setup_subsection_maps_args {
  Ainv_mtxs& known;
  const Factor_tables& factors;
  std::int64_t n_data_fields = 0;
  const Record_source* records = nullptr;
  const Array1<std::int64_t>* record_order = nullptr;  // sorted position -> data record, when sorted
  std::int64_t n_records = 0;
};

// Frame "SETUP_SUBSECTION_MAPS". Spatial structures keep their own blocks
// (their set-up reads the subsection column itself) and are left alone; a
// row 9 of -1 (a subsection named without a value) is cleared.
void setup_subsection_maps(Error_handler& errh, Variance_structure_tables& t, const Setup_subsection_maps_args& a);

}  // namespace tarvex
