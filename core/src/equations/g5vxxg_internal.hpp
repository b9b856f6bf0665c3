// Lower-triangle rows of a term's factors and their scatter into the store.
// Internal to g5vxxg.cpp and g5vxxg_worker.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "equations/g5vxxg.hpp"

namespace tarvex::g5vxxg_detail {

using i64 = std::int64_t;

// Rows 1..order of a symmetric matrix's lower triangle, columns ascending.
struct Lower_rows {
  i64 order = 0;
  std::vector<i64> start;  // row r: entries start[r-1] .. start[r]-1
  std::vector<i64> col;
  std::vector<double> val;
  // entries: room made at once for that many elements (a bound), so that a
  // large matrix is not copied at every doubling of the arrays.
  void reset(i64 n, i64 entries = 0) {
    order = n;
    start.assign(1, 0);
    col.clear();
    val.clear();
    if (entries <= 0) return;
    start.reserve(static_cast<std::size_t>(n + 1));
    col.reserve(static_cast<std::size_t>(entries));
    val.reserve(static_cast<std::size_t>(entries));
  }
  void add(i64 c, double v) {
    col.push_back(c);
    val.push_back(v);
  }
  void end_row() { start.push_back(static_cast<i64>(col.size())); }
};

// Adds row r's lower elements at (off + r, off + c).
void add_rows(Error_handler& errh, const G5vxxg_args& a, i64 off, const Lower_rows& rows,
              const std::vector<char>* zero_diagonal);
// Adds the lower triangle of outer x inner (outer level slowest).
void add_crossed(Error_handler& errh, const G5vxxg_args& a, i64 off, const Lower_rows& outer,
                 const Lower_rows& inner);

}  // namespace tarvex::g5vxxg_detail
