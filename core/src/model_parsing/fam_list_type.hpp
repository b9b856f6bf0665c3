// The FAM files a job's "fam" member named: one entry per file, its slot in
// the known-matrix store and its record counts. Filled by the fam stage,
// read when the fam() terms are coded.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

// One entry per FAM file: (store slot, records, records).
struct Fam_list {
  Array2<std::int64_t> entries;  // 3 x count
  std::int64_t count = 0;
};

}  // namespace tarvex
