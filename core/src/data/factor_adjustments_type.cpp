// Level-code adjustments: creation, hand-over and release.
#include "factor_adjustments_type.hpp"

#include <utility>

namespace tarvex {

// Hands level-code adjustments from one holder to another by moving the maps rather than copying
// them. A set that gives its entries away ends up deallocated and uninitialised, and a single
// entry loses only its map.
void fat_populate_from(Factor_adjust& self, Factor_adjust& other) {
  self.offset = other.offset;
  self.owner = other.owner;
  // When other has no map, a map already held here stays in place.
  if (other.level_map.allocated()) {
    self.level_map = std::move(other.level_map);
    other.level_map.deallocate();
  }
}

void famt_initialise(Factor_adjustments& set, Error_handler& errh, std::int64_t n) {
  Frame frame(errh, "FAMT_INITIALISE");
  if (set.adjust.allocated()) return;
  if (!array_size_acceptable<Factor_adjust>(n) || !set.adjust.try_allocate(1, n)) {
    eht_add(errh, {.ecode = -999, .iv = n});
    return;
  }
  for (std::int64_t i = 1; i <= n; ++i) set.adjust(i).owner = i;
  set.initialised = true;
}

void famt_populate_from(Factor_adjustments& set, Factor_adjustments& other) {
  // An uninitialised giver changes nothing, so the entries held here survive the call.
  if (!other.initialised) return;
  set.adjust = std::move(other.adjust);
  set.initialised = true;
  set.per_field = other.per_field;
  other.adjust.deallocate();
  other.initialised = false;
  other.per_field = false;
}

void famt_release(Factor_adjustments& set) {
  set.adjust.deallocate();
  set.initialised = false;
  set.per_field = false;
}

}  // namespace tarvex
