// A reference for the elimination ordering in the tests: the ordering as it
// stood while every row of the working pattern was kept ascending and each
// fill merge searched the row for every new column. Its data structures are
// plain and its order is the one the library must keep giving; the library's
// rows have since become appended sets, and the tests compare the two orders
// on many patterns. The reference itself is in ordering_reference.cpp,
// compiled once with the test support.
#pragma once

#include <cstdint>

#include "alloc_utils.hpp"
#include "equations/g5veorb.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// The order table of the library's ordering routine, by the reference's rules.
void reference_g5veorb(Error_handler& errh, const Sparse_mtx_llist& store, Array2<std::int64_t>& order,
                       const G5veorb_args& args);

}  // namespace tarvex
