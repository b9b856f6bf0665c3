// Two sizes of the equation matrices kept between iterations: reset by the
// iteration driver when it starts, set and read by the equation routines.
#pragma once

#include <cstdint>

namespace tarvex {

struct Saved_sizes {
  std::int64_t SMTX_LX = 0;
  std::int64_t SMTX_A = 0;
};

void sst_reset(Saved_sizes& s);
void sst_dump(const Saved_sizes& s);

}  // namespace tarvex
