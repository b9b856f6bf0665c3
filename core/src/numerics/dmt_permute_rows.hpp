// Design rows put into the order of the residual sections: groups of
// consecutive rows (the traits of one record) move together; group p of the
// result is group order(p) of the input (order a permutation of
// 1..n_groups); rows past the groups stay where they are. A bad order is an
// internal error and leaves the rows untouched; an allocation failure adds
// code -999. Frame "DMT_PERMUTE_ROWS".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

void dmt_permute_rows(Error_handler& errh, Design_mtx& d, const Array1<std::int64_t>& order, std::int64_t group);

}  // namespace tarvex
