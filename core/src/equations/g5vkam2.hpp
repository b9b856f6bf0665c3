// The numerator degrees of freedom of the fixed terms, recorded while the
// absorption eliminates the dense block from its last equation upwards:
// each call at a term boundary stores the rank of the block just eliminated
// (its non-zero pivot criteria) and, for every earlier block, the rank of
// its diagonal part of the current dense block, found by eliminating that
// part alone. The table's element (1, 1) holds the marker -113 and (2, 1)
// the number of blocks while it fills. Frame "G5VKAM2"; an allocation
// failure adds code -999 and leaves the table as filled so far.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Element (1, 1) of the table while the ranks are wanted and being filled.
inline constexpr std::int64_t numdf_filling_marker = -113;

struct G5vkam2_args {
  const Array1<double>* xsmd = nullptr;          // packed dense block (current values)
  Array2<std::int64_t>* numdf = nullptr;         // the NumDF table
  std::int64_t NEQD = 0;
  std::int64_t* row = nullptr;                   // in/out: the hook position r
  std::int64_t* term = nullptr;                  // in/out: the hook term t
  const Array1<std::int64_t>* sizes = nullptr;   // equations of each block, 1..m
  const Array1<double>* criteria = nullptr;      // pivot criteria (dpiv): tolerance, or 0 when singular
};

void g5vkam2(Error_handler& errh, const G5vkam2_args& args);

// The hook's start for an absorption: position and term of the last block
// that lies wholly in the dense block (terms taken off the end until the
// position is at most NEQD; an empty last term gives way to the one before
// it). Returns false when no block qualifies: the hook is then off.
// Otherwise the table is resized to max(t, 2) x t (values kept) and its
// (2, 1) receives t. Sizes must hold nterm entries.
bool g5vkam2_hook_start(Error_handler& errh, Array2<std::int64_t>& numdf, const Array1<std::int64_t>& sizes,
                        std::int64_t nterm, std::int64_t NEQ, std::int64_t NEQD, std::int64_t& row,
                        std::int64_t& term);

}  // namespace tarvex
