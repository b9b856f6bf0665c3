// The starting point of the fit kept in the object's result store: one row
// of "TABLE_INITVALS" per variance parameter that carries a label, with its
// position, label, initial value and constraint letter, so that a host can
// read back (and reuse by label) what the iteration will start from. Two
// parameters labelled alike make the labels useless for that, so a duplicate
// label stores no table.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Frame "STORE_INITIAL_VALUES_TABLE". Position i takes values(i) and
// codes(i); an empty label is unset and gets no row.
void store_initial_values_table(Error_handler& errh, Output_table_store& store, const Array1<double>& values,
                                const Array1<std::int64_t>& codes, const Array1<std::string>& labels);

}  // namespace tarvex
