// The output side of the structure row server (g5vvrw and its factor-analytic
// and LDL parts): a served row is a full-length row array and the list of the
// columns that hold its values, filled one entry at a time. Called in the
// innermost loops: nothing here allocates.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"

namespace tarvex {

// Lists column c of the served row and stores v there. Args is a record with
// the row array `row`, the column list `cols` and its count `count`
// (G5vvrw_args, Fa_row_args).
template <class Args>
struct Served_row {
  const Args& a;
  void add(std::int64_t c, double v) const {
    a.count += 1;
    a.cols(a.count) = c;
    a.row(c) = v;
  }
};

// A row the server cannot form is our own fault: an internal error (type 999).
inline void served_row_internal_error(Error_handler& errh, const char* text) {
  eht_add(errh, Eht_add_args{.message = text, .etype = etype_internal});
}

}  // namespace tarvex
