// The formation of G = Z W Z' from the packed genotype table, on an OpenMP
// team. Markers of non-zero weight are taken in panels in marker order; each
// panel is decoded once into two dense genotype-by-marker blocks, Z (centred
// values) and Z W, and then the lower triangle of G gets, tile by tile, one
// dense product Z W Z' per tile of the panel. The tiles form a fixed grid
// whatever the team size and each is summed by one thread in one order, so G
// is the same on any number of threads. The panel width comes from a memory
// cap, so the work blocks never grow with the input beyond it.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "genomic/marker_data_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Relationship_blocking {
  std::int64_t panel_width = 0;  // markers decoded and multiplied together
  std::int64_t tile = 0;         // rows (and columns) of one tile of G
};

// The bytes that the two panel blocks of a formation may take together.
inline constexpr std::int64_t relationship_panel_bytes = std::int64_t{256} << 20;

// The blocking gblupgiv uses for `ids` genotypes: the widest panel (up to
// 2048 markers, at least 16) whose two blocks fit the cap, and tiles of 256.
Relationship_blocking relationship_blocking(std::int64_t ids);

// Adds Z W Z' over the markers of non-zero weight of `md` to the packed lower
// triangle `g` (order md.ids, allocated by the caller). z = code * scale -
// centre (single-precision product), 0 for a missing code; z = value - centre
// in the 32-bit layout. The team has at most `threads` threads; BLAS is
// called single-threaded from inside it (the caller keeps it so). Returns
// false after an allocation failure (reported with code -999 and the size);
// g is then part-formed.
bool form_relationship(Error_handler& errh, const Marker_data& md, const Relationship_blocking& blocking,
                       std::int64_t threads, Array1<double>& g);

}  // namespace tarvex
