// Putting the records in the order of the residual structures: every record
// is read once, the records are sorted by section, row and column (then by
// their place in the data), each section's layout is measured against its
// structures (a dimension the data fill less than declared is shrunk, with
// its surplus per-level parameters), and the responses are permuted into
// the sorted order, which is returned as the record order of every later
// data pass. A layout that does not fit leaves the records in data order
// with errors that do not stop the set-up.
#pragma once

#include <cstdint>
#include <optional>

#include "error_handler_type.hpp"
#include "data/data_store_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Where the records come from (dst_read_row's arguments).
struct Record_source {
  Data_store& store;
  const Array2<std::int64_t>& recode;
  std::int64_t nfactor = 0;
  const Array2<std::int64_t>& factors;
  std::int64_t nrecode = 0;
  std::int64_t width = 0;  // values per record
};

struct Sortrcov_args {
  // in/out
  Array1<double>& responses;        // responses per record x records, permuted into the sorted order
  // out
  Array1<std::int64_t>& order;      // for each sorted position, the record's position in the data
  // in
  Record_source records;
  std::int64_t n_data_values = 0;
  std::int64_t n_records = 0;
  std::int64_t d = 1;               // dimensions per section
  std::int64_t row_field = 0;       // record fields (0: none, reads as 1)
  std::int64_t column_field = 0;
  std::int64_t section_field = 0;
  std::int64_t idlim = 0;
  std::int64_t ntrt = 1;
  std::int64_t responses_per_record = 1;
  std::optional<std::int32_t> res_unit;      // ".res", when output goes to files
  std::optional<std::int32_t> listing_unit;  // ".tvq"
};

// Frame "SORTRCOV". Changes NSECT, NRSECT row 1, the section structures'
// orders, parameter counts and classes, and parameter values and codes.
void sortrcov(Error_handler& errh, const Communication& comm, Variance_structure_tables& t, const Sortrcov_args& a);

}  // namespace tarvex
