// The known matrices of one fit, addressed by position, with a table that
// maps relationship-matrix ids (the numbers by which model terms name their
// relationship or G-inverse matrix) to positions.
//
// Positions are plain 1-based numbers and never move: growing the collection
// moves entries into a larger array at the same positions. A position may
// carry a marker of +10000 (every resolving operation strips it), and a
// deferred entry (kind -6) stands for values of another entry from an offset.
// Failures go to the caller's handler as internal errors (type 999) or
// allocation failures (-999); the collection then keeps its previous entries.
#pragma once

#include <cstdint>
#include <optional>

#include "ainv_mtx_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Added to a position to mark it; a position above this names position - marker.
inline constexpr std::int64_t amtxs_position_marker = 10000;
// An id that maps to no position, and the answer of a registration that failed.
inline constexpr std::int64_t amtxs_no_position = -999;

struct Ainv_mtxs {
  std::int64_t mused = 0;
  Array1<Ainv_mtx> m;  // size = capacity
  std::int64_t nainv = 0;
  Array1<std::int64_t> ainv_pos;  // same size as m
};

// Position less the marker when it carries one.
std::int32_t adjust_ainv_pm_integer_i4b(std::int32_t position);
std::int64_t adjust_ainv_pm_integer_i8b(std::int64_t position);

void amtxs_combine(Error_handler& errh, Ainv_mtxs& c, std::int64_t from, std::int64_t into);
// Resolves a position to the entry holding the data and the offset into its
// values; first = offset + 1, or 0 when the position names nothing.
void amtxs_pos_integer_i8b(const Ainv_mtxs& c, std::int64_t position, std::int64_t& target,
                           std::int64_t* offset = nullptr, std::int64_t* first = nullptr);
void amtxs_pos_integer_i4b(const Ainv_mtxs& c, std::int32_t position, std::int32_t& target,
                           std::int64_t* offset = nullptr, std::int64_t* first = nullptr);
void amtxs_dump(const Ainv_mtxs& c);
// A new position (marked when asked); 0 when no room could be made.
std::int64_t amtxs_get_free_pos(Error_handler& errh, Ainv_mtxs& c, std::optional<bool> marked = std::nullopt);
void amtxs_empty_pos(Error_handler& errh, Ainv_mtxs& c, std::int64_t position);

struct Amtxs_reserve_args {
  std::optional<bool> add;  // default true
  std::optional<bool> exact;
  std::optional<bool> keep;  // default true
};
void amtxs_reserve_space(Error_handler& errh, Ainv_mtxs& c, std::int64_t n, const Amtxs_reserve_args& args = {});
void amtxs_reset(Ainv_mtxs& c);
// The position of relationship-matrix `id` (a new id after the highest when
// absent); -999 when none could be given.
std::int64_t amtxs_register_to_ainv(Error_handler& errh, Ainv_mtxs& c, std::optional<std::int64_t> id = std::nullopt);
void amtxs_empty(Error_handler& errh, Ainv_mtxs& c, std::optional<std::int64_t> position = std::nullopt);

}  // namespace tarvex
